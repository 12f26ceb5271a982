// SPDX-License-Identifier: MIT
// A test on a fresh pseudo-terminal whose slave side the test holds open as well: the line stays
// up after the program under test closes it, so that the bytes it wrote can still be read from
// the master.
#pragma once

#include "board_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

class Line : public ::testing::Test {
  protected:
    void SetUp() override { held = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }
    void TearDown() override { close(held); }
    Pty pty;
    int held = -1;
};
