# SPDX-License-Identifier: MIT
# Writes OUTPUT, a C++ source holding the files FILES (names separated by commas, in DIR) as byte
# arrays with find_asset() over them: run at build time, so that an edited page is built in.
#   cmake -DDIR=... -DFILES=... -DOUTPUT=... -P embed_assets.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(types "html=text/html\; charset=utf-8" "js=text/javascript\; charset=utf-8"
          "css=text/css\; charset=utf-8" "svg=image/svg+xml")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
    file(READ "${DIR}/${name}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
    string(REGEX MATCH "[^.]+$" extension "${name}")
    set(type "application/octet-stream")
    foreach(pair IN LISTS types)
        string(REGEX MATCH "^([^=]*)=(.*)$" matched "${pair}")
        if(CMAKE_MATCH_1 STREQUAL extension)
            set(type "${CMAKE_MATCH_2}")
        endif()
    endforeach()
    string(LENGTH "${hex}" length)
    math(EXPR size "${length} / 2")
    string(APPEND arrays "const unsigned char file${index}[] = {\n    ${bytes}0};\n")
    string(APPEND entries "    {\"/${name}\", \"${type}\", file${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
set(source "// Made by embed_assets.cmake from ${DIR}: edit the files there.
#include \"assets.h\"

namespace kq7d::http {

namespace {

${arrays}
const Asset assets[] = {
${entries}};

} // namespace

const Asset *find_asset(const std::string &path) {
    for (const Asset &a : assets)
        if (path == a.path)
            return &a;
    return nullptr;
}

} // namespace kq7d::http
")
# Rewritten only when it changes, so that an unchanged page rebuilds nothing.
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL source)
    file(WRITE "${OUTPUT}" "${source}")
endif()
