# SPDX-License-Identifier: MIT OR Apache-2.0
# The Debian package (scripts/package runs cpack -G DEB on a build configured for /usr): one
# package, quenbar, with the program, the libraries, the headers, the pkg-config module, the CMake
# package and the manual page. Its dependencies come from dpkg-shlibdeps over the binaries and
# name the two libraries that the program loads itself; its shlibs file declares libquenbar.so.1
# (with the ldconfig trigger that goes with it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenbar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenbar")
set(CPACK_PACKAGE_CONTACT "Quenbar developers <quenbar@quenbar.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "MPEG audio decoder library (gapless, exact seeking), GSM 06.10 WAVE tools")
# The long description; CPack puts the summary in front and indents it as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "libquenbar decodes MPEG-1 and MPEG-2 audio (Layers I, II and III,
MPEG-2.5 Layer III) as a stream from files, memory, callbacks or input fed in
pieces, gaplessly and with sample-exact seeking (header quenbar/mp3.h,
pkg-config module quenbar, CMake package Quenbar).

The package also holds libQuenbarMp3Decoder.so and libQuenbarGsmWav.so (GSM
6.10 WAVE files and recording), and the command line quenbar: decode, info,
gsm, convert and record.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program loads libsndfile, libsoxr, spandsp and libebur128 when a command needs them
# (dpkg-shlibdeps does not see them): named here, before what dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libsndfile1 (>= 1.2.0), libsoxr0 (>= 0.1.3), libspandsp2 (>= 0.0.6), libebur128-1 (>= 1.2.4)")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# The loader's cache is rebuilt through dpkg's ldconfig trigger, as Debian's library packages do.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_IGNORE_FILES "/build[^/]*/" "/[.]git/")
include(CPack)
