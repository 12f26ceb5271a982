// SPDX-License-Identifier: MIT
// The version: the library's, and every program's --version, are the project's.

#include "kq7.h"
#include "process.h"
#include "test_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(Version, TheLibrarysIsTheProjects) { EXPECT_STREQ(kq7_version(), KQ7_PROJECT_VERSION); }

class ProgramVersion : public ::testing::TestWithParam<const char *> {};

TEST_P(ProgramVersion, IsPrintedWithStatusZero) {
    std::string path = GetParam();
    std::string name = path.substr(path.rfind('/') + 1);
    Result r = run({path, "--version"});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, name + " (kq7) " KQ7_PROJECT_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

// Standard output that takes nothing (a full disk): status 1 and the reason, not a silent 0.
TEST_P(ProgramVersion, ThatCannotBeWrittenIsAFailure) {
    std::string path = GetParam();
    std::string name = path.substr(path.rfind('/') + 1);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Result r = run({path, "--version"}, {}, std::chrono::seconds(30), Descriptors{{}, full, -1});
    close(full);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, name + ": standard output: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramVersion,
                         ::testing::Values(KQ7PWM_PATH, KQ7CTL_PATH, KQ7SIM_PATH, KQ7HWTEST_PATH,
                                           KQ7D_PATH),
                         [](const auto &info) {
                             std::string path = info.param;
                             return path.substr(path.rfind('/') + 1);
                         });

} // namespace
