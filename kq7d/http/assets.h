// SPDX-License-Identifier: MIT
// The page's files, built into kq7d (from page/, by embed_assets.cmake): served as they are,
// so that the page works with no network beyond kq7d.
#pragma once

#include <cstddef>
#include <string>

namespace kq7d::http {

struct Asset {
    const char *path; // as requested: /index.html, /page.js, ...
    const char *type; // its Content-Type
    const unsigned char *data;
    std::size_t size;
};

// The file at path, or nullptr.
const Asset *find_asset(const std::string &path);

} // namespace kq7d::http
