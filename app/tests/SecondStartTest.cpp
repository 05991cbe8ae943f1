// One program per user and profile, with two real processes: a plain start
// while the program runs brings the running program's launcher up and ends
// at once, without a window or a log of its own; with only a tag editor
// window open, the running program opens a launcher window.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/ProgramProcess.h"

using cztest::Count;
using apptest::Program;
using namespace std::chrono_literals;

namespace {

struct Case {
    const char* what;
    std::vector<std::string> firstArgs;
    const char* firstShown;  // what the first program logs once its window shows
    const char* answer;      // what it logs for the later start
    bool sessionRuntime = true;  // started with the desktop session's runtime folder
};

}  // namespace

TEST(SecondStart, APlainStartBringsUpTheRunningProgramsLauncherAndEnds) {
    apptest::RuntimeFolder runtime;
    ASSERT_FALSE(runtime.path().empty());
    const std::string file = std::string(CZ_BINARY_DIR) + "/second-start-file.flac";
    std::ofstream(file).close();
    const Case cases[] = {
        {"launcher open", {}, "Main window shown", "Launcher raised for a later start"},
        {"a tag editor window alone", {"--edit-tags", file}, "Tag editor window shown",
         "Launcher window opened for a later start"},
        {"started outside a desktop session", {}, "Main window shown", "Launcher raised for a later start", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = apptest::fs::path(CZ_BINARY_DIR) / "second-start";
        // Outside a session both starts meet in the private temporary folder.
        const std::vector<std::string> env =
            c.sessionRuntime ? std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path()}
                             : std::vector<std::string>{"XDG_RUNTIME_DIR=", "TMPDIR=" + runtime.path()};
        Program first(root);
        ASSERT_TRUE(first.Start(c.firstArgs, env));
        ASSERT_TRUE(first.WaitForLog(c.firstShown, 60s)) << first.Log();

        Program second(root, false);
        ASSERT_TRUE(second.Start({}, env));
        EXPECT_EQ(second.WaitForExit(30s), 0) << "the later start ends by itself";
        EXPECT_TRUE(first.WaitForLog(c.answer, 30s)) << first.Log();
        EXPECT_TRUE(first.Running());
        const std::string log = first.Log();
        EXPECT_EQ(Count(log, "Cadenzio starting up"), 1u) << "no program of the later start's own:\n" << log;
        EXPECT_FALSE(apptest::fs::exists(first.Profile() / "AppLog-previous.txt"))
            << "no second program started its own log";

        ASSERT_EQ(kill(first.Pid(), SIGTERM), 0);
        EXPECT_EQ(first.WaitForExit(30s), 0);
    }
}
