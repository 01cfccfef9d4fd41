# SPDX-License-Identifier: MIT OR Apache-2.0
# Limits a shared library's exports to the global names of its version script, and names the
# Windows DLL as the library is called (QuenbarGsmWav.dll, no "lib" in front).
#
# ELF: the version script itself (names it lists but the library does not define are ignored).
# Windows: a module-definition file with those of the names that the library's objects define,
# written just before the DLL is linked, so both systems treat a listed name the same way.
function(quenbar_library_exports target objects map)
  if(WIN32)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    set_target_properties(${target} PROPERTIES PREFIX "")
    # Without --exclude-all-symbols a DLL without explicit exports would export everything.
    target_link_options(${target} PRIVATE ${def} -Wl,--exclude-all-symbols)
    add_custom_command(TARGET ${target} PRE_LINK
      COMMAND ${CMAKE_COMMAND} -DMAP=${map} -DDEF=${def} -DNM=${CMAKE_NM}
              "-DOBJECTS=$<TARGET_OBJECTS:${objects}>" -P ${PROJECT_SOURCE_DIR}/cmake/WriteDef.cmake
      VERBATIM)
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${map})
endfunction()
