// Cadenzio entry point: the start-up sequence (which does not return in a
// worker process), then the application with its launcher window.
#include "app/AppShell.h"
#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"
#ifdef CZ_AUTOTEST
#include <cstring>

#include "app/tests/autotest/AutoTest.h"
#endif

int main(int argc, char** argv)
{
    RegisterCodecModules();
    RunStartup(argc, argv);
#ifdef CZ_AUTOTEST
    // The test build replays a scripted flow.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--autotest") == 0 && !StartAutoTest(argv[i + 1]))
            return 2;
#endif
    return RunApplication(argc, argv);
}
