// SPDX-License-Identifier: MIT
// Who may use the page: the checks on a request's headers, apart from the server that reads
// them, so that each can be tested on its own.
#pragma once

#include <optional>
#include <string>

namespace kq7d::http {

// Whether a Host header names this machine's loopback (localhost, 127.x.y.z or [::1], with or
// without a port), read strictly: a host and a port of digits, nothing else. A server bound to
// loopback without a password serves only those: a page elsewhere whose name was made to point at
// 127.0.0.1 (DNS rebinding) sends its own name.
bool host_is_loopback(const std::string &host);

// Whether a request's Origin is the server's own: http:// or https:// and then the very host
// (and port) the request was sent to. A missing Origin, "null", or another host is not.
bool same_origin(const std::optional<std::string> &origin, const std::optional<std::string> &host);
// And its scheme the server's own: a page served over plain HTTP has an http:// origin, one
// over TLS an https:// one. An https:// Origin on the plain page is some other server's.
bool same_origin(const std::optional<std::string> &origin, const std::optional<std::string> &host,
                 bool tls);

// Whether the password given is the one expected, in a time that depends only on the length of
// the one given, so that how long a refusal takes tells nothing about the password.
bool password_matches(const std::string &given, const std::string &expected);

} // namespace kq7d::http
