# Cross-compiles for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and
# the arm64 test library of Debian multiarch (libgtest-dev:arm64 under
# /usr/lib/aarch64-linux-gnu). Programs built here run on this machine under qemu-user, which
# CMake and CTest use to run the unit tests. scripts/cross-arm64 prepares everything and uses it:
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross compiler's own sysroot, then the host's multiarch directories for the arm64
# libraries; programs (compilers, tar, ...) always come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Every program is linked statically: it then runs under qemu-user without an arm64 loader or
# libstdc++ on this machine, and (unlike a dynamically linked one run with "qemu -L", which
# hangs in a child between fork and exec under Debian 12's qemu 7.2) it can start commands.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Built programs run through the emulator (test discovery, ctest).
find_program(QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
endif()
