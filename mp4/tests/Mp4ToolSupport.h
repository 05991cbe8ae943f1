// Test helpers that run the Debian tools the MP4 tests compare with (ffmpeg,
// ffprobe, mutagen, AtomicParsley) and move whole files in and out.
#pragma once

#include "base/process/ChildProcess.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace mp4test {

inline std::string ReadWhole(const std::string& path) { return cztest::ReadFile(path); }
inline void WriteWhole(const std::string& path, const std::string& bytes) { cztest::WriteFile(path, bytes); }

// Runs a tool found on PATH; its standard output goes to `out` and its error
// output to `err`.  A tool that is missing or fails fails the test with its
// error output.
inline void Run(const std::vector<std::string>& args, const std::string& folder, std::string* out = nullptr,
                std::string* err = nullptr)
{
    static int serial = 0;
    std::string stem = folder + "/tool-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::string out_path = stem + ".out";
    std::string err_path = stem + ".err";
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(o, 0);
    ASSERT_GE(e, 0);
    ChildProcess child;
    bool started = SpawnProcessArgv(child, args, -1, o, e, true);
    ::close(o);
    ::close(e);
    ASSERT_TRUE(started) << args[0] << " cannot be started (is it installed?)";
    int code = -1;
    WaitProcessOrKill(child, 120000, &code);
    ASSERT_EQ(code, 0) << args[0] << " failed:\n" << ReadWhole(err_path);
    if (out)
        *out = ReadWhole(out_path);
    if (err)
        *err = ReadWhole(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
}

} // namespace mp4test
