# SPDX-License-Identifier: MIT OR Apache-2.0
# The regressions of libquenbar's fuzz targets run through the library as an application uses it.
target_link_libraries(${name} PRIVATE libquenbar)
