# The golden test once more against the decoder built with its plain scalar path
# (QUENBAR_SCALAR): the vector and the scalar paths must both give the pinned PCM.
if(NOT QUENBAR_SCALAR)
  add_library(quenbar_mp3_scalar STATIC ${QUENBAR_MP3_SOURCES} ${QUENBAR_PLATFORM_CORE_SOURCES})
  target_compile_definitions(quenbar_mp3_scalar PUBLIC QUENBAR_SCALAR)
  target_include_directories(quenbar_mp3_scalar PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quenbar_mp3_scalar PUBLIC m)

  add_executable(${name}_scalar ${files} ${CMAKE_CURRENT_SOURCE_DIR}/support/corpus.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/support/mpeg_writer.cpp)
  target_compile_definitions(${name}_scalar PRIVATE QUENBAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                    QUENBAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name}_scalar PRIVATE quenbar_mp3_scalar GTest::gtest_main)
  add_dependencies(${name}_scalar quenbar_corpus)
  gtest_discover_tests(${name}_scalar DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "scalar." WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 600)
endif()
