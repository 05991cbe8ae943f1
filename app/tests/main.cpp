// The widget tests run offscreen inside the UI test harness.  Started as
// "app_tests --czworker <type> ..." the program is a worker of the library
// scan that a module's scanner page started.
#include <cstring>

#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"
#include "library/scan/FingerPrintWorker.h"
#include "ui/qt/harness/UiHarness.h"

namespace {
// Registers the scan worker type before main runs.
CZWorkerProcess_FPGen g_scanWorker;
}  // namespace

int main(int argc, char** argv) {
    RegisterCodecModules();
    if (argc >= 3 && std::strcmp(argv[1], "--czworker") == 0)
        RunStartup(argc, argv);
    return czuitest::RunUiTests(argc, argv);
}
