// SPDX-License-Identifier: MIT
#include "daemon_protocol.h"

#include "daemon_socket.h"

#include "kq7.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kq7wire {

namespace {

struct Named {
    int error;
    const char *name;
};

// Linux's errno names. Where two names share a number, the first is the one written.
#define KQ7_ERRNO(name) {name, #name},
constexpr Named errno_names[] = {
    KQ7_ERRNO(EPERM) KQ7_ERRNO(ENOENT) KQ7_ERRNO(ESRCH) KQ7_ERRNO(EINTR) KQ7_ERRNO(EIO) KQ7_ERRNO(
        ENXIO) KQ7_ERRNO(E2BIG) KQ7_ERRNO(ENOEXEC) KQ7_ERRNO(EBADF) KQ7_ERRNO(ECHILD)
        KQ7_ERRNO(EAGAIN) KQ7_ERRNO(EWOULDBLOCK) KQ7_ERRNO(ENOMEM) KQ7_ERRNO(EACCES) KQ7_ERRNO(
            EFAULT) KQ7_ERRNO(EBUSY) KQ7_ERRNO(EEXIST) KQ7_ERRNO(EXDEV) KQ7_ERRNO(ENODEV)
            KQ7_ERRNO(ENOTDIR) KQ7_ERRNO(EISDIR) KQ7_ERRNO(EINVAL) KQ7_ERRNO(ENFILE) KQ7_ERRNO(
                EMFILE) KQ7_ERRNO(ENOTTY) KQ7_ERRNO(ETXTBSY) KQ7_ERRNO(EFBIG) KQ7_ERRNO(ENOSPC)
                KQ7_ERRNO(ESPIPE) KQ7_ERRNO(EROFS) KQ7_ERRNO(EMLINK) KQ7_ERRNO(EPIPE) KQ7_ERRNO(
                    EDOM) KQ7_ERRNO(ERANGE) KQ7_ERRNO(EDEADLK) KQ7_ERRNO(ENAMETOOLONG)
                    KQ7_ERRNO(ENOLCK) KQ7_ERRNO(ENOSYS) KQ7_ERRNO(ENOTEMPTY) KQ7_ERRNO(ELOOP)
                        KQ7_ERRNO(ENOMSG) KQ7_ERRNO(EIDRM) KQ7_ERRNO(ENOSTR) KQ7_ERRNO(
                            ENODATA) KQ7_ERRNO(ETIME) KQ7_ERRNO(ENOSR) KQ7_ERRNO(ENOLINK)
                            KQ7_ERRNO(EPROTO) KQ7_ERRNO(EMULTIHOP) KQ7_ERRNO(EBADMSG) KQ7_ERRNO(
                                EOVERFLOW) KQ7_ERRNO(EILSEQ) KQ7_ERRNO(EUSERS) KQ7_ERRNO(ENOTSOCK)
                                KQ7_ERRNO(
                                    EDESTADDRREQ) KQ7_ERRNO(EMSGSIZE)
                                    KQ7_ERRNO(EPROTOTYPE) KQ7_ERRNO(ENOPROTOOPT) KQ7_ERRNO(
                                        EPROTONOSUPPORT) KQ7_ERRNO(ENOTSUP)
                                        KQ7_ERRNO(EOPNOTSUPP) KQ7_ERRNO(EAFNOSUPPORT) KQ7_ERRNO(
                                            EADDRINUSE) KQ7_ERRNO(EADDRNOTAVAIL) KQ7_ERRNO(ENETDOWN)
                                            KQ7_ERRNO(ENETUNREACH) KQ7_ERRNO(ENETRESET) KQ7_ERRNO(
                                                ECONNABORTED) KQ7_ERRNO(ECONNRESET)
                                                KQ7_ERRNO(ENOBUFS) KQ7_ERRNO(EISCONN) KQ7_ERRNO(
                                                    ENOTCONN) KQ7_ERRNO(ESHUTDOWN)
                                                    KQ7_ERRNO(ETIMEDOUT) KQ7_ERRNO(ECONNREFUSED)
                                                        KQ7_ERRNO(EHOSTDOWN) KQ7_ERRNO(EHOSTUNREACH)
                                                            KQ7_ERRNO(EALREADY) KQ7_ERRNO(
                                                                EINPROGRESS) KQ7_ERRNO(ESTALE)
                                                                KQ7_ERRNO(EDQUOT) KQ7_ERRNO(
                                                                    ECANCELED) KQ7_ERRNO(EOWNERDEAD)
                                                                    KQ7_ERRNO(ENOTRECOVERABLE)
                                                                        KQ7_ERRNO(ENOMEDIUM)
                                                                            KQ7_ERRNO(EMEDIUMTYPE)};
#undef KQ7_ERRNO

bool is_name_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The old form's errno: its words for a timeout are kq7ctl's.
int error_of_words(const std::string &message) {
    if (message.find("no reply from the controller") != std::string::npos ||
        message.find("the line did not take") != std::string::npos)
        return ETIMEDOUT;
    return EIO;
}

// "error NAME: MESSAGE" (name filled) or "error: MESSAGE" (name left empty); false for any
// other line.
bool split_error(const std::string &line, std::string &name, std::string &message) {
    if (line.rfind("error", 0) != 0 || line.size() < 6)
        return false;
    std::size_t colon = 5;
    if (line[5] == ' ') {
        colon = 6;
        while (colon < line.size() && is_name_character(line[colon]))
            ++colon;
        if (colon == 6 || line[6] != 'E')
            return false;
    }
    if (colon >= line.size() || line[colon] != ':')
        return false;
    name = colon > 6 ? line.substr(6, colon - 6) : "";
    if (colon + 1 < line.size() && line[colon + 1] == ' ')
        ++colon;
    message = line.substr(colon + 1);
    return true;
}

// A reply: decimal digits, 0..65535.
bool parse_reply(const std::string &word, int &value) {
    if (word.empty() || word.size() > 5 ||
        word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::strtol(word.c_str(), nullptr, 10);
    if (v > 65535)
        return false;
    value = static_cast<int>(v);
    return true;
}

} // namespace

std::string request_line(const kq7_operation &op, const long *operands) {
    std::string line = op.name;
    for (int i = 0; i < op.operand_count; ++i)
        line += " " + std::to_string(operands[i]);
    return line;
}

std::string timed_request(const std::string &line, int remaining_ms) {
    if (remaining_ms < 1)
        remaining_ms = 1; // the caller's last moment: still a deadline, never "none"
    if (remaining_ms > max_deadline_ms)
        remaining_ms = max_deadline_ms;
    return "@" + std::to_string(remaining_ms) + " " + line;
}

int take_deadline(std::string &line) {
    if (line.empty() || line[0] != '@')
        return 0;
    std::size_t end = line.find(' ');
    std::string digits = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    long ms = std::stol(digits);
    if (ms < 1 || ms > max_deadline_ms)
        return -1;
    line.erase(0, end == std::string::npos ? line.size() : end + 1);
    return static_cast<int>(ms);
}

bool take_line(std::string &buffer, std::string &line) {
    std::size_t nl = buffer.find('\n');
    if (nl == std::string::npos)
        return false;
    std::size_t end = nl > 0 && buffer[nl - 1] == '\r' ? nl - 1 : nl;
    line.assign(buffer, 0, end);
    buffer.erase(0, nl + 1);
    return true;
}

const char *error_name(int error) {
    for (const Named &n : errno_names)
        if (n.error == error)
            return n.name;
    return "EIO";
}

int error_of_name(const std::string &name) {
    for (const Named &n : errno_names)
        if (name == n.name)
            return n.error;
    return 0;
}

std::string ok_answer() { return "ok"; }

std::string replies_answer(const std::vector<int> &replies) {
    std::string answer;
    for (int reply : replies)
        answer += (answer.empty() ? "" : " ") + std::to_string(reply);
    return answer;
}

std::string error_answer(int error, const std::string &message) {
    return std::string("error ") + error_name(error) + ": " + message;
}

LineKind kind_of(const std::string &line) {
    return line.rfind("event ", 0) == 0 ? LineKind::event : LineKind::answer;
}

Answer parse_answer(const std::string &line) {
    Answer answer;
    std::string name;
    if (split_error(line, name, answer.message)) {
        answer.kind = Answer::Kind::error;
        if (name.empty())
            answer.error = error_of_words(answer.message);
        else if ((answer.error = error_of_name(name)) == 0)
            answer.error = EIO; // a name of a newer kq7d's: a failure all the same
        return answer;
    }
    if (line == "ok") {
        answer.kind = Answer::Kind::ok;
        return answer;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t space = line.find(' ', start);
        int value = 0;
        if (!parse_reply(line.substr(start, space - start), value))
            return Answer{};
        answer.replies.push_back(value);
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    answer.kind = Answer::Kind::replies;
    return answer;
}

bool is_error_answer(const std::string &line) {
    std::string name, message;
    return split_error(line, name, message);
}

int result_of(const kq7_operation &op, const std::string &line) {
    Answer answer = parse_answer(line);
    if (answer.kind == Answer::Kind::error) {
        errno = answer.error;
        return -1;
    }
    if (op.reply == KQ7_REPLY_NONE && answer.kind == Answer::Kind::ok)
        return 0;
    if (op.reply != KQ7_REPLY_NONE && answer.kind == Answer::Kind::replies &&
        answer.replies.size() == 1)
        return answer.replies[0];
    errno = EPROTO; // not an answer this request can have
    return -1;
}

int ok_result(const std::string &line) {
    Answer answer = parse_answer(line);
    if (answer.kind == Answer::Kind::ok)
        return 0;
    errno = answer.kind == Answer::Kind::error ? answer.error : EPROTO;
    return -1;
}

std::string event_line(const std::string &reading, long value) {
    char text[32];
    std::snprintf(text, sizeof text, reading == "pins" ? "0x%02lx" : "%ld", value);
    return "event " + reading + " " + text;
}

bool parse_event(const std::string &line, std::string &reading, long &value) {
    if (kind_of(line) != LineKind::event)
        return false;
    std::size_t space = line.find(' ', 6);
    if (space == std::string::npos || space == 6)
        return false;
    std::string number = line.substr(space + 1);
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(number.c_str(), &end, 0);
    if (number.empty() || *end != '\0' || errno != 0)
        return false;
    reading = line.substr(6, space - 6);
    value = v;
    return true;
}

std::string default_socket_path(const std::string &port, bool root, const char *runtime_dir) {
    return root ? kq7util::system_daemon_socket(port)
                : kq7util::user_daemon_socket(port, runtime_dir);
}

bool is_reading_name(const char *reading) {
    if (!reading || !*reading || std::strlen(reading) >= KQ7_READING_SIZE)
        return false;
    for (const char *c = reading; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '/')
            return false;
    return true;
}

bool is_watch(const char *reading, int period_ms) {
    return is_reading_name(reading) && period_ms >= 10 && period_ms <= 86400000;
}

std::string watch_line(const char *reading, int period_ms) {
    return std::string("watch ") + reading + " " + std::to_string(period_ms) + "ms";
}

std::string unwatch_line(const char *reading) {
    return reading ? std::string("unwatch ") + reading : "unwatch";
}

} // namespace kq7wire
