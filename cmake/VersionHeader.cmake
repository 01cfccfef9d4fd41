# SPDX-License-Identifier: MIT OR Apache-2.0
# quenbar_version_header(VERSION DIR): writes DIR/quenbar/version.h, the public API's version
# macros, from VERSION (MAJOR.MINOR.PATCH, the project's version).
function(quenbar_version_header version dir)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "The version must be MAJOR.MINOR.PATCH, not '${version}'")
  endif()
  set(QUENBAR_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(QUENBAR_VERSION_MINOR ${CMAKE_MATCH_2})
  set(QUENBAR_VERSION_PATCH ${CMAKE_MATCH_3})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.h.in ${dir}/quenbar/version.h @ONLY)
endfunction()
