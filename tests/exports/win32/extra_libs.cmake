# SPDX-License-Identifier: MIT OR Apache-2.0
# The recorder tests load QuenbarGsmWav.dll at run time, from the test program's own folder.
add_dependencies(${name} QuenbarGsmWav)
target_link_libraries(${name} PRIVATE winmm)
