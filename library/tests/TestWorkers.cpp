// Worker types of the test executable, which starts itself as a worker:
// - the scan worker, with a hook that acts on markers in a music file's
//   name just before the analysis: "#crash#" dies of SIGSEGV, "#stop#"
//   stops itself (SIGSTOP) and stays stopped, "#vanish#" deletes the file,
//   "#fifo#" puts a FIFO in its place, "#listed#" adds the file to the
//   tag-only list (as a tag write during the scan would);
// - "CZTestScanOnce": one whole scan in a process of its own (a second
//   scanning process), optionally with files unable to grow past a limit
//   (a full disk as the scan's appends see it).
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "library/database/DatabaseFiles.h"
#include "library/database/TextList16.h"
#include "base/tests/TestSupport.h"
#include "library/scan/FingerPrintWorker.h"
#include "library/scan/ScanEngine.h"

namespace {

void ActOnMarkers(const XStr& musicPath)
{
    const std::string path = PathUtf8(musicPath);
    if (path.find("#crash#") != std::string::npos) {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    if (path.find("#stop#") != std::string::npos) {
        // Stopped for good. A stopped process in a process group that has
        // lost its parent's session link is sent SIGHUP and SIGCONT when a
        // process near it ends (which, on a loaded machine, may be any other
        // test's); this one stays stopped through that, as a hung worker
        // would, until the slot kills it.
        std::signal(SIGHUP, SIG_IGN);
        for (;;)
            std::raise(SIGSTOP);
    }
    if (path.find("#vanish#") != std::string::npos)
        unlink(path.c_str());
    if (path.find("#fifo#") != std::string::npos) {
        unlink(path.c_str());
        mkfifo(path.c_str(), 0600);
    }
    if (path.find("#listed#") != std::string::npos) {
        XFile list;
        std::string line;
        AppendText16Line(line, musicPath.p);
        if (list.Open(OnlyUpdateTagsInFileNamesPath().p, XFILE_READWRITE, XFILE_OPEN_ALWAYS | XFILE_WAIT_FOR_LOCK,
                      false, false))
            list.WriteFull(uint64_t(list.GetSize()), line.data(), line.size());
    }
}

class TestScanWorker final : public CZWorkerProcess_FPGen {
public:
    int Run(XListElementValue& args) override
    {
        BeforeAnalyse = &ActOnMarkers;
        // A scanning process with a full disk (below) limits its own files;
        // its workers write their results where there is room.
        rlimit lim{};
        if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        return CZWorkerProcess_FPGen::Run(args);
    }
};

TestScanWorker g_scanWorker;

std::string Value(XListElementValue& args, const wchar_t* name)
{
    XStr v;
    args.GetValue(name, v, false);
    return PathUtf8(v);
}

// Runs one scan; writes "waiting" to the marker file when it saw the scan
// wait for another scan's lock, and "done" to marker + ".done" at the end.
class ScanOnceWorker final : public CZWorkerProcess {
public:
    const wchar_t* GetName() override { return L"CZTestScanOnce"; }
    int Run(XListElementValue& args) override
    {
        const std::string limit = Value(args, L"FileSizeLimit");
        if (!limit.empty()) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{};
            getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = rlim_t(std::stoull(limit));
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        const std::string marker = Value(args, L"Marker");
        clsFingerPrintDatabase engine;
        engine.FinalPauseMs = 0;
        engine.OnlyReadTags = Value(args, L"OnlyReadTags") == "1";
        engine.StartScan();
        bool reported = false;
        for (;;) {
            uint32_t current, total, submitted, toProcess;
            bool waiting = false;
            const bool running = engine.GetProgress(current, total, submitted, toProcess, waiting);
            if (waiting && !reported && !marker.empty()) {
                cztest::WriteFile(marker, "waiting");
                reported = true;
            }
            if (!running)
                break;
            engine.WaitForScanEnd(20);
        }
        engine.Stop();
        if (!marker.empty())
            cztest::WriteFile(marker + ".done", "done");
        return 0;
    }
};

ScanOnceWorker g_scanOnce;

} // namespace
