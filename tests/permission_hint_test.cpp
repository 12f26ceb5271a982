// SPDX-License-Identifier: MIT
// The hint for a port the user may not open, from the library (kq7_permission_hint) and as every
// program and the C++ API print it: a group to join only for a terminal device whose group the
// user lacks; logging in again when the user has been added but the session began before. The
// tests run as root, so each attempt runs in a child that drops to the unprivileged user nobody,
// its groups set with setgroups to stand for a session that has or lacks a group.

#include "board_pty.h"
#include "kq7.hpp"
#include "process.h"
#include "test_paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct User {
    uid_t uid;
    gid_t own_group; // its group in the user database
    std::string name;
};

// nobody, whose only group in the database is its own (nogroup).
std::optional<User> nobody() {
    struct passwd *p = getpwnam("nobody");
    if (!p)
        return std::nullopt;
    return User{p->pw_uid, p->pw_gid, p->pw_name};
}

// A group nobody is not in: the serial ports' own where there is one.
std::optional<std::pair<gid_t, std::string>> foreign_group() {
    for (const char *name : {"dialout", "tty"})
        if (struct group *g = getgrnam(name))
            return std::make_pair(g->gr_gid, std::string(g->gr_name));
    return std::nullopt;
}

std::string group_name(gid_t gid) {
    struct group *g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

// Runs what in a child process as uid with the session's groups gid and (supplementary) none,
// and returns what it wrote to the pipe it is given.
std::string as_user(uid_t uid, gid_t gid, const std::function<std::string()> &what) {
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out;
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            out = std::string("cannot drop to the user: ") + std::strerror(errno);
        else
            out = what();
        ssize_t ignored = write(p[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[1024];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

// "errno|hint": what opening path gives the user, and the library's hint for it.
std::string attempt(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    char hint[512];
    int length = kq7_permission_hint(path.c_str(), hint, sizeof hint);
    if (length != static_cast<int>(std::strlen(hint)))
        return "the length returned is not the hint's";
    return std::to_string(error) + "|" + hint;
}

class PermissionHint : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to let a child drop to an unprivileged user";
        auto user = nobody();
        auto group = foreign_group();
        if (!user || !group)
            GTEST_SKIP() << "needs the user nobody and the group dialout or tty";
        who = *user;
        other = *group;
        char dir[] = "/tmp/kq7-hint-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        chmod(folder.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ignored);
    }
    // The pty's slave given to root and group, with mode.
    void own_pty(gid_t group, mode_t mode) {
        ASSERT_EQ(chown(pty.slave_path().c_str(), 0, group), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(pty.slave_path().c_str(), mode), 0) << std::strerror(errno);
    }
    // The hint the other group's terminal gives nobody.
    std::string not_in_group_hint() const {
        return "the port's group is " + other.second + ", and " + who.name +
               " is not in it: sudo usermod -aG " + other.second + " " + who.name +
               ", then log out and in again";
    }
    User who{};
    std::pair<gid_t, std::string> other;
    std::string folder;
    Pty pty;
    // A session group that is neither nobody's own nor the other group.
    static constexpr gid_t elsewhere = 4242;
};

const std::string denied = std::to_string(EACCES) + "|";

TEST_F(PermissionHint, NoneForAFileThatIsNoTerminal) {
    std::string file = folder + "/notes.txt";
    std::ofstream(file) << "not a port\n";
    ASSERT_EQ(chown(file.c_str(), 0, other.first), 0);
    chmod(file.c_str(), 0660);
    EXPECT_EQ(as_user(who.uid, who.own_group, [&] { return attempt(file); }), denied);
}

TEST_F(PermissionHint, NoneForACharacterDeviceThatIsNoTerminal) {
    std::string node = folder + "/null";
    if (mknod(node.c_str(), S_IFCHR | 0660, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    ASSERT_EQ(chown(node.c_str(), 0, other.first), 0);
    std::string got = as_user(who.uid, who.own_group, [&] { return attempt(node); });
    if (got == "0|")
        GTEST_SKIP() << "device nodes are not honoured here (nodev)";
    EXPECT_EQ(got, denied);
}

TEST_F(PermissionHint, ATerminalOfAGroupTheUserIsNotInNamesTheGroupToJoin) {
    own_pty(other.first, 0660);
    EXPECT_EQ(as_user(who.uid, who.own_group, [&] { return attempt(pty.slave_path()); }),
              denied + not_in_group_hint());
}

TEST_F(PermissionHint, AGroupTheUserWasAddedToButTheSessionLacksSaysToLogInAgain) {
    own_pty(who.own_group, 0660); // nobody's in the database, not in the session below
    EXPECT_EQ(as_user(who.uid, elsewhere, [&] { return attempt(pty.slave_path()); }),
              denied + "the port's group is " + group_name(who.own_group) + ": " + who.name +
                  " was added to it, but this session began before that: log out and in again");
}

TEST_F(PermissionHint, NoneWhenTheSessionHasTheGroupAlready) {
    own_pty(who.own_group, 0600); // shut to the group too: joining it would not help
    EXPECT_EQ(as_user(who.uid, who.own_group, [&] { return attempt(pty.slave_path()); }), denied);
}

// A terminal of root's group, or of a group its mode gives nothing, is never mended by joining
// that group: the hint gives the udev rule that hands the port to a serial group, or nothing.
struct NoGroupToJoin {
    const char *what;
    bool roots_group; // else the other group
    mode_t mode;
};

class PermissionHintWithoutAGroup : public PermissionHint,
                                    public ::testing::WithParamInterface<NoGroupToJoin> {};

TEST_P(PermissionHintWithoutAGroup, GivesTheUdevRuleAndNeverAGroupThatWouldNotHelp) {
    const NoGroupToJoin &c = GetParam();
    own_pty(c.roots_group ? 0 : other.first, c.mode);
    std::string got = as_user(who.uid, who.own_group, [&] { return attempt(pty.slave_path()); });
    EXPECT_EQ(got.find("usermod"), std::string::npos) << got;
    std::string name = pty.slave_path().substr(pty.slave_path().find_last_of('/') + 1);
    std::string serial = getgrnam("dialout") ? "dialout" : getgrnam("uucp") ? "uucp" : "";
    std::string group = c.roots_group ? serial : other.second;
    if (group.empty()) {
        EXPECT_EQ(got, denied); // no serial group here to give the port to: the plain error
        return;
    }
    std::string why =
        c.roots_group ? "the port's group is " + group_name(0) + ", which is not a group to join; "
                      : "the port's mode does not let its group " + group + " read and write it; ";
    EXPECT_EQ(got, denied + why + "a udev rule in /etc/udev/rules.d gives it to " + group +
                       ": SUBSYSTEM==\"tty\", KERNEL==\"" + name + "\", GROUP=\"" + group +
                       "\", MODE=\"0660\"");
}

INSTANTIATE_TEST_SUITE_P(PermissionHint, PermissionHintWithoutAGroup,
                         ::testing::Values(NoGroupToJoin{"root_root_0600", true, 0600},
                                           NoGroupToJoin{"root_root_0660", true, 0660},
                                           NoGroupToJoin{"other_group_0600", false, 0600},
                                           NoGroupToJoin{"other_group_0640", false, 0640}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(PermissionHint, IsCutToTheSpaceGivenAndStillReportsItsLength) {
    own_pty(other.first, 0660);
    std::string got = as_user(who.uid, who.own_group, [&] {
        char small[8];
        int n = kq7_permission_hint(pty.slave_path().c_str(), small, sizeof small);
        return std::to_string(n) + "|" + small;
    });
    EXPECT_EQ(got,
              std::to_string(not_in_group_hint().size()) + "|" + not_in_group_hint().substr(0, 7));
}

TEST_F(PermissionHint, TheCppApiSaysTheSame) {
    own_pty(other.first, 0660);
    std::string got = as_user(who.uid, who.own_group, [&] {
        try {
            kq7::board board(pty.slave_path());
            return std::string("opened");
        } catch (const std::system_error &e) {
            return std::string(e.what());
        }
    });
    EXPECT_EQ(got, pty.slave_path() + " (" + not_in_group_hint() + "): Permission denied");
}

struct Program {
    const char *what;
    std::vector<std::string> argv; // PORT for the port, SOCKET for a socket's path
    bool to_stdout;
};

class EveryProgram : public PermissionHint, public ::testing::WithParamInterface<Program> {};

// The programs run as nobody through setpriv(1), as a user whose session lacks the group.
TEST_P(EveryProgram, PrintsTheHintAfterPermissionDenied) {
    if (!launcher().empty() || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv and programs built for this machine";
    own_pty(other.first, 0660);
    chmod(folder.c_str(), 01777); // kq7d makes its socket there (sticky, as /tmp is)
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(who.uid),
                                     "--regid=" + std::to_string(who.own_group), "--clear-groups",
                                     "--"};
    // A shared build's programs load libkq7 from the build tree, which may sit in a folder closed
    // to that user (CI's clone in a mktemp -d folder): then there is nothing to see here.
    std::vector<std::string> probe = argv;
    probe.insert(probe.end(), {GetParam().argv.front(), "--version"});
    if (run(probe).status.code == 127)
        GTEST_SKIP() << "the program cannot load its libraries as that user here";
    for (const std::string &word : GetParam().argv)
        argv.push_back(word == "PORT"     ? pty.slave_path()
                       : word == "SOCKET" ? folder + "/board.sock"
                                          : word);
    Result r = run(argv);
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    const std::string &said = GetParam().to_stdout ? r.out : r.err;
    EXPECT_NE(said.find(pty.slave_path() + ": Permission denied (" + not_in_group_hint() + ")"),
              std::string::npos)
        << said;
}

INSTANTIATE_TEST_SUITE_P(
    PermissionHint, EveryProgram,
    ::testing::Values(Program{"kq7ctl", {KQ7CTL_PATH, "PORT", "check"}, false},
                      Program{"kq7pwm", {KQ7PWM_PATH, "PORT"}, false},
                      Program{"kq7hwtest", {KQ7HWTEST_PATH, "PORT"}, true},
                      Program{"kq7d", {KQ7D_PATH, "--socket", "SOCKET", "PORT"}, false}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
