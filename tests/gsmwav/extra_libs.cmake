# SPDX-License-Identifier: MIT OR Apache-2.0
# The unloading test runs a host program that loads the shared library with dlopen.
add_executable(gsm_recorder_host ${dir}/recorder_host.cpp)
target_link_libraries(gsm_recorder_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(${name} gsm_recorder_host QuenbarGsmWav)
target_compile_definitions(${name} PRIVATE
  QUENBAR_GSM_LIBRARY="$<TARGET_FILE:QuenbarGsmWav>"
  QUENBAR_RECORDER_HOST="$<TARGET_FILE:gsm_recorder_host>")
