// Cadenzio entry point.  The application loop comes with the user interface;
// until then a normal start ends after start-up.
#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"

int main(int argc, char** argv)
{
    RegisterCodecModules();
    RunStartup(argc, argv);
    return 0;
}
