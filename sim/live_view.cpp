// SPDX-License-Identifier: MIT
#include "live_view.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace kq7sim {

LiveView::LiveView(int fd) {
    if (isatty(fd) == 1)
        sink_ = std::make_unique<Sink>(fd, 4096); // a few pictures: only the last one matters
}

void LiveView::show(const Board &board) {
    if (!sink_)
        return;
    constexpr int width = 32;
    int filled = (board.pwm_main * width + 127) / 255;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    // \r and erase-line: the picture replaces itself instead of scrolling.
    char line[128];
    std::snprintf(line, sizeof line, "\r\033[Kkq7sim  LED %s  PWM [%s] %3d/255",
                  board.led ? "(*)" : "( )", bar.c_str(), board.pwm_main);
    sink_->put(line);
    drawn_ = true;
}

void LiveView::finish(std::chrono::milliseconds wait) {
    if (!sink_)
        return;
    if (drawn_)
        sink_->put("\n");
    sink_->finish(wait);
    drawn_ = false;
}

} // namespace kq7sim
