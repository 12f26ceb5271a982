// SPDX-License-Identifier: MIT
// kq7d's wire protocol, both ends of it: the library's daemon link writes request lines and reads
// answers; kq7d reads request lines and writes answers (on its socket, through its page and its
// MQTT bridge). A request is one line of kq7ctl's command language. Each is answered, in turn, by
// one line: "ok", the queries' replies in decimal separated by spaces, or "error NAME: MESSAGE",
// NAME being errno's symbolic name (EPROTO, ETIMEDOUT, ...) so that a caller through kq7d is
// given the errno a caller on the line itself would have had. Lines that begin "event " answer
// no request: they come of themselves, between the answers.
#pragma once

#include "kq7_operations.h"

#include <string>
#include <vector>

namespace kq7wire {

// ---- Request lines ----

// op with its operands, as kq7ctl's language spells it, without a newline: "pwm -1 200 0".
std::string request_line(const kq7_operation &op, const long *operands);

// ---- The caller's deadline ----

// A request line may begin with "@MS ", MS (1..86400000) being how many milliseconds its caller
// still waits for the answer when it sends the line: kq7d answers within that (less the way
// back) or not at all, and never runs a request whose caller has given up. A line without it is
// bounded by kq7d's own timeout alone.
std::string timed_request(const std::string &line, int remaining_ms);
// Takes a leading "@MS " off line: its MS, or 0 when line has none. -1 for a field that is
// malformed or out of range (line untouched), which kq7d refuses as a request it cannot read.
int take_deadline(std::string &line);
// Through the broker the same is said by two MQTT 5 user properties of the request: the
// milliseconds the caller still waits when it publishes, and the sender's wall clock then (ms
// since the epoch), so that time lost between the broker and kq7d counts as well where both
// clocks agree.
constexpr const char *timeout_property = "kq7-timeout-ms";
constexpr const char *sent_property = "kq7-sent-ms";
constexpr int max_deadline_ms = 86400000;

// Takes the first whole line out of buffer, without its newline (nor a CR before it): false
// while no line in buffer is whole.
bool take_line(std::string &buffer, std::string &line);

// ---- Error names ----

// errno's symbolic name, "EPROTO" for EPROTO; "EIO" for a number with no name (0 included), so
// that an error answer is always one.
const char *error_name(int error);
// The errno a name stands for; 0 for a name unknown here.
int error_of_name(const std::string &name);

// ---- Answers out ----

std::string ok_answer();
// The queries' replies, in the order asked.
std::string replies_answer(const std::vector<int> &replies);
// "error NAME: MESSAGE", without a newline.
std::string error_answer(int error, const std::string &message);

// ---- Lines in ----

// What a line from kq7d is: the answer to the oldest request still unanswered, or an event,
// which answers none and must never be taken for an answer.
enum class LineKind { answer, event };
LineKind kind_of(const std::string &line);

struct Answer {
    // other: a line no request is answered by (a daemon out of step, or not kq7d at all).
    enum class Kind { ok, replies, error, other };
    Kind kind = Kind::other;
    std::vector<int> replies; // Kind::replies: each 0..65535
    int error = 0;            // Kind::error: the errno (EIO for a name unknown here)
    std::string message;      // Kind::error: the text after the name
};
// An answer line, without its newline. The form of kq7d before it named its errors,
// "error: MESSAGE", is read too: EIO, or ETIMEDOUT for its words for a timeout.
Answer parse_answer(const std::string &line);

bool is_error_answer(const std::string &line);

// ---- Where kq7d serves ----

// The socket kq7d serves port on when no --socket is given: /run/kq7/NAME.sock for root, else
// runtime_dir/kq7-NAME.sock, NAME the port's file name; "" when not root and runtime_dir is
// null or empty.
std::string default_socket_path(const std::string &port, bool root, const char *runtime_dir);

// ---- Events ----

// "event pins 0x0f", "event a2d/3 517": a watched reading's value (the pins as a byte in
// hexadecimal, the others in decimal), without its newline.
std::string event_line(const std::string &reading, long value);
// An event line's reading and value: false for a line that is not one.
bool parse_event(const std::string &line, std::string &reading, long &value);

// A reading's name as a watch may give it: nothing that could end or extend its request line
// (NULL and "" are not); kq7d's own checks say which readings there are.
bool is_reading_name(const char *reading);
// A watch kq7d may take: such a name, and a period of 10 ms to a day.
bool is_watch(const char *reading, int period_ms);
// "watch READING PERIODms" and "unwatch [READING]" (every watch for a null reading).
std::string watch_line(const char *reading, int period_ms);
std::string unwatch_line(const char *reading);

// What the answer says to op's request: 0 for an output command's "ok", a query's reply, or -1
// with errno set: the error's own, or EPROTO for an answer op's request cannot have.
int result_of(const kq7_operation &op, const std::string &answer);
// The same for a request answered "ok" alone (watch, unwatch).
int ok_result(const std::string &answer);

} // namespace kq7wire
