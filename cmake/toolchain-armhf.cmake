# SPDX-License-Identifier: MIT OR Apache-2.0
# Cross build for 32-bit ARM Linux (ARMv7-A, hard float) with Debian's cross compiler;
# libraries come from Debian's armhf multiarch packages. The programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# NEON is available to hand-written vector code. Scalar float arithmetic stays on the VFP unit,
# which is IEEE single precision with denormals; NEON flushes denormals to zero, and GCC does
# not vectorise float arithmetic onto it unless unsafe math is allowed (it never is here).
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard")
# -Wno-psabi: GCC's notes that passing some arguments changed in GCC 7.1 concern linking with
# code built by older compilers, which nothing here is.
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard -Wno-psabi")
# The C library and loader of Debian's multiarch packages, as in toolchain-aarch64.cmake.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
