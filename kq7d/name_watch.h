// SPDX-License-Identifier: MIT
// Tells when the port's name may have come to lead elsewhere (a link made anew, the device's
// node gone or replaced), without looking at the name before each request: an inotify watch on
// each folder along the name's way to its device (the name's own, each link's target's). The
// board worker polls its descriptor with the others and looks at the name only when it stirs.
#pragma once

#include <string>
#include <vector>

namespace kq7d {

class NameWatch {
  public:
    NameWatch() = default;
    ~NameWatch();
    NameWatch(const NameWatch &) = delete;
    NameWatch &operator=(const NameWatch &) = delete;

    // Watches the folders name leads through now (again, after a reopen): false when inotify
    // cannot (the caller then looks at the name before every request).
    bool watch(const std::string &name);
    // The descriptor to poll for reading, -1 when there is none.
    int fd() const { return fd_; }
    // After poll found fd readable: takes its events; true when any was one that may have
    // changed where the name leads.
    bool take();

  private:
    int fd_ = -1;
};

} // namespace kq7d
