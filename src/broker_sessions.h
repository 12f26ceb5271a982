// SPDX-License-Identifier: MIT
// The broker sessions this process has, which its boards on one broker as one user share.
#pragma once

#include "broker_session.h"
#include "broker_settings.h"
#include "daemon_end.h"

#include <memory>
#include <string>

namespace kq7_detail {

// The session for settings, made and opened (following name's status) if this process has none:
// nullptr with errno and the error's detail set on failure; member joined to it.
std::shared_ptr<BrokerSession> session_for(const BrokerSettings &settings, const std::string &name,
                                           const Interrupts &interrupts,
                                           BrokerSession::MemberHandle &member);

} // namespace kq7_detail
