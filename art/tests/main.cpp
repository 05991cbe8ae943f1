// Test main of the album art engine. Started as "art_tests --czworker <type>
// ..." the executable runs the program's start-up and becomes the library
// scan's worker (for the tests that scan a music folder into a private
// database); otherwise it runs the tests.
#include <cstring>
#include <gtest/gtest.h>

#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"
#include "library/scan/FingerPrintWorker.h"

namespace {
// Registers the scan worker type before main runs.
CZWorkerProcess_FPGen g_scanWorker;
} // namespace

int main(int argc, char** argv)
{
    RegisterCodecModules();
    if (argc >= 3 && std::strcmp(argv[1], "--czworker") == 0)
        RunStartup(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
