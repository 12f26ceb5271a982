// SPDX-License-Identifier: MIT
#include "output_files.h"

#include "answer.h"
#include "hex.h"
#include "messages.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq7sim {

namespace {

// Whether two paths given for files the simulator writes name one file, existing or not.
bool same_file(const std::string &a, const std::string &b) {
    std::string ra = resolve_links(a), rb = resolve_links(b);
    struct stat sa, sb;
    if (stat(ra.c_str(), &sa) == 0 && stat(rb.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return ra == rb;
}

int open_output(const std::string &path) {
    // O_NONBLOCK: a FIFO without a reader is refused at once (ENXIO) rather than waited for.
    int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); // the Sink's thread may wait
    return fd;
}

std::int64_t micros(std::chrono::nanoseconds t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t).count();
}

} // namespace

OutputFiles::OutputFiles(const Options &options) : options_(options) {}

std::string OutputFiles::trace_name() const {
    return options_.trace_path == "-" ? "standard error" : options_.trace_path;
}

int OutputFiles::open(Board &board) {
    struct Named {
        const char *option;
        const std::string &path;
    };
    const Named files[] = {
        {"--trace", options_.trace_path == "-" ? std::string() : options_.trace_path},
        {"--eeprom", options_.eeprom_path},
        {"--vcd", options_.vcd_path}};
    for (std::size_t i = 0; i < std::size(files); ++i)
        for (std::size_t j = i + 1; j < std::size(files); ++j)
            if (!files[i].path.empty() && !files[j].path.empty() &&
                same_file(files[i].path, files[j].path)) {
                complain(std::string(files[i].option) + " and " + files[j].option +
                         " name the same file, " + files[j].path);
                return 2;
            }
    // The image first: a refused one must not have cost the trace file its contents.
    if (!options_.eeprom_path.empty()) {
        std::string error;
        EepromFile::Opened r = eeprom_.open(options_.eeprom_path, board.eeprom, error);
        if (r != EepromFile::Opened::Ok) {
            complain(error);
            return r == EepromFile::Opened::Refused ? 2 : 1;
        }
    }
    if (!options_.trace_path.empty()) {
        int fd = options_.trace_path == "-" ? 2 : open_output(options_.trace_path);
        if (fd < 0) {
            complain(options_.trace_path + ": " + std::strerror(errno));
            return 1;
        }
        trace_ = std::make_unique<Sink>(fd);
    }
    if (!options_.vcd_path.empty()) {
        int fd = open_output(options_.vcd_path);
        if (fd < 0) {
            complain(options_.vcd_path + ": " + std::strerror(errno));
            return 1;
        }
        vcd_sink_ = std::make_unique<Sink>(fd);
        vcd_sink_->put(vcd_.start(board));
    }
    return 0;
}

void OutputFiles::trace(std::chrono::nanoseconds since_start, const std::string &text,
                        const std::uint8_t *bytes, std::size_t size) {
    if (!trace_)
        return;
    char line[160];
    int n = 0;
    if (options_.timestamps)
        n = std::snprintf(line, sizeof line, "%.6f ",
                          std::chrono::duration<double>(since_start).count());
    std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%s\n",
                  trace_text(text, bytes, size).c_str());
    trace_->put(line);
    if (!trace_failed_ && trace_->error()) {
        trace_failed_ = true;
        complain(trace_name() + ": cannot write the trace: " + std::strerror(trace_->error()));
    }
}

void OutputFiles::record(const Board &board, std::chrono::nanoseconds since_start) {
    if (!vcd_sink_)
        return;
    std::string changes = vcd_.update(board, micros(since_start));
    if (!changes.empty())
        vcd_sink_->put(std::move(changes));
}

bool OutputFiles::save_eeprom(std::size_t address, std::uint8_t value) {
    if (options_.eeprom_path.empty())
        return true;
    auto error = eeprom_.save(address, value);
    if (!error)
        return true;
    if (!eeprom_failed_)
        complain(*error + " (further failures are not reported)");
    eeprom_failed_ = true;
    return false;
}

int OutputFiles::finish(int status, std::chrono::nanoseconds since_start) {
    if (vcd_sink_) {
        vcd_sink_->put(vcd_.end(micros(since_start)));
        vcd_sink_->finish(std::chrono::seconds(2));
        if (vcd_sink_->error())
            report(options_.vcd_path +
                   ": cannot write the waveform: " + std::strerror(vcd_sink_->error()));
        else if (vcd_sink_->dropped())
            report(options_.vcd_path + ": the waveform is incomplete: " +
                   std::to_string(vcd_sink_->dropped()) + " pieces could not be written in time");
        if (vcd_sink_->error() || vcd_sink_->dropped())
            status = status ? status : 1;
    }
    if (trace_) {
        trace_->finish(std::chrono::seconds(1));
        if (trace_->error()) {
            if (!trace_failed_)
                report(trace_name() +
                       ": cannot write the trace: " + std::strerror(trace_->error()));
            status = status ? status : 1;
        } else if (trace_->dropped()) {
            report("trace: " + std::to_string(trace_->dropped()) + " lines dropped, as " +
                   trace_name() + " did not take them in time");
        }
    }
    if (eeprom_failed_)
        status = status ? status : 1;
    return status;
}

} // namespace kq7sim
