# SPDX-License-Identifier: MIT OR Apache-2.0
# Cross build for 64-bit ARM Linux with Debian's cross compiler; libraries (libgsm, GoogleTest)
# come from Debian's arm64 multiarch packages. The programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# AdvSIMD arithmetic is IEEE single precision (no flush to zero unless FPCR.FZ is set, which
# Linux leaves clear), so the compiler's own vectorisation keeps every result.
# The programs run on the target's C library from Debian's multiarch packages (libc6:arm64,
# which the target libraries above need), loader included: the cross toolchain's own copy under
# /usr/aarch64-linux-gnu is another build of it, and one process must not mix the two.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
