// SPDX-License-Identifier: MIT
// Runs a call that must not block on a thread of its own, so that a hang shows as a failure
// instead of hanging the suite. A call still blocked at the limit is left behind.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

inline std::optional<int> within(std::chrono::milliseconds limit, std::function<int()> call) {
    auto result = std::make_shared<std::promise<int>>();
    auto future = result->get_future();
    std::thread([result, call] { result->set_value(call()); }).detach();
    if (future.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}
