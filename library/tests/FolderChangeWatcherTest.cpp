/*
 * Runs a watcher on real scratch folders and follows one flag: a successful Start sets its first
 * value, a change on disk raises it, and TakeChanged reads and clears it. WaitChanged blocks until
 * a report comes or its time runs out, and leaves the flag for TakeChanged. Each report is taken
 * before the next change is made, so that a wait answers for its own change.
 */
#include "library/watch/FolderChangeWatcher.h"

#include "base/files/XPath.h"
#include "library/tests/LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

TEST(FolderChangeWatcher, ReportsAChangeBelowTheFolderAboutASecondLater)
{
    cztest::ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
    FolderChangeWatcher watcher;
    EXPECT_FALSE(watcher.TakeChanged()) << "not watching";
    ASSERT_TRUE(watcher.Start(PathFromBytes(dir.path.c_str()).p, false));
    EXPECT_FALSE(watcher.TakeChanged());

    // A burst of changes deep in the tree is one report, about 1 s after it began.
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i)
        cztest::WriteFile(dir / ("a/b/f" + std::to_string(i) + ".wav"), "x");
    ASSERT_TRUE(watcher.WaitChanged(10000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The clock started before the first write, so the wait spans the whole delay of about a
    // second.
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(watcher.TakeChanged());
    EXPECT_FALSE(watcher.TakeChanged()) << "taking the flag clears it";

    // A folder made after the start is watched too.
    ASSERT_EQ(mkdir((dir / "new").c_str(), 0755), 0);
    ASSERT_TRUE(watcher.WaitChanged(10000));
    // Taking the new folder's own report first keeps it from answering the wait for the file
    // inside.
    EXPECT_TRUE(watcher.TakeChanged());
    cztest::WriteFile(dir / "new/late.wav", "x");
    ASSERT_TRUE(watcher.WaitChanged(10000));
    EXPECT_TRUE(watcher.TakeChanged());

    watcher.Stop();
    EXPECT_TRUE(watcher.Path().IsEmpty());
    cztest::WriteFile(dir / "a/after-stop.wav", "x");
    EXPECT_FALSE(watcher.TakeChanged());
}

TEST(FolderChangeWatcher, StartsWithTheGivenFlagAndRefusesAMissingFolder)
{
    cztest::ScratchDir dir;
    FolderChangeWatcher watcher;
    // A refused start leaves the flag down even though true was passed.
    EXPECT_FALSE(watcher.Start(PathFromBytes((dir / "absent").c_str()).p, true));
    EXPECT_FALSE(watcher.TakeChanged());
    ASSERT_TRUE(watcher.Start(PathFromBytes(dir.path.c_str()).p, true));
    EXPECT_TRUE(watcher.TakeChanged());
    // A second start replaces the first watch.
    ASSERT_TRUE(watcher.Start(PathFromBytes(dir.path.c_str()).p, false));
    EXPECT_FALSE(watcher.TakeChanged());
}

} // namespace
