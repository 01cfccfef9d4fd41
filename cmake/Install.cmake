# SPDX-License-Identifier: MIT OR Apache-2.0
# Install rules (GNU directories): what a distribution package or `cmake --install` puts in place.
#
#   bin/quenbar                          the command line
#   lib/libquenbar.so.1.x, .so.1, .so    the streaming decoder API (SONAME libquenbar.so.1)
#   lib/libquenbar.a                     its static twin
#   lib/libQuenbarMp3Decoder.so          the two libraries that hosts load by these names
#   lib/libQuenbarGsmWav.so
#   include/quenbar/mp3.h                the API's header
#   include/quenbar/QuenbarMp3Decoder.h  the headers of the two libraries
#   include/quenbar/QuenbarGsmWav.h
#   lib/pkgconfig/quenbar.pc             pkg-config module `quenbar`
#   lib/cmake/Quenbar/                   find_package(Quenbar): Quenbar::quenbar, Quenbar::quenbar_static
#   share/man/man1/quenbar.1.gz          the manual page
#   share/doc/quenbar/examples/          the example programs
include(CMakePackageConfigHelpers)

set(QUENBAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quenbar)

# (RUNTIME: where a Windows build puts its DLLs, beside the programs.)
install(TARGETS libquenbar libquenbar_static EXPORT QuenbarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quenbar/mp3.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenbar COMPONENT development)

# The two libraries have no SONAME: hosts open them by their file names (dlopen
# "libQuenbarMp3Decoder.so"), which the dynamic loader finds in the library folder.
install(TARGETS QuenbarMp3Decoder QuenbarGsmWav
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/mp3/front/QuenbarMp3Decoder.h
              ${PROJECT_SOURCE_DIR}/gsmwav/QuenbarGsmWav.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenbar COMPONENT development)

if(TARGET quenbar)
  install(TARGETS quenbar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# pkg-config. The static library is C++ inside and decodes on threads: a C program that links
# it statically needs the C++ runtime, libm and the threads library (none apart from libc with
# glibc 2.34 and later) besides (pkg-config --static adds Libs.private).
string(STRIP "-lstdc++ -lm ${CMAKE_THREAD_LIBS_INIT}" QUENBAR_PC_LIBS_PRIVATE)
# Written when installing, for the prefix installed into (cmake --install --prefix may name
# another than the configured one).
install(CODE "
  set(QUENBAR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QUENBAR_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUENBAR_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${QUENBAR_PC_\${dir}}\")
      set(QUENBAR_PC_\${dir} \"\\\${prefix}/\${QUENBAR_PC_\${dir}}\")
    endif()
  endforeach()
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(QUENBAR_PC_LIBS_PRIVATE \"${QUENBAR_PC_LIBS_PRIVATE}\")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quenbar.pc.in ${PROJECT_BINARY_DIR}/quenbar.pc @ONLY)
  " COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/quenbar.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The CMake package. Its files find the prefix from their own place, so an installed tree may be
# moved.
install(EXPORT QuenbarTargets NAMESPACE Quenbar:: DESTINATION ${QUENBAR_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuenbarConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuenbarConfig.cmake INSTALL_DESTINATION ${QUENBAR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuenbarConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuenbarConfig.cmake ${PROJECT_BINARY_DIR}/QuenbarConfigVersion.cmake
  DESTINATION ${QUENBAR_CMAKE_DIR} COMPONENT development)

# The manual page, compressed as Debian keeps them (gzip -n: no name or time in the file, so the
# same page gives the same bytes).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/quenbar.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/man/quenbar.1
          > ${PROJECT_BINARY_DIR}/man/quenbar.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/man/quenbar.1
  VERBATIM)
add_custom_target(quenbar_man ALL DEPENDS ${PROJECT_BINARY_DIR}/man/quenbar.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/quenbar.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(FILES ${PROJECT_SOURCE_DIR}/examples/decode_to_wav.c
              ${PROJECT_SOURCE_DIR}/examples/seek_slice.c
              ${PROJECT_SOURCE_DIR}/examples/feed_stdin.c
              ${PROJECT_SOURCE_DIR}/examples/Makefile
              ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)
