// The real program, started as a child on the offscreen platform, ends
// through its quit path when told to by SIGTERM, SIGINT or SIGHUP: exit
// status 0, the windows closed (their sizes saved) and the log's last line
// written.  It also does so when whoever started it left those signals
// blocked, as a parent that takes its own signals through signalfd does.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "app/tests/ProgramProcess.h"

using apptest::Program;

TEST(QuitSignals, EachEndsTheProgramThroughItsQuitPath) {
    const struct {
        int signal;
        const char* name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& s : signals) {
        for (const bool blocked : {false, true}) {
            const std::string what = std::string(s.name) + (blocked ? "-blocked-by-the-parent" : "");
            SCOPED_TRACE(what);
            Program program(apptest::fs::path(CZ_BINARY_DIR) / ("quit-signals-" + what));
            ASSERT_TRUE(program.Start({}, {}, blocked));
            ASSERT_TRUE(program.WaitForLog("Main window shown", std::chrono::seconds(60))) << program.Log();
            ASSERT_EQ(kill(program.Pid(), s.signal), 0);
            EXPECT_EQ(program.WaitForExit(std::chrono::seconds(30)), 0);
            const std::string log = program.Log();
            EXPECT_NE(log.find("Cadenzio ends"), std::string::npos) << log;
            // The launcher window closed the normal way: its size was saved.
            EXPECT_NE(program.Defaults().find("autosave-size-LauncherPanel="), std::string::npos) << program.Defaults();
        }
    }
}
