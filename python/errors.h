// SPDX-License-Identifier: MIT
// The library's errno values as the standard Python exceptions, with the hints a user needs.
#pragma once

#include <optional>
#include <string>

namespace kq7py {

// Raises OSError(err, text, path), which Python turns into the subclass for err:
// FileNotFoundError, PermissionError (with the library's hint when a group would mend it),
// TimeoutError, or OSError itself (EBUSY for a port in use, EIO and the like for a line that
// failed). Needs the GIL. detail: kq7_error_detail()'s words, added to the message when there
// are any.
[[noreturn]] void raise_os_error(int err, const std::string &path, std::optional<double> timeout,
                                 const std::string &detail = "");

} // namespace kq7py
