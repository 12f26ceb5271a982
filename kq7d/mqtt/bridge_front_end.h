// SPDX-License-Identifier: MIT
// The MQTT bridge as one of kq7d's front ends (front_end.h): the bridge itself where kq7d is
// built with libmosquitto (bridge_front_end.cpp), else a stand-in that refuses --mqtt
// (bridge_absent.cpp).
#pragma once

#include "front_end.h"
#include "settings.h"

namespace kq7d::mqtt {

// settings must outlive the factory and what it makes.
FrontEndFactory front_end(const Settings &settings);

} // namespace kq7d::mqtt
