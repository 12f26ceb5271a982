# SPDX-License-Identifier: MIT
# libmosquitto (Debian: libmosquitto-dev), found through pkg-config, for kq7d's MQTT bridge and
# the library's boards on a broker (mqtt:// paths). Its header and library are looked for where
# this build's other libraries are, so that a cross build does not pick up the build machine's.
# Found, it is the imported target kq7::mosquitto; the option KQ7_MQTT leaves it out.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_check_modules(KQ7_MOSQUITTO_PC QUIET libmosquitto)
endif()
set(kq7_mosquitto_found OFF)
if(KQ7_MOSQUITTO_PC_FOUND OR (KQ7_MOSQUITTO_INCLUDE_DIR AND KQ7_MOSQUITTO_LIBRARY))
    find_path(KQ7_MOSQUITTO_INCLUDE_DIR mosquitto.h HINTS ${KQ7_MOSQUITTO_PC_INCLUDE_DIRS})
    find_library(KQ7_MOSQUITTO_LIBRARY mosquitto HINTS ${KQ7_MOSQUITTO_PC_LIBRARY_DIRS})
    if(KQ7_MOSQUITTO_INCLUDE_DIR AND KQ7_MOSQUITTO_LIBRARY)
        set(kq7_mosquitto_found ON)
    endif()
endif()
option(KQ7_MQTT "MQTT: kq7d's bridge and the library's boards on a broker (needs libmosquitto)"
    ${kq7_mosquitto_found})
if(KQ7_MQTT AND NOT kq7_mosquitto_found)
    message(FATAL_ERROR "KQ7_MQTT is ON but libmosquitto was not found (Debian: libmosquitto-dev)")
elseif(NOT KQ7_MQTT)
    message(STATUS "libmosquitto not found or KQ7_MQTT off (Debian: libmosquitto-dev): kq7d is "
                   "built without its MQTT bridge, and libkq7 refuses mqtt:// boards (ENOTSUP)")
endif()
if(KQ7_MQTT AND NOT TARGET kq7::mosquitto)
    # Global: a parent project that builds kq7 as a subproject links it through kq7::kq7.
    add_library(kq7::mosquitto UNKNOWN IMPORTED GLOBAL)
    set_target_properties(kq7::mosquitto PROPERTIES
        IMPORTED_LOCATION "${KQ7_MOSQUITTO_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${KQ7_MOSQUITTO_INCLUDE_DIR}")
endif()
