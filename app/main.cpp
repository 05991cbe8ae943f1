// Cadenzio entry point: the start-up sequence (which does not return in a
// worker process), then the application with its launcher window.
#include "app/AppShell.h"
#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"

int main(int argc, char** argv)
{
    RegisterCodecModules();
    RunStartup(argc, argv);
    return RunApplication(argc, argv);
}
