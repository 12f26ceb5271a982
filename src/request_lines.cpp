#include "request_lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kq7_detail {

namespace {

// The errno names an answer may carry; any other name is a failure all the same (EIO).
struct Named {
    const char *name;
    int error;
};
constexpr Named errno_names[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EBUSY", EBUSY},
    {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},
    {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},
    {"EPIPE", EPIPE},
    {"ERANGE", ERANGE},
    {"ENOSYS", ENOSYS},
    {"EPROTO", EPROTO},
    {"EOVERFLOW", EOVERFLOW},
    {"ENOTSUP", ENOTSUP},
    {"ECONNRESET", ECONNRESET},
    {"ENOTCONN", ENOTCONN},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ECONNREFUSED", ECONNREFUSED},
    {"EHOSTUNREACH", EHOSTUNREACH},
    {"ECANCELED", ECANCELED},
};

int errno_of_name(const std::string &name) {
    for (const Named &n : errno_names)
        if (name == n.name)
            return n.error;
    return EIO;
}

// An answer without a name: the daemon words a timeout and a half reply as kq7ctl does.
int errno_of_words(const std::string &message) {
    if (message.find("no reply from the controller") != std::string::npos ||
        message.find("the line did not take") != std::string::npos)
        return ETIMEDOUT;
    if (message.find("incomplete reply") != std::string::npos)
        return EPROTO;
    return EIO;
}

// The errno of an error answer, either form; 0 when the answer is none.
int error_of(const std::string &answer) {
    if (answer.rfind("error: ", 0) == 0)
        return errno_of_words(answer.substr(7));
    if (answer.rfind("error E", 0) != 0)
        return 0;
    std::size_t colon = answer.find(':', 6);
    if (colon == std::string::npos)
        return 0;
    std::string name = answer.substr(6, colon - 6);
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return 0;
    return errno_of_name(name);
}

} // namespace

std::string request_line(const kq7_operation &op, const long *operands) {
    std::string line = op.name;
    for (int i = 0; i < op.operand_count; ++i)
        line += " " + std::to_string(operands[i]);
    return line;
}

int result_of(const kq7_operation &op, const std::string &answer) {
    if (int e = error_of(answer)) {
        errno = e;
        return -1;
    }
    if (op.reply == KQ7_REPLY_NONE && answer == "ok")
        return 0;
    char *end = nullptr;
    long value = std::strtol(answer.c_str(), &end, 10);
    if (op.reply != KQ7_REPLY_NONE && !answer.empty() && answer[0] >= '0' && answer[0] <= '9' &&
        *end == '\0' && value >= 0 && value <= 65535)
        return static_cast<int>(value);
    errno = EPROTO; // not an answer this request can have
    return -1;
}

} // namespace kq7_detail
