# Install: the library and its header, a pkg-config file and a CMake package that gives the
# imported target kq7::kq7; the programs when they are built.
include(CMakePackageConfigHelpers)
install(TARGETS kq7 EXPORT kq7Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(KQ7_BUILD_TOOLS)
    install(TARGETS kq7pwm kq7ctl kq7sim kq7d RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # kq7d's systemd unit, in the prefix's own systemd folder (lib/systemd/system, whatever the
    # library folder), naming kq7d where it is installed: the prefix is known only then.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
        set(kq7d_path "${CMAKE_INSTALL_BINDIR}/kq7d")
    else()
        set(kq7d_path "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kq7d")
    endif()
    install(CODE "
        set(KQ7D_PATH \"${kq7d_path}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/tools/kq7d/kq7d@.service.in\"
            \"${PROJECT_BINARY_DIR}/systemd/kq7d@.service\" @ONLY)")
    install(FILES ${PROJECT_BINARY_DIR}/systemd/kq7d@.service DESTINATION lib/systemd/system)
endif()
install(EXPORT kq7Targets NAMESPACE kq7:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kq7)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kq7Config.cmake.in
    ${PROJECT_BINARY_DIR}/kq7Config.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kq7)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kq7ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kq7Config.cmake ${PROJECT_BINARY_DIR}/kq7ConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kq7)

# The library is C++ inside: a C program linking the static archive adds the C++ runtime.
# A shared library carries that dependency itself.
if(BUILD_SHARED_LIBS)
    set(KQ7_PC_LIBS_PRIVATE "")
else()
    set(KQ7_PC_LIBS_PRIVATE "-lstdc++")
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
install(FILES ${PROJECT_BINARY_DIR}/kq7.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
