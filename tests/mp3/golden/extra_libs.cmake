# SPDX-License-Identifier: MIT OR Apache-2.0
# The golden test once more against each other build of the decoder's arithmetic: the plain
# scalar path (QUENBAR_SCALAR) and, on x86, the four-lane SSE2 path without the AVX variant
# (QUENBAR_NO_AVX). Every path must give the pinned PCM.
set(QUENBAR_GOLDEN_VARIANTS "")
if(NOT QUENBAR_SCALAR)
  list(APPEND QUENBAR_GOLDEN_VARIANTS scalar)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$" AND NOT WIN32 AND
     NOT QUENBAR_NO_AVX)
    list(APPEND QUENBAR_GOLDEN_VARIANTS noavx)
  endif()
endif()
foreach(variant ${QUENBAR_GOLDEN_VARIANTS})
  if(variant STREQUAL "scalar")
    set(definition QUENBAR_SCALAR)
  else()
    set(definition QUENBAR_NO_AVX)
  endif()
  add_library(quenbar_mp3_${variant} STATIC ${QUENBAR_MP3_SOURCES} ${QUENBAR_PLATFORM_CORE_SOURCES})
  target_compile_definitions(quenbar_mp3_${variant} PUBLIC ${definition})
  target_compile_options(quenbar_mp3_${variant} PRIVATE ${QUENBAR_MP3_OPTIMIZE})
  target_include_directories(quenbar_mp3_${variant} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quenbar_mp3_${variant} PUBLIC m)

  add_executable(${name}_${variant} ${files} ${CMAKE_CURRENT_SOURCE_DIR}/support/corpus.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/support/mpeg_writer.cpp)
  target_compile_definitions(${name}_${variant} PRIVATE QUENBAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                        QUENBAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name}_${variant} PRIVATE quenbar_mp3_${variant} GTest::gtest_main)
  add_dependencies(${name}_${variant} quenbar_corpus)
  gtest_discover_tests(${name}_${variant} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${variant}." WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 600)
endforeach()

# The program that remakes the Layer III streams kept in tests/mp3/golden/streams (not run by
# the build: the test reads the kept files).
if(QUENBAR_ORACLES AND NOT WIN32)
  add_executable(make_golden_streams ${CMAKE_CURRENT_SOURCE_DIR}/mp3/golden/make_golden_streams.cpp)
  target_link_libraries(make_golden_streams PRIVATE quenbar_test_support)
endif()
