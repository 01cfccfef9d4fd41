# SPDX-License-Identifier: MIT OR Apache-2.0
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
