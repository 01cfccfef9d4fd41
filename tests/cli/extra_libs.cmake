# SPDX-License-Identifier: MIT OR Apache-2.0
# quenbar decode is compared with the export through the export driver, and its memory is
# measured on the 10-minute stream.
add_dependencies(${name} export_driver)
if(TARGET quenbar_long_stream)
  add_dependencies(${name} quenbar_long_stream)
endif()
# Empty where the build makes no such stream: the memory test then says why it is skipped.
target_compile_definitions(${name} PRIVATE QUENBAR_LONG_STREAM="${QUENBAR_LONG_STREAM}")
