// The library scan's worker type of this test program, which starts itself
// as the scan's worker.  CZ_TEST_WORKER_PACE_MS makes each file take at
// least that long (a scan slow enough for a page polling at 0.2 s to see
// every album go by, or to be left in the middle).
#include <cstdlib>
#include <unistd.h>

#include "library/scan/FingerPrintWorker.h"

namespace {

void Pace(const XStr&)
{
    if (const char* ms = getenv("CZ_TEST_WORKER_PACE_MS"))
        usleep(useconds_t(atoi(ms)) * 1000);
}

class PacedScanWorker final : public CZWorkerProcess_FPGen {
public:
    int Run(XListElementValue& args) override
    {
        BeforeAnalyse = &Pace;
        return CZWorkerProcess_FPGen::Run(args);
    }
};

PacedScanWorker g_scanWorker;

}  // namespace
