// SPDX-License-Identifier: MIT
// The broker session's face, which forwards to its inside (broker_session_impl.h), and what
// belongs to the session as a whole: its client's names, its members joining and leaving, and
// telling them that what they wait for has changed.
#include "broker_session_impl.h"

#include <cerrno>
#include <sys/random.h>

namespace kq7_detail {

namespace {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(data.data() + got, bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;
    }
    if (got < bytes) { // no entropy to be had: the clock and the address still tell opens apart
        auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<std::uintptr_t>(&data);
        for (std::size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<unsigned char>(t >> (8 * (i % 8)));
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

} // namespace

BrokerSession::Impl::Impl(BrokerSettings s, std::string status_filter)
    : settings_(std::move(s)), client_id_("kq7-" + random_hex(8)),
      reply_topic_("kq7-reply/" + client_id_), status_filter_(std::move(status_filter)),
      correlation_prefix_(random_hex(8) + "-") {}

BrokerSession::Impl::~Impl() {
    stop();
    if (mosq_)
        mosquitto_destroy(mosq_);
}

BrokerSession::Member *BrokerSession::Impl::join(const Interrupts &interrupts,
                                                 const std::string &board) {
    auto member = std::make_unique<Member>(*this, interrupts);
    if (member->wake_fd < 0)
        return nullptr;
    member->board = board;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Member *other : members_)
        if (!board.empty() && other->board == board) {
            errno = EBUSY;
            return nullptr;
        }
    members_.insert(member.get());
    return member.release();
}

void BrokerSession::Impl::leave(Member *member) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        members_.erase(member);
    }
    delete member;
}

std::optional<SeenBoard> BrokerSession::Impl::board(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = boards_.find(name);
    if (it == boards_.end())
        return std::nullopt;
    return it->second;
}

std::map<std::string, SeenBoard> BrokerSession::Impl::boards() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boards_;
}

// Under mutex_: what every member (and the network thread) waits for may have changed.
void BrokerSession::Impl::notify_all() {
    changed_.notify_all();
    for (const Member *member : members_)
        notify(*member);
}

void BrokerSession::MemberLeaves::operator()(Member *member) const {
    if (member)
        member->session.leave(member);
}

BrokerSession::BrokerSession(BrokerSettings settings, std::string status_filter)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(status_filter))) {}
BrokerSession::~BrokerSession() = default;

BrokerSession::MemberHandle BrokerSession::join(const Interrupts &interrupts,
                                                const std::string &board) {
    return MemberHandle(impl_->join(interrupts, board));
}

int BrokerSession::open(Member &member) { return impl_->open(member); }
void BrokerSession::stop() { impl_->stop(); }
int BrokerSession::error() const { return impl_->error(); }
const std::string &BrokerSession::why() const { return impl_->why(); }
std::map<std::string, SeenBoard> BrokerSession::boards() { return impl_->boards(); }
std::optional<SeenBoard> BrokerSession::board(const std::string &name) {
    return impl_->board(name);
}

int BrokerSession::follow(Member &member, const std::string &board, const Deadline &deadline,
                          std::string &why) {
    return impl_->follow(member, board, deadline, why);
}

std::optional<std::string> BrokerSession::request(Member &member, const std::string &board,
                                                  const std::string &line, const Deadline &deadline,
                                                  std::string &why,
                                                  const std::string *correlation) {
    return impl_->request(member, board, line, deadline, why, correlation);
}

std::optional<std::string> BrokerSession::watch(Member &member, const std::string &board,
                                                const std::string &reading, int period_ms,
                                                const Deadline &deadline, std::string &why) {
    return impl_->watch(member, board, reading, period_ms, deadline, why);
}

std::optional<std::string> BrokerSession::unwatch(Member &member, const std::string &board,
                                                  const char *reading, const Deadline &deadline,
                                                  std::string &why) {
    return impl_->unwatch(member, board, reading, deadline, why);
}

bool BrokerSession::watching(Member &member) { return impl_->watching(member); }

int BrokerSession::next_event(Member &member, const std::string &board, Event &event,
                              const Deadline &deadline, std::string &why) {
    return impl_->next_event(member, board, event, deadline, why);
}

} // namespace kq7_detail
