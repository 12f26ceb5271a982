// SPDX-License-Identifier: MIT
// The MQTT bridge as one of kq7d's front ends (front_end.h): the bridge itself where kq7d is
// built with libmosquitto (bridge_front_end.cpp), else a stand-in that refuses --mqtt
// (bridge_absent.cpp).
#pragma once

#include "front_end.h"

namespace kq7d::mqtt {

const FrontEndFactory &front_end();

} // namespace kq7d::mqtt
