// SPDX-License-Identifier: MIT
// The bridge's polls (--poll READING=PERIOD) are readings of the wire module's: the name they
// had here, for what still spells it so.
#pragma once

#include "reading.h"

namespace kq7d::mqtt {

using Poll = kq7wire::Reading;

} // namespace kq7d::mqtt
