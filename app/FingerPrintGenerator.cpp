// The library scanner's worker type. A scan starts one such worker per
// processing slot ("--czworker FingerPrintGenerator.exe" and its options);
// the instance links the type into the table of worker types before main.
#include "library/scan/FingerPrintWorker.h"

namespace {

CZWorkerProcess_FPGen g_fingerPrintGenerator;

} // namespace
