// SPDX-License-Identifier: MIT
#include "error_detail.h"

#include "kq7.h"

namespace kq7_detail {

namespace {

thread_local std::string detail;

} // namespace

void clear_error_detail() { detail.clear(); }
void set_error_detail(std::string text) { detail = std::move(text); }

} // namespace kq7_detail

extern "C" const char *kq7_error_detail(void) { return kq7_detail::detail.c_str(); }
