// The widget tests run offscreen inside the UI test harness.  Started as
// "ui_qt_tests --czworker <type> ..." the program is a worker of the library
// scan that a test's scanner page started (ScanWorker.cpp).
#include <cstring>

#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"
#include "ui/qt/harness/UiHarness.h"

// SANE's test backend (sane-backends 1.2), which the scan dialog's test runs
// in this process, now and then loses the buffer of its reader when a scan
// ends; the test keeps the backend loaded so that the leak checker can tell
// that allocation from ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libsane-test.so\n";
}

int main(int argc, char** argv) {
    RegisterCodecModules();
    if (argc >= 3 && std::strcmp(argv[1], "--czworker") == 0)
        RunStartup(argc, argv);
    return czuitest::RunUiTests(argc, argv);
}
