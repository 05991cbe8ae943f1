// The tools the tests start must print text outside ASCII as it is, even when
// the tests themselves were started with no locale at all (env -i); and each
// test process keeps its settings to itself.
#include "base/settings/XRegistry.h"
#include "base/tests/FsTestDir.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

TEST(TestTools, RunInAUtf8LocaleWhateverTheCallersEnvironment)
{
    EXPECT_EQ(cztest::Output("locale charmap"), "UTF-8\n");
}

// A test killed by its time-out or a crash leaves its settings behind; a
// later test process that gets the same pid starts with none of them, and
// what a test process kept goes with it when it ends.
TEST(TestTools, SettingsOfATestProcessStartEmptyAndGoWithIt)
{
    if (getenv("CZ_TEST_SETTINGS_PROBE")) {
        // Run as the child below.
        const char* file = getenv("VORODO_XREGISTRY_LOCATION");
        ASSERT_NE(file, nullptr);
        struct stat st{};
        EXPECT_NE(stat(file, &st), 0) << file << " was there before this process wrote anything";
        bool missing = false;
        XRegistry::GetDWORD(L"probe", nullptr, nullptr, &missing);
        EXPECT_TRUE(missing) << "a setting of another process was read";
        EXPECT_TRUE(XRegistry::SetDWORD(1, L"probe"));
        return;
    }
    cztest::ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = cztest::ForkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        char c = 0;
        if (read(go[0], &c, 1) != 1)
            _exit(3);
        setenv("CZ_TEST_SETTINGS_DIR", dir.path.c_str(), 1);
        setenv("CZ_TEST_SETTINGS_PROBE", "1", 1);
        unsetenv("VORODO_XREGISTRY_LOCATION");
        execl("/proc/self/exe", "base_tests", "--gtest_filter=TestTools.SettingsOfATestProcessStartEmptyAndGoWithIt",
              static_cast<char*>(nullptr));
        _exit(4);
    }
    close(go[0]);
    // What a test killed with the child's pid would have left.
    const std::string stale = "XRegistry-" + std::to_string(child);
    const bool written = fstest::WriteBytes(dir / stale, "{\"probe\": 7}");
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(written);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(fstest::Names(dir.path), std::vector<std::string>{stale}) << "the child left nothing of its own";
}
