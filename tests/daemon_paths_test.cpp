// SPDX-License-Identifier: MIT
// Where kq7d serves when not told: root's and a user's default socket paths.

#include "socket_path.h"

#include <gtest/gtest.h>

namespace {

struct Default {
    const char *port;
    bool root;
    const char *runtime_dir;
    const char *path;
};

class DefaultSocket : public ::testing::TestWithParam<Default> {};

TEST_P(DefaultSocket, IsNamedAfterThePort) {
    const Default &d = GetParam();
    EXPECT_EQ(kq7d::default_socket_path(d.port, d.root, d.runtime_dir), d.path);
}

INSTANTIATE_TEST_SUITE_P(
    Kq7d, DefaultSocket,
    ::testing::Values(
        Default{"/dev/ttyAMA0", true, "/run/user/0", "/run/kq7/ttyAMA0.sock"},
        Default{"/dev/serial/by-id/usb-x-if00", true, nullptr, "/run/kq7/usb-x-if00.sock"},
        Default{"/dev/ttyUSB0", false, "/run/user/1000", "/run/user/1000/kq7-ttyUSB0.sock"},
        Default{"ttyS1", false, "/tmp/rt", "/tmp/rt/kq7-ttyS1.sock"},
        Default{"/dev/ttyUSB0", false, nullptr, ""}, Default{"/dev/ttyUSB0", false, "", ""}));

} // namespace
