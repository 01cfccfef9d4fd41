# SPDX-License-Identifier: MIT OR Apache-2.0
# Source lists by subsystem. Each stage of the data path keeps its files in its own folder; the
# lists are globbed so that adding a file to a folder is all it takes. A build of its own (fuzz/)
# sets QUENBAR_SOURCE_ROOT to the project's folder.
if(NOT DEFINED QUENBAR_SOURCE_ROOT)
  set(QUENBAR_SOURCE_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
endif()
file(GLOB_RECURSE QUENBAR_MP3_SOURCES CONFIGURE_DEPENDS
  ${QUENBAR_SOURCE_ROOT}/mp3/*.cpp)
file(GLOB QUENBAR_API_SOURCES CONFIGURE_DEPENDS
  ${QUENBAR_SOURCE_ROOT}/api/*.cpp)
file(GLOB QUENBAR_GSM_SOURCES CONFIGURE_DEPENDS
  ${QUENBAR_SOURCE_ROOT}/gsmwav/*.cpp)
file(GLOB QUENBAR_TELEPHONY_SOURCES CONFIGURE_DEPENDS
  ${QUENBAR_SOURCE_ROOT}/telephony/*.cpp)
file(GLOB QUENBAR_CLI_SOURCES CONFIGURE_DEPENDS
  ${QUENBAR_SOURCE_ROOT}/cli/*.cpp)

# The platform layer: one implementation per system, in platform/posix or platform/win32,
# behind the headers in platform/. The core services (paths, files, mappings) serve both
# libraries; the wave input (files named wavein*) only the GSM library; the wave output (files
# named waveout*) only the command line's playback.
if(WIN32)
  set(QUENBAR_PLATFORM_DIR ${QUENBAR_SOURCE_ROOT}/platform/win32)
else()
  set(QUENBAR_PLATFORM_DIR ${QUENBAR_SOURCE_ROOT}/platform/posix)
endif()
file(GLOB QUENBAR_PLATFORM_ALL_SOURCES CONFIGURE_DEPENDS ${QUENBAR_PLATFORM_DIR}/*.cpp)
set(QUENBAR_PLATFORM_CORE_SOURCES ${QUENBAR_PLATFORM_ALL_SOURCES})
list(FILTER QUENBAR_PLATFORM_CORE_SOURCES EXCLUDE REGEX "/wave(in|out)[^/]*$")
set(QUENBAR_PLATFORM_WAVEOUT_SOURCES ${QUENBAR_PLATFORM_ALL_SOURCES})
list(FILTER QUENBAR_PLATFORM_WAVEOUT_SOURCES INCLUDE REGEX "/waveout[^/]*$")
set(QUENBAR_PLATFORM_WAVEIN_SOURCES ${QUENBAR_PLATFORM_ALL_SOURCES})
list(FILTER QUENBAR_PLATFORM_WAVEIN_SOURCES INCLUDE REGEX "/wavein[^/]*$")
set(QUENBAR_PLATFORM_WAVEIN_LIBS "")
if(QUENBAR_PLATFORM_WAVEIN_SOURCES AND WIN32)
  set(QUENBAR_PLATFORM_WAVEIN_LIBS winmm)
elseif(QUENBAR_PLATFORM_WAVEIN_SOURCES)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  find_package(Threads REQUIRED)
  set(QUENBAR_PLATFORM_WAVEIN_LIBS PkgConfig::ALSA Threads::Threads)
endif()
