// SPDX-License-Identifier: MIT
// The files kq7sim writes: the EEPROM image (links, modes, read-only images, failures to save,
// kills), the trace and the waveform, and the paths that must be refused before anything is
// written.

#include "bare_port.h"
#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// The command kq7sim runs: writes these bytes to the port it is given, then ends.
std::vector<std::string> sends(const std::string &octal_escapes) {
    return {"--", "/bin/sh", "-c", "printf '" + octal_escapes + "' > \"$0\""};
}

// writeee 5000 0x42 (address 5000 needs the three-byte argument load).
const char write_at_5000[] = "\\012\\211\\304\\120\\241";

class SimFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kq7-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        chmod(dir.c_str(), 0700);
        for (const std::string &f : names())
            unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    found.push_back(e->d_name);
            closedir(d);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // kq7sim with these options; with a limit, files cannot grow past that many bytes (the
    // limit is the process's, passed on to the simulator, as a full disk would be).
    Result sim(std::vector<std::string> options, rlim_t file_size_limit = RLIM_INFINITY) {
        std::vector<std::string> argv = {KQ7SIM_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        struct rlimit before;
        getrlimit(RLIMIT_FSIZE, &before);
        struct rlimit limited = before;
        limited.rlim_cur = file_size_limit;
        setrlimit(RLIMIT_FSIZE, &limited);
        Result r = run(argv, {}, 20s);
        setrlimit(RLIMIT_FSIZE, &before);
        return r;
    }
    std::string dir;
};

const std::string erased(65536, '\xff');

TEST_F(SimFiles, ALinkedImageIsWrittenThroughItsLinks) {
    write_file(at("real.bin"), erased);
    ASSERT_EQ(symlink("real.bin", at("soft.bin").c_str()), 0);
    ASSERT_EQ(link(at("real.bin").c_str(), at("hard.bin").c_str()), 0);
    ASSERT_EQ(chmod(at("real.bin").c_str(), 0600), 0);
    std::vector<std::string> options = {"--eeprom", at("soft.bin")};
    for (auto &w : sends(write_at_5000))
        options.push_back(w);
    Result r = sim(options);
    EXPECT_EQ(r.status.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(at("soft.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    ASSERT_EQ(stat(at("real.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the hard link was split";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string image = read_file(at("hard.bin"));
    ASSERT_EQ(image.size(), 65536u);
    EXPECT_EQ(image[5000], '\x42');
    EXPECT_EQ(names(), (std::vector<std::string>{"hard.bin", "real.bin", "soft.bin"}));
}

TEST_F(SimFiles, ANewImageIsMadeAtTheStartWithTheUsualMode) {
    mode_t mask = umask(022);
    Result r = sim({"--eeprom", at("new.bin"), "--", "true"});
    umask(mask);
    EXPECT_EQ(r.status.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(at("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(at("new.bin")), erased);
    EXPECT_EQ(names(), (std::vector<std::string>{"new.bin"}));
}

struct Refusal {
    const char *what;
    int status;
    const char *message; // within kq7sim's standard error
};

class SimRefuses : public SimFiles, public ::testing::WithParamInterface<Refusal> {};

// Each case is set up in the folder by name; nothing in it may change, and no port is printed.
TEST_P(SimRefuses, BeforeWritingAnything) {
    std::string what = GetParam().what;
    std::vector<std::string> options;
    rlim_t limit = RLIM_INFINITY;
    std::string keep = "not an image, but kept as it is";
    if (what == "read_only") {
        write_file(at("image.bin"), erased);
        chmod(at("image.bin").c_str(), 0444);
        options = {"--eeprom", at("image.bin")};
    } else if (what == "same_file") {
        write_file(at("image.bin"), erased);
        options = {"--trace", at("image.bin"), "--eeprom", at("image.bin")};
    } else if (what == "same_file_through_a_link") {
        write_file(at("image.bin"), erased);
        symlink("image.bin", at("link.bin").c_str());
        options = {"--eeprom", at("image.bin"), "--vcd", at("link.bin")};
    } else if (what == "fifo") {
        mkfifo(at("fifo").c_str(), 0600);
        options = {"--eeprom", at("fifo")};
    } else if (what == "missing_folder") {
        options = {"--eeprom", at("no/such/image.bin")};
    } else if (what == "no_room") {
        limit = 4096; // no room for an image
        options = {"--eeprom", at("image.bin")};
    } else if (what == "wrong_size") {
        write_file(at("image.bin"), keep);
        options = {"--eeprom", at("image.bin")};
    }
    std::vector<std::string> before = names();
    bool regular = !before.empty() && what != "fifo"; // reading a FIFO would wait for a writer
    std::string contents = regular ? read_file(at(before[0])) : "";
    options.insert(options.end(), {"--", "true"});
    Result r = sim(options, limit);
    EXPECT_EQ(r.status.code, GetParam().status);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names(), before);
    if (regular) {
        EXPECT_EQ(read_file(at(before[0])), contents);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SimFiles, SimRefuses,
    ::testing::Values(Refusal{"read_only", 2, "image.bin: the EEPROM image is read-only"},
                      Refusal{"same_file", 2, "--trace and --eeprom name the same file"},
                      Refusal{"same_file_through_a_link", 2,
                              "--eeprom and --vcd name the same file"},
                      Refusal{"fifo", 2, "fifo: not an EEPROM image"},
                      Refusal{"missing_folder", 1, "cannot create the EEPROM image"},
                      Refusal{"no_room", 1, "cannot write the EEPROM image: File too large"},
                      Refusal{"wrong_size", 2, "image.bin: not an EEPROM image"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(SimFiles, AFailedSaveEndsInAFailure) {
    write_file(at("image.bin"), erased);
    std::vector<std::string> options = {"--eeprom", at("image.bin")};
    for (auto &w : sends(write_at_5000))
        options.push_back(w);
    Result r = sim(options, 4096); // bytes past 4 KiB cannot be written
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("image.bin: cannot save the EEPROM: File too large"), std::string::npos)
        << r.err;
}

// A write the image cannot take (a full disk: here the file size limit) does not take on the
// board either: it keeps answering the value it saved, and writes that could be saved still are.
TEST_F(SimFiles, AWriteThatCannotBeSavedKeepsTheOldValue) {
    if (!launcher().empty())
        GTEST_SKIP() << "the file-size limit is the emulator's to keep, under an emulator";
    write_file(at("image.bin"), erased);
    std::string script = std::string(KQ7CTL_PATH) +
                         " \"$0\" writeee 10 0x42 writeee 5000 0x42 readee 10 readee 5000";
    Result r =
        sim({"--eeprom", at("image.bin"), "--trace", "-", "--", "/bin/sh", "-c", script}, 4096);
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "66\n255\n"); // after the port's path
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("image.bin: cannot save the EEPROM: File too large"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(not saved)"), std::string::npos) << r.err;
    std::string image = read_file(at("image.bin"));
    ASSERT_EQ(image.size(), 65536u);
    EXPECT_EQ(image[10], '\x42');
    EXPECT_EQ(image[5000], '\xff');
}

TEST_F(SimFiles, AKillLeavesTheImageAndNothingElse) {
    SimProcess sim({"--eeprom", at("image.bin")});
    std::thread host([&] {
        BarePort port(sim.path);
        Bytes writes;
        for (int i = 0; i < 5000; ++i) // writeee i&0x7F, i&0xFF: a save each
            writes.insert(writes.end(), {0x06, static_cast<std::uint8_t>(0x80 + (i & 0x3F)),
                                         static_cast<std::uint8_t>(0x50 + (i & 1)),
                                         static_cast<std::uint8_t>(0x80 + ((i >> 1) & 0x7F))});
        port.send(writes, 2s);
    });
    std::this_thread::sleep_for(300ms);
    sim.process->signal(SIGKILL);
    sim.process->wait_for(10s);
    host.join();
    EXPECT_EQ(names(), (std::vector<std::string>{"image.bin"}));
    EXPECT_EQ(read_file(at("image.bin")).size(), 65536u);
}

TEST_F(SimFiles, ATraceThatCannotBeWrittenIsAFailure) {
    std::vector<std::string> options = {"--trace", "/dev/full"};
    for (auto &w : sends("\\134"))
        options.push_back(w);
    Result r = sim(options);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("/dev/full: cannot write the trace: No space left on device"),
              std::string::npos)
        << r.err;
}

} // namespace
