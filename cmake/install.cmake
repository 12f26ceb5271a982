# SPDX-License-Identifier: MIT
# Install: the library and its header, a pkg-config file and a CMake package that gives the
# imported target kq7::kq7; the programs when they are built.
# Each rule names its component, which the Debian packages are made of (cmake/packaging.cmake):
# lib the shared library, dev what building against it needs, tools the programs.
include(CMakePackageConfigHelpers)
install(TARGETS kq7 EXPORT kq7Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# With a shared libkq7, the static one too (as a distribution's development package has both),
# made of the same objects.
option(KQ7_INSTALL_STATIC "With BUILD_SHARED_LIBS, install the static libkq7.a as well" OFF)
if(BUILD_SHARED_LIBS AND KQ7_INSTALL_STATIC)
    add_library(kq7_static STATIC $<TARGET_OBJECTS:kq7>)
    set_target_properties(kq7_static PROPERTIES OUTPUT_NAME kq7)
    install(TARGETS kq7_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()
if(KQ7_BUILD_TOOLS)
    install(TARGETS kq7pwm kq7ctl kq7sim kq7d kq7hwtest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
    # kq7d's systemd unit, in the prefix's own systemd folder (lib/systemd/system, whatever the
    # library folder), naming kq7d where it is installed: the prefix is known only then.
    set(KQ7_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
        "Where kq7d's systemd unit is installed (relative: under the prefix)")
    if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
        set(kq7d_path "${CMAKE_INSTALL_BINDIR}/kq7d")
    else()
        set(kq7d_path "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kq7d")
    endif()
    install(CODE "
        set(KQ7D_PATH \"${kq7d_path}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/kq7d/kq7d@.service.in\"
            \"${PROJECT_BINARY_DIR}/systemd/kq7d@.service\" @ONLY)" COMPONENT tools)
    install(FILES ${PROJECT_BINARY_DIR}/systemd/kq7d@.service DESTINATION ${KQ7_SYSTEMD_UNIT_DIR}
        COMPONENT tools)
endif()
install(EXPORT kq7Targets NAMESPACE kq7:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kq7
    COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kq7Config.cmake.in
    ${PROJECT_BINARY_DIR}/kq7Config.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kq7)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kq7ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kq7Config.cmake ${PROJECT_BINARY_DIR}/kq7ConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kq7 COMPONENT dev)

# The library is C++ inside, its simulated boards' waves use libm, and with boards on a broker it
# uses libmosquitto: a program linking the static archive adds them. A shared library carries those dependencies itself.
if(BUILD_SHARED_LIBS AND NOT KQ7_INSTALL_STATIC)
    set(KQ7_PC_LIBS_PRIVATE "")
elseif(KQ7_MQTT)
    set(KQ7_PC_LIBS_PRIVATE "-lmosquitto -lstdc++ -lm")
else()
    set(KQ7_PC_LIBS_PRIVATE "-lstdc++ -lm")
endif()
# With relative install dirs the file finds the tree from its own place, so that the tree can be
# installed with --prefix or moved; an absolute dir is written as it stands.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(KQ7_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(KQ7_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(KQ7_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH kq7_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" kq7_pc_up "${kq7_pc_up}")
    set(KQ7_PC_PREFIX "\${pcfiledir}/${kq7_pc_up}")
    set(KQ7_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(KQ7_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kq7.pc.in ${PROJECT_BINARY_DIR}/kq7.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kq7.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
