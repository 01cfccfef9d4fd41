# SPDX-License-Identifier: MIT OR Apache-2.0
# Cross build for 32-bit x86 Linux with Debian's cross compiler; libraries (libgsm, ALSA,
# GoogleTest) come from Debian's i386 multiarch packages. The programs run under qemu-i386 in
# user mode, which needs no 32-bit support from the kernel. These are the 32-bit x86 code paths
# of the Windows DLLs (toolchain-win32.cmake) on a system where they can run: the same SSE2
# arithmetic, no x87 (which keeps extended precision in registers and changes results).
# -mstackrealign is not needed here: the i386 Linux ABI keeps the stack 16-byte aligned.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# The C library and loader of Debian's multiarch packages, as in toolchain-aarch64.cmake.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
