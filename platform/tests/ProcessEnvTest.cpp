/*
 * Checks what the process helpers report about the running program, how private folders are made
 * or refused, where the user's temporary folder goes and when a quit handler runs. Tests that
 * touch the disk work inside a ScratchDir, and EnvScope swaps environment variables for the length
 * of a block, so one case leaves nothing behind for the next.
 */
#include "platform/ProcessEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fresh folder for one test, removed with everything in it afterwards.
struct ScratchDir {
    // Stays empty when the folder could not be made; tests assert on it before use, and the
    // destructor then removes nothing.
    std::string path;
    ScratchDir()
    {
        const char* t = getenv("TMPDIR");
        // mkdtemp writes the final name over the X's in place, so it needs a writable buffer.
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/czplat-XXXXXX";
        char* p = mkdtemp(tmpl.data());
        if (p)
            path = p;
    }
    ~ScratchDir()
    {
        if (!path.empty()) {
            // The error_code form reports failures without throwing, which a destructor must not
            // do.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

// Sets an environment variable for one scope and restores it afterwards.
struct EnvScope {
    std::string name;
    // Tells an unset variable from one set to an empty string, so that each is restored as it was.
    bool had;
    std::string old;
    EnvScope(const char* n, const char* value) : name(n)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        const char* o = getenv(n);
        had = o != nullptr;
        if (had)
            old = o;
        // A null value means the variable is absent within the scope.
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~EnvScope()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Uses lstat, so a link is described itself and not its target. A failed lookup gives 0, which
// cannot pass for mode 0700.
mode_t ModeOf(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

} // namespace

TEST(PlatformProcessEnv, ExecutablePathIsThisProgram)
{
    std::string exe = czplatform::ExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    // Ties the test to the name of its executable, which must contain "platform_tests".
    EXPECT_NE(exe.find("platform_tests"), std::string::npos) << exe;
    EXPECT_EQ(access(exe.c_str(), X_OK), 0);
}

TEST(PlatformProcessEnv, ProcessArgumentsStartWithProgram)
{
    auto args = czplatform::ProcessArguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("platform_tests"), std::string::npos) << args[0];
}

TEST(PlatformProcessEnv, PrivateFolderIsCreatedTightenedOrRefused)
{
    ScratchDir d;
    ASSERT_FALSE(d.path.empty());

    // Created fresh with 0700.
    std::string fresh = d.path + "/fresh";
    ASSERT_TRUE(czplatform::EnsurePrivateFolder(fresh));
    EXPECT_EQ(ModeOf(fresh) & 0777, 0700u);

    // An existing folder of ours that others could enter is tightened.
    std::string loose = d.path + "/loose";
    ASSERT_EQ(mkdir(loose.c_str(), 0755), 0);
    // The umask can strip bits from mkdir's mode, so chmod sets the wide-open mode exactly.
    chmod(loose.c_str(), 0777);
    ASSERT_TRUE(czplatform::EnsurePrivateFolder(loose));
    EXPECT_EQ(ModeOf(loose) & 0777, 0700u);

    // A symbolic link, even to a good folder, is refused.
    std::string link = d.path + "/link";
    // The target has just been accepted above, so the link itself is the sole ground for refusal.
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(czplatform::EnsurePrivateFolder(link));

    // A plain file is refused; so is an empty path.
    std::string file = d.path + "/file";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(czplatform::EnsurePrivateFolder(file));
    EXPECT_FALSE(czplatform::EnsurePrivateFolder(""));
}

TEST(PlatformProcessEnv, UserTempFolderPrefersRuntimeFolderThenTmpdir)
{
    ScratchDir d;
    ASSERT_FALSE(d.path.empty());
    // The folder under TMPDIR carries the effective user id in its name; the one under the runtime
    // folder does not.
    std::string uid = std::to_string(geteuid());
    {
        EnvScope rt("XDG_RUNTIME_DIR", d.path.c_str());
        EXPECT_EQ(czplatform::UserTempFolder(), d.path + "/cadenzio/");
    }
    {
        // The runtime folder comes first in the search, so it must be unset before TMPDIR can be
        // seen to count.
        EnvScope rt("XDG_RUNTIME_DIR", nullptr);
        EnvScope tmp("TMPDIR", d.path.c_str());
        EXPECT_EQ(czplatform::UserTempFolder(), d.path + "/cadenzio-" + uid + "/");
        EXPECT_EQ(ModeOf(d.path + "/cadenzio-" + uid) & 0777, 0700u);
    }
    {
        // A runtime folder whose "cadenzio" entry is a link elsewhere is
        // passed over for the TMPDIR candidate.
        ScratchDir other;
        ASSERT_EQ(symlink(other.path.c_str(), (d.path + "/cadenzio-link").c_str()), 0);
        std::string rtDir = d.path + "/rt";
        ASSERT_EQ(mkdir(rtDir.c_str(), 0700), 0);
        ASSERT_EQ(symlink(other.path.c_str(), (rtDir + "/cadenzio").c_str()), 0);
        EnvScope rt("XDG_RUNTIME_DIR", rtDir.c_str());
        // The TMPDIR candidate already exists from the block above, so this also covers reusing a
        // folder.
        EnvScope tmp("TMPDIR", d.path.c_str());
        EXPECT_EQ(czplatform::UserTempFolder(), d.path + "/cadenzio-" + uid + "/");
    }
}

TEST(PlatformProcessEnv, QuitRequestRunsInstalledHandlerOnly)
{
    czplatform::RequestApplicationQuit(); // nothing installed: no effect
    int calls = 0;
    // The handler refers to a local counter, so it has to be removed before the test returns. Of
    // the three requests, just the middle one finds a handler, hence the count of 1.
    czplatform::SetQuitHandler([&] { ++calls; });
    czplatform::RequestApplicationQuit();
    czplatform::SetQuitHandler(nullptr);
    czplatform::RequestApplicationQuit();
    EXPECT_EQ(calls, 1);
}
