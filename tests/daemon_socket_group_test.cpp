// SPDX-License-Identifier: MIT
// kq7d's socket and the port's group, as a user who is not root: given to the group by a member
// of it; left in the user's own group by anyone else, said only when the socket's folder is open
// to the group's members (who then cannot use it), not on every start in a folder of the user's
// own. The user is nobody in a child process.

#include "socket_path.h"

#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr gid_t port_group = 20; // dialout on Debian: a group nobody is not in by default

struct Case {
    const char *what;
    bool member;         // nobody is given the port's group as a supplementary one
    mode_t folder_mode;  // the socket's folder, nobody's own
    bool given;          // the socket ends in the port's group
    const char *warning; // a part of what kq7d logs; "" for nothing
};

class SocketGroup : public ::testing::TestWithParam<Case> {};

// What listen_at made, as nobody saw it: "fd-ok gid" on the first line, the warning after.
std::string listen_as_nobody(const std::string &path, bool member) {
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd *pw = getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        gid_t groups[] = {port_group};
        if (setgroups(member ? 1 : 0, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        std::string warning;
        kq7d::SocketFile file;
        int fd = -1;
        auto error = kq7d::listen_at(path, port_group, fd, warning, file);
        struct stat st = {};
        stat(path.c_str(), &st);
        std::ostringstream text;
        text << (error ? "failed: " + *error + " " : "listening ") << st.st_gid << "\n" << warning;
        std::string s = text.str();
        ssize_t ignored = write(out[1], s.data(), s.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string got;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

TEST_P(SocketGroup, IsGivenWhenItCanBeAndMissedOnlyWhereItMatters) {
    const Case &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run kq7d's socket code as another user";
    char name[] = "/tmp/kq7d-group-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string base = name;
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    std::string folder = base + "/run";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    uid_t nobody_uid = 65534;
    gid_t nobody_gid = 65534;
    if (const passwd *pw = getpwnam("nobody")) {
        nobody_uid = pw->pw_uid;
        nobody_gid = pw->pw_gid;
    }
    ASSERT_EQ(chown(folder.c_str(), nobody_uid, nobody_gid), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);

    std::string got = listen_as_nobody(folder + "/ttyUSB0.sock", c.member);
    std::filesystem::remove_all(base);

    std::size_t line_end = got.find('\n');
    ASSERT_NE(line_end, std::string::npos) << got;
    std::string made = got.substr(0, line_end), warning = got.substr(line_end + 1);
    gid_t expected = c.given ? port_group : nobody_gid;
    EXPECT_EQ(made, "listening " + std::to_string(expected)) << warning;
    if (*c.warning)
        EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    else
        EXPECT_EQ(warning, "");
}

INSTANTIATE_TEST_SUITE_P(
    Kq7d, SocketGroup,
    ::testing::Values(
        Case{"a_member_gives_it_to_the_group", true, 0755, true, ""},
        Case{"a_member_in_a_closed_folder_too", true, 0700, true, ""},
        Case{"an_outsider_in_a_closed_folder_says_nothing", false, 0700, false, ""},
        Case{"an_outsider_in_an_open_folder_says_the_group_cannot_use_it", false, 0755, false,
             "ttyUSB0.sock: the socket stays in this user's group: members of the port's group "
             "20 cannot use it (this user is not in that group)"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
