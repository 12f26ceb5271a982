# SPDX-License-Identifier: MIT
# Cross build for a Raspberry Pi 1, Zero or Zero W (ARMv6, the ARM1176 core) with Debian's
# g++-arm-linux-gnueabi. Debian's armhf libraries are built for ARMv7 and would not run there,
# and the Pi's 32-bit system is hard-float, so nothing of Debian's armel system may be needed at
# run time: every program is linked statically, against the armel libraries (built for ARMv5TE,
# which an ARMv6 core runs). The code is built for that same ARMv5TE with software floating point,
# as the toolchain does by default: code for ARMv6 (-march=armv6 -mfpu=vfp -mfloat-abi=softfp)
# sees lock-free atomics in the C++ headers that the armel libstdc++ was not built with, so that
# std::future, for one, fails to link, and the headers' and the library's shared_ptr counts
# would disagree. kq7 has no floating-point work for the Pi's VFP unit to speed up.
#
# CTest runs the test suite under user-mode emulation of that very core (qemu-arm-static -cpu
# arm1176), where an ARMv7 instruction stops the program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

set(kq7_armel_flags "-march=armv5te -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${kq7_armel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${kq7_armel_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KQ7_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KQ7_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KQ7_QEMU_ARM} -cpu arm1176)
endif()
