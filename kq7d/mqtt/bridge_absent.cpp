// SPDX-License-Identifier: MIT
// A kq7d built without libmosquitto: no bridge, and --mqtt is refused with the reason.
#include "bridge_front_end.h"

namespace kq7d::mqtt {

FrontEndFactory front_end(const Settings &settings) {
    return absent_front_end(!settings.url.empty(),
                            "--mqtt: this kq7d was built without its MQTT bridge (libmosquitto)");
}

} // namespace kq7d::mqtt
