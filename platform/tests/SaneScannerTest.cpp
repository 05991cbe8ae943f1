// Scanning through SANE with its own test backend, configured through a
// SANE_CONFIG_DIR of the test's: the device is listed and scans a picture
// of the size scanimage reports; without a backend nothing is listed. SANE
// reads its configuration folder once per process, so each configuration
// runs in a child process of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/scanner/Scanner.h"
#include "platform/tests/TestDir.h"

namespace {

using czplatform::scan::SaneScanners;

// Runs body in a child with SANE_CONFIG_DIR set; its exit code.
int InChild(const std::string& configDir, int (*body)())
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("SANE_CONFIG_DIR", configDir.c_str(), 1);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// "WxH" of what scanimage scans with the same configuration.
std::string ScanimageSize(const std::string& configDir)
{
    const std::string command = "SANE_CONFIG_DIR='" + configDir + "' scanimage -d test:0 --format=pnm 2>/dev/null | "
                                "identify -format '%wx%h' - 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    char line[64] = {};
    if (p) {
        if (!fgets(line, sizeof line, p))
            line[0] = 0;
        pclose(p);
    }
    return line;
}

std::string gExpected;

int ListAndScan()
{
    const auto devices = SaneScanners()->ListDevices();
    if (devices.size() != 1 || devices[0].id != "test:0" || devices[0].name != "Noname frontend-tester")
        return 10;
    czplatform::image::Image picture;
    std::string error;
    std::atomic<bool> cancel{false};
    if (!SaneScanners()->Scan(devices[0].id, picture, error, &cancel))
        return 11;
    if (std::to_string(picture.Width()) + "x" + std::to_string(picture.Height()) != gExpected)
        return 12;
    // A scan asked to stop gives nothing.
    cancel = true;
    czplatform::image::Image stopped;
    if (SaneScanners()->Scan(devices[0].id, stopped, error, &cancel) || stopped.IsValid())
        return 13;
    return 0;
}

int ListsNothing()
{
    return SaneScanners()->ListDevices().empty() ? 0 : 20;
}

}  // namespace

TEST(SaneScanner, TestBackendListsAndScansAndNoBackendListsNothing)
{
    TestDir dir;
    const std::string withTest = dir.path() + "/test", withNone = dir.path() + "/none";
    ASSERT_EQ(std::system(("mkdir -p '" + withTest + "' '" + withNone + "'").c_str()), 0);
    std::ofstream(withTest + "/dll.conf") << "test\n";
    std::ofstream(withTest + "/test.conf") << "number_of_devices 1\n";
    std::ofstream(withNone + "/dll.conf") << "";
    gExpected = ScanimageSize(withTest);
    ASSERT_NE(gExpected, "");
    EXPECT_EQ(InChild(withTest, ListAndScan), 0) << "expected " << gExpected;
    EXPECT_EQ(InChild(withNone, ListsNothing), 0);
}
