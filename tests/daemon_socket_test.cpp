// SPDX-License-Identifier: MIT
// kq7d's socket against another local user: a root daemon told to serve in a folder that user
// may write, the user swapping the fresh socket for a link to a root-owned file, or leaving a
// socket of their own at the name. The attacker runs as nobody in a child process.

#include "daemon.h"
#include "sim_process.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr gid_t port_group = 20; // dialout on Debian: any group but root's shows a change

struct Nobody {
    uid_t uid = 65534;
    gid_t gid = 65534;
    Nobody() {
        if (const passwd *pw = getpwnam("nobody")) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
    }
};

// Runs body as nobody in a child process; its pid.
pid_t as_nobody(const std::function<void()> &body) {
    Nobody nobody;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0)
            _exit(2);
        body();
        _exit(0);
    }
    return pid;
}

void end(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class SocketAgainstAnotherUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to play a root daemon against another user";
        char name[] = "/tmp/kq7d-socket-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        base = name;
        ASSERT_EQ(chmod(base.c_str(), 0755), 0); // nobody may look in, not write
        folder = base + "/run";
        victim = base + "/victim";
        std::ofstream(victim) << "root's own";
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    }
    void TearDown() override {
        if (!base.empty())
            std::filesystem::remove_all(base);
    }
    void make_folder(mode_t mode, uid_t owner, gid_t group) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    }
    void expect_victim_unchanged() {
        struct stat st;
        ASSERT_EQ(lstat(victim.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
    }
    std::string base, folder, victim;
};

struct Place {
    const char *what;
    mode_t mode;
    bool nobodys_folder; // owned by nobody rather than root
    bool nobodys_group;  // in nobody's group rather than root's
    int runs;            // daemons started while the attacker swaps
    const char *refusal; // what kq7d says of the folder; nullptr: it serves there
};

class ALinkSwap : public SocketAgainstAnotherUser, public ::testing::WithParamInterface<Place> {};

// Each run a root kq7d makes its socket while nobody swaps it for a link to a root 0600 file,
// as often as it can. The file keeps its mode and group in every run: kq7d refuses a folder
// another user may write, and in a sticky one nobody can touch root's socket.
TEST_P(ALinkSwap, NeverReachesTheFileItPointsTo) {
    const Place &place = GetParam();
    Nobody nobody;
    make_folder(place.mode, place.nobodys_folder ? nobody.uid : 0,
                place.nobodys_group ? nobody.gid : 0);
    // The port: a file in the dialout group, refused as no terminal once the socket is made.
    std::string port = base + "/port";
    std::ofstream(port) << "";
    ASSERT_EQ(chown(port.c_str(), 0, port_group), 0);
    std::string socket = folder + "/board.sock";
    std::string swap = folder + "/swap";
    std::string target = victim;
    // The attacker's link is made ahead, so that the swap is one rename once the socket is seen.
    pid_t attacker = as_nobody([&] {
        bool ready = false;
        for (;;) {
            if (!ready)
                ready = symlink(target.c_str(), swap.c_str()) == 0 || errno == EEXIST;
            struct stat st;
            if (!ready || lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
                continue;
            if (rename(swap.c_str(), socket.c_str()) == 0) {
                ready = false;
                usleep(500); // for the daemon's calls by name to land on the link
                unlink(socket.c_str());
            }
        }
    });
    ASSERT_GT(attacker, 0);
    std::string refused =
        place.refusal ? "kq7d: " + folder + ": " + place.refusal + "; not serving a socket in it\n"
                      : "";
    int unexpected = 0;
    std::string first_unexpected;
    for (int run = 0; run < place.runs; ++run) {
        Result r = ::run({KQ7D_PATH, "--socket", socket, port}, {}, 20s);
        // In a sticky folder the attacker can only be first at the name, between two daemons:
        // that daemon leaves the link alone.
        bool served =
            r.err.find("kq7d: " + port + ": Inappropriate ioctl for device") != std::string::npos;
        std::string link_there = ": exists and is not a socket; not replacing it\n";
        bool link_first = r.err == "kq7d: " + socket + link_there;
        bool expected = place.refusal ? r.err == refused : served || link_first;
        if ((!expected || r.status.code != 1) && unexpected++ == 0)
            first_unexpected = "run " + std::to_string(run) + ": status " +
                               std::to_string(r.status.code) + ", " + r.err;
    }
    end(attacker);
    expect_victim_unchanged();
    EXPECT_EQ(unexpected, 0) << "of " << place.runs << "; the first: " << first_unexpected
                             << (place.refusal ? "expected: " + refused : "");
}

INSTANTIATE_TEST_SUITE_P(
    Kq7d, ALinkSwap,
    ::testing::Values(Place{"in_a_world_writable_folder", 0777, false, false, 300,
                            "other users may write to the folder and it is not sticky"},
                      Place{"in_a_folder_its_group_may_write", 0770, false, true, 100,
                            "other users may write to the folder and it is not sticky"},
                      Place{"in_another_users_folder", 0755, true, false, 100,
                            "the folder belongs to another user"},
                      Place{"in_a_sticky_folder", 01777, false, false, 100, nullptr}),
    [](const auto &info) { return std::string(info.param.what); });

struct Stale {
    const char *what;
    bool nobodys;
};

class AStaleSocket : public SocketAgainstAnotherUser,
                     public ::testing::WithParamInterface<Stale> {};

// A socket nobody listens on, in a sticky folder such as /tmp: replaced when it is root's own
// (a dead daemon's), kept when another user left it, whose name it may be for a reason of theirs.
TEST_P(AStaleSocket, IsReplacedOnlyWhenItIsOurs) {
    make_folder(01777, 0, 0);
    std::string socket = folder + "/board.sock";
    auto leave_socket = [socket] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            _exit(3);
        close(fd); // as a daemon killed with -9 leaves it
    };
    if (GetParam().nobodys) {
        pid_t pid = as_nobody([&] { leave_socket(); });
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        leave_socket();
    }
    struct stat left;
    ASSERT_EQ(lstat(socket.c_str(), &left), 0);
    SimProcess sim;
    if (GetParam().nobodys) {
        Result r = run({KQ7D_PATH, "--socket", socket, sim.path}, {}, 20s);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.err, "kq7d: " + socket + ": a socket of another user; not replacing it\n");
        struct stat kept;
        ASSERT_EQ(lstat(socket.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino, left.st_ino);
        EXPECT_EQ(kept.st_uid, Nobody().uid);
    } else {
        DaemonProcess d(sim.path, {}, socket);
        ASSERT_TRUE(d.ready()) << d.process().err();
        DaemonClient client(socket);
        EXPECT_EQ(client.ask("check"), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(Kq7d, AStaleSocket,
                         ::testing::Values(Stale{"roots_own", false}, Stale{"nobodys", true}),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
