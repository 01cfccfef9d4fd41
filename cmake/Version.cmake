# SPDX-License-Identifier: MIT OR Apache-2.0
# The version is written once, in the project() line of CMakeLists.txt; everything else takes it
# from there: <quenbar/version.h> and quenbar_version(), quenbar.pc, the CMake package's version
# file, the manual pages, `quenbar --version` (tests/package/check-versions holds them together,
# and debian/changelog to them).
#
# The public API's version header, under the build's include folder (installed with mp3.h).
include(${CMAKE_CURRENT_LIST_DIR}/VersionHeader.cmake)
set(QUENBAR_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
quenbar_version_header(${PROJECT_VERSION} ${QUENBAR_GENERATED_INCLUDE_DIR})

# The build's version header (cmake/WriteVersion.cmake), refreshed at every build: a commit made
# after configuring shows in the next build's `quenbar --version`.
find_package(Git QUIET)
set(QUENBAR_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(QUENBAR_BUILD_VERSION_HEADER ${QUENBAR_GENERATED_DIR}/quenbar_build_version.h)
add_custom_target(quenbar_build_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${QUENBAR_BUILD_VERSION_HEADER}
          -DVERSION=${PROJECT_VERSION} "-DGIT=${GIT_EXECUTABLE}"
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${QUENBAR_BUILD_VERSION_HEADER}
  COMMENT "Version header"
  VERBATIM)
