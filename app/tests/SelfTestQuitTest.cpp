// Quitting the real program while its self test decodes a vector ends the
// program at once: the decode under way stops.  The vector is a terabyte of
// silence (an RF64 file, sparse on the disk), whose whole decode would take
// hours, in the profile's vector folder where the self test finds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "app/tests/ProgramProcess.h"

using apptest::Program;
using namespace std::chrono_literals;

namespace {

void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

void Put64(std::string& out, uint64_t v) {
    Put32(out, uint32_t(v));
    Put32(out, uint32_t(v >> 32));
}

// 16-bit stereo at 44.1 kHz with `dataBytes` of silence that the file
// system does not store.
bool WriteSparseRf64(const std::string& path, uint64_t dataBytes) {
    std::string h = "RF64";
    Put32(h, 0xffffffffu);
    h += "WAVE";
    h += "ds64";
    Put32(h, 28);
    Put64(h, dataBytes + 72);  // the RIFF size: the file less its first 8 bytes
    Put64(h, dataBytes);
    Put64(h, dataBytes / 4);   // frames
    Put32(h, 0);               // no table
    h += "fmt ";
    Put32(h, 16);
    h += std::string("\x01\x00\x02\x00", 4);  // PCM, two channels
    Put32(h, 44100);
    Put32(h, 44100 * 4);
    h += std::string("\x04\x00\x10\x00", 4);  // 4 bytes a frame, 16 bits
    h += "data";
    Put32(h, 0xffffffffu);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, h.data(), h.size()) == ssize_t(h.size()) && ftruncate(fd, off_t(h.size() + dataBytes)) == 0;
    return close(fd) == 0 && ok;
}

// Waits until a file of the watched folder named `name` is read; false when
// the program ended first or after the time-out (a last guard).
bool WaitForRead(int watch, const std::string& name, Program& program, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(watch, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if ((e->mask & IN_ACCESS) && e->len && name == e->name)
                    return true;
                p += sizeof(inotify_event) + e->len;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !program.Running())
            return false;
        pollfd fd{watch, POLLIN, 0};
        if (poll(&fd, 1, int(std::min<int64_t>(left.count(), 1000))) < 0)
            return false;
    }
}

}  // namespace

TEST(SelfTestQuit, QuittingDuringADecodeEndsTheProgramPromptly) {
    const apptest::fs::path root = apptest::fs::path(CZ_BINARY_DIR) / "self-test-quit";
    Program program(root);
    const apptest::fs::path store = program.Profile() / "TestVectors";
    apptest::fs::create_directories(store);
    const uint64_t bytes = uint64_t(1) << 40;
    ASSERT_TRUE(WriteSparseRf64(store / "Wave.wav", bytes));
    std::ofstream(store / "Wave.txt") << "numSamples:" << bytes / 4 << "\n";
    std::ofstream(program.Profile() / "selftest.once").close();
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    inotify_add_watch(watch, store.c_str(), IN_ACCESS);

    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(program.WaitForLog("Self test window shown", 60s)) << program.Log();
    ASSERT_TRUE(WaitForRead(watch, "Wave.wav", program, 60s)) << "the first test decodes the vector";
    close(watch);
    ASSERT_TRUE(program.WaitForLog("Main window shown", 60s)) << program.Log();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.WaitForExit(30s), 0) << "the decode under way goes on";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("quit_ms", int(took.count()));
    const std::string log = program.Log();
    EXPECT_NE(log.find("Cadenzio ends"), std::string::npos) << log;
    // The terabyte stays no longer than the test.
    std::error_code ec;
    apptest::fs::remove_all(root, ec);
}
