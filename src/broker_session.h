// SPDX-License-Identifier: MIT
// The MQTT session of the boards a process reaches on one broker as one user (each board once
// in a session), or of the list of boards: one connection to the broker, with a network thread of
// its own that reconnects while it lasts; the boards' retained statuses; each request line
// published to kq7/NAME/command as an MQTT 5 request (this client's own response topic, correlation
// data no other client can guess, the caller's deadline) and the answer that comes back with its
// correlation; the watches kept alive and their events. A connection that is lost takes with it
// every request still waiting: its answer can no longer come. The next connection is a new client,
// so that a request that failed so is never sent again behind the caller's back.
// Its inside (broker_session_impl.h) is divided among files by job, as that header says; the
// sessions a process has, which its boards share, are broker_sessions.h's.
#pragma once

#include "broker_settings.h"
#include "daemon_end.h"
#include "deadline.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kq7_detail {

// What a board's retained kq7/NAME/status says: whether kq7d serves it, kq7d's version, and
// since when (seconds since the epoch; 0 when not said).
enum class BoardState { online, offline, other };
struct SeenBoard {
    BoardState status = BoardState::other;
    std::string version;
    long long since = 0;
};

class BrokerSession {
  public:
    // One user of the session (a board's transport, the list): its waits end by its own
    // interrupts besides their deadline, and its watches and their events are its own. It
    // leaves the session when its handle goes, before the session itself may.
    struct Member;
    struct MemberLeaves {
        void operator()(Member *member) const;
    };
    using MemberHandle = std::unique_ptr<Member, MemberLeaves>;

    // status_filter: the statuses the first connection follows ("kq7/NAME/status", or
    // "kq7/+/status" for the list); more boards' are followed as they join (follow).
    BrokerSession(BrokerSettings settings, std::string status_filter);
    ~BrokerSession();
    BrokerSession(const BrokerSession &) = delete;
    BrokerSession &operator=(const BrokerSession &) = delete;

    // A new member for board ("" for none: the list), whose waits interrupts ends: nullptr with
    // errno EBUSY when another member has that board, as kq7d knows a client by its response
    // topic (so one board's watches are one member's), or the error of making an eventfd.
    MemberHandle join(const Interrupts &interrupts, const std::string &board);

    // Connects and waits, as member, until every retained status matching the filter has come:
    // 0, or an errno with why() set.
    int open(Member &member);
    // Leaves the broker and ends the network thread.
    void stop();
    int error() const;
    const std::string &why() const;

    // The boards whose status has come, by name.
    std::map<std::string, SeenBoard> boards();
    // One board's, if it has come.
    std::optional<SeenBoard> board(const std::string &name);

    // Follows board's retained status as well, on a session opened for another board: 0 once
    // it has come (if the broker keeps one), or -1 with errno and why (EACCES: the broker
    // refused the subscription; ETIMEDOUT, ECANCELED, EINTR as request's).
    int follow(Member &member, const std::string &board, const Deadline &deadline,
               std::string &why);

    // The answer to one request line, waited for until the deadline (which goes with it), or
    // nothing with errno set and the reason in why: ETIMEDOUT, EIO (the board offline, the
    // connection lost), EACCES (refused by the broker), ECANCELED, EINTR, EBADF once stopped.
    // correlation: the request's correlation data, when the caller has chosen it (a watch's).
    // Members' requests go at once, each waiting for its own answer.
    std::optional<std::string> request(Member &member, const std::string &board,
                                       const std::string &line, const Deadline &deadline,
                                       std::string &why, const std::string *correlation = nullptr);
    // Watches reading on board, renewed while the session lasts and asked for anew after a lost
    // connection or a kq7d started again: kq7d's answer, or nothing as request's. The watch is
    // known from before its request goes, so that no event of it is passed over.
    std::optional<std::string> watch(Member &member, const std::string &board,
                                     const std::string &reading, int period_ms,
                                     const Deadline &deadline, std::string &why);
    // Ends the member's watch of reading, or every one for null: kq7d's answer, or nothing with
    // errno. Events already come stay for next_event.
    std::optional<std::string> unwatch(Member &member, const std::string &board,
                                       const char *reading, const Deadline &deadline,
                                       std::string &why);
    bool watching(Member &member);
    // The oldest event of the member's watches, waiting for one until the deadline: 0, or -1
    // with errno ETIMEDOUT, EIO with why when the board is offline, ECANCELED or EINTR. A
    // connection lost meanwhile is waited through: once a new one is up, the watches are asked
    // for again, and each reading is told first as it is.
    int next_event(Member &member, const std::string &board, Event &event, const Deadline &deadline,
                   std::string &why);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kq7_detail
