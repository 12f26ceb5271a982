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

# LD_LIBRARY_PATH keeps the programs on the cross toolchain's own libraries: once Debian's
# multiarch ARM libraries are installed too (libc6:armhf, which libpython3-dev:armhf brings),
# the loader's cache would hand the toolchain's loader that other, newer libc, and they crash.
find_program(KQ7_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KQ7_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KQ7_QEMU_ARM} -L /usr/arm-linux-gnueabihf
        -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
endif()
