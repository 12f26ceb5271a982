// SPDX-License-Identifier: MIT
// Telling the device behind kq7d's port: a USB adapter read from sysfs (a tree of the test's
// own, laid out as the kernel's), and which devices found on the name after a loss are the
// board again.

#include "port_identity.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kq7d-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        fs::create_directories(root + "/dev/char");
    }
    void TearDown() override { fs::remove_all(root); }
    // A tty under device (a folder below devices/), reached from dev/char/MAJOR:MINOR.
    void tty(dev_t number, const std::string &device, const std::string &tty_name) {
        std::string folder = root + "/devices/" + device + "/" + tty_name + "/tty/" + tty_name;
        fs::create_directories(folder);
        std::string link = root + "/dev/char/" + std::to_string(major(number)) + ":" +
                           std::to_string(minor(number));
        fs::create_symlink("../../devices/" + device + "/" + tty_name + "/tty/" + tty_name, link);
    }
    void attribute(const std::string &device, const std::string &name, const std::string &value) {
        std::ofstream(root + "/devices/" + device + "/" + name) << value << "\n";
    }
    std::string root;
};

TEST_F(FakeSysfs, AUsbAdapterIsToldByItsAttributes) {
    const std::string adapter = "pci0000:00/usb1/1-1/1-1.2";
    fs::create_directories(root + "/devices/" + adapter + "/1-1.2:1.0");
    attribute(adapter, "idVendor", "0403");
    attribute(adapter, "idProduct", "6001");
    attribute(adapter, "serial", "A10K2B");
    attribute("pci0000:00/usb1", "idVendor", "1d6b"); // the root hub above it, not the adapter
    tty(makedev(188, 0), adapter + "/1-1.2:1.0", "ttyUSB0");
    tty(makedev(204, 64), "platform/serial0", "ttyAMA0");

    kq7d::PortIdentity usb;
    ASSERT_TRUE(kq7d::usb_identity(makedev(188, 0), root, usb));
    EXPECT_EQ(usb.vendor, "0403");
    EXPECT_EQ(usb.product, "6001");
    EXPECT_EQ(usb.serial, "A10K2B");
    EXPECT_EQ(usb.usb_path, "1-1.2");

    kq7d::PortIdentity other;
    EXPECT_FALSE(kq7d::usb_identity(makedev(204, 64), root, other)); // a board's own UART
    EXPECT_FALSE(kq7d::usb_identity(makedev(188, 1), root, other));  // no such device
}

TEST_F(FakeSysfs, AnAdapterWithoutASerialNumberHasNone) {
    const std::string adapter = "pci0000:00/usb1/1-3";
    fs::create_directories(root + "/devices/" + adapter);
    attribute(adapter, "idVendor", "1a86");
    attribute(adapter, "idProduct", "7523");
    tty(makedev(188, 2), adapter + "/1-3:1.0", "ttyUSB2");
    kq7d::PortIdentity usb;
    usb.serial = "left over";
    ASSERT_TRUE(kq7d::usb_identity(makedev(188, 2), root, usb));
    EXPECT_EQ(usb.serial, "");
    EXPECT_EQ(usb.usb_path, "1-3");
}

kq7d::PortIdentity usb(const char *vendor, const char *product, const char *serial,
                       const char *path, dev_t number = makedev(188, 0)) {
    kq7d::PortIdentity id;
    id.kind = kq7d::PortIdentity::Kind::usb;
    id.device = number;
    id.vendor = vendor;
    id.product = product;
    id.serial = serial;
    id.usb_path = path;
    return id;
}

kq7d::LinkIdentity link(ino_t ino, long changed_ns, const char *target) {
    kq7d::LinkIdentity l;
    l.is_link = true;
    l.dev = 30;
    l.ino = ino;
    l.changed = {1700000000, changed_ns};
    l.target = target;
    return l;
}

kq7d::PortIdentity pty(dev_t number, kq7d::LinkIdentity through = {}) {
    kq7d::PortIdentity id;
    id.kind = kq7d::PortIdentity::Kind::pty;
    id.device = number;
    id.link = through;
    return id;
}

kq7d::PortIdentity fixed(dev_t number) {
    kq7d::PortIdentity id;
    id.device = number;
    return id;
}

struct Return {
    const char *what;
    kq7d::PortIdentity held, found;
    bool same;
};

class AfterALoss : public ::testing::TestWithParam<Return> {};

TEST_P(AfterALoss, OnlyTheSameBoardIsOpenedAgain) {
    EXPECT_EQ(kq7d::same_board(GetParam().held, GetParam().found), GetParam().same);
    if (!GetParam().same) { // and the log says why
        EXPECT_EQ(kq7d::why_not_the_board(GetParam().held, GetParam().found).rfind("leads to ", 0),
                  0u);
    }
}

const kq7d::LinkIdentity left_behind = link(101, 5, "/dev/pts/3");

INSTANTIATE_TEST_SUITE_P(
    Kq7d, AfterALoss,
    ::testing::Values(
        Return{"the_adapter_again_elsewhere", usb("0403", "6001", "A1", "1-1"),
               usb("0403", "6001", "A1", "1-2", makedev(188, 1)), true},
        Return{"another_adapter_of_the_same_kind", usb("0403", "6001", "A1", "1-1"),
               usb("0403", "6001", "B7", "1-1"), false},
        Return{"another_product", usb("0403", "6001", "A1", "1-1"),
               usb("0403", "6015", "A1", "1-1"), false},
        Return{"another_vendor", usb("0403", "6001", "A1", "1-1"), usb("067b", "6001", "A1", "1-1"),
               false},
        Return{"no_serial_in_the_same_place", usb("1a86", "7523", "", "1-3"),
               usb("1a86", "7523", "", "1-3"), true},
        Return{"no_serial_in_another_place", usb("1a86", "7523", "", "1-3"),
               usb("1a86", "7523", "", "1-4"), false},
        Return{"a_terminal_where_the_adapter_was", usb("0403", "6001", "A1", "1-1"),
               pty(makedev(136, 0), link(102, 0, "/dev/pts/0")), false},
        Return{"the_link_left_behind", pty(makedev(136, 3), left_behind),
               pty(makedev(136, 3), left_behind), false},
        Return{"the_link_left_behind_another_number", pty(makedev(136, 3), left_behind),
               pty(makedev(136, 4), left_behind), false},
        Return{"a_link_made_anew", pty(makedev(136, 3), left_behind),
               pty(makedev(136, 4), link(102, 9, "/dev/pts/4")), true},
        Return{"a_link_made_anew_to_the_same_number", pty(makedev(136, 3), left_behind),
               pty(makedev(136, 3), link(101, 8, "/dev/pts/3")), true},
        Return{"a_terminals_own_name", pty(makedev(136, 3)), pty(makedev(136, 3)), false},
        Return{"an_adapter_on_the_terminals_link", pty(makedev(136, 3), left_behind),
               usb("0403", "6001", "A1", "1-1"), false},
        Return{"the_same_uart", fixed(makedev(204, 64)), fixed(makedev(204, 64)), true},
        Return{"another_uart", fixed(makedev(204, 64)), fixed(makedev(204, 65)), false},
        Return{"not_a_device", fixed(makedev(204, 64)), fixed(0), false}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
