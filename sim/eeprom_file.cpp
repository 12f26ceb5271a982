// SPDX-License-Identifier: MIT
#include "eeprom_file.h"

#include "io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq7sim {

namespace {

std::string failure(const std::string &path, const char *what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

std::string directory_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the erased image at path without a moment in which a kill leaves a short file there: a
// file without a name is filled, then linked in. Where the file system has no such files, a
// named one beside it is renamed into place instead (a kill in between leaves that one).
std::optional<std::string> create_erased(const std::string &path, const Eeprom &erased) {
    std::string dir = directory_of(path);
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    std::string temp;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        temp = path + ".XXXXXX";
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0) {
            mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask); // as open(O_CREAT) would have made it
        }
    }
    if (fd < 0)
        return failure(path, "cannot create the EEPROM image");
    std::optional<std::string> error;
    if (!kq7util::write_all(fd, erased.data(), erased.size()) || fdatasync(fd) != 0) {
        error = failure(path, "cannot write the EEPROM image");
    } else if (temp.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
            errno != EEXIST) // made by someone else meanwhile: theirs is opened next
            error = failure(path, "cannot create the EEPROM image");
    } else if (rename(temp.c_str(), path.c_str()) != 0) {
        error = failure(path, "cannot create the EEPROM image");
    }
    if (!temp.empty() && error)
        unlink(temp.c_str());
    close(fd);
    return error;
}

} // namespace

std::string resolve_links(const std::string &path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        char target[PATH_MAX];
        ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
        if (n < 0)
            break;
        std::string t(target, static_cast<std::size_t>(n));
        p = t.front() == '/' ? t : directory_of(p) + "/" + t;
    }
    return p;
}

EepromFile::~EepromFile() {
    if (fd_ >= 0)
        close(fd_);
}

EepromFile::Opened EepromFile::open(const std::string &path, Eeprom &eeprom, std::string &error) {
    path_ = resolve_links(path);
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = failure(path, "cannot open");
            return Opened::Failed;
        }
        Eeprom erased = eeprom;
        erased.fill(0xFF);
        if (auto failed = create_erased(path_, erased)) {
            error = *failed;
            return Opened::Failed;
        }
    } else if (!S_ISREG(st.st_mode)) { // a FIFO would hang the open, a device is no image
        error = path + ": not an EEPROM image (it must be a file of exactly " +
                std::to_string(eeprom.size()) + " bytes)";
        return Opened::Refused;
    } else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        // Refused even where the open would succeed (root): the mode says "keep as it is".
        error = path + ": the EEPROM image is read-only";
        return Opened::Refused;
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
        error = failure(path, "cannot open");
        return errno == EACCES || errno == EROFS ? Opened::Refused : Opened::Failed;
    }
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(eeprom.size())) {
        error = path + ": not an EEPROM image (it must be a file of exactly " +
                std::to_string(eeprom.size()) + " bytes)";
        return Opened::Refused;
    }
    ssize_t n = kq7util::read_all(fd_, eeprom.data(), eeprom.size());
    if (n != static_cast<ssize_t>(eeprom.size())) {
        error = n < 0 ? failure(path, "cannot read") : path + ": shorter than it was";
        return Opened::Failed;
    }
    return Opened::Ok;
}

std::optional<std::string> EepromFile::save(std::size_t address, std::uint8_t value) {
    for (;;) {
        ssize_t n = pwrite(fd_, &value, 1, static_cast<off_t>(address));
        if (n == 1)
            return std::nullopt;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        return failure(path_, "cannot save the EEPROM");
    }
}

} // namespace kq7sim
