# SPDX-License-Identifier: MIT
# Runs at build time: IN (an scdoc source) becomes OUT (a man page) and OUT.gz, compressed as
# Debian's policy wants man pages: -9, with no name or time stamp inside.
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${OUT})
    message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
execute_process(COMMAND ${GZIP} -9nc INPUT_FILE ${OUT} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
