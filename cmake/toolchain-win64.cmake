# SPDX-License-Identifier: MIT OR Apache-2.0
# Cross build of the Windows DLLs with MinGW-w64 for 64-bit x86. The product's target is 32-bit
# (toolchain-win32.cmake); this build runs the same sources and tests under 64-bit Wine on
# machines whose kernel does not run 32-bit x86 programs. x86-64 arithmetic is SSE2 throughout.
# Thread model, runtime and libraries as in toolchain-win32.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENBAR_MINGW_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUENBAR_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for the target alone: the build machine's own packages (libsndfile, libsoxr
# for the command line) are not the target's, and a target without them leaves the host out.
set(ENV{PKG_CONFIG_LIBDIR} "${QUENBAR_MINGW_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
