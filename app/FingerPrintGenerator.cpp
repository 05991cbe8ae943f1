// The library scanner's worker type.  A scan starts one such worker per
// processing slot ("--czworker FingerPrintGenerator.exe" and its options);
// the analysis itself arrives with the scanner.
#include "base/process/Startup.h"

namespace {

class CZWorkerProcess_FPGen final : public CZWorkerProcess {
public:
    const wchar_t* GetName() override { return L"FingerPrintGenerator.exe"; }

    int Run(XListElementValue& args) override
    {
        static const wchar_t* const kRequired[] = {L"EventNewFile", L"EventProcessedFile",
                                                   L"EventWeAreProcessing", L"EventQuit",
                                                   L"TmpInstructionsFile"};
        for (const wchar_t* name : kRequired) {
            if (!args.Contains(name, false))
                return 0;
        }
        XStr decodeErrorLog;
        args.GetValue(L"DecodeErrorLogFile", decodeErrorLog, false);
        return 0;
    }
};

CZWorkerProcess_FPGen g_fingerPrintGenerator;

} // namespace
