# SPDX-License-Identifier: MIT
# The Debian packages, one per install component, made by CPack's DEB generator. packaging/build-debs
# configures a build for them (KQ7_DEB=ON, prefix /usr, a shared libkq7 beside the static one,
# Debian's build flags, no RPATH) and runs `cpack -G DEB` in it.
#
#   component  package      what
#   lib        libkq7-1     the shared library
#   dev        libkq7-dev   headers, static library, kq7.pc, the CMake package, kq7(3)
#   tools      kq7-tools    the programs, their man pages, their bash completion
#   python     python3-kq7  the Python module, when it is built
if(NOT BUILD_SHARED_LIBS OR NOT KQ7_INSTALL_STATIC OR NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "KQ7_DEB needs -DBUILD_SHARED_LIBS=ON -DKQ7_INSTALL_STATIC=ON "
        "-DCMAKE_INSTALL_PREFIX=/usr (packaging/build-debs sets them)")
endif()

set(KQ7_DEB_MAINTAINER "kq7 developers <kq7@example.com>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(KQ7_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages (VERSION-RELEASE)")
set(KQ7_DEB_VERSION ${PROJECT_VERSION}-${KQ7_DEB_RELEASE})

# The Debian architecture of what the compiler builds (amd64, armhf, arm64, ...), from its
# multiarch triplet, so that a cross build names its packages right.
set(KQ7_DEB_ARCH "" CACHE STRING "Debian architecture of the packages (default: the compiler's)")
if(NOT KQ7_DEB_ARCH)
    execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE KQ7_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT KQ7_DEB_ARCH)
        message(FATAL_ERROR "cannot tell the Debian architecture of ${CMAKE_LIBRARY_ARCHITECTURE}; "
            "set KQ7_DEB_ARCH")
    endif()
endif()

set(kq7_lib_package libkq7-${PROJECT_VERSION_MAJOR})
set(kq7_packages_lib ${kq7_lib_package})
set(kq7_packages_dev libkq7-dev)
set(kq7_packages_tools kq7-tools)
set(kq7_packages_python python3-kq7)

# Every package carries its copyright file and a Debian changelog, as Debian's policy asks.
string(TIMESTAMP kq7_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC) # SOURCE_DATE_EPOCH when set
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/deb/changelog.Debian RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "gzip failed on the Debian changelog")
endif()
get_cmake_property(kq7_components COMPONENTS)
foreach(component IN LISTS kq7_components)
    if(NOT DEFINED kq7_packages_${component})
        message(FATAL_ERROR "install component '${component}' belongs to no Debian package: "
            "give every install() rule a COMPONENT of lib, dev, tools or python")
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kq7_packages_${component}}
        COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${kq7_components})
set(CPACK_PACKAGE_NAME kq7)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KQ7_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KQ7_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KQ7_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Dependencies from the binaries (dpkg-shlibdeps); libkq7.so.1 of the build is found beside them
# and depended on through the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${kq7_lib_package})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The shared library's symbols file, made by dpkg-gensymbols from packaging/libkq7.symbols and the
# library as built: a library that lost a symbol the file records (a broken ABI) fails the build;
# one it does not record yet is given this package's version.
find_program(KQ7_DPKG_GENSYMBOLS dpkg-gensymbols)
if(NOT KQ7_DPKG_GENSYMBOLS)
    message(FATAL_ERROR "dpkg-gensymbols not found (Debian: dpkg-dev)")
endif()
set(kq7_symbols_dir ${PROJECT_BINARY_DIR}/deb/lib)
file(MAKE_DIRECTORY ${kq7_symbols_dir})
add_custom_command(OUTPUT ${kq7_symbols_dir}/symbols
    COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${KQ7_DEB_ARCH}
            ${KQ7_DPKG_GENSYMBOLS} -p${kq7_lib_package} -v${KQ7_DEB_VERSION} -a${KQ7_DEB_ARCH}
            -P${kq7_symbols_dir} -e$<TARGET_FILE:kq7>
            -I${PROJECT_SOURCE_DIR}/packaging/libkq7.symbols -O${kq7_symbols_dir}/symbols -c1
    DEPENDS kq7 ${PROJECT_SOURCE_DIR}/packaging/libkq7.symbols
    COMMENT "Checking libkq7's symbols against packaging/libkq7.symbols"
    VERBATIM)
add_custom_target(kq7_symbols ALL DEPENDS ${kq7_symbols_dir}/symbols)
# The loader's cache is brought up to date by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers
    ${kq7_symbols_dir}/symbols)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIB_DESCRIPTION "library for the kq7 I/O controller board on a serial line
libkq7 turns each operation of the kq7 I/O controller board (pins, LED, PWM,
A/D, EEPROM, counter, pulses, frequency output) into the board's byte protocol
on a serial line, such as a Raspberry Pi's UART or a USB serial adapter.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkq7-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
# kq7.pc is how a C program finds the library (cc ... $(pkg-config --cflags --libs kq7)).
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS pkg-config)
# The static library reaches boards on a broker through libmosquitto, which a program linking it
# links too.
if(KQ7_MQTT)
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS libmosquitto-dev)
endif()
set(CPACK_DEBIAN_DEV_DESCRIPTION "library for the kq7 I/O controller board: development files
libkq7 turns each operation of the kq7 I/O controller board into the board's
byte protocol on a serial line.
.
This package holds the C header, the static library, the pkg-config file, the
CMake package and the kq7(3) manual page.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kq7-tools)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
# A broker for kq7d's MQTT bridge, on this machine or another.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS mosquitto)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "programs for the kq7 I/O controller board
kq7ctl runs any operation of the kq7 I/O controller board from the shell,
kq7sim simulates a board on a pseudo-terminal for when none is at hand,
kq7hwtest checks a board wired to a port, kq7d serves one board to many
programs at once and bridges it to an MQTT broker, and kq7pwm is a
demonstration that fades the board's PWM output.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kq7)
# Byte-compiled on install and cleaned away on removal, as Debian's Python packages are. CPack
# takes the scripts by their file names, postinst and prerm.
configure_file(${PROJECT_SOURCE_DIR}/packaging/python3-kq7.postinst
    ${PROJECT_BINARY_DIR}/deb/python/postinst COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/python3-kq7.prerm
    ${PROJECT_BINARY_DIR}/deb/python/prerm COPYONLY)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/deb/python/postinst ${PROJECT_BINARY_DIR}/deb/python/prerm)
# The compiled module is for one Python version, the one it was built against.
if(TARGET kq7_python)
    math(EXPR kq7_python_next "${Python3_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${kq7_python_next})")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for the kq7 I/O controller board
The module kq7 drives a kq7 I/O controller board on a serial line from
Python: one method per board operation, with the standard exceptions for
errors, and device objects over it (the LED, PWM outputs, pins with
callbacks, A/D channels, the counter) with blinks and fades in the
background.")

include(CPack)
