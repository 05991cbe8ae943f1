// libavformat and libavcodec are loaded by the first Monkey's Audio (or
// ALAC) open, not by linking the codec modules: a process that opens other
// formats never maps them. The check runs in a fresh process (this test
// binary started again for one test), since the other tests of this binary
// may already have loaded them. A Monkey's Audio file refused by its header
// before the libraries are loaded is closed without them.
#include "codecs/frame/tests/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

const char* const kChildVar = "CZ_LIBAV_LOAD_CHILD";

bool Mapped(const char* library)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(library) != std::string::npos;
}

// Run only as the child started by the test below.
TEST(LibAVLoad, ChildOpensOtherFormatsFirst)
{
    if (!std::getenv(kChildVar))
        GTEST_SKIP() << "runs as the child of LibAVLoad.OnlyMonkeysAudioLoadsTheLibraries";
    cztest::IsolatedEnv env;
    RegisterCodecModules();
    EXPECT_FALSE(Mapped("libavcodec.so")) << "loaded at start-up";
    // Musepack, DSD and raw AAC (the module that also decodes ALAC).
    for (const char* file : {"taglib/click.mpc", "beets/full.dsf", "mutagen/adif.aac"}) {
        SCOPED_TRACE(file);
        const codectest::DecodeRun r = codectest::HostDecode(codectest::FixtureFile(file));
        EXPECT_EQ(r.opened, 1u);
        EXPECT_FALSE(Mapped("libavcodec.so"));
        EXPECT_FALSE(Mapped("libavformat.so"));
    }
    // A file refused by its header is closed without the libraries, which
    // it never needed.
    const std::string bad = env.dir.path + "/bad.ape";
    tagtest::WriteFile(bad, "MAC " + std::string(60, '\xff'));
    EXPECT_EQ(codectest::HostDecode(bad).opened, 0u);
    EXPECT_FALSE(Mapped("libavcodec.so"));
    const codectest::DecodeRun ape = codectest::HostDecode(codectest::FixtureFile("taglib/mac-399.ape"));
    EXPECT_EQ(ape.opened, 1u);
    EXPECT_TRUE(ape.ended);
    EXPECT_TRUE(Mapped("libavcodec.so"));
    EXPECT_TRUE(Mapped("libavformat.so"));
}

TEST(LibAVLoad, OnlyMonkeysAudioLoadsTheLibraries)
{
    if (std::getenv(kChildVar))
        GTEST_SKIP();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kChildVar, "1", 1);
        execl("/proc/self/exe", "codecs_tests", "--gtest_filter=LibAVLoad.ChildOpensOtherFormatsFirst", nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are in its output above";
}

} // namespace
