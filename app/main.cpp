// Cadenzio entry point.  The application loop comes with the user interface;
// until then a normal start ends after start-up.
#include "base/process/Startup.h"

int main(int argc, char** argv)
{
    RunStartup(argc, argv);
    return 0;
}
