// Helpers of the tag tests: fixture folders in the build tree, running the
// Debian tools that make and check fixtures, and whole-file byte access.
#pragma once

#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tagtest {

// What went wrong while a suite made its fixtures; every test of the suite
// then fails on it (a failure inside SetUpTestSuite alone would only be
// reported as skipped tests).
inline std::string& SetupError()
{
    static std::string error;
    return error;
}

// Base of suites whose fixtures are made once by SetUpTestSuite.
class ToolFixture : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(SetupError().empty()) << SetupError(); }
};

// A folder of the build tree for one suite's fixtures, private to this
// process (ctest runs the tests of one suite in parallel processes).
inline std::string FixtureDir(const std::string& name)
{
    std::string dir = std::string(CZ_BINARY_DIR) + "/fixtures/" + name + "." + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// Runs a shell command; its output, and its exit status in *status.
inline std::string Capture(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Runs a command that must succeed (a missing tool fails the test).
inline std::string Shell(const std::string& cmd)
{
    int status = 0;
    std::string out = Capture(cmd, &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
}

// The same for making a suite's fixtures: a failure fails every test of it.
inline std::string SetupShell(const std::string& cmd)
{
    int status = 0;
    std::string out = Capture(cmd, &status);
    if (status != 0)
        SetupError() += cmd + "\n" + out + "\n";
    return out;
}

// Debian's Python, which has the modules of Debian's packages (mutagen).
inline const char* Python() { return "/usr/bin/python3"; }

using cztest::ReadFile;
using cztest::WriteFile;

using cztest::Q;

// MD5 of the decoded audio ("MD5=..."), warnings about tag bytes left out.
inline std::string AudioMd5(const std::string& file)
{
    std::string out = Shell("ffmpeg -v error -i " + Q(file) + " -map 0:a -f md5 -");
    size_t at = out.find("MD5=");
    return at == std::string::npos ? out : out.substr(at);
}

// Removes a suite's fixture folder.
inline void RemoveDir(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Fixtures that every test process of the build shares (ctest runs each test
// in a process of its own): made once by the shell command, run in an empty
// folder, under a lock; kept in the build tree under a name that changes
// with the command. A failure fails every test of the suite.
inline std::string SharedFixtureDir(const std::string& name, const std::string& command)
{
    const std::string root = std::string(CZ_BINARY_DIR) + "/fixtures";
    const std::string dir = root + "/" + name + "-" + std::to_string(std::hash<std::string>()(command));
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    const int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        SetupError() += "cannot lock " + dir + "\n";
        if (lock >= 0)
            close(lock);
        return dir;
    }
    if (!std::filesystem::exists(dir + "/complete")) {
        const std::string work = dir + ".tmp" + std::to_string(getpid());
        std::filesystem::remove_all(work, ec);
        std::filesystem::create_directories(work, ec);
        int status = 0;
        const std::string out = Capture("cd " + Q(work) + " && " + command, &status);
        if (status != 0) {
            SetupError() += command + "\n" + out + "\n";
        } else {
            cztest::WriteFile(work + "/complete", "");
            std::filesystem::remove_all(dir, ec);
            if (rename(work.c_str(), dir.c_str()) != 0)
                SetupError() += "cannot move the fixtures to " + dir + "\n";
        }
        std::filesystem::remove_all(work, ec);
    }
    close(lock);
    return dir;
}

// A CDTOC text of `tracks` tracks as another program may write it: their
// count in hex, then each track's start and the lead-out's, 1000 sectors
// apart from sector 150 ("63+96+47E+..." for 99 tracks; more than a disc
// can hold for 100 and up).
inline std::string TocText(int tracks)
{
    char piece[16];
    std::snprintf(piece, sizeof piece, "%X", tracks);
    std::string text = piece;
    for (int i = 0; i <= tracks; ++i) {
        std::snprintf(piece, sizeof piece, "+%X", 150 + 1000 * i);
        text += piece;
    }
    return text;
}

// A file of a shared fixture folder made in the test itself: written beside
// it and renamed, so that a test process running beside the one that makes
// it never reads it half written.
inline void AddSharedFixture(const std::string& path, const std::function<std::string()>& bytes)
{
    if (std::filesystem::exists(path))
        return;
    const std::string work = path + ".tmp" + std::to_string(getpid());
    cztest::WriteFile(work, bytes());
    if (rename(work.c_str(), path.c_str()) != 0)
        SetupError() += "cannot move the fixture to " + path + "\n";
}

}  // namespace tagtest
