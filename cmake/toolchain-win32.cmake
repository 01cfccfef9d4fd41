# SPDX-License-Identifier: MIT OR Apache-2.0
# Cross build of the Windows DLLs with MinGW-w64 for 32-bit x86, where pointers and the wave
# buffer header have the sizes of the handhelds' 32-bit Windows. The programs run under Wine.
#
# The posix thread model, because GoogleTest needs std::mutex, which the win32 model of this
# compiler lacks. The libraries themselves start no threads (the wave input's callback runs on
# winmm's thread); the thread library is linked in statically like the rest of the compiler's
# runtime, so the DLLs import only the system's DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# Single precision on SSE2: x87 arithmetic keeps extended precision in registers and changes
# results. Windows only promises a 4-byte aligned stack to callbacks and exports, so functions
# that keep aligned data on the stack realign it themselves.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries built for the target (libgsm, GoogleTest) are installed by scripts/build-mingw-deps
# under QUENBAR_MINGW_DEPS; nothing is taken from the build machine's own libraries.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENBAR_MINGW_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${QUENBAR_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for the target alone: the build machine's own packages (libsndfile, libsoxr
# for the command line) are not the target's, and a target without them leaves the host out.
set(ENV{PKG_CONFIG_LIBDIR} "${QUENBAR_MINGW_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Wine in the project's own prefix, without sound drivers (scripts/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
