#include "library/scan/ScanSlot.h"

#include "base/files/XFile.h"
#include "base/files/XMemFile.h"
#include "base/files/XPath.h"
#include "base/process/CommandLine.h"
#include "base/process/Startup.h"
#include "base/process/XMutex.h"
#include "base/system/XSystem.h"
#include "library/database/DatabaseFiles.h"
#include "library/database/TextList16.h"
#include "library/scan/FingerPrintWorker.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kResultWaitMs = 250;

std::mutex& TimingsMutex()
{
    static std::mutex m;
    return m;
}

ScanSlotTimings& Timings()
{
    static ScanSlotTimings t;
    return t;
}

int SendSignal(int pidfd, int signal)
{
    return int(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Whether the process of the descriptor ended within ms (-1: no limit).
bool WaitForExit(int pidfd, int ms)
{
    return WaitReadable(pidfd, ms) != 0;
}

XStr FileText(const wchar_t* text, const XStr& path)
{
    XStr s(text);
    s.Append(path.p);
    s.AppendChar(L'\'');
    return s;
}

bool StartsWith(const XStr& line, const wchar_t* prefix)
{
    return XStrEqual(line.p, prefix, int(std::wcslen(prefix)), false) && line.Length() >= int(std::wcslen(prefix));
}

// 0 when this process can open the file for reading, else the reason (the
// worker runs as the same user: it met the same). Without blocking on a
// FIFO, and nothing is read.
int OpenForReadingError(const XStr& path)
{
    const int fd = open(PathUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno != 0 ? errno : EIO;
    close(fd);
    return 0;
}

} // namespace

void SetScanSlotTimings(const ScanSlotTimings& timings)
{
    std::lock_guard<std::mutex> lock(TimingsMutex());
    Timings() = timings;
}

ScanSlotTimings GetScanSlotTimings()
{
    std::lock_guard<std::mutex> lock(TimingsMutex());
    return Timings();
}

// ------------------------------------------------------------ the slot

ScanSlot::ScanSlot(XEvent* freed) : freedEvent(freed)
{
    Thread.Start(&ScanSlot::ThreadEntry, this);
}

ScanSlot::~ScanSlot()
{
    // The thread gives up a file in progress (ending its worker at once);
    // an idle worker then sees its quit event and ends by itself.
    Thread.Stop();
    EndWorker(true);
    ForgetWorkerEvents();
}

bool ScanSlot::IsBusy()
{
    // The scan asks this of every slot whenever one is freed: a flag beside
    // the event answers without a system call.
    return busy.load(std::memory_order_acquire);
}

void ScanSlot::Submit(const XStr& path, uint32_t key, uint64_t stamp, bool tagsOnly)
{
    ResultReady.store(0, std::memory_order_relaxed);
    BusyEvent.Reset();
    FileKey = key;
    FileStamp = stamp;
    TagsOnly = tagsOnly ? 1 : 0;
    Failed = 0;
    Unsupported = 0;
    std::memset(&FingerPrint, 0, sizeof FingerPrint);
    Art = XMem();
    Props = XMem();
    Tags = XMem();
    AudioInfo = STSnAudioInfo{};
    ErrorText.Empty();
    Path = path;
    busy.store(true, std::memory_order_release);
    BusyEvent.Set();
}

void ScanSlot::ThreadEntry(XEvent& stop, void* self)
{
    static_cast<ScanSlot*>(self)->ThreadLoop(stop);
}

void ScanSlot::ThreadLoop(XEvent& stop)
{
    stopEvent = &stop;
    for (;;) {
        XEvent::WaitForEither(stop, BusyEvent, -1);
        if (stop.IsSet())
            break;
        if (!BusyEvent.IsSet())
            continue;
        XStr error;
        const uint32_t r = RunOutOfProcessFingerprinter(Path, error);
        if (r == 0)
            break;  // the slot is going away; the file's result is never used
        if (r != 1) {
            if (!error.IsEmpty())
                AppendProcessingError(error);
            Failed = 1;
            Unsupported = XStrEqualExact(error.p, kErrUnsupported) ? 1 : 0;
        }
        ErrorText = error;
        ResultReady.store(1, std::memory_order_release);
        BusyEvent.Reset();
        busy.store(false, std::memory_order_release);
        if (freedEvent)
            freedEvent->Set();
        if (stop.IsSet())
            break;
    }
    stopEvent = nullptr;
}

bool ScanSlot::WorkerHasEnded(int* status)
{
    if (workerFd < 0)
        return true;
    if (WaitReadable(workerFd, 0) == 0)
        return false;
    int st = 0;
    const pid_t pid = pid_t(WorkerPid.load());
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status)
        *status = st;
    close(workerFd);
    workerFd = -1;
    WorkerPid = 0;
    return true;
}

void ScanSlot::EndWorker(bool gently)
{
    if (workerFd < 0) {
        WorkerPid = 0;
        return;
    }
    const ScanSlotTimings t = GetScanSlotTimings();
    QuitEvent.Set();
    if (!WaitForExit(workerFd, gently ? int(t.QuitGraceMs) : 0)) {
        SendSignal(workerFd, SIGTERM);
        if (!WaitForExit(workerFd, int(t.TerminateGraceMs))) {
            SendSignal(workerFd, SIGKILL);
            WaitForExit(workerFd, -1);
        }
    }
    WorkerHasEnded(nullptr);
    ForgetWorkerEvents();
}

void ScanSlot::ForgetWorkerEvents()
{
    XEvent* events[4] = {&NewFileEvent, &ProcessedFileEvent, &QuitEvent, &WeAreProcessingEvent};
    for (int i = 0; i < 4; ++i) {
        events[i]->Close();
        if (!eventNames[i].IsEmpty())
            XEvent::DeleteNamed(eventNames[i].p);
        eventNames[i].Empty();
    }
}

bool ScanSlot::EnsureWorker()
{
    if (WorkerPid != 0 && !WorkerHasEnded(nullptr))
        return true;
    ForgetWorkerEvents();
    InstructionsFile.Delete();
    DecodeLogFile.Delete();
    if (!InstructionsFile.Create("_AS") || !DecodeLogFile.Create("eRR"))
        return false;
    XEvent* events[4] = {&NewFileEvent, &ProcessedFileEvent, &QuitEvent, &WeAreProcessingEvent};
    for (int i = 0; i < 4; ++i) {
        eventNames[i] = events[i]->CreateUnique(L"evt-");
        if (eventNames[i].IsEmpty()) {
            ForgetWorkerEvents();
            return false;
        }
    }
    XStr argText;
    const wchar_t* names[4] = {L" --EventNewFile=", L" --EventProcessedFile=", L" --EventWeAreProcessing=",
                               L" --EventQuit="};
    const int order[4] = {0, 1, 3, 2};
    for (int i = 0; i < 4; ++i) {
        argText.Append(names[i]);
        argText.AppendChar(L'"');
        argText.Append(eventNames[order[i]].p);
        argText.AppendChar(L'"');
    }
    argText.Append(L" --TmpInstructionsFile=");
    argText.Append(QuoteArgument(InstructionsFile.path.p).p);
    argText.Append(L" --DecodeErrorLogFile=");
    argText.Append(QuoteArgument(DecodeLogFile.path.p).p);
    int fd = -1;
    const pid_t pid = StartOwnedWorkerProcess(kFingerPrintWorkerType, argText.p, &fd);
    if (pid == 0) {
        ForgetWorkerEvents();
        return false;
    }
    workerFd = fd;
    WorkerPid = uint32_t(pid);
    return true;
}

uint32_t ScanSlot::RunOutOfProcessFingerprinter(const XStr& path, XStr& error)
{
    constexpr uint32_t kFailed = 0xFFFFFFFFu;
    error.Empty();
    if (!EnsureWorker()) {
        error = kErrNoWorker;
        return kFailed;
    }
    // Made under its own name at once: a plain temporary made first and
    // replaced would cost a file's creation and removal for every file.
    XTempFile resultFile("_ID");
    const XStr extension = GetFileExtension(path);
    const bool onlyTags = TagsOnly && !XStrEqualNoCase(extension.p, L".Wma");
    if (resultFile.path.IsEmpty() ||
        !WriteInstructionsFile(InstructionsFile.path.p, path.p, resultFile.path.p,
                               onlyTags ? kModeOnlyTags : kModeWantTags)) {
        error = kErrNoInstructions;
        return kFailed;
    }
    ProcessedFileEvent.Reset();
    WeAreProcessingEvent.Reset();
    NewFileEvent.Set();
    error = FileText(kErrCorrupted, path);

    const ScanSlotTimings t = GetScanSlotTimings();
    const uint32_t start = GetTickCountMs32();
    uint32_t lastBeat = start;
    for (;;) {
        const uint32_t now = GetTickCountMs32();
        const bool tooLong = now - start > t.TotalMs;
        if (WeAreProcessingEvent.IsSet()) {
            WeAreProcessingEvent.Reset();
            lastBeat = now;
        }
        if (now - lastBeat > t.HeartbeatMs) {
            error = FileText(kErrWatchdog, path);
            EndWorker(false);
            return kFailed;
        }
        if (tooLong) {
            error = FileText(kErrTooLong, path);
            EndWorker(false);
            return kFailed;
        }
        XHandleSets sets;
        sets.read.insert(ProcessedFileEvent.fd[0]);
        sets.read.insert(workerFd);
        if (stopEvent)
            sets.read.insert(stopEvent->fd[0]);
        WaitForAnyHandle(sets, kResultWaitMs);
        if (ProcessedFileEvent.IsSet())
            break;
        if (stopEvent && stopEvent->IsSet()) {
            EndWorker(false);
            return 0;
        }
        int status = 0;
        if (WorkerHasEnded(&status)) {
            // Not waited for until the watchdog: a worker that is gone
            // sends no more heartbeats.
            error = kErrWorkerEnded;
            if (WIFSIGNALED(status))
                error.Append(XStrFormat(L" (signal %d)", WTERMSIG(status)).p);
            error.Append(L", file '");
            error.Append(path.p);
            error.AppendChar(L'\'');
            ForgetWorkerEvents();
            return kFailed;
        }
    }

    XFile file;
    if (!file.Open(resultFile.path.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true)) {
        error = FileText(kErrBadResult, path);
        return kFailed;
    }
    ScanResult result;
    switch (ReadResultFile(file, result)) {
    case ResultStatus::Empty: {
        XStrList log;
        ReadDecodeErrorLog(log);
        if (log.Count() > 0 && XStrEqualExact(log[0].p, kInstructionsUnreadLine)) {
            // Its instructions file is no use to this worker: the next file
            // gets a new worker with a new one.
            error = FileText(kErrInstructionsUnread, path);
            EndWorker(true);
            return kFailed;
        }
        if (IsUnsupportedFormatLog()) {
            error = kErrUnsupported;
        } else if (const int err = OpenForReadingError(path); err != 0) {
            // A file that cannot be opened is not a damaged one: the reason
            // goes into the processing errors.
            error = kErrUnreadable;
            error.Append(ErrnoText(err).p);
            error.Append(L", file '");
            error.Append(path.p);
            error.AppendChar(L'\'');
        }
        return kFailed;
    }
    case ResultStatus::Malformed:
        error = FileText(kErrBadResult, path);
        return kFailed;
    case ResultStatus::Ok:
        break;
    }
    error.Empty();
    FingerPrint = result.FingerPrint;
    AudioInfo = result.AudioInfo;
    Props = std::move(result.Props);
    Tags = std::move(result.Tags);
    Art = std::move(result.Art);
    return 1;
}

void ParseDecodeErrorLog(const void* bytes, size_t size, XStrList& out)
{
    out.Clear();
    // The report sinks write UTF-8; a byte that is not read as U+FFFD.
    const char* text = static_cast<const char*>(bytes);
    size_t begin = 0;
    std::vector<wchar_t> wide;
    while (begin < size) {
        size_t end = begin;
        while (end < size && text[end] != '\n')
            ++end;
        size_t cut = end;
        if (cut > begin && text[cut - 1] == '\r')
            --cut;
        wide.assign(cut - begin + 1, 0);
        Utf8ToWideReplacing(text + begin, cut - begin, wide.data());
        out.Add(wide.data());
        begin = end + 1;
    }
}

bool IsUnsupportedFormatLine(const XStr& line)
{
    return XStrEqualExact(line.p, L"Unable to decode m4a file (no supported audio track found).") ||
           StartsWith(line, L"Error Cannot Create Wave Decoder (Unknown ACM ID:") ||
           StartsWith(line, L"Error - file has compressed audio (not supported).") ||
           StartsWith(line, L"Only uncompressed CAF files are supported.") ||
           StartsWith(line, L"Unsupported file format.") || StartsWith(line, L"Unsupported file format:");
}

void ScanSlot::ReadDecodeErrorLog(XStrList& out)
{
    out.Clear();
    XFile file;
    if (DecodeLogFile.path.IsEmpty() ||
        !file.Open(DecodeLogFile.path.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true))
        return;
    XMemFile mem;
    if (!mem.LoadFromHandle(file.fd))
        return;
    ParseDecodeErrorLog(mem.ptr, size_t(mem.dataLength), out);
}

bool ScanSlot::IsUnsupportedFormatLog()
{
    XStrList lines;
    ReadDecodeErrorLog(lines);
    for (int64_t i = 0; i < lines.Count(); ++i)
        if (IsUnsupportedFormatLine(lines[i]))
            return true;
    return false;
}

// ------------------------------------------------------------ the list

ScanSlot* ScanSlotList::AddNew(XEvent* freed)
{
    void* mem = ::operator new(sizeof(ScanSlot), std::align_val_t(alignof(ScanSlot)));
    ScanSlot* slot;
    try {
        slot = ::new (mem) ScanSlot(freed);
    } catch (...) {
        ::operator delete(mem, std::align_val_t(alignof(ScanSlot)));
        throw;
    }
    try {
        lstObjs.Add(reinterpret_cast<uint64_t>(slot));
    } catch (...) {
        XListDetail::DestroyObj(slot);
        throw;
    }
    ActiveObj = slot;
    return slot;
}

// ------------------------------------------------------------ errors

bool AppendProcessingError(const XStr& line)
{
    if (!FitsOnText16Line(line.p))
        return false;
    XNamedMutex mutex;
    mutex.Open(L"mutProcessingError");
    const bool locked = mutex.IsOpen() && mutex.Lock() == 0;
    CreateFolderPath(DatabaseFilePath(nullptr));
    std::string text;
    AppendText16Line(text, line.p);
    XFile file;
    bool ok = false;
    if (file.Open(ProcessingErrorsPath().p, XFILE_READWRITE, XFILE_OPEN_ALWAYS | XFILE_WAIT_FOR_LOCK, false, false)) {
        const int64_t end = file.GetSize();
        ok = end >= 0 && file.WriteFull(uint64_t(end), text.data(), text.size());
        // Half a line would shift every later line by one byte.
        if (!ok && end >= 0)
            file.SetSize(end);
    }
    if (locked)
        mutex.Unlock();
    return ok;
}

void CollectDecodeErrors(const XStr& path, XStrList& out)
{
    out.Clear();
    XEvent freed;
    ScanSlot slot(&freed);
    slot.Submit(path, 0, 0, false);
    while (slot.IsBusy())
        freed.Wait(1000);
    slot.ReadDecodeErrorLog(out);
    if (out.Count() == 0)
        out.Add(slot.ErrorText.p);
}
