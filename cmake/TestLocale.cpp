// Linked into every test program.  The tests read what other programs print
// (metaflac, vorbiscomment, exiftool, ffprobe...), and those print text
// outside ASCII as '?' in the C locale, which a bare environment (env -i, a
// minimal Debian root) gives them.  So every test process, and every program
// it starts, runs in the UTF-8 locale that glibc always has, whatever the
// caller's environment: the same text every time, on any machine.
//
// CTest runs each test of a program in a process of its own, several at
// once.  A settings file shared by them lets one test's settings (a server's
// address, a cleared value) reach another test running at the same moment,
// so each test process keeps its own file in the folder CTest names, and
// the programs it starts share that one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct TestEnvironment {
    std::string settings;
    pid_t owner = 0;

    TestEnvironment()
    {
        setenv("LC_ALL", "C.UTF-8", 1);
        if (const char* dir = getenv("CZ_TEST_SETTINGS_DIR")) {
            owner = getpid();
            settings = std::string(dir) + "/XRegistry-" + std::to_string(owner);
            setenv("VORODO_XREGISTRY_LOCATION", settings.c_str(), 1);
            // Programs this test starts (itself again among them) use the
            // same file instead of making their own.
            unsetenv("CZ_TEST_SETTINGS_DIR");
        }
    }
    ~TestEnvironment()
    {
        // Only the process that named the file removes it, not a child
        // forked from it that ends first.
        if (!settings.empty() && getpid() == owner) {
            std::remove(settings.c_str());
            std::remove((settings + ".lock").c_str());
        }
    }
};

// Set before main, so before any test starts a program.
const TestEnvironment testEnvironment;

} // namespace
