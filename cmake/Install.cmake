# SPDX-License-Identifier: MIT OR Apache-2.0
# Install rules (GNU directories): what a distribution package or `cmake --install` puts in place.
#
#   bin/quenbar                          the command line
#   lib/libquenbar.so.1.x, .so.1, .so    the streaming decoder API (SONAME libquenbar.so.1)
#   lib/libquenbar.a                     its static twin
#   lib/libQuenbarMp3Decoder.so          the two libraries that hosts load by these names
#   lib/libQuenbarGsmWav.so
#   include/quenbar/mp3.h, version.h     the API's headers
#   include/quenbar/QuenbarMp3Decoder.h  the headers of the two libraries
#   include/quenbar/QuenbarGsmWav.h
#   lib/pkgconfig/quenbar.pc             pkg-config module `quenbar`
#   lib/cmake/Quenbar/                   find_package(Quenbar): Quenbar::quenbar, Quenbar::quenbar_static
#   share/man/man1/quenbar.1.gz          the command's manual page
#   share/man/man3/quenbar_*.3.gz        the API's manual pages, a link for every function
#   DOCDIR/examples/                     the example programs (share/doc/quenbar/examples; the
#                                        Debian package's name in the packages)
include(CMakePackageConfigHelpers)

set(QUENBAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quenbar)

# (RUNTIME: where a Windows build puts its DLLs, beside the programs.)
install(TARGETS libquenbar libquenbar_static EXPORT QuenbarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quenbar/mp3.h
              ${QUENBAR_GENERATED_INCLUDE_DIR}/quenbar/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenbar COMPONENT development)

# The two libraries carry no version: hosts open them by their file names (dlopen
# "libQuenbarMp3Decoder.so"), which are also their SONAMEs, and the dynamic loader finds them in
# the library folder.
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

# The manual pages: quenbar(1) and the API's man(3) pages (man/), with the project's version written
# into their footers, compressed as Debian keeps them (gzip -n: no name or time in the file, so the
# same page gives the same bytes). Every further function that a man(3) page names in its NAME
# section gets a link to the page, as `man quenbar_mp3_open_file` expects.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
file(GLOB QUENBAR_MAN3_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3)
set(QUENBAR_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(QUENBAR_MAN_GZ "")
file(REMOVE_RECURSE ${QUENBAR_MAN_DIR}/links)
file(MAKE_DIRECTORY ${QUENBAR_MAN_DIR}/links)
# The folder of the examples, as the pages name it (a hyphen in troff is \-).
string(REPLACE "-" "\\-" QUENBAR_MAN_DOCDIR "${CMAKE_INSTALL_FULL_DOCDIR}")
foreach(source ${PROJECT_SOURCE_DIR}/man/quenbar.1 ${QUENBAR_MAN3_PAGES})
  get_filename_component(page ${source} NAME)
  string(REGEX MATCH "[0-9]$" section ${page})
  configure_file(${source} ${QUENBAR_MAN_DIR}/${page} @ONLY)
  add_custom_command(OUTPUT ${QUENBAR_MAN_DIR}/${page}.gz
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${QUENBAR_MAN_DIR}/${page} > ${QUENBAR_MAN_DIR}/${page}.gz
    DEPENDS ${QUENBAR_MAN_DIR}/${page}
    VERBATIM)
  list(APPEND QUENBAR_MAN_GZ ${QUENBAR_MAN_DIR}/${page}.gz)
  if(section STREQUAL "1")
    set(component runtime)
  else()
    set(component development)
  endif()
  install(FILES ${QUENBAR_MAN_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
  if(section STREQUAL "3")
    file(READ ${source} text)
    string(REGEX MATCH "\n[.]SH NAME\n([^\\\\]*)\\\\-" names "${text}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${CMAKE_MATCH_1}")
    get_filename_component(base ${page} NAME_WE)
    foreach(name ${names})
      if(NOT name STREQUAL base)
        file(CREATE_LINK ${page}.gz ${QUENBAR_MAN_DIR}/links/${name}.3.gz SYMBOLIC)
        install(FILES ${QUENBAR_MAN_DIR}/links/${name}.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
          COMPONENT development)
      endif()
    endforeach()
  endif()
endforeach()
add_custom_target(quenbar_man ALL DEPENDS ${QUENBAR_MAN_GZ})

install(FILES ${PROJECT_SOURCE_DIR}/examples/decode_to_wav.c
              ${PROJECT_SOURCE_DIR}/examples/seek_slice.c
              ${PROJECT_SOURCE_DIR}/examples/feed_stdin.c
              ${PROJECT_SOURCE_DIR}/examples/Makefile
              ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)
