// SPDX-License-Identifier: MIT
// A program's refusal of a bad command line, which every program words alike: status 2, nothing
// on standard output, "NAME: MESSAGE" and the pointer to its --help on standard error.
#pragma once

#include "process.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

struct UsageError {
    const char *what; // the case's name
    std::vector<std::string> args;
    const char *message;
};

// Runs the program at path with the case's arguments: success when it refuses them so.
inline ::testing::AssertionResult refuses(const std::string &path, const UsageError &c) {
    std::string name = path.substr(path.rfind('/') + 1);
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv);
    std::string expected = name + ": " + c.message + "\nTry '" + name + " --help'.\n";
    if (r.status.exited && r.status.code == 2 && r.out.empty() && r.err == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (r.status.exited ? "status " : "signal ") << r.status.code << ", standard output '"
           << r.out << "', standard error '" << r.err << "' rather than '" << expected << "'";
}
