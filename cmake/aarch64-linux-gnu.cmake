# SPDX-License-Identifier: MIT
# Cross build for a Raspberry Pi 3, 4 or 5 with the 64-bit system (Debian's
# g++-aarch64-linux-gnu). Programs built here run on this machine under user-mode emulation
# (qemu-user-static), which is how CTest runs the test suite.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KQ7_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KQ7_QEMU_AARCH64)
    # The loader and libraries of the cross toolchain, also on a machine that has Debian's arm64
    # libc installed through multiarch: the cross loader would otherwise find that (other) libc
    # through the host's loader cache, and a program would hang at its first new thread.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KQ7_QEMU_AARCH64} -L /usr/aarch64-linux-gnu
        -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
endif()
