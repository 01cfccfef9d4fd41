# Source lists by subsystem. Each stage of the data path keeps its files in its own folder; the
# lists are globbed so that adding a file to a folder is all it takes.
file(GLOB_RECURSE QUENBAR_MP3_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/mp3/*.cpp)
file(GLOB QUENBAR_GSM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/gsmwav/*.cpp)
file(GLOB QUENBAR_CLI_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/cli/*.cpp)

# The platform layer: the core services (paths, files, mappings) serve both libraries; the
# wave input only the GSM library.
file(GLOB QUENBAR_PLATFORM_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cpp)
file(GLOB QUENBAR_PLATFORM_WAVEIN_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/wavein/*.cpp)
set(QUENBAR_PLATFORM_WAVEIN_LIBS "")
if(QUENBAR_PLATFORM_WAVEIN_SOURCES)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  set(QUENBAR_PLATFORM_WAVEIN_LIBS PkgConfig::ALSA Threads::Threads)
  find_package(Threads REQUIRED)
endif()
