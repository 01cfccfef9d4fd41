# SPDX-License-Identifier: MIT OR Apache-2.0
# The export tests load the shared library through a small host program, as an application
# does, and run the command-line host; the memory test decodes the 10-minute stream.
find_package(Threads REQUIRED)
add_executable(mp3_export_host ${dir}/export_host.cpp)
target_link_libraries(mp3_export_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(${name} mp3_export_host QuenbarMp3Decoder)
target_compile_definitions(${name} PRIVATE
  QUENBAR_MP3_LIBRARY="$<TARGET_FILE:QuenbarMp3Decoder>"
  QUENBAR_EXPORT_HOST="$<TARGET_FILE:mp3_export_host>")
if(TARGET quenbar_long_stream)
  add_dependencies(${name} quenbar_long_stream)
endif()
# Empty where the build makes no such stream: the memory test then says why it is skipped.
target_compile_definitions(${name} PRIVATE QUENBAR_LONG_STREAM="${QUENBAR_LONG_STREAM}")
