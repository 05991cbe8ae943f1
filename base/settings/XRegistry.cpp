#include "base/settings/XRegistry.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/Base64.h"
#include "base/files/XFileRewrite.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/process/XMutex.h"
#include "base/files/XPath.h"
#include "base/system/XSystem.h"

using XJSON::AnyType;
using XJSON::Object;

namespace {

const char* const kLocationVar = "VORODO_XREGISTRY_LOCATION";

// Process-wide state: the store mutex guards the cache; the writer mutex
// serialises this process's write cycles (flock alone may be per process on
// network file systems).
pthread_mutex_t gStoreMutex;
pthread_mutex_t gWriterMutex = PTHREAD_MUTEX_INITIALIZER;
XRegistry* gCache = nullptr;
const wchar_t* gDefaultRoot = nullptr;
XStr* gDefaultKey = nullptr;

// Settings path, recomputed only when the environment changes.
std::string gPathEnvValue;
std::string gPathHomeValue;
bool gPathEnvSet = false;
bool gPathValid = false;
XStr* gPathCache = nullptr;
std::string gPathNarrow;

void InitStoreMutex()
{
    InitRecursiveMutex(&gStoreMutex);
}

void AtForkPrepare()
{
    pthread_mutex_lock(&gWriterMutex);
    pthread_mutex_lock(&gStoreMutex);
}

void AtForkParent()
{
    pthread_mutex_unlock(&gStoreMutex);
    pthread_mutex_unlock(&gWriterMutex);
}

// The child's only thread has a new id, so the recursive mutex cannot be
// unlocked there; both start afresh instead.
void AtForkChild()
{
    InitStoreMutex();
    pthread_mutex_init(&gWriterMutex, nullptr);
}

struct StoreInit {
    StoreInit()
    {
        InitStoreMutex();
        gDefaultKey = new XStr();
        gPathCache = new XStr();
        // A child forked while another thread is inside the store must not
        // inherit a mutex that nobody will ever release.
        pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
    }
    ~StoreInit()
    {
        pthread_mutex_lock(&gStoreMutex);
        delete gCache;
        gCache = nullptr;
        pthread_mutex_unlock(&gStoreMutex);
        delete gDefaultKey;
        gDefaultKey = nullptr;
        delete gPathCache;
        gPathCache = nullptr;
    }
} gStoreInit;

struct StoreLock {
    StoreLock() { pthread_mutex_lock(&gStoreMutex); }
    ~StoreLock() { pthread_mutex_unlock(&gStoreMutex); }
};

bool NameEquals(const wchar_t* a, const wchar_t* b)
{
    return SettingsNameEquals(a, std::wstring_view(b ? b : L""));
}

XRegistryFileId IdFromStat(const struct stat& st)
{
    XRegistryFileId id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

uint64_t FileTimeFromStat(const struct stat& st)
{
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000ull + 116444736000000000ull +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

bool ReadAll(int fd, std::string& out)
{
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            return true;
        out.append(buf, static_cast<size_t>(r));
    }
}

bool OnlySpace(const std::string& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) > 32 || c == 0)
            return false;
    return true;
}

// Writes `bytes` completely and flushed into a new file that only the user may
// read (settings may hold a proxy password), under the first free name that
// nameFor(0), nameFor(1), ... gives. Returns that name, or an empty text when
// no file could be written (nothing is left behind then).
template <class NameFor> std::string WriteNewPrivateFile(NameFor nameFor, const std::string& bytes)
{
    for (int n = 0; n < 1000; n++) {
        std::string p = nameFor(n);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return std::string();
        }
        // Locked while it is being written, as every safe rewrite's
        // temporary is: the clean-up of dead writers' leftovers passes over it.
        FlockRetrying(fd, LOCK_EX | LOCK_NB);
        bool ok = WriteAllToDescriptor(fd, bytes.data(), bytes.size()) && fdatasync(fd) == 0;
        if (close(fd) != 0)
            ok = false;
        if (!ok) {
            unlink(p.c_str());
            return std::string();
        }
        return p;
    }
    return std::string();
}

// Replaces `target` by a file holding `bytes`: a private temporary beside it
// (named as every safe rewrite names its temporary), written, flushed and
// renamed over the target. The target keeps its old contents on any failure.
bool ReplaceFileContents(const XStr& target, const std::string& bytes)
{
    std::string tmp = WriteNewPrivateFile([&](int n) { return PathUtf8(RewriteTempName(target.p, n)); },
                                          bytes);
    if (tmp.empty())
        return false;
    if (rename(tmp.c_str(), PathUtf8(target).c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

const std::string& SettingsPathNarrow()
{
    const char* env = getenv(kLocationVar);
    bool set = env != nullptr;
    // Without the variable the path depends on HOME.
    const char* home = set ? "" : getenv("HOME");
    if (!home)
        home = "";
    if (!gPathValid || set != gPathEnvSet || (set ? gPathEnvValue != env : gPathHomeValue != home)) {
        gPathEnvSet = set;
        gPathEnvValue = set ? env : "";
        gPathHomeValue = home;
        XStr p;
        if (set)
            p = PathFromBytes(env);
        else
            p = XStr(L"~/.XRegistry");
        if (p.NumChars > 1 && p.p[0] == L'~')
            ExpandHomeFolder(p);
        *gPathCache = p;
        gPathNarrow = PathUtf8(p);
        gPathValid = true;
    }
    return gPathNarrow;
}

// Files changed without the store (by hand, by another tool) are noticed by a
// full check at least this often; the store's own writers are seen at once.
const int64_t kFullCheckIntervalNs = 1000000000;

int64_t MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Opens the counter through a descriptor of its own: the descriptor that
// holds the flock must close for real when the lock is given up.
int OpenGeneration(const std::string& lockPath, dev_t& dev, ino_t& ino)
{
    int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    dev = st.st_dev;
    ino = st.st_ino;
    return fd;
}

void CloseGeneration(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The counter: the first eight bytes of the lock file; missing bytes (a new,
// emptied or cut lock file) count as zero, so a shrunken file reads as a
// change and the next writer writes the counter afresh.
uint64_t LoadGeneration(int fd)
{
    uint64_t v = 0;
    if (fd < 0)
        return 0;
    ssize_t r;
    do
        r = pread(fd, &v, sizeof v, 0);
    while (r < 0 && errno == EINTR);
    if (r < static_cast<ssize_t>(sizeof v)) {
        unsigned char bytes[sizeof v] = {};
        if (r > 0)
            memcpy(bytes, &v, static_cast<size_t>(r));
        memcpy(&v, bytes, sizeof v);
    }
    return v;
}

// ---- the counter seen through a mapping
//
// The cache reads the counter through a read-only shared mapping of the lock
// file's first page, so a read that finds nothing changed makes no system
// call. Anyone may cut the lock file below that page (a profile restored
// with cp empties it first); touching the page then raises SIGBUS. The
// handler below puts a private page of all-ones bits in its place: the
// reader goes on, sees a counter no writer ever stores, and reloads, which
// maps the file afresh. Every other SIGBUS goes to the handler that was
// there before.

// The value the repaired page reads as.
const uint64_t kRepairedCounter = ~uint64_t(0);

size_t CounterPageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The mapped page of the cache's lock file (at most one at a time, changed
// only under the store mutex, which every reader of the page holds).
std::atomic<char*> gCounterPage{nullptr};
struct sigaction gPreviousBusAction;
bool gBusHandlerInstalled = false;

void OnBusError(int sig, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    char* page = gCounterPage.load(std::memory_order_relaxed);
    char* at = static_cast<char*>(info ? info->si_addr : nullptr);
    if (page && info && info->si_code > 0 && at >= page && at < page + CounterPageSize()) {
        void* p = mmap(page, CounterPageSize(), PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p != MAP_FAILED) {
            memset(page, 0xFF, CounterPageSize());
            errno = savedErrno;
            return;
        }
    }
    const struct sigaction& before = gPreviousBusAction;
    if (before.sa_flags & SA_SIGINFO) {
        before.sa_sigaction(sig, info, context);
        return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
        return;
    }
    if (before.sa_handler == SIG_IGN && (!info || info->si_code <= 0))
        return;
    // The default action: a fault repeats on return and ends the process as
    // it would have without us; a sent signal is sent again.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGBUS, &dfl, nullptr);
    if (!info || info->si_code <= 0)
        raise(SIGBUS);
}

// Whether our handler guards the page: installed on first use; when someone
// has replaced it since, the cache reads the counter with pread instead.
bool BusHandlerInPlace()
{
    struct sigaction now = {};
    if (sigaction(SIGBUS, nullptr, &now) != 0)
        return false;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == OnBusError)
        return true;
    if (gBusHandlerInstalled)
        return false;
    struct sigaction ours = {};
    ours.sa_sigaction = OnBusError;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGBUS, &ours, &gPreviousBusAction) != 0)
        return false;
    gBusHandlerInstalled = true;
    return true;
}

// Maps the first page of the lock file for reading; null when it cannot be
// mapped safely (the cache then reads the counter with pread). An empty lock
// file is first given its eight counter bytes (as zero, which it already
// reads as), never shortened: a page beyond the end cannot be read at all.
char* MapCounterPage(int fd)
{
    if (fd < 0 || !BusHandlerInPlace())
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    if (st.st_size < static_cast<off_t>(sizeof(uint64_t)) && fallocate(fd, 0, 0, sizeof(uint64_t)) != 0)
        return nullptr;
    void* p = mmap(nullptr, CounterPageSize(), PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void UnmapCounterPage(char*& page)
{
    if (!page)
        return;
    char* expected = page;
    gCounterPage.compare_exchange_strong(expected, nullptr);
    munmap(page, CounterPageSize());
    page = nullptr;
}

// The counter as the mapping shows it: a writer's pwrite lands in the same
// page cache. A torn read (the kernel copies bytewise) only ever sends the
// reader to the full check.
inline uint64_t MappedGeneration(const char* page)
{
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(page), __ATOMIC_ACQUIRE);
}

// Called by a writer that holds the exclusive lock, so nobody else writes.
// A counter that someone cut short (or that a reader's mapping padded with
// zeros) starts again from a value taken from the clock, not from one:
// readers that cached a count from before the cut would otherwise take the
// first counts after it for ones they have seen.
void BumpGeneration(int fd)
{
    if (fd < 0)
        return;
    uint64_t v = 0;
    ssize_t r;
    do
        r = pread(fd, &v, sizeof v, 0);
    while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(sizeof v) && v != 0) {
        v++;
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
            (static_cast<uint64_t>(getpid()) << 12);
    }
    if (v == 0 || v == kRepairedCounter)
        v = 1;
    do
        r = pwrite(fd, &v, sizeof v, 0);
    while (r < 0 && errno == EINTR);
}

// Whether the lock file at the path is still the one the descriptor reads.
bool SameLockFile(const std::string& lockPath, dev_t dev, ino_t ino)
{
    struct stat st;
    return stat(lockPath.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool StatSettings(XRegistryFileId& id)
{
    struct stat st;
    if (stat(SettingsPathNarrow().c_str(), &st) != 0) {
        id = XRegistryFileId();
        return false;
    }
    id = IdFromStat(st);
    return true;
}

uint32_t ToDWORD(const XJSON::Number* n)
{
    int64_t e;
    if (n->ExactInteger(&e))
        return e < 0 ? 0 : (e > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(e));
    double v = n->value;
    if (std::isnan(v) || v <= 0)
        return 0;
    if (v >= 4294967296.0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

int64_t ToInt64(const XJSON::Number* n)
{
    int64_t e;
    if (n->ExactInteger(&e))
        return e;
    double v = n->value;
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775808.0)
        return INT64_MAX;
    if (v <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

int32_t ToInt32(const XJSON::Number* n)
{
    int64_t v = ToInt64(n);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

} // namespace

// ---- location

void GetSettingsFilePath(XStr& out)
{
    StoreLock g;
    SettingsPathNarrow();
    out = *gPathCache;
}

bool SetSettingsFileLocation(const wchar_t* path, bool overwrite)
{
    XStr p(path);
    StoreLock g;
    return setenv(kLocationVar, PathUtf8(p).c_str(), overwrite ? 1 : 0) == 0;
}

bool HasSettingsFileLocation()
{
    return getenv(kLocationVar) != nullptr;
}

// ---- key paths

const wchar_t* XRegistry::ResolveRoot(const wchar_t* root)
{
    if (root)
        return root;
    return gDefaultRoot ? gDefaultRoot : L"UNSPEC";
}

const wchar_t* XRegistry::ResolveKey(const wchar_t* key)
{
    if (key)
        return key;
    return gDefaultKey ? gDefaultKey->p : L"";
}

bool SettingsNameEquals(const wchar_t* name, std::wstring_view part)
{
    auto foldAZ = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; };
    size_t k = 0;
    for (; k < part.size(); k++) {
        if (name[k] == 0 || foldAZ(name[k]) != foldAZ(part[k]))
            return false;
    }
    return name[k] == 0;
}

std::vector<std::wstring_view> SplitKeyPath(const wchar_t* root, const wchar_t* key)
{
    std::vector<std::wstring_view> parts;
    parts.emplace_back(XRegistry::ResolveRoot(root));
    std::wstring_view k(XRegistry::ResolveKey(key));
    size_t i = 0;
    while (i < k.size() && k[i] == L'\\')
        i++;
    if (i < k.size()) {
        for (;;) {
            size_t j = k.find(L'\\', i);
            if (j == std::wstring_view::npos) {
                parts.push_back(k.substr(i));
                break;
            }
            parts.push_back(k.substr(i, j - i));
            i = j + 1;
        }
    }
    while (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    return parts;
}

void XRegistry::SetDefaultRootAndKey(const wchar_t* root, const wchar_t* key)
{
    gDefaultRoot = root;
    if (gDefaultKey)
        *gDefaultKey = XStr(key);
}

// ---- loading

XRegistry::XRegistry() : XRegistry(true)
{
}

XRegistry::XRegistry(bool loadForReading)
{
    root = new XJSON::Null();
    if (loadForReading)
        Load(false);
}

XRegistry::~XRegistry()
{
    if (dirty)
        Save();
    if (lock >= 0)
        close(lock);
    UnmapCounterPage(generationMap);
    CloseGeneration(generationFd);
    delete root;
}

bool XRegistry::Load(bool writeIntent)
{
    delete root;
    root = new XJSON::Null();
    dirty = false;
    unreadable.clear();
    narrowPath.clear();
    UnmapCounterPage(generationMap);
    CloseGeneration(generationFd);
    generation = 0;
    if (lock >= 0) {
        close(lock);
        lock = -1;
    }
    std::string narrow;
    {
        StoreLock g;
        narrow = SettingsPathNarrow();
        path = *gPathCache;
    }
    std::string lockPath = narrow + ".lock";
    int lf = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lf < 0)
        return false;
    if (FlockRetrying(lf, writeIntent ? LOCK_EX : LOCK_SH) != 0) {
        close(lf);
        return false;
    }
    // Read under the lock, so the counter belongs to the contents read below.
    CloseGeneration(generationFd);
    generationFd = OpenGeneration(lockPath, generationDev, generationIno);
    generation = LoadGeneration(generationFd);
    int f = open(narrow.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0) {
        close(lf);
        return false;
    }
    struct stat st;
    std::string bytes;
    bool ok = fstat(f, &st) == 0 && ReadAll(f, bytes);
    close(f);
    if (!ok) {
        close(lf);
        return false;
    }
    fileId = IdFromStat(st);
    stamp = FileTimeFromStat(st);
    narrowPath = narrow;
    checkedNs = MonotonicNs();
    if (writeIntent)
        lock = lf;
    else
        close(lf);

    AnyType* doc = XJSON::ParseUTF8(bytes.data(), bytes.size());
    if (doc && doc->Type() == XJSON::TypeObject) {
        delete root;
        root = doc;
    } else {
        delete doc;
        delete root;
        root = new Object();
        if (writeIntent && !OnlySpace(bytes))
            unreadable = std::move(bytes);
    }
    return true;
}

// The counter as this copy reads it: through the mapping when there is one.
uint64_t XRegistry::CurrentGeneration() const
{
    return generationMap ? MappedGeneration(generationMap) : LoadGeneration(generationFd);
}

void XRegistry::MapGeneration()
{
    UnmapCounterPage(generationMap);
    generationMap = MapCounterPage(generationFd);
    if (generationMap)
        gCounterPage.store(generationMap, std::memory_order_relaxed);
}

XRegistry* XRegistry::EnsureLoadedLocked()
{
    const std::string& p = SettingsPathNarrow();
    bool samePath = gCache && gCache->narrowPath == p;
    // The common case, without a system call: the counter unchanged and the
    // last full check recent.
    if (samePath && gCache->generationFd >= 0 && gCache->CurrentGeneration() == gCache->generation &&
        MonotonicNs() - gCache->checkedNs < kFullCheckIntervalNs)
        return gCache;
    // The counter is read before the file is looked at: a writer bumps it only
    // after its rename, so an unchanged file seen here really is current.
    uint64_t g = samePath ? gCache->CurrentGeneration() : 0;
    // A lock file replaced behind our back gets the other writers' counts,
    // and one cut below its first page no longer shows them: the copy is
    // reloaded, which opens and maps the lock file afresh.
    bool sameLock = samePath && (gCache->generationFd < 0 ||
                                 (!(gCache->generationMap && g == kRepairedCounter) &&
                                  SameLockFile(p + ".lock", gCache->generationDev, gCache->generationIno)));
    XRegistryFileId now;
    StatSettings(now);
    if (samePath && sameLock && now.exists && gCache->fileId == now) {
        gCache->generation = g;
        gCache->checkedNs = MonotonicNs();
        return gCache;
    }
    // The old copy goes first: only one lock-file page is mapped at a time.
    delete gCache;
    gCache = nullptr;
    XRegistry* fresh = new XRegistry(true);
    fresh->MapGeneration();
    gCache = fresh;
    return gCache;
}

void XRegistry::DropCache()
{
    StoreLock g;
    delete gCache;
    gCache = nullptr;
}

// Keeps the bytes of a settings file that could not be read beside it, so a
// write never silently discards the user's settings.
bool XRegistry::PreserveUnreadable()
{
    if (unreadable.empty())
        return true;
    std::string base = PathUtf8(path) + ".corrupt";
    std::string kept =
        WriteNewPrivateFile([&](int n) { return n ? base + "." + std::to_string(n) : base; }, unreadable);
    if (kept.empty())
        return false;
    unreadable.clear();
    return true;
}

bool XRegistry::Save()
{
    if (lock < 0)
        return false;
    if (!dirty)
        return true;
    if (!PreserveUnreadable())
        return false;
    // Temporaries of writers killed before their rename are full copies of
    // the settings; under the exclusive lock no live writer of ours has one.
    DeleteDeadRewriteTemps(path);
    std::string text = root && root->Type() == XJSON::TypeObject ? XJSON::ToUTF8(root) : std::string();
    if (!ReplaceFileContents(path, text))
        return false;
    BumpGeneration(generationFd);
    dirty = false;
    return true;
}

bool XRegistry::EndWrite()
{
    bool ok = Save();
    if (lock >= 0) {
        close(lock);
        lock = -1;
    }
    dirty = false;
    DropCache();
    return ok;
}

// ---- lookups

namespace {

// SettingsNameEquals on a member's name, with the cheap refusals first: a
// name shorter than the part, one that goes on past it, or one whose last
// letter differs never matches (siblings such as "Module1" .. "Module19"
// share long prefixes).
inline bool MemberNameEquals(const XStr& name, std::wstring_view part)
{
    const size_t units = name.NumChars > 0 ? size_t(name.NumChars - 1) : 0;
    if (units < part.size() || (units > part.size() && name.p[part.size()] != 0))
        return false;
    if (!part.empty()) {
        const wchar_t a = name.p[part.size() - 1] | 0x20, b = part.back() | 0x20;
        if (a != b)
            return false;   // differ even with the case of every letter ignored
    }
    return SettingsNameEquals(name.p, part);
}

inline bool IsObject(const AnyType* v)
{
    return v && v->Type() == XJSON::TypeObject;
}

} // namespace

XJSON::Object* XRegistry::ChildKey(Object* parent, std::wstring_view part, bool create)
{
    int n = parent->Count();
    for (int k = 0; k < n; k++) {
        AnyType* v = parent->MemberValue(k);
        if (MemberNameEquals(parent->MemberName(k), part) && IsObject(v))
            return static_cast<Object*>(v);
    }
    if (!create)
        return nullptr;
    Object* o = new Object();
    parent->Append(std::wstring(part).c_str(), o);
    return o;
}

namespace {

// Calls f for every key-path part (the same parts SplitKeyPath gives) without
// building a list; stops when f returns false.
template <class F> void ForEachKeyPart(const wchar_t* rootName, const wchar_t* key, F f)
{
    if (!f(std::wstring_view(XRegistry::ResolveRoot(rootName))))
        return;
    const wchar_t* k = XRegistry::ResolveKey(key);
    size_t n = wcslen(k);
    size_t i = 0;
    while (i < n && k[i] == L'\\')
        i++;
    while (n > i && k[n - 1] == L'\\')
        n--;   // trailing empty parts do not count
    if (i >= n)
        return;
    for (;;) {
        size_t j = i;
        while (j < n && k[j] != L'\\')
            j++;
        if (!f(std::wstring_view(k + i, j - i)) || j >= n)
            return;
        i = j + 1;
    }
}

} // namespace

XJSON::Object* XRegistry::FindKey(const wchar_t* rootName, const wchar_t* key)
{
    Object* cur = XJSON::AsObject(root);
    ForEachKeyPart(rootName, key, [&](std::wstring_view part) {
        cur = ChildKey(cur, part, false);
        return cur != nullptr;
    });
    return cur ? cur : &XJSON::EmptyObject;
}

XJSON::Object* XRegistry::RootForWrite()
{
    if (!root || root->Type() != XJSON::TypeObject) {
        delete root;
        root = new Object();
    }
    return static_cast<Object*>(root);
}

XJSON::Object* XRegistry::FindKeyForWrite(const wchar_t* rootName, const wchar_t* key)
{
    RootForWrite();
    return FindKey(rootName, key);
}

XJSON::AnyType* XRegistry::FindValue(const wchar_t* rootName, const wchar_t* key, const wchar_t* name)
{
    Object* k = FindKey(rootName, key);
    const std::wstring_view wanted(name ? name : L"");
    int n = k->Count();
    for (int i = 0; i < n; i++) {
        if (!MemberNameEquals(k->MemberName(i), wanted))
            continue;
        AnyType* v = k->MemberValue(i);
        if (!v)
            return &XJSON::NullValue;   // as ValueAt gives a missing value
        if (v->Type() != XJSON::TypeObject)
            return v;
    }
    return &XJSON::NullValue;
}

void XRegistry::SetValue(const wchar_t* rootName, const wchar_t* key, const wchar_t* name, AnyType* value)
{
    Object* cur = RootForWrite();
    ForEachKeyPart(rootName, key, [&](std::wstring_view part) {
        cur = ChildKey(cur, part, true);
        return true;
    });
    dirty = true;
    int n = cur->Count();
    for (int i = 0; i < n; i++) {
        AnyType* v = cur->ValueAt(i);
        if (v->Type() != XJSON::TypeObject && NameEquals(cur->NameAt(i), name)) {
            cur->SetAt(i, value);
            return;
        }
    }
    cur->Append(name ? name : L"", value);
}

void XRegistry::RemoveValue(const wchar_t* rootName, const wchar_t* key, const wchar_t* name)
{
    Object* k = FindKeyForWrite(rootName, key);
    int n = k->Count();
    for (int i = 0; i < n; i++) {
        AnyType* v = k->ValueAt(i);
        if (v->Type() != XJSON::TypeObject && NameEquals(k->NameAt(i), name)) {
            k->RemoveAt(i);
            dirty = true;
            return;
        }
    }
}

void XRegistry::RemoveSubKey(const wchar_t* rootName, const wchar_t* key, const wchar_t* name)
{
    Object* k = FindKeyForWrite(rootName, key);
    int n = k->Count();
    for (int i = 0; i < n; i++) {
        AnyType* v = k->ValueAt(i);
        if (v->Type() == XJSON::TypeObject && NameEquals(k->NameAt(i), name)) {
            k->RemoveAt(i);
            dirty = true;
            return;
        }
    }
}

// ---- cycles

bool XRegistry::WriteCycle(const std::function<void(XRegistry&)>& change)
{
    struct WriterLock {
        WriterLock() { pthread_mutex_lock(&gWriterMutex); }
        ~WriterLock() { pthread_mutex_unlock(&gWriterMutex); }
    } writer;
    XRegistry reg(false);
    bool loaded = reg.Load(true);
    if (loaded)
        change(reg);
    bool saved = reg.EndWrite();
    return loaded && saved;
}

template <class F> auto XRegistry::WithCache(F read)
{
    StoreLock g;
    return read(EnsureLoadedLocked());
}

// ---- value conversions

uint32_t XRegistry::ValueAsDWORD(AnyType* v, bool* missing)
{
    bool miss = v->Type() != XJSON::TypeNumber;
    if (missing)
        *missing = miss;
    return miss ? 0 : ToDWORD(static_cast<XJSON::Number*>(v));
}

int32_t XRegistry::ValueAsInt(AnyType* v, bool* missing)
{
    bool miss = v->Type() != XJSON::TypeNumber;
    if (missing)
        *missing = miss;
    return miss ? 0 : ToInt32(static_cast<XJSON::Number*>(v));
}

int64_t XRegistry::ValueAsInt64(AnyType* v, bool* missing)
{
    bool miss = v->Type() != XJSON::TypeNumber;
    if (missing)
        *missing = miss;
    return miss ? 0 : ToInt64(static_cast<XJSON::Number*>(v));
}

bool XRegistry::ValueAsString(AnyType* v, XStr& out, bool* missing)
{
    bool miss = v->Type() != XJSON::TypeString;
    if (missing)
        *missing = miss;
    if (miss)
        out = XStr();
    else
        out = static_cast<XJSON::String*>(v)->text;
    return !miss;
}

bool XRegistry::ValueAsBinary(AnyType* v, void* buffer, uint32_t size)
{
    if (v->Type() != XJSON::TypeString)
        return false;
    XStr text = static_cast<XJSON::String*>(v)->text;
    const char* a = text.Ansi();
    size_t outLen = size;
    bool ok = Base64Decode(a, static_cast<int64_t>(strlen(a)), buffer, &outLen);
    return ok && outLen == size;
}

bool XRegistry::ValueAsBinaryMem(AnyType* v, XMem& out)
{
    if (v->Type() != XJSON::TypeString)
        return false;
    XStr text = static_cast<XJSON::String*>(v)->text;
    return Base64DecodeToXMem(text.Ansi(), out, false);
}

bool XRegistry::ValueAsStringList(AnyType* v, XStrList& out)
{
    if (v->Type() != XJSON::TypeArray)
        return false;
    XJSON::Array* a = static_cast<XJSON::Array*>(v);
    out.Clear();
    for (AnyType* item : a->items)
        out.Add(item && item->Type() == XJSON::TypeString ? static_cast<XJSON::String*>(item)->text.p : L"", 0);
    return true;
}

XJSON::AnyType* XRegistry::NewBinaryValue(const void* data, uint32_t size)
{
    size_t room = Base64EncodedSize(size, Base64NoLineBreaks) + 1;
    std::string text(room, '\0');
    size_t len = room;
    if (!Base64Encode(data ? data : "", size, text.data(), &len, Base64NoLineBreaks, true))
        len = 0;
    text.resize(len);
    return new XJSON::String(XStr(text.c_str(), false));
}

XJSON::AnyType* XRegistry::NewStringListValue(const XStrList& list)
{
    XJSON::Array* a = new XJSON::Array();
    for (int64_t k = 0; k < list.Count(); k++) {
        const XStr* s = list.GetAt(k);
        a->AddString(s ? s->p : L"");
    }
    return a;
}

namespace {

uint32_t DecodedSize(AnyType* v, bool* missing)
{
    if (v->Type() != XJSON::TypeString) {
        if (missing)
            *missing = true;
        return 0;
    }
    XStr text = static_cast<XJSON::String*>(v)->text;
    const char* a = text.Ansi();
    size_t n = 0;
    Base64Decode(a, static_cast<int64_t>(strlen(a)), nullptr, &n);
    if (missing)
        *missing = false;
    return static_cast<uint32_t>(n);
}

bool ListMembers(XRegistry* r, const wchar_t* rootName, const wchar_t* key, XStrList& out, bool objects)
{
    out.Clear();
    Object* k = r->FindKey(rootName, key);
    if (k == &XJSON::EmptyObject)
        return false;
    for (int i = 0; i < k->Count(); i++) {
        bool isObject = k->ValueAt(i)->Type() == XJSON::TypeObject;
        if (isObject == objects)
            out.Add(k->NameAt(i), 0);
    }
    return true;
}

} // namespace

// ---- readers

uint32_t XRegistry::GetDWORD(const wchar_t* name, const wchar_t* rootName, const wchar_t* key, bool* missing)
{
    return WithCache([&](XRegistry* r) { return ValueAsDWORD(r->FindValue(rootName, key, name), missing); });
}

int32_t XRegistry::GetInt(const wchar_t* name, const wchar_t* rootName, const wchar_t* key, bool* missing)
{
    return WithCache([&](XRegistry* r) { return ValueAsInt(r->FindValue(rootName, key, name), missing); });
}

int64_t XRegistry::GetInt64(const wchar_t* name, const wchar_t* rootName, const wchar_t* key, bool* missing)
{
    return WithCache([&](XRegistry* r) { return ValueAsInt64(r->FindValue(rootName, key, name), missing); });
}

bool XRegistry::GetString(XStr& out, const wchar_t* name, const wchar_t* rootName, const wchar_t* key,
                          bool* missing)
{
    return WithCache([&](XRegistry* r) { return ValueAsString(r->FindValue(rootName, key, name), out, missing); });
}

bool XRegistry::GetBinary(const wchar_t* name, void* buffer, uint32_t size, const wchar_t* rootName,
                          const wchar_t* key)
{
    return WithCache([&](XRegistry* r) { return ValueAsBinary(r->FindValue(rootName, key, name), buffer, size); });
}

bool XRegistry::GetBinaryMem(const wchar_t* name, XMem& out, const wchar_t* rootName, const wchar_t* key)
{
    return WithCache([&](XRegistry* r) { return ValueAsBinaryMem(r->FindValue(rootName, key, name), out); });
}

uint32_t XRegistry::GetBinarySize(const wchar_t* name, const wchar_t* rootName, const wchar_t* key,
                                  bool* missing)
{
    return WithCache([&](XRegistry* r) { return DecodedSize(r->FindValue(rootName, key, name), missing); });
}

bool XRegistry::GetStringList(XStrList& out, const wchar_t* name, const wchar_t* rootName, const wchar_t* key)
{
    return WithCache([&](XRegistry* r) { return ValueAsStringList(r->FindValue(rootName, key, name), out); });
}

bool XRegistry::ValueExists(const wchar_t* name, const wchar_t* rootName, const wchar_t* key)
{
    return WithCache([&](XRegistry* r) { return r->FindValue(rootName, key, name)->Type() != XJSON::TypeNull; });
}

bool XRegistry::KeyExists(const wchar_t* rootName, const wchar_t* key)
{
    return WithCache([&](XRegistry* r) { return r->FindKey(rootName, key) != &XJSON::EmptyObject; });
}

bool XRegistry::EnumKeys(const wchar_t* rootName, const wchar_t* key, XStrList& out)
{
    return WithCache([&](XRegistry* r) { return ListMembers(r, rootName, key, out, true); });
}

bool XRegistry::EnumValues(const wchar_t* rootName, const wchar_t* key, XStrList& out)
{
    return WithCache([&](XRegistry* r) { return ListMembers(r, rootName, key, out, false); });
}

// ---- writers

bool XRegistry::SetDWORD(uint32_t value, const wchar_t* name, const wchar_t* rootName, const wchar_t* key)
{
    return WriteCycle([&](XRegistry& r) { r.SetValue(rootName, key, name, new XJSON::Number(value)); });
}

bool XRegistry::SetInt(int32_t value, const wchar_t* name, const wchar_t* rootName, const wchar_t* key)
{
    return WriteCycle([&](XRegistry& r) { r.SetValue(rootName, key, name, new XJSON::Number(value)); });
}

bool XRegistry::SetInt64(int64_t value, const wchar_t* name, const wchar_t* rootName, const wchar_t* key)
{
    return WriteCycle([&](XRegistry& r) { r.SetValue(rootName, key, name, new XJSON::Number(value)); });
}

bool XRegistry::SetString(const wchar_t* value, const wchar_t* name, const wchar_t* rootName, const wchar_t* key)
{
    return WriteCycle([&](XRegistry& r) { r.SetValue(rootName, key, name, new XJSON::String(value)); });
}

bool XRegistry::SetBinary(const wchar_t* name, const void* data, uint32_t size, const wchar_t* rootName,
                          const wchar_t* key)
{
    return WriteCycle([&](XRegistry& r) { r.SetValue(rootName, key, name, NewBinaryValue(data, size)); });
}

bool XRegistry::SetStringList(const XStrList& list, const wchar_t* name, const wchar_t* rootName,
                              const wchar_t* key)
{
    return WriteCycle([&](XRegistry& r) { r.SetValue(rootName, key, name, NewStringListValue(list)); });
}

void XRegistry::DeleteValue(const wchar_t* name, const wchar_t* rootName, const wchar_t* key)
{
    WriteCycle([&](XRegistry& r) { r.RemoveValue(rootName, key, name); });
}

void XRegistry::DeleteKey(const wchar_t* rootName, const wchar_t* key, const wchar_t* subkey)
{
    WriteCycle([&](XRegistry& r) { r.RemoveSubKey(rootName, key, subkey); });
}

// ---- first-run defaults

bool SetFirstRunDefaults()
{
    static const wchar_t* const kRoot = L"HKCU";
    static const wchar_t* const kFamily = L"Software\\Velmora\\Sonalto";
    static const wchar_t* const kTagging = L"Software\\Velmora\\Sonalto\\Tagging";
    if (XRegistry::ValueExists(L"InstalledDefault", kRoot, kFamily))
        return true;
    // Checked again under the write lock: another process of this user may
    // have written the defaults (and the user changed them) meanwhile. The
    // marker and the values land in one atomic replace, so a start that is
    // interrupted leaves no marker and the next start writes them again.
    return XRegistry::WriteCycle([&](XRegistry& r) {
        if (r.FindValue(kRoot, kFamily, L"InstalledDefault")->Type() != XJSON::TypeNull)
            return;
        r.SetValue(kRoot, kFamily, L"InstalledDefault", new XJSON::Number(static_cast<uint32_t>(1)));
        r.SetValue(kRoot, kTagging, L"Mp3TagDefault", new XJSON::Number(static_cast<uint32_t>(3)));
        r.SetValue(kRoot, kTagging, L"Mp3ID3v2UnicodeEncode", new XJSON::Number(static_cast<uint32_t>(1)));
    });
}

// ---- file stamp

void XFileStamp::Set(const wchar_t* filePath, bool readTime)
{
    path = XStr(filePath);
    stamp = 0;
    struct stat st;
    if (readTime && stat(PathUtf8(path).c_str(), &st) == 0)
        stamp = FileTimeFromStat(st);
}

bool XFileStamp::HasChanged()
{
    struct stat st;
    uint64_t now = stat(PathUtf8(path).c_str(), &st) == 0 ? FileTimeFromStat(st) : 0;
    if (now == stamp)
        return false;
    stamp = now;
    return true;
}
