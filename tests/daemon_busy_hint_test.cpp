// SPDX-License-Identifier: MIT
// A program that opens the port kq7d holds is told where the daemon serves it: kq7ctl, kq7pwm
// and the library's hint, against a real kq7d on kq7sim's port at the daemon's default socket.

#include "daemon.h"
#include "kq7.h"
#include "sim_process.h"
#include "test_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A process's name as the kernel has it: kq7d's, or an emulator's when the tests run under one.
std::string name_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

class BusyHint : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kq7-busy-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); // for this test and the programs it runs
        link = dir + "/board-" + std::to_string(getpid());
        sim = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link});
        // Where kq7d serves that port when no --socket is given.
        std::string name_of_port = std::filesystem::path(link).filename();
        if (geteuid() == 0) {
            mkdir("/run/kq7", 0755);
            socket = "/run/kq7/" + name_of_port + ".sock";
        } else {
            socket = dir + "/kq7-" + name_of_port + ".sock";
        }
    }
    void TearDown() override {
        daemon.reset();
        sim.reset();
        std::filesystem::remove_all(dir);
        unsetenv("XDG_RUNTIME_DIR");
    }
    std::string hint() const { return "kq7d has this port; give its socket " + socket; }
    std::string dir, link, socket;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(BusyHint, ProgramsOpeningTheDaemonsPortAreToldItsSocket) {
    daemon = std::make_unique<DaemonProcess>(link, std::vector<std::string>{}, socket);
    ASSERT_TRUE(daemon->ready()) << daemon->process().err();

    char text[256];
    EXPECT_EQ(kq7_busy_hint(link.c_str(), text, sizeof text),
              static_cast<int>(hint().size() + std::string(" as the port").size()));
    EXPECT_EQ(std::string(text), hint() + " as the port");
    EXPECT_EQ(kq7_busy_hint(link.c_str(), nullptr, 0), static_cast<int>(std::strlen(text)));
    // A link that leads to the daemon's port is found by the name it leads to.
    std::string other = dir + "/other";
    std::filesystem::create_symlink(link, other);
    EXPECT_GT(kq7_busy_hint(other.c_str(), text, sizeof text), 0);

    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    const Case cases[] = {
        // kq7ctl names the holder as kq7ctl find does, and the socket it serves on.
        {{KQ7CTL_PATH, link, "check"},
         "kq7ctl: " + link + ": Device or resource busy (held by " +
             name_of(daemon->process().pid()) + " (pid " + std::to_string(daemon->process().pid()) +
             "), which serves it on " + socket + ": give that socket as the port)\n"},
        {{KQ7PWM_PATH, link},
         link + ": Device or resource busy (held by " + name_of(daemon->process().pid()) +
             " (pid " + std::to_string(daemon->process().pid()) + "), which serves it on " +
             socket + ": give that socket as the port)\n"},
    };
    for (const Case &c : cases) {
        Result r = run(c.argv, {}, std::chrono::seconds(20));
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    errno = 0;
    EXPECT_EQ(kq7_open(link.c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, EBUSY);
}

// Another program holding the port is no daemon: no hint, and none for a socket left behind.
TEST_F(BusyHint, NoDaemonNoHint) {
    kq7_board *held = kq7_open(link.c_str(), nullptr);
    ASSERT_NE(held, nullptr);
    char text[64] = "unchanged";
    EXPECT_EQ(kq7_busy_hint(link.c_str(), text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    Result r = run({KQ7CTL_PATH, link, "check"}, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.status.code, 1);
    // The holder is named, but no socket: a program holding the port is no daemon.
    EXPECT_NE(r.err.find("Device or resource busy (held by "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("socket"), std::string::npos) << r.err;
    kq7_close(held);
    errno = 0;
    EXPECT_EQ(kq7_busy_hint(nullptr, text, sizeof text), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
