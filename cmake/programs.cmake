# SPDX-License-Identifier: MIT
# kq7_program(NAME SOURCES...): one of kq7's programs, built into the build tree's bin/ folder,
# with kq7's flags and, for a shared libkq7, an install RPATH that finds the installed library.
set(KQ7_BIN_DIR ${PROJECT_BINARY_DIR}/bin)
file(RELATIVE_PATH kq7_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

function(kq7_program name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE kq7_flags)
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KQ7_BIN_DIR}
        INSTALL_RPATH "$ORIGIN/${kq7_bin_to_lib}")
endfunction()
