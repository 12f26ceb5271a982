# SPDX-License-Identifier: MIT
# Cross build for a Raspberry Pi's 32-bit ARM, hard-float (Debian's g++-arm-linux-gnueabihf).
# Programs built here run on this machine under user-mode emulation (qemu-user-static), which
# is how CTest runs the test suite.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KQ7_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KQ7_QEMU_ARM)
    # The loader and libraries of the cross toolchain, also on a machine that has Debian's armhf
    # libc installed through multiarch: the cross loader would otherwise find that (other)
    # libc through the host's loader cache, and a program that forks would crash.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KQ7_QEMU_ARM} -L /usr/arm-linux-gnueabihf
        -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
endif()
