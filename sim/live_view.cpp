#include "live_view.h"

#include <string>
#include <unistd.h>

namespace kq7sim {

LiveView::LiveView(std::FILE *out) : out_(out), enabled_(isatty(fileno(out)) == 1) {}

void LiveView::show(const Board &board) {
    if (!enabled_)
        return;
    constexpr int width = 32;
    int filled = (board.pwm_main * width + 127) / 255;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    // \r and erase-line: the picture replaces itself instead of scrolling.
    std::fprintf(out_, "\r\033[Kkq7sim  LED %s  PWM [%s] %3d/255", board.led ? "(*)" : "( )",
                 bar.c_str(), board.pwm_main);
    std::fflush(out_);
    drawn_ = true;
}

void LiveView::finish() {
    if (drawn_)
        std::fputc('\n', out_);
    std::fflush(out_);
    drawn_ = false;
}

} // namespace kq7sim
