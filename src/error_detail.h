// SPDX-License-Identifier: MIT
// What kq7_error_detail() returns: the words beyond errno of the calling thread's last failed
// open, set where the failure is known.
#pragma once

#include <string>

namespace kq7_detail {

void clear_error_detail();
void set_error_detail(std::string text);

} // namespace kq7_detail
