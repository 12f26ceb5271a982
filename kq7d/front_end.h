// SPDX-License-Identifier: MIT
// kq7d's ways in besides its socket (the MQTT bridge, the page), as main sees them: each made by
// its factory when its settings ask for it, before the board worker starts, then started and
// stopped with it. A way in whose library this kq7d was built without is an absent stand-in,
// whose factory refuses the settings that ask for it: main lists them all and knows none.
#pragma once

#include "board_worker.h"
#include "watches.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kq7d {

class FrontEndService {
  public:
    virtual ~FrontEndService() = default;
    // Once the worker has started; logs where it serves.
    virtual void start() = 0;
    // Before the worker stops, so that the last answers still reach their callers. Idempotent.
    virtual void stop() = 0;
    // Where a browser reaches it, "" for none (the page's address).
    virtual std::string url() const { return ""; }
    // Told another front end's url once all are made, before start (the bridge's discovery
    // names the page as the board's configuration).
    virtual void set_configuration_url(const std::string &) {}
};

// What the board's front ends are made of, besides their own settings.
struct FrontEndParts {
    BoardWorker &worker;
    Watches &watches;
    const std::string &port; // as kq7d was given it
    bool verbose;
};

// A front end's factory, holding its settings (mqtt/bridge_front_end.h, http/page_front_end.h).
struct FrontEndFactory {
    // A usage error: what its settings ask that this kq7d cannot give (a front end built
    // without its library); nothing when they ask nothing of it or it can.
    std::function<std::optional<std::string>()> refuse;
    // Makes the front end when its settings ask for it (made stays empty when they do not),
    // or says why it cannot (a password file unread, an address taken).
    std::function<std::optional<std::string>(const FrontEndParts &parts,
                                             std::unique_ptr<FrontEndService> &made)>
        make;
};

// The factory of a front end T, made as T(parts, settings) when its settings ask for it; what
// T's constructor throws (std::runtime_error) is why it cannot be.
template <class T, class Settings>
FrontEndFactory factory_of(bool asked, const Settings &settings) {
    return {[] { return std::optional<std::string>(); },
            [asked, &settings](const FrontEndParts &parts, std::unique_ptr<FrontEndService> &made)
                -> std::optional<std::string> {
                if (!asked)
                    return std::nullopt;
                try {
                    made = std::make_unique<T>(parts, settings);
                } catch (const std::runtime_error &e) {
                    return std::string(e.what());
                }
                return std::nullopt;
            }};
}

// The stand-in of a front end this kq7d was built without: refused, saying why, when asked for.
inline FrontEndFactory absent_front_end(bool asked, std::string why) {
    return {[asked, why]() -> std::optional<std::string> {
                return asked ? std::optional<std::string>(why) : std::nullopt;
            },
            [](const FrontEndParts &, std::unique_ptr<FrontEndService> &) {
                return std::optional<std::string>(); // refused already
            }};
}

} // namespace kq7d
