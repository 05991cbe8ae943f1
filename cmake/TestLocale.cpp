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
// so each test process keeps its own file in a folder of its own under the
// folder CTest names, and the programs it starts share that one.  The
// folder's name is new for every process (mkdtemp), not made from the pid:
// a test killed by its time-out or a crash leaves its folder behind, and a
// later process given the same pid must not read what it left.  A test
// program started by hand, with no folder named and no settings file of the
// caller's, keeps to a folder of its own under the temporary folder instead
// of reading and writing the settings of the person running it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct TestEnvironment {
    std::string folder;
    pid_t owner = 0;

    TestEnvironment()
    {
        setenv("LC_ALL", "C.UTF-8", 1);
        std::string parent;
        if (const char* dir = getenv("CZ_TEST_SETTINGS_DIR")) {
            parent = dir;
        } else if (!getenv("VORODO_XREGISTRY_LOCATION")) {
            std::error_code ec;
            parent = std::filesystem::temp_directory_path(ec).string();
            if (ec)
                parent = "/tmp";
        }
        if (parent.empty())
            return;
        std::string name = parent + "/cz-test-settings-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            // Going on would let the tests use the settings of the person
            // running them.
            std::perror(("cannot create a settings folder in " + parent).c_str());
            std::_Exit(EXIT_FAILURE);
        }
        folder = name;
        owner = getpid();
        setenv("VORODO_XREGISTRY_LOCATION", (folder + "/XRegistry").c_str(), 1);
        // Programs this test starts (itself again among them) use the
        // same file instead of making their own.
        unsetenv("CZ_TEST_SETTINGS_DIR");
    }
    ~TestEnvironment()
    {
        // Only the process that made the folder removes it, not a child
        // forked from it that ends first.
        if (!folder.empty() && getpid() == owner) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    }
};

// Set before main, so before any test starts a program.
const TestEnvironment testEnvironment;

} // namespace
