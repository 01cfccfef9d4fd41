# SPDX-License-Identifier: MIT OR Apache-2.0
# The API tests use libquenbar as an application does (the shared library and its header only)
# and compare with Mp3DecodeMini, run through the export host of tests/mp3/front. The C99
# program is built from the header alone and run on corpus streams.
target_link_libraries(${name} PRIVATE libquenbar)
add_dependencies(${name} mp3_export_host QuenbarMp3Decoder api_c99_program)
target_compile_definitions(${name} PRIVATE
  QUENBAR_MP3_LIBRARY="$<TARGET_FILE:QuenbarMp3Decoder>"
  QUENBAR_EXPORT_HOST="$<TARGET_FILE:mp3_export_host>"
  QUENBAR_API_C99_PROGRAM="$<TARGET_FILE:api_c99_program>")

add_executable(api_c99_program ${dir}/c99_program.c)
set_target_properties(api_c99_program PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(api_c99_program PRIVATE -pedantic-errors -Wall -Wextra)
# Only the public header's folder: no C++ header of the project is reachable.
target_include_directories(api_c99_program PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(api_c99_program PRIVATE libquenbar)
# The memory test reads the 10-minute stream; empty where the build makes none (sanitizers,
# emulators), and the test then says why it is skipped.
if(TARGET quenbar_long_stream)
  add_dependencies(${name} quenbar_long_stream)
endif()
target_compile_definitions(${name} PRIVATE QUENBAR_LONG_STREAM="${QUENBAR_LONG_STREAM}")
