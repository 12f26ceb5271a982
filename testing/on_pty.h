// SPDX-License-Identifier: MIT
// A test whose library port is open on the slave side of a fresh pseudo-terminal.
#pragma once

#include "board_pty.h"
#include "kq7.h"

#include <gtest/gtest.h>

template <class Base = ::testing::Test> class OnPty : public Base {
  protected:
    void SetUp() override { ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0); }
    void TearDown() override { kq7closeport(); }
    Pty pty;
};
