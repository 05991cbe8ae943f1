// Test main of the library. Started as "library_tests --czworker <type> ..."
// the executable runs the program's start-up and becomes a worker: the scan
// worker (with the test hooks of TestWorkers.cpp) or a test's own worker
// type; otherwise it runs the tests.
#include <cstring>
#include <gtest/gtest.h>

#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--czworker") == 0) {
        RegisterCodecModules();
        RunStartup(argc, argv);
    }
    RegisterCodecModules();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
