# SPDX-License-Identifier: MIT OR Apache-2.0
# cmake -DMAP=exports.map -DDEF=out.def -DNM=nm -DOBJECTS="a.obj;b.obj" -P WriteDef.cmake
# Writes a module-definition file exporting the version script's global names that the objects
# define. 32-bit x86 C names carry a leading underscore in the objects, none in the file.
file(READ ${MAP} map)
string(REGEX MATCH "global:[^}]*local:" globals "${map}")
string(REGEX REPLACE "global:|local:|;" " " globals "${globals}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${globals}")
execute_process(COMMAND ${NM} --defined-only --extern-only ${OBJECTS}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
set(def "EXPORTS\n")
foreach(name ${names})
  if(symbols MATCHES "[ \t][A-Z] _?${name}\r?\n")
    string(APPEND def "  ${name}\n")
  endif()
endforeach()
file(WRITE ${DEF} "${def}")
