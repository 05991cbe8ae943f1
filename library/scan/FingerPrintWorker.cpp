#include "library/scan/FingerPrintWorker.h"

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/process/XMutex.h"
#include "base/settings/XRegistry.h"
#include "base/system/XSystem.h"
#include "base/text/DisplayText.h"
#include "library/scan/ResultFile.h"
#include "tags/model/NTag.h"
#include "tags/picture/ArtImage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

void (*CZWorkerProcess_FPGen::BeforeAnalyse)(const XStr&) = nullptr;

namespace {

constexpr int kNewFileWaitMs = 1000;
constexpr uint32_t kQuitCheckMs = 120000;
constexpr uint32_t kSingleReadWaitMs = 250;
constexpr uint64_t kPreReadBlock = 65536;
constexpr uint32_t kOnsetWindowMs = 50;
constexpr double kOnsetThreshold = 0.005623413251903489;  // about -45 dBFS
constexpr uint32_t kOnsetSearchSeconds = 30;
constexpr uint32_t kMonoSeconds = 110;
constexpr uint32_t kCoverMaxPixels = 250;
constexpr int kCoverQuality = 90;
constexpr uint64_t kLeastCoverFile = 17;
constexpr int kLongValue = 10001;
// What one analysis may use beyond what the worker holds when it starts:
// the largest legitimate need (a 110 s mono buffer and 30 s of multichannel
// audio at the highest rates, a large cover decoded) stays well below it.
constexpr uint64_t kAddressSpaceAllowance = 4ull << 30;
// Free memory at the heap's top that the worker keeps between files, and the
// size from which a block is mapped on its own rather than taken from the heap.
constexpr int kHeapKeptBytes = 32 << 20;
constexpr int kHeapBlockBytes = 4 << 20;
// Processor seconds one file may take, the same bound as the slot's limit
// on the whole analysis.
constexpr rlim_t kCpuSecondsPerFile = 6000;
constexpr std::chrono::milliseconds kCpuUseAskedEvery{200};

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

XStr Argument(XListElementValue& args, const wchar_t* name)
{
    XStr v;
    args.GetValue(name, v, true);
    // A value may arrive quoted.
    if (v.Length() >= 2 && v.p[0] == L'"' && v.p[v.Length() - 1] == L'"')
        v = v.Mid(2, v.Length() - 1);
    return v;
}

// Caps the address space at what the process holds now plus the allowance;
// the hard limit follows, so nothing parsed later can lift it.
void CapAddressSpace()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (!f)
        return;
    const bool ok = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    if (!ok)
        return;
    const uint64_t cap = pages * uint64_t(sysconf(_SC_PAGESIZE)) + kAddressSpaceAllowance;
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0)
        return;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < cap)
        return;
    lim.rlim_cur = lim.rlim_max = rlim_t(cap);
    setrlimit(RLIMIT_AS, &lim);
}

// Gives the next file its own budget of processor time: the soft limit is
// what the worker used so far plus the budget, so a decoder that spins is
// ended by the system even when nobody watches it.
void AllowCpuForOneFile()
{
    // The limit last set: within the same second of use the new one would
    // be the same, and small files come many to a second. Nor is the use
    // asked again within a fifth of a second: the worker's few threads use
    // less than the second the limit is rounded up by in that time.
    static rlimit set{};
    static bool known = false;
    static std::chrono::steady_clock::time_point asked;
    const auto now = std::chrono::steady_clock::now();
    if (known && now - asked < kCpuUseAskedEvery)
        return;
    asked = now;
    rusage use{};
    if (getrusage(RUSAGE_SELF, &use) != 0)
        return;
    rlimit lim{};
    if (known)
        lim = set;
    else if (getrlimit(RLIMIT_CPU, &lim) != 0)
        return;
    rlim_t want = rlim_t(use.ru_utime.tv_sec + use.ru_stime.tv_sec + 1) + kCpuSecondsPerFile;
    if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max)
        want = lim.rlim_max;
    if (known && lim.rlim_cur == want)
        return;
    lim.rlim_cur = want;
    if (setrlimit(RLIMIT_CPU, &lim) == 0) {
        set = lim;
        known = true;
    }
}

uint32_t KiloBytes(uint64_t size)
{
    return size < 1024 ? 1 : uint32_t(std::min<uint64_t>(size / 1024, UINT32_MAX));
}

bool IsPlainFileName(const XStr& name)
{
    if (name.IsEmpty() || XStrEqualExact(name.p, L".") || XStrEqualExact(name.p, L".."))
        return false;
    for (const wchar_t* c = name.p; *c; ++c)
        if (*c == L'/' || *c < 0x20)
            return false;
    return true;
}

// ---- samples of a decoded block ----

// One sample of each kind the decoders hand out, scaled to -1..1.
struct ReadU8 {
    static double At(const uint8_t* p) { return (double(p[0]) - 128.0) * (1.0 / 128.0); }
};
// A little-endian sample of type T read as it is and scaled by 2^-Bits
// (Bits 0 for the float kinds, which leaves every value as it was).
template <typename T, int Bits>
struct ReadAs {
    static double At(const uint8_t* p)
    {
        constexpr double kScale = 1.0 / double(uint64_t(1) << Bits);
        T v;
        std::memcpy(&v, p, sizeof v);
        return double(v) * kScale;
    }
};
using ReadS16 = ReadAs<int16_t, 15>;
using ReadS32 = ReadAs<int32_t, 31>;
using ReadF32 = ReadAs<float, 0>;
using ReadF64 = ReadAs<double, 0>;
struct ReadS24 {
    static double At(const uint8_t* p)
    {
        const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
        return double(v) * (1.0 / 8388608.0);
    }
};

// Calls visit(reader) with the reader of samples of `bytes` bytes.
template <typename Visit>
auto WithReader(uint32_t bytes, bool isFloat, Visit visit)
{
    switch (bytes) {
    case 1:
        return visit(ReadU8{});
    case 2:
        return visit(ReadS16{});
    case 3:
        return visit(ReadS24{});
    case 4:
        return isFloat ? visit(ReadF32{}) : visit(ReadS32{});
    default:
        return visit(ReadF64{});
    }
}

struct PcmKind {
    uint32_t bytes = 0;  // per sample
    uint32_t channels = 0;
    bool isFloat = false;

    explicit PcmKind(const WaveFormatDesc& f)
        : bytes(f->wBitsPerSample / 8u), channels(f->nChannels), isFloat(f.EffectiveFormatTag() == kWaveFormatIEEEFloat)
    {
        const bool known = isFloat ? (bytes == 4 || bytes == 8) : (bytes >= 1 && bytes <= 4);
        if (!known || channels == 0 || f->wBitsPerSample % 8 != 0)
            bytes = 0;
    }
    bool Usable() const { return bytes != 0; }
    uint32_t FrameBytes() const { return bytes * channels; }

    double At(const uint8_t* p) const
    {
        return WithReader(bytes, isFloat, [p](auto reader) { return decltype(reader)::At(p); });
    }
};

// Collects the audio for the fingerprint from where the music starts: the
// first 50 ms window in which a quarter of the samples are louder than
// about -45 dBFS. Quiet noise before it (not only digital silence) is left
// out, but at most 30 s of it: past that everything is collected.
class OnsetCollector {
public:
    OnsetCollector(XMem& samples, const WaveFormatDesc& format, uint32_t capacity)
        : samples(samples), format(format), kind(format), remaining(capacity),
          mono(reinterpret_cast<float*>(samples.ptr))
    {
        const uint64_t rate = format->nSamplesPerSec;
        ringLength = size_t(rate * kOnsetWindowMs / 1000) * kind.channels;
        searchBytes = rate * kOnsetSearchSeconds * kind.FrameBytes();
        ring.assign(ringLength, 0.0);
        // A rate too low for a window has no onset to look for.
        if (ringLength == 0)
            searching = false;
    }

    void Feed(const uint8_t* data, uint32_t size)
    {
        if (!kind.Usable())
            return;
        if (!searching) {
            Append(data, size);
            return;
        }
        // The part of the block the 30 s search still covers.
        const uint64_t left = searchBytes - searched;
        uint32_t n = uint32_t(std::min<uint64_t>(size, left));
        n -= n % kind.bytes;
        const size_t count = n / kind.bytes;
        size_t after = 0;
        bool found = false;
        for (size_t s = 0; s < count; ++s) {
            const double v = std::fabs(kind.At(data + s * kind.bytes));
            double& slot = ring[ringPos];
            if (slot > kOnsetThreshold && loud > 0)
                --loud;
            slot = v;
            if (v > kOnsetThreshold)
                ++loud;
            ringPos = ringPos + 1 == ringLength ? 0 : ringPos + 1;
            if (!found && loud * 4 >= ringLength)
                found = true;
            // The frame the onset falls in is finished first.
            if (found && (s + 1) % kind.channels == 0) {
                after = s + 1;
                break;
            }
        }
        searched += n;
        if (found) {
            // From one window before the end of the onset frame, but not
            // from before this block.
            const size_t start = after - std::min(after, ringLength);
            searching = false;
            Append(data + start * kind.bytes, size - uint32_t(start * kind.bytes));
            return;
        }
        if (searched >= searchBytes) {
            // No onset in the first 30 s: that part is dropped and the rest
            // is collected as it comes.
            searching = false;
            Append(data + n, size - n);
        }
    }

private:
    void Append(const uint8_t* data, uint32_t size)
    {
        if (size)
            AppendMonoSamples(samples, data, size, format, remaining, mono, writePos);
    }

    XMem& samples;
    const WaveFormatDesc& format;
    PcmKind kind;
    uint32_t remaining;
    float* mono;
    uint32_t writePos = 0;
    std::vector<double> ring;
    size_t ringLength = 0;
    size_t ringPos = 0;
    size_t loud = 0;
    uint64_t searchBytes = 0;
    uint64_t searched = 0;
    bool searching = true;
};

// ---- covers beside the music ----

XNamedMutex& ExternCoverGuard()
{
    static XNamedMutex guard;
    static std::once_flag opened;
    std::call_once(opened, [] { guard.Open(L"CZ-ExternCoverReadGuard"); });
    return guard;
}

XNamedMutex& SingleReadMutex()
{
    static XNamedMutex mutex;
    static std::once_flag opened;
    std::call_once(opened, [] { mutex.Open(L"FP-SingleRead"); });
    return mutex;
}

// The names in the music file's folder, kept while the folder is unchanged
// (consecutive files of an album share it). Names are matched without
// regard to ASCII case, as the volumes the program was made for do, so
// "Folder.jpg" is found as "folder.jpg".
class FolderNames {
public:
    // The names as the folder holds them (an exact match first, an empty
    // name where none matches), of every name `wanted()` gives, in turn: the
    // folder is looked at once for all of them. Every wanted name is a
    // picture's (.jpg, .jpeg, .png) or `other`; a folder holding neither
    // kind of name (most folders of a library without covers beside the
    // files) answers nothing without asking for the names.
    template <class Wanted>
    std::vector<std::string> Find(const std::string& folder, const std::string& other, Wanted wanted)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Refresh(folder);
        if (!holdsPicture && (other.empty() || std::find(foldedNames.begin(), foldedNames.end(), Fold(other)) ==
                                                   foldedNames.end()))
            return {};
        const std::vector<std::string> names = wanted();
        return Matches(names);
    }

private:
    std::vector<std::string> Matches(const std::vector<std::string>& wanted) const
    {
        std::vector<std::string> found;
        found.reserve(wanted.size());
        for (const std::string& one : wanted) {
            const std::string folded = Fold(one);
            const std::string* hit = nullptr;
            for (size_t i = 0; i < names.size(); ++i) {
                if (names[i] == one) {
                    hit = &names[i];
                    break;
                }
                if (!hit && foldedNames[i] == folded)
                    hit = &names[i];
            }
            found.push_back(hit ? *hit : std::string());
        }
        return found;
    }

    static std::string Fold(std::string s)
    {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = char(c + 32);
        return s;
    }

    void Refresh(const std::string& folder)
    {
        struct stat st{};
        if (stat(folder.c_str(), &st) != 0) {
            current.clear();
            names.clear();
            foldedNames.clear();
            return;
        }
        if (folder == current && st.st_mtim.tv_sec == stamp.tv_sec && st.st_mtim.tv_nsec == stamp.tv_nsec &&
            st.st_ino == inode)
            return;
        current = folder;
        stamp = st.st_mtim;
        inode = st.st_ino;
        names.clear();
        foldedNames.clear();
        holdsPicture = false;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                names.emplace_back(e->d_name);
                foldedNames.push_back(Fold(e->d_name));
                holdsPicture = holdsPicture || IsPictureName(foldedNames.back());
            }
            closedir(d);
        }
    }

    static bool IsPictureName(const std::string& folded)
    {
        for (const char* ext : {".jpg", ".jpeg", ".png"}) {
            const size_t n = std::strlen(ext);
            if (folded.size() >= n && folded.compare(folded.size() - n, n, ext) == 0)
                return true;
        }
        return false;
    }

    std::mutex mutex;
    std::string current;
    timespec stamp{};
    ino_t inode = 0;
    std::vector<std::string> names;
    std::vector<std::string> foldedNames;
    bool holdsPicture = false;
};

FolderNames& CoverFolderNames()
{
    static FolderNames names;
    return names;
}

// The first candidate that is a regular file of at least 17 bytes, read
// whole; false when none is (or the one found cannot be read).
bool ReadExternalCover(const XStr& musicPath, XMem& cover, XStr& foundName)
{
    XStr artExport;
    XRegistry::GetString(artExport, L"Art-Export");
    const XStr folder = GetFolderPath(musicPath);
    const auto wanted = [&] {
        const XStrList candidates = ExternalCoverCandidates(musicPath, artExport);
        std::vector<std::string> names;
        for (int64_t i = 0; i < candidates.Count(); ++i)
            names.push_back(PathUtf8(candidates[i]));
        return names;
    };
    // Only the reading of cover files is serialised across the workers:
    // the names come from this process's own listing of the folder, so a
    // folder without a candidate costs no lock.
    struct Guard {
        XNamedMutex* held = nullptr;
        ~Guard()
        {
            if (held)
                held->Unlock();
        }
    } guard;
    bool tried = false;
    const std::string other = IsPlainFileName(artExport) ? PathUtf8(artExport) : std::string();
    for (const std::string& name : CoverFolderNames().Find(PathUtf8(folder), other, wanted)) {
        if (name.empty())
            continue;
        if (!tried) {
            tried = true;
            XNamedMutex& mutex = ExternCoverGuard();
            if (mutex.IsOpen() && mutex.Lock() == 0)
                guard.held = &mutex;
        }
        XStr path = folder;
        AppendPath(path, PathFromBytes(name.c_str()));
        XFile file;
        if (!file.Open(path.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true))
            continue;
        struct stat st{};
        if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < kLeastCoverFile)
            continue;
        foundName = PathFromBytes(name.c_str());
        uint64_t got = 0;
        if (!cover.SetSize(uint64_t(st.st_size)) || !file.ReadFull(0, cover.ptr, uint64_t(st.st_size), &got) ||
            got != uint64_t(st.st_size)) {
            cover = XMem();
            return false;
        }
        cover.dataLength = cover.size;
        return true;
    }
    return false;
}

// A descriptor kept open for one path, for files written again and again.
struct OpenPath {
    int fd = -1;
    XStr path;
    ~OpenPath() { Close(); }
    bool IsFor(const XStr& p) const { return fd >= 0 && XStrEqualExact(path.p, p.p); }
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        path.Empty();
    }
};

// The decoder log: emptied for every analysis, so it holds the lines of the
// last file only. A worker writes to one log for its whole life: it stays
// open, appended to, and is emptied only when the file before wrote to it.
class DecodeLog {
public:
    explicit DecodeLog(const XStr& path)
    {
        OpenPath& open = Current();
        if (open.IsFor(path)) {
            // A log removed or replaced since is made anew.
            struct stat st{};
            if (fstat(open.fd, &st) != 0 || st.st_nlink == 0 || (st.st_size != 0 && ftruncate(open.fd, 0) != 0))
                open.Close();
        } else {
            open.Close();
        }
        if (open.fd < 0 && !path.IsEmpty()) {
            open.fd = ::open(PathUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                             0600);
            if (open.fd >= 0)
                open.path = path;
        }
        report.hFileError = open.fd >= 0 ? open.fd : 0;
    }
    STNStdReport report{0, 0, 0};

private:
    static OpenPath& Current()
    {
        thread_local OpenPath open;
        return open;
    }
};

// Reads the whole file ahead, one worker at a time across all processes, so
// that the decoding which follows finds it in the cache and the disk never
// serves two such reads at once.
void PreRead(const XStr& path, XEvent* heartbeat)
{
    XNamedMutex& mutex = SingleReadMutex();
    if (!mutex.IsOpen())
        return;
    XFile file;
    const bool opened = file.Open(path.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true);
    // A file the cache holds whole needs no disk: reading it ahead would
    // only copy it once more and keep the other workers waiting.
    if (opened && file.IsWhollyCached())
        return;
    while (!mutex.TryLock(kSingleReadWaitMs))
        if (heartbeat)
            heartbeat->Set();
    if (opened) {
        std::vector<uint8_t> block(kPreReadBlock);
        for (;;) {
            if (heartbeat)
                heartbeat->Set();
            bool error = false;
            const uint32_t got = file.Read(block.data(), block.size(), XFILE_POS_CURRENT, &error);
            if (error || got < block.size())
                break;
        }
    }
    mutex.Unlock();
}

void DescribeCover(NTag& props, const wchar_t* name, const wchar_t* label, const XMem& bytes)
{
    int w = 0, h = 0;
    GetArtImageSize(bytes, &w, &h);
    props.Add(name, XStrFormat(L"%s %d x %d, %dKB", label, w, h, int(KiloBytes(bytes.size))).p);
}

// Embedded pictures, the tag clean-up, the cover beside the file and the
// thumbnail, as the result carries them.
void PrepareTags(NTag& tags, NTag& props, const XStr& path, XMem& cover)
{
    bool taken = false;
    for (int i = 1;; ++i) {
        XStr description, subDescription;
        const STInternalTag* picture = tags.GetArtwork(i, description, subDescription);
        if (!picture)
            break;
        if (picture->Data.size == 0)
            continue;
        if (taken && !XStrEqualNoCase(description.p, L"Front Album Cover"))
            continue;
        cover.Set(picture->Data.ptr, picture->Data.size);
        taken = true;
        const bool png = cover.size >= 8 && std::memcmp(cover.ptr, kPngSignature, 8) == 0;
        DescribeCover(props, L"_embedart", png ? L"PNG" : L"JPEG", cover);
    }

    tags.RemoveBinaryEntries();
    tags.RemoveInternalEntries(0);
    tags.RemoveAll(L"graphic_front_cover+");
    tags.RemoveAll(L"graphic_front_cover");
    for (int64_t i = tags.Count() - 1; i >= 0; --i) {
        const STInternalTag* e = tags.GetAt(i);
        if (e->Value.Length() < kLongValue || XStrEqualNoCase(e->Name.p, L"cOmments") ||
            XStr(e->Name).Find(L"lYrics", 1, true) > 0)
            continue;
        tags.RemoveAt(i);
    }

    {
        XMem external;
        XStr name;
        if (ReadExternalCover(path, external, name)) {
            DescribeCover(props, L"_externart", name.p, external);
            if (!taken)
                cover = std::move(external);
        }
    }

    if (cover.size) {
        const uint64_t before = cover.size;
        int w = 0, h = 0;
        ResizeArtImage(kCoverQuality, cover, kCoverMaxPixels, false, true, &w, &h, 0);
        props.Add(L"_mainart", XStrFormat(L"%d x %d, %dKB", w, h, int(KiloBytes(before))).p);
    }
}

bool ArgumentsComplete(XListElementValue& args)
{
    for (const wchar_t* name : {L"EventNewFile", L"EventProcessedFile", L"EventWeAreProcessing", L"EventQuit",
                                L"TmpInstructionsFile", kScannerPidArgument})
        if (Argument(args, name).IsEmpty())
            return false;
    return true;
}

// The scanner's process id the arguments name; 0 when it is no process id.
pid_t ScannerPid(XListElementValue& args)
{
    const XStr text = Argument(args, kScannerPidArgument);
    uint64_t pid = 0;
    for (int i = 0; i < text.Length(); ++i) {
        if (text.p[i] < L'0' || text.p[i] > L'9' || pid > 0x7FFFFFFF)
            return 0;
        pid = pid * 10 + uint64_t(text.p[i] - L'0');
    }
    return pid > 0x7FFFFFFF ? 0 : pid_t(pid);
}

// Opens an event the slot made; false (and nothing left behind) when its
// FIFO did not exist, that is when the slot's side has gone.
bool OpenSlotEvent(XEvent& event, const XStr& name)
{
    event.Create(name.p);
    if (event.ExistsBefore && event.fd[0] >= 0)
        return true;
    if (!event.ExistsBefore)
        XEvent::DeleteNamed(name.p);
    event.Close();
    return false;
}

// The decoder log made anew with one line for the slot: the instructions
// could not be read (nothing is analysed then), or the round ended early.
void LogForTheSlot(const XStr& decodeLogPath, const wchar_t* text)
{
    const DecodeLog log(decodeLogPath);
    if (log.report.hFileError <= 0)
        return;
    const std::string line = std::string(XStr(text).UTF8()) + "\n";
    XFile file(log.report.hFileError);
    file.Write(line.data(), uint32_t(line.size()), XFILE_POS_CURRENT);
}

// The results of one list of instructions go into one file, a record each;
// the file is opened once for all the records written to it.
class ResultWriter {
public:
    // One record, in one write: a record cut short (a full disk) is no
    // result to the slot, and the list ends there.
    bool Write(const XStr& resultPath, const FingerPrint4InOne& fingerPrint, const XMem& body)
    {
        if (!file.IsFor(resultPath)) {
            file.Close();
            // The slot made the file in its private folder; it is only
            // appended to, never made here.
            file.fd = open(PathUtf8(resultPath).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            if (file.fd < 0)
                return false;
            file.path = resultPath;
        }
        const uint64_t length = sizeof fingerPrint + body.dataLength;
        if (length > UINT32_MAX - kResultRecordHeader)
            return false;
        const uint32_t header = uint32_t(length);
        iovec parts[3] = {{const_cast<uint32_t*>(&header), sizeof header},
                          {const_cast<FingerPrint4InOne*>(&fingerPrint), sizeof fingerPrint},
                          {body.ptr, size_t(body.dataLength)}};
        ssize_t written;
        while ((written = writev(file.fd, parts, 3)) < 0 && errno == EINTR) {
        }
        if (written != ssize_t(sizeof header + length))
            return false;
        recordBytes += sizeof header + length;
        return true;
    }
    // The bytes of the records written so far.
    uint64_t Written() const { return recordBytes; }

private:
    OpenPath file;
    uint64_t recordBytes = 0;
};

} // namespace

// ------------------------------------------------------------ the worker

void UseWorkerHeap()
{
    // Every file allocates and frees much the same blocks: the heap keeps
    // them instead of giving its top back and faulting it in again for the
    // next file, and blocks of a few MB come from the heap too.
    mallopt(M_TRIM_THRESHOLD, kHeapKeptBytes);
    mallopt(M_MMAP_THRESHOLD, kHeapBlockBytes);
}

int CZWorkerProcess_FPGen::Run(XListElementValue& args)
{
    if (!ArgumentsComplete(args))
        return 0;
    // A worker whose slot's process ends goes with it. The signal is tied to
    // the parent the worker has when it asks for it: a scanner that died
    // between starting the worker and this call left it to another parent,
    // whose end says nothing of the scan, and no signal would ever come. So
    // the parent must still be the scanner that started it.
    const pid_t scanner = ScannerPid(args);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || scanner <= 0 || getppid() != scanner)
        return 0;
    CapAddressSpace();
    // It only reads the music files, each once and briefly.
    XFile::KeepMediaReads(true);
    UseWorkerHeap();

    const XStr quitName = Argument(args, L"EventQuit");
    const XStr instructions = Argument(args, L"TmpInstructionsFile");
    const XStr decodeLog = Argument(args, L"DecodeErrorLogFile");
    XEvent newFile, processed, heartbeat, quit;
    if (!OpenSlotEvent(newFile, Argument(args, L"EventNewFile")) ||
        !OpenSlotEvent(processed, Argument(args, L"EventProcessedFile")) ||
        !OpenSlotEvent(heartbeat, Argument(args, L"EventWeAreProcessing")) || !OpenSlotEvent(quit, quitName))
        return 0;

    clSnDecoder host;
    XMem samples;
    uint32_t lastQuitCheck = GetTickCountMs32();
    for (;;) {
        if (quit.IsSet())
            return 0;
        XEvent::WaitForEither(newFile, quit, kNewFileWaitMs);
        if (newFile.IsSet()) {
            newFile.Reset();
            std::vector<Instruction> list;
            if (ReadInstructionsFile(instructions.p, list)) {
                ResultWriter writer;
                for (size_t i = 0; i < list.size(); ++i) {
                    const Instruction& in = list[i];
                    if (i > 0 && writer.Written() >= kMaxRoundResultBytes) {
                        LogForTheSlot(decodeLog, kRoundFullLine);
                        break;
                    }
                    const bool wantTags = in.Mode.Find(kModeWantTags) > 0;
                    const bool onlyTags = in.Mode.Find(kModeOnlyTags) > 0;
                    if (BeforeAnalyse)
                        BeforeAnalyse(in.MusicPath);
                    AllowCpuForOneFile();
                    FingerPrint4InOne fingerPrint{};
                    XMem body;
                    // A file that fails ends the list: the slot reads its
                    // decoder log before the next file's could replace it,
                    // and hands the files after it out again.
                    if (!AnalyseFile(samples, in.MusicPath, fingerPrint, host, &heartbeat, wantTags || onlyTags,
                                     !onlyTags, body, decodeLog) ||
                        !writer.Write(in.ResultPath, fingerPrint, body))
                        break;
                }
            } else {
                // The slot waits for this file: it hears of the failure now
                // rather than from its watchdog.
                LogForTheSlot(decodeLog, kInstructionsUnreadLine);
            }
            processed.Set();
        }
        if (GetTickCountMs32() - lastQuitCheck > kQuitCheckMs) {
            lastQuitCheck = GetTickCountMs32();
            if (!OpenSlotEvent(quit, quitName))
                return 0;
        }
    }
}

// ------------------------------------------------------------ the analysis

namespace {

// The mix of `frames` frames, with the sample reader known at compile time
// and the two usual channel counts unrolled, so that the loop over up to
// 110 s of audio a file has no branch per sample and can be vectorised.
// The arithmetic is PcmKind::At's and the sum's, in the same order, so the
// floats are the same bit for bit.
template <typename Read>
void MixFrames(const uint8_t* p, uint32_t frames, uint32_t channels, uint32_t bytes, double scale, float* out)
{
    if (channels == 1) {
        for (uint32_t f = 0; f < frames; ++f, p += bytes) {
            double sum = 0;
            sum += Read::At(p);
            out[f] = float(sum * scale);
        }
    } else if (channels == 2) {
        for (uint32_t f = 0; f < frames; ++f, p += 2 * bytes) {
            double sum = 0;
            sum += Read::At(p);
            sum += Read::At(p + bytes);
            out[f] = float(sum * scale);
        }
    } else {
        for (uint32_t f = 0; f < frames; ++f) {
            double sum = 0;
            for (uint32_t c = 0; c < channels; ++c, p += bytes)
                sum += Read::At(p);
            out[f] = float(sum * scale);
        }
    }
}

} // namespace

void AppendMonoSamples(XMem& samples, const void* data, uint32_t byteCount, const WaveFormatDesc& format,
                       uint32_t& remaining, float* mono, uint32_t& writePos)
{
    const PcmKind kind(format);
    if (byteCount == 0 || remaining == 0 || !kind.Usable() || !mono)
        return;
    const uint32_t frames = std::min<uint32_t>(byteCount / kind.FrameBytes(), remaining);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const double scale = 1.0 / kind.channels;
    float* out = mono + writePos;
    WithReader(kind.bytes, kind.isFloat, [&](auto reader) {
        MixFrames<decltype(reader)>(p, frames, kind.channels, kind.bytes, scale, out);
    });
    writePos += frames;
    remaining -= frames;
    samples.dataLength = std::min<uint64_t>(samples.dataLength + uint64_t(frames) * 4, samples.size);
}

namespace {

// The fingerprint of the audio collected for it. It needs only those
// samples and the length the module announced, so it is made on a thread of
// its own as soon as they are all there, while the decoder goes on to the
// end of the file (the sample count and the stream's own checks need all of
// it): where a core is free, the two do not wait for each other.
class FingerPrintJob {
public:
    ~FingerPrintJob() { Wait(); }

    void Start(const XMem& samples, int32_t sampleRate, int32_t duration)
    {
        started = true;
        const float* mono = reinterpret_cast<const float*>(samples.ptr);
        const int32_t count = int32_t(samples.dataLength / 4);
        try {
            thread = std::thread([this, mono, count, sampleRate, duration] { Make(mono, count, sampleRate, duration); });
        } catch (const std::system_error&) {
            Make(mono, count, sampleRate, duration);  // no thread to be had: made here
        }
    }
    bool Started() const { return started; }
    // Waits for the fingerprint; true when one was made (then in `out`).
    bool Take(FingerPrint4InOne& out)
    {
        Wait();
        if (made)
            out = result;
        return made;
    }

private:
    void Wait()
    {
        if (thread.joinable())
            thread.join();
    }
    void Make(const float* mono, int32_t count, int32_t sampleRate, int32_t duration)
    {
        if (FingerPrintState* state = FingerPrintCreate(sampleRate, 1)) {
            made = FingerPrintFeed(state, mono, count) >= 0 && FingerPrintFinish(state, duration, &result) == 0;
            FingerPrintDestroy(state);
        }
    }

    std::thread thread;
    bool started = false;
    bool made = false;
    FingerPrint4InOne result{};
};

} // namespace

bool AnalyseFile(XMem& samples, const XStr& path, FingerPrint4InOne& fingerPrint, clSnDecoder& host, XEvent* heartbeat,
                 bool readTags, bool wantFingerPrint, XMem& result, const XStr& decodeLogPath)
{
    samples.dataLength = 0;
    std::memset(&fingerPrint, 0, sizeof fingerPrint);
    fingerPrint.Status = -1;
    result = XMem();
    DecodeLog log(decodeLogPath);
    if (!host.LoadFor(path.p, &log.report, 0, 0))
        return false;
    struct InstanceEnd {
        clSnDecoder& host;
        ~InstanceEnd() { host.DeleteInstance(); }
    } instanceEnd{host};

    if (wantFingerPrint)
        PreRead(path, heartbeat);

    STDecoderOpen request{};
    request.Path = path.p;
    request.Flags = kOpenInfo | kOpenTags | kOpenProperties | (wantFingerPrint ? kOpenDecode : 0u);
    if (!host.Open(&request))
        return false;
    const STSnAudioInfo info = request.Info;
    const int64_t lengthMs = info.Lengthmsec;
    const tWAVEFORMATEX& f = info.WFXEx.Format;
    const bool isFloat = f.wFormatTag == kWaveFormatIEEEFloat ||
                         (f.wFormatTag == kWaveFormatExtensible && f.cbSize >= kExtensibleExtraSize &&
                          KnownSubFormatKind(info.WFXEx.SubFormat) == kWaveFormatIEEEFloat);
    WaveFormatDesc source(f.nChannels, f.nSamplesPerSec, f.wBitsPerSample);
    if (isFloat)
        source.SetSampleKind(kWaveFormatIEEEFloat);

    // The tags and properties the module handed out live until its close.
    NTag tags, props;
    if (readTags) {
        if (request.TagData && request.TagSize)
            tags.FromRaw(request.TagData, request.TagSize);
        if (request.PropData && request.PropSize)
            props.FromRaw(request.PropData, request.PropSize);
    }

    bool decoded = true;
    uint64_t frames = 0;
    // Waited for (in its destructor) before `samples` can change, on every way out.
    FingerPrintJob job;
    const int32_t duration = int32_t(lengthMs / 1000 * 100);  // hundredths of whole seconds
    if (wantFingerPrint) {
        const uint64_t capacity = uint64_t(f.nSamplesPerSec) * kMonoSeconds;
        if (capacity > UINT32_MAX / 4 || !samples.SetSize(capacity * 4))
            return false;
        samples.dataLength = 0;
        OnsetCollector collector(samples, source, uint32_t(capacity));
        const uint32_t frameBytes = std::max<uint32_t>(f.nBlockAlign, 1);
        for (;;) {
            STDecodeBlock block{};
            if (!host.DecodeBlock(&block)) {
                decoded = false;
                break;
            }
            if (block.Data && block.Size) {
                if (heartbeat)
                    heartbeat->Set();
                frames += block.Size / frameBytes;
                collector.Feed(block.Data, block.Size);
                // A full collection takes nothing more: its fingerprint can
                // be made now. One that ends short is started below.
                if (!job.Started() && samples.dataLength >= capacity * 4)
                    job.Start(samples, int32_t(f.nSamplesPerSec), duration);
            }
            if (block.EndOfStream)
                break;
        }
        if (samples.dataLength < uint64_t(f.nSamplesPerSec) * kMonoSeconds)
            samples.dataLength = 0;
        else if (decoded && !job.Started())
            job.Start(samples, int32_t(f.nSamplesPerSec), duration);
    }
    if (!decoded)
        return false;

    XMem cover;
    if (readTags) {
        PrepareTags(tags, props, path, cover);
        if (wantFingerPrint) {
            props.RemoveAll(L"Sample Count");
            props.Add(L"Sample Count", FormatInteger(int64_t(frames)).p);
        }
    }
    XMem rawProps, rawTags;
    if (!props.ToRaw(rawProps) || !tags.ToRaw(rawTags))
        return false;
    rawProps.dataLength = rawProps.size;
    rawTags.dataLength = rawTags.size;
    if (!BuildResultBody(result, info, rawProps, rawTags, cover))
        return false;

    if (!host.Close(nullptr))
        return false;

    if (wantFingerPrint && samples.dataLength > 0 && job.Take(fingerPrint))
        fingerPrint.Status = 0;
    return true;
}

XStrList ExternalCoverCandidates(const XStr& musicPath, const XStr& artExportSetting)
{
    XStrList list;
    for (const wchar_t* fixed : {L"folder.jpg", L"folder.jpeg", L"folder.png", L"cover.jpg", L"cover.png"})
        list.Add(fixed);
    const XStr title = GetFileTitle(musicPath);
    for (const wchar_t* ext : {L".png", L".jpg", L".jpeg"}) {
        XStr name = title;
        name.Append(ext);
        list.Add(name.p);
    }
    // The setting names a file inside the music file's folder; anything
    // that would lead elsewhere is not a cover name.
    if (IsPlainFileName(artExportSetting)) {
        bool listed = false;
        for (int64_t i = 0; i < list.Count() && !listed; ++i)
            listed = XStrEqualNoCase(list[i].p, artExportSetting.p);
        if (!listed)
            list.Add(artExportSetting.p);
    }
    return list;
}

// ------------------------------------------------------------ tools

bool FingerprintFileToBin(const XStr& path, const XStr& outputPath)
{
    XMem samples, body;
    FingerPrint4InOne fingerPrint{};
    clSnDecoder host;
    if (!AnalyseFile(samples, path, fingerPrint, host, nullptr, true, true, body, XStr()))
        return false;
    XFile out;
    return out.Open(outputPath.p, XFILE_READWRITE, XFILE_CREATE_ALWAYS, false, true) &&
           out.WriteFull(0, &fingerPrint, sizeof fingerPrint);
}

void FingerprintFolderToBins(const char* inputUtf8, const char* outputUtf8)
{
    XStr input = PathFromBytes(inputUtf8 ? inputUtf8 : ""), output = PathFromBytes(outputUtf8 ? outputUtf8 : "");
    ExpandHomeFolder(input);
    ExpandHomeFolder(output);
    bool isFolder = false;
    if (!FileExists(input, &isFolder) || !isFolder) {
        FingerprintFileToBin(input, output);
        return;
    }
    const std::string folder = PathUtf8(input);
    DIR* d = opendir(folder.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        XStr path = input;
        AppendPath(path, PathFromBytes(name.c_str()));
        bool sub = false;
        if (name == "." || name == ".." || !FileExists(path, &sub) || sub)
            continue;
        if (XStrEqualExact(GetFileExtensionUpper(path).p, L".BIN"))
            continue;
        XStr target = output;
        AppendPath(target, GetFileTitle(path));
        target.Append(L".bin");
        FingerprintFileToBin(path, target);
    }
}
