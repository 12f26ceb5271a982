// SPDX-License-Identifier: MIT
// The board's end of the line: a pseudo-terminal, raw as a board's line is, in packet mode so
// that a host's flush is heard, and how a host's coming and going is known. The port is not
// held open here: the line hangs up when the last host closes it, which is how a host's leaving
// is known; a host's opening is heard through inotify (or, without it, looked for each round).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>

namespace kq7sim {

class PtyPort {
  public:
    // What the port hands on from the host's side.
    class Listener {
      public:
        virtual void received(const std::uint8_t *bytes, std::size_t size) = 0;
        // The host took back what it had not sent yet: a command cut off there is never
        // finished.
        virtual void took_back() = 0;
        // The last host closed the port, after what it sent was received; host_present() is
        // false meanwhile, as no one is there for replies.
        virtual void left() = 0;

      protected:
        ~Listener() = default;
    };

    PtyPort() = default;
    // The link goes with the port, unless a newer simulator has taken the name meanwhile.
    ~PtyPort();
    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;

    // Opens a new pseudo-terminal, or says why it cannot.
    std::optional<std::string> open();
    // Makes path a symbolic link to the port, or says why it cannot. A link left by a simulator
    // that was killed is replaced; anything else at the path is kept.
    std::optional<std::string> link(const std::string &path);
    const std::string &path() const { return path_; }
    bool host_present() const { return host_present_; }
    // Without inotify, a host's coming is only seen by looking: the loop must wake to look.
    bool must_look_for_host() const { return !host_present_ && watch_ < 0; }

    // Fills the two poll entries: the line (the host's bytes when input, room for replies when
    // output) and the watch for a host's coming. Flushes are heard either way.
    void poll_entries(pollfd &line, pollfd &watch, bool input, bool output);
    // Hands on what poll found on the two entries.
    void serve(const pollfd &line, const pollfd &watch, Listener &listener);
    // Every byte the host has sent and not been handed on, at the end.
    void read_rest(Listener &listener);
    // Writes what the line takes now, without waiting: the number of bytes written.
    std::size_t send(const std::uint8_t *bytes, std::size_t size);

  private:
    void look_for_host();
    void read_host(bool to_the_end, Listener &listener);
    void host_left(Listener &listener);

    int master_ = -1;
    int watch_ = -1;            // inotify: a host opening the port
    bool host_present_ = false; // someone holds the port open
    std::string path_;
    std::string link_;
};

} // namespace kq7sim
