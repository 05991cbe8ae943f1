// Test main of the base library.  Started as "base_tests --czworker <type>
// ..." the executable runs the program's start-up and becomes a worker of a
// type registered by the tests; otherwise it runs the tests.
#include <cstring>
#include <gtest/gtest.h>

#include "base/process/Startup.h"

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "--czworker") == 0)
        RunStartup(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
