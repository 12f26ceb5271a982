// SPDX-License-Identifier: MIT
// kq7sim --send PATH: the requests on standard input, a line each, sent to a simulator's control
// channel one after another, each answer printed on standard output as it comes.
#pragma once

#include <string>

namespace kq7sim {

// 0 when every request was done; 1 when one was refused or the simulator could not be reached
// or did not answer.
int send_requests(const std::string &path);

} // namespace kq7sim
