// SPDX-License-Identifier: MIT
// kq7d's ways in besides its socket (the MQTT bridge, the page), as main sees them: each made by
// its factory when kq7d's options ask for it, before the board worker starts, then started and
// stopped with it. A way in whose library this kq7d was built without is an absent stand-in,
// whose factory refuses the options that ask for it: main lists them all and knows none.
#pragma once

#include "board_worker.h"
#include "options.h"
#include "watches.h"

#include <memory>
#include <optional>
#include <string>

namespace kq7d {

class FrontEnd {
  public:
    virtual ~FrontEnd() = default;
    // Once the worker has started; logs where it serves.
    virtual void start() = 0;
    // Before the worker stops, so that the last answers still reach their callers. Idempotent.
    virtual void stop() = 0;
};

// What the board's front ends are made of.
struct FrontEndParts {
    BoardWorker &worker;
    Watches &watches;
    const Options &options;
};

struct FrontEndFactory {
    // A usage error: what the options ask that this kq7d cannot give (a front end built
    // without its library); nothing when they ask nothing of it or it can.
    std::optional<std::string> (*refuse)(const Options &options);
    // Makes the front end when the options ask for it (made stays empty when they do not),
    // or says why it cannot (a password file unread, an address taken).
    std::optional<std::string> (*make)(const FrontEndParts &parts, std::unique_ptr<FrontEnd> &made);
};

} // namespace kq7d
