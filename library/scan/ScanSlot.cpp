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

bool SlotFile::OnlyReadsTags() const
{
    return TagsOnly && !XStrEqualNoCase(GetFileExtension(Path).p, L".Wma");
}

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

void ScanSlot::Submit(std::vector<SlotFile>&& files)
{
    ResultReady.store(0, std::memory_order_relaxed);
    BusyEvent.Reset();
    Files = std::move(files);
    busy.store(true, std::memory_order_release);
    BusyEvent.Set();
}

void ScanSlot::Submit(const XStr& path, uint32_t key, uint64_t stamp, bool tagsOnly)
{
    std::vector<SlotFile> files;
    files.emplace_back(path, key, stamp, tagsOnly);
    Submit(std::move(files));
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
        // The flag, stored after the files and read here, is what makes
        // the scan's files visible to this thread; the event only wakes it.
        if (!BusyEvent.IsSet() || !busy.load(std::memory_order_acquire))
            continue;
        // Each round hands the files not finished yet to a worker; a round
        // ends early at a file that fails, and the next goes on after it.
        bool leaving = false;
        for (size_t next = 0; next < Files.size();) {
            if (stop.IsSet()) {
                leaving = true;
                break;
            }
            const size_t done = RunOutOfProcessFingerprinter(next);
            if (done == 0) {
                leaving = true;
                break;
            }
            next += done;
        }
        if (leaving)
            break;  // the slot is going away; the files' results are never used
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
    // The worker checks that its parent is still this process.
    argText.Append(XStrFormat(L" --%ls=%d", kScannerPidArgument, int(getpid())).p);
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

void ScanSlot::Fail(SlotFile& file, const XStr& error)
{
    if (!error.IsEmpty())
        AppendProcessingError(error);
    file.Failed = 1;
    file.Unsupported = XStrEqualExact(error.p, kErrUnsupported) ? 1 : 0;
    file.ErrorText = error;
}

size_t ScanSlot::RunOutOfProcessFingerprinter(size_t first)
{
    if (!EnsureWorker()) {
        Fail(Files[first], XStr(kErrNoWorker));
        return 1;
    }
    // One result file for the round, made under its own name at once: the
    // worker appends a record to it for each file it finishes.
    XTempFile resultFile("_ID");
    std::string text;
    size_t count = 0;
    for (size_t i = first; !resultFile.path.IsEmpty() && i < Files.size() && count < kMaxSlotFiles; ++i, ++count) {
        const bool onlyTags = Files[i].OnlyReadsTags();
        // A file that cannot be named ends the round before it; it fails
        // when it comes first.
        if (!AppendInstructions(text, Files[i].Path.p, resultFile.path.p, onlyTags ? kModeOnlyTags : kModeWantTags))
            break;
    }
    if (count == 0 || !WriteInstructionsFile(InstructionsFile.path.p, text)) {
        Fail(Files[first], XStr(kErrNoInstructions));
        return 1;
    }
    ProcessedFileEvent.Reset();
    WeAreProcessingEvent.Reset();
    NewFileEvent.Set();

    const ScanSlotTimings t = GetScanSlotTimings();
    uint32_t fileStart = GetTickCountMs32();
    WorkerSilence silence(fileStart);
    uint64_t resultBytes = 0;
    for (;;) {
        const uint32_t now = GetTickCountMs32();
        silence.Look(now);
        // A result file that grew holds one more finished file: the limits
        // count afresh for the next one.
        if (count > 1) {
            const uint64_t bytes = FileSizeOf(resultFile.path);
            if (bytes != resultBytes) {
                resultBytes = bytes;
                fileStart = now;
                silence.Heard();
            }
        }
        if (WeAreProcessingEvent.IsSet()) {
            WeAreProcessingEvent.Reset();
            silence.Heard();
        }
        // A round the worker finished while the slot was not looking is no
        // silence.
        if (ProcessedFileEvent.IsSet())
            break;
        if (silence.Silent() > t.HeartbeatMs) {
            EndWorker(false);
            return TakeResults(first, count, resultFile.path, XStr(kErrWatchdog));
        }
        if (now - fileStart > t.TotalMs) {
            EndWorker(false);
            return TakeResults(first, count, resultFile.path, XStr(kErrTooLong));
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
            // sends no more heartbeats. The file it was on is the first
            // without a whole record.
            ForgetWorkerEvents();
            XStr error(kErrWorkerEnded);
            if (WIFSIGNALED(status))
                error.Append(XStrFormat(L" (signal %d)", WTERMSIG(status)).p);
            error.Append(L", file '");
            return TakeResults(first, count, resultFile.path, error);
        }
    }
    return TakeResults(first, count, resultFile.path, XStr());
}

size_t ScanSlot::TakeResults(size_t first, size_t count, const XStr& resultPath, const XStr& failure)
{
    XMemFile bytes;
    bool readable = false;
    {
        XFile file;
        readable = file.Open(resultPath.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true) &&
                   bytes.LoadFromHandle(file.fd);
    }
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        SlotFile& slotFile = Files[first + i];
        ScanResult result;
        const ResultStatus status = readable
                                        ? ParseResultRecord(bytes.ptr, size_t(bytes.dataLength), offset, result)
                                        : ResultStatus::Malformed;
        if (status == ResultStatus::Ok) {
            slotFile.Failed = slotFile.Unsupported = 0;
            slotFile.ErrorText.Empty();
            slotFile.FingerPrint = result.FingerPrint;
            slotFile.AudioInfo = result.AudioInfo;
            slotFile.Props = std::move(result.Props);
            slotFile.Tags = std::move(result.Tags);
            slotFile.Art = std::move(result.Art);
            continue;
        }
        XStr error;
        if (!failure.IsEmpty()) {
            error = FileText(failure.p, slotFile.Path);
        } else if (status == ResultStatus::Malformed) {
            error = FileText(kErrBadResult, slotFile.Path);
        } else {
            // The worker stopped at this file: the decoder log is its own.
            XStrList log;
            ReadDecodeErrorLog(log);
            // The worker ended the round before this file, which is handed
            // out again with the rest (it did so only after a record).
            if (i > 0 && log.Count() > 0 && XStrEqualExact(log[0].p, kRoundFullLine))
                return i;
            if (log.Count() > 0 && XStrEqualExact(log[0].p, kInstructionsUnreadLine)) {
                // Its instructions file is no use to this worker: the next
                // files get a new worker with a new one.
                EndWorker(true);
                error = FileText(kErrInstructionsUnread, slotFile.Path);
            } else if (IsUnsupportedFormatLog()) {
                error = kErrUnsupported;
            } else if (const int err = OpenForReadingError(slotFile.Path); err != 0) {
                // A file that cannot be opened is not a damaged one: the
                // reason goes into the processing errors.
                error = kErrUnreadable;
                error.Append(ErrnoText(err).p);
                error.Append(L", file '");
                error.Append(slotFile.Path.p);
                error.AppendChar(L'\'');
            } else {
                error = FileText(kErrCorrupted, slotFile.Path);
            }
        }
        Fail(slotFile, error);
        return i + 1;
    }
    return count;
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
           StartsWith(line, L"DSD is not uncompressed, cannot decode") ||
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
        out.Add(slot.Files[0].ErrorText.p);
}
