// SPDX-License-Identifier: MIT
// The demo's fade: one cycle is 1, 2, ..., 255 then 255, 254, ..., 1, so each end value comes
// twice where the ramp turns. The demo repeats it for ever; the recorded benchmark stream once.
#pragma once

#include <initializer_list>

namespace kq7util {

template <class Step> void fade_cycle(Step &&step) {
    for (int direction : {1, -1})
        for (int value = direction > 0 ? 1 : 255; (value & 0xFF) != 0; value += direction)
            step(value);
}

} // namespace kq7util
