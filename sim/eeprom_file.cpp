#include "eeprom_file.h"

#include "io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kq7sim {

namespace {

std::string failure(const std::string &path, const char *what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

} // namespace

std::string load_eeprom(const std::string &path, Eeprom &eeprom) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? "" : failure(path, "cannot open");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(eeprom.size())) {
        close(fd);
        return path + ": not an EEPROM image (it must be a file of exactly " +
               std::to_string(eeprom.size()) + " bytes)";
    }
    ssize_t n = kq7util::read_all(fd, eeprom.data(), eeprom.size());
    if (n != static_cast<ssize_t>(eeprom.size())) {
        std::string e = n < 0 ? failure(path, "cannot read") : path + ": shorter than it was";
        close(fd);
        return e;
    }
    close(fd);
    return "";
}

std::string save_eeprom(const std::string &path, const Eeprom &eeprom) {
    std::vector<char> name(path.begin(), path.end());
    const char suffix[] = ".XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix); // with its NUL
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return failure(path, "cannot create a temporary file beside it");
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask); // mkostemp's 0600 would hide the image from its owner's tools
    if (!kq7util::write_all(fd, eeprom.data(), eeprom.size())) {
        std::string e = failure(path, "cannot write");
        close(fd);
        unlink(name.data());
        return e;
    }
    if (fdatasync(fd) != 0 || close(fd) != 0 || rename(name.data(), path.c_str()) != 0) {
        std::string e = failure(path, "cannot save");
        unlink(name.data());
        return e;
    }
    return "";
}

} // namespace kq7sim
