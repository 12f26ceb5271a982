// SPDX-License-Identifier: MIT
// A kq7d built without libmicrohttpd: no page, and --http is refused with the reason.
#include "page_front_end.h"

namespace kq7d::http {

FrontEndFactory front_end(const Settings &settings) {
    return absent_front_end(!settings.listen.empty(),
                            "--http: this kq7d was built without its page (libmicrohttpd)");
}

} // namespace kq7d::http
