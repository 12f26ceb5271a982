// SPDX-License-Identifier: MIT
// kq7_list_boards: the boards whose kq7d bridges them to a broker, as their retained statuses
// say, in one block the caller frees with kq7_free_board_list.
#include "broker_link.h"

#include "broker_session.h"
#include "broker_settings.h"
#include "error_detail.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kq7_detail {

long list_boards(const char *url, const kq7_options &options, kq7_board_status **out) {
    BrokerSettings settings;
    if (int e = broker_settings(url, options, false, settings)) {
        errno = e;
        return -1;
    }
    Interrupts interrupts; // nothing cancels the list, nor does a signal end it
    BrokerSession session(settings, "kq7/+/status");
    BrokerSession::MemberHandle lister = session.join(interrupts, "");
    if (!lister) {
        set_error_detail(std::string("cannot make an eventfd: ") + std::strerror(errno));
        return -1;
    }
    if (int e = session.open(*lister)) {
        set_error_detail(session.why());
        errno = e;
        return -1;
    }
    auto boards = session.boards();
    lister.reset();
    session.stop();
    // One block: the array, then the strings it points to.
    std::size_t size = sizeof(kq7_board_status) * (boards.size() + 1);
    for (const auto &[name, seen] : boards)
        size += name.size() + seen.version.size() + 2;
    char *block = static_cast<char *>(std::calloc(1, size));
    if (!block) {
        errno = ENOMEM;
        return -1;
    }
    auto *list = reinterpret_cast<kq7_board_status *>(block);
    char *text = block + sizeof(kq7_board_status) * (boards.size() + 1);
    std::size_t i = 0;
    for (const auto &[name, seen] : boards) {
        kq7_board_status &entry = list[i++];
        entry.name = std::strcpy(text, name.c_str());
        text += name.size() + 1;
        entry.version = std::strcpy(text, seen.version.c_str());
        text += seen.version.size() + 1;
        entry.online = seen.status == BoardState::online;
        entry.since = seen.since;
    }
    *out = list;
    return static_cast<long>(boards.size());
}

} // namespace kq7_detail
