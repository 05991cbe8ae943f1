#include "library/watch/WatchedFolderList.h"

#include "base/files/XFileJournal.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XFindFile.h"
#include "base/files/XFolderList.h"
#include "base/files/XMemFile.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/system/AppLog.h"
#include "base/system/XSystem.h"
#include "base/system/XTime.h"
#include "decode/host/SnDecoder.h"
#include "library/database/TextList16.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

constexpr int kFolderListAttempts = 20;
constexpr int kFolderListPauseMs = 100;
constexpr int kNameListAttempts = 50;
constexpr int kNameListPauseMs = 100;
constexpr int kRetryWalkMs = 5000;
constexpr int kIdleMs = 100;
constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
constexpr size_t kStopCheckEvery = 64;
// The walk's threads, and the folders it has open at once.
constexpr size_t kWalkThreads = 4;
constexpr size_t kWalkGroup = 64;
constexpr const char kRewriteTempSuffix[] = ".rewrite.tmp";

std::string JoinBytes(const std::string& folder, const char* name)
{
    std::string p = folder;
    if (p.empty() || p.back() != '/')
        p.push_back('/');
    p += name;
    return p;
}

bool EndsWith(const char* name, size_t length, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return length >= n && std::memcmp(name + length - n, suffix, n) == 0;
}

bool HasExtension(const char* name, size_t length, const std::vector<std::string>& extensions)
{
    const char* dot = static_cast<const char*>(memrchr(name, '.', length));
    if (!dot)
        return false;
    const size_t n = length - size_t(dot - name);
    for (const std::string& e : extensions) {
        if (e.size() != n)
            continue;
        size_t i = 0;
        while (i < n && (dot[i] >= 'A' && dot[i] <= 'Z' ? char(dot[i] + 32) : dot[i]) == e[i])
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

// A path that a line of the file-name list cannot hold: CR or LF would end
// the line, the field separator would split it.
bool FitsFileNameList(const std::string& path)
{
    return path.find_first_of("\r\n") == std::string::npos && path.find("{_; _}") == std::string::npos;
}

uint64_t StatxTime(const struct statx_timestamp& t)
{
    return FileTimeFromUnixSeconds(int64_t(t.tv_sec));
}

} // namespace

XStr WatchFolderListPath()
{
    return DatabaseFilePath(L"WatchFolderList.bin");
}

std::vector<std::string> ReadableExtensions()
{
    XStrList exts;
    ListDecoderFileTypes(false, nullptr, &exts, nullptr, nullptr);
    std::vector<std::string> out;
    for (int64_t i = 0; i < exts.Count(); ++i) {
        std::string e = exts[i].UTF8();
        const size_t dot = e.rfind('.');
        if (dot == std::string::npos)
            continue;
        e.erase(0, dot);
        for (char& c : e)
            if (c >= 'A' && c <= 'Z')
                c = char(c + 32);
        if (e.size() > 1 && e != ".ignore" && std::find(out.begin(), out.end(), e) == out.end())
            out.push_back(e);
    }
    return out;
}

namespace {

// What the listing of one folder found, kept apart until the folders listed
// together are taken in their order.
struct FolderListing {
    std::string dir;
    int dfd = -1;
    std::vector<WalkedFile> files;
    std::vector<std::string> folders;
    std::vector<std::string> unlistable;  // paths a line of the list cannot hold
    bool sawTemp = false;
};

// Lists the open folder of `l` and closes it; false when stop() said so.
bool ListFolder(FolderListing& l, const std::vector<std::string>& extensions, bool (*stop)(void*), void* context)
{
    // Closed on every way out, an exception's included.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(fdopendir(l.dfd), closedir);
    DIR* d = folder.get();
    if (!d) {
        close(l.dfd);
        return true;
    }
    // The folder's path with its "/", names are put after it.
    std::string base = l.dir;
    if (base.empty() || base.back() != '/')
        base.push_back('/');
    const size_t baseLength = base.size();
    size_t seen = 0;
    while (dirent* e = readdir(d)) {
        // Asking costs a system call (the stop event is a pipe): once
        // per folder and then every few dozen names is soon enough.
        if (seen++ % kStopCheckEvery == 0 && stop(context))
            return false;
        const char* name = e->d_name;
        if (name[0] == '.')
            continue;  // hidden, "." and ".."
        bool isDir = e->d_type == DT_DIR, isFile = e->d_type == DT_REG;
        struct statx sx{};
        bool haveTimes = false;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            // Only a stat tells what these are; FIFOs, sockets and
            // devices are never opened.
            if (statx(l.dfd, name, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MTIME | STATX_BTIME, &sx) != 0)
                continue;
            isDir = S_ISDIR(sx.stx_mode);
            isFile = S_ISREG(sx.stx_mode);
            haveTimes = true;
        }
        if (isDir) {
            if (!IsNasSystemFolder(PathFromBytes(name))) {
                base.resize(baseLength);
                l.folders.push_back(base += name);
            }
            continue;
        }
        if (!isFile)
            continue;
        const size_t length = std::strlen(name);
        // Leftovers of writers: a dead one's journal is applied and its
        // temporaries go once the folder is listed.
        if (EndsWith(name, length, kRewriteTempSuffix) || IsJournalName(std::string_view(name, length))) {
            l.sawTemp = true;
            continue;
        }
        if (!HasExtension(name, length, extensions))
            continue;
        if (!haveTimes && statx(l.dfd, name, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MTIME | STATX_BTIME, &sx) != 0)
            continue;
        if (!S_ISREG(sx.stx_mode))
            continue;
        base.resize(baseLength);
        base += name;
        if (!FitsFileNameList(base)) {
            l.unlistable.push_back(base);
            continue;
        }
        WalkedFile f;
        f.Path = base;
        f.ModTime = StatxTime(sx.stx_mtime);
        f.CreateTime = (sx.stx_mask & STATX_BTIME) ? StatxTime(sx.stx_btime) : f.ModTime;
        l.files.push_back(std::move(f));
    }
    return true;
}

// Lists the folders of `group` on up to kWalkThreads threads (this one
// among them); false when stop() said so or a listing ran out of memory
// (every folder is closed then too).
bool ListFolders(std::vector<FolderListing>& group, const std::vector<std::string>& extensions,
                 bool (*stop)(void*), void* context)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&]() {
        for (size_t k; (k = next.fetch_add(1)) < group.size();) {
            if (stopped.load()) {
                close(group[k].dfd);
                continue;
            }
            bool listed = false;
            try {
                listed = ListFolder(group[k], extensions, stop, context);
            } catch (...) {
                // Out of memory: a thread of the walk must not end the
                // program, and a folder listed in part is no listing.
            }
            if (!listed)
                stopped = true;
        }
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < std::min(group.size(), kWalkThreads); ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the ones there list the rest
        }
    }
    work();
    for (std::thread& t : helpers)
        t.join();
    return !stopped.load();
}

} // namespace

bool WalkFolderTree(const XStr& folder, const std::vector<std::string>& extensions, std::vector<WalkedFile>& found,
                    bool (*stop)(void*), void* context)
{
    std::string root = PathUtf8(folder);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // Breadth first, each folder's entries in the order the folder gives
    // them: the order of a new library's keys. Its folders are listed a
    // group at a time on a few threads (the names' look-ups are most of a
    // walk, and the scan's workers wait for it), and what each found is
    // taken in that same order. A group is as many folders as are open at
    // once.
    std::vector<std::string> level{root}, nextLevel;
    // Folders already listed, so that a link back up the tree ends.
    std::set<std::pair<dev_t, ino_t>> listed;
    std::vector<FolderListing> group;
    while (!level.empty()) {
        for (size_t at = 0; at < level.size();) {
            group.clear();
            for (; at < level.size() && group.size() < kWalkGroup; ++at) {
                const int dfd = open(level[at].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
                if (dfd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
                    // Out of descriptors or memory says nothing of the
                    // folder: a walk taking it as empty would drop its
                    // files from the library, so this walk ends unfinished.
                    for (FolderListing& l : group)
                        close(l.dfd);
                    return false;
                }
                if (dfd < 0)
                    continue;  // unreadable: as if empty
                struct stat st{};
                if (fstat(dfd, &st) != 0 || !listed.insert({st.st_dev, st.st_ino}).second) {
                    close(dfd);
                    continue;
                }
                group.emplace_back();
                group.back().dir = std::move(level[at]);
                group.back().dfd = dfd;
            }
            if (!ListFolders(group, extensions, stop, context))
                return false;
            for (FolderListing& l : group) {
                for (const std::string& path : l.unlistable)
                    AppLogWrite(
                        XStrFormat(L"Library: skipped a file whose name holds a line break or \"{_; _}\": %s\r\n",
                                   PathFromBytes(path.c_str()).p)
                            .p);
                found.insert(found.end(), std::make_move_iterator(l.files.begin()),
                             std::make_move_iterator(l.files.end()));
                nextLevel.insert(nextLevel.end(), std::make_move_iterator(l.folders.begin()),
                                 std::make_move_iterator(l.folders.end()));
                if (l.sawTemp)
                    DeleteDeadRewriteTemps(PathFromBytes(JoinBytes(l.dir, "x").c_str()));
            }
        }
        level.swap(nextLevel);
        nextLevel.clear();
    }
    return true;
}

// ------------------------------------------------------------ the list

WatchedFolderList::WatchedFolderList(bool startWalker)
{
    CreateFolderPath(DatabaseFilePath(nullptr));
    LoadFolders();
    if (startWalker && !Walker.running)
        Walker.Start(&WatchedFolderList::WalkerThread, this);
}

WatchedFolderList::~WatchedFolderList()
{
    Walker.Stop();
}

void WatchedFolderList::GetFolders(XStrList& out)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    out = Folders;
}

bool WatchedFolderList::WriteFolders(const XStrList& folders)
{
    const XStr path = WatchFolderListPath();
    const std::string bytes = BuildText16List(folders);
    // The list is replaced whole under its lock: a kill or a failed write
    // leaves the old list or the new one. A missing list is not created
    // empty first (an empty list means no folders, a missing one the
    // default folder): the new one takes its place at once.
    XFile file;
    for (int attempt = 0; attempt < kFolderListAttempts; ++attempt) {
        if (attempt)
            SleepMs(kFolderListPauseMs);
        if (file.Open(path.p, XFILE_READWRITE, XFILE_OPEN_EXISTING, false, false))
            return ReplaceOpenFile(file, bytes.data(), bytes.size());
        if (IsMissingFileError(errno))
            return WriteFileAtomically(path.p, bytes.data(), bytes.size());
    }
    return false;
}

bool WatchedFolderList::SetFolders(const XStrList& folders)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    // The folders were changed from none because the list could not be
    // read: written, they would replace the user's list, and walked they
    // would drop the folders it holds from the library.
    if (listUnread)
        return false;
    Folders = folders;
    return WriteFolders(Folders);
}

bool WatchedFolderList::FoldersRead()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    return !listUnread;
}

void WatchedFolderList::LoadFolders()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    listUnread = false;
    const XStr path = WatchFolderListPath();
    // No list means the user's Music folder, whether or not the list saying
    // so could be written (a full or read-only disk).
    const auto defaults = [] {
        XStr music;
        GetKnownFolder(music, 2, nullptr);
        XStrList folders;
        folders.Add(music);
        return folders;
    };
    if (!FileExists(path))
        SetFolders(defaults());
    Folders.Clear();
    XFile file;
    bool missing = false;
    for (int attempt = 0; attempt < kFolderListAttempts; ++attempt) {
        if (attempt)
            SleepMs(kFolderListPauseMs);
        if (file.Open(path.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true))
            break;
        if ((missing = IsMissingFileError(errno)))
            break;
    }
    XMemFile mem;
    const bool read = file.IsOpen() && mem.LoadFromHandle(file.fd);
    if (read)
        ParseText16List(mem.ptr, size_t(mem.dataLength), Folders);
    else if (missing)
        Folders = defaults();
    // Held by another for longer than the attempts last, or failing to read:
    // the folders are not none, only unknown.
    listUnread = !read && !missing;
    NormaliseFolderList(Folders);
}

int64_t WatchedFolderList::EntryCount()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    return Entries.Count();
}

bool WatchedFolderList::GetEntry(int64_t index, FileNameEntry& out)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    if (index < 0 || index >= Entries.Count())
        return false;
    const FileNameEntry* e = Entries.GetAt(index);
    out.FileKey = e->FileKey;
    out.FileModTime = e->FileModTime;
    out.FileCreateTime = e->FileCreateTime;
    out.Path = e->Path;
    return true;
}

uint32_t WatchedFolderList::FindEntryByKey(uint32_t key)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    const size_t count = size_t(Entries.Count());
    const size_t start = lastKeyHit > 16 ? std::min(lastKeyHit - 16, count) : 0;
    for (size_t pass = 0; pass < 2; ++pass) {
        const size_t from = pass == 0 ? start : 0, to = pass == 0 ? count : start;
        for (size_t i = from; i < to; ++i)
            if (Entries.GetAt(int64_t(i))->FileKey == key) {
                lastKeyHit = i;
                return uint32_t(i);
            }
    }
    return kNoIndex;
}

bool WatchedFolderList::GetEntryByKey(uint32_t key, FileNameEntry& out)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    const uint32_t i = FindEntryByKey(key);
    return i != kNoIndex && GetEntry(int64_t(i), out);
}

uint32_t WatchedFolderList::GetKeyAt(int64_t index)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    return index >= 0 && index < Entries.Count() ? Entries.GetAt(index)->FileKey : kNoIndex;
}

void WatchedFolderList::RequestWalk()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    WalkRequested = 1;
    requestEvent.Set();
}

bool WatchedFolderList::WaitForWalk(XEvent* abort)
{
    std::unique_lock<std::recursive_mutex> lock(Mutex);
    while (WalkRequested || Walking) {
        if ((abort && abort->IsSet()) || !Walker.running || Walker.IsFinished())
            return false;
        walkDone.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

uint64_t WatchedFolderList::CompletedWalks()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    return completedWalks;
}

void WatchedFolderList::FinishWalk(bool completed)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    Walking = 0;
    if (completed)
        ++completedWalks;
    walkDone.notify_all();
}

// A stamp is taken under the file's lock, so it goes with the bytes read
// then. A list changed within the last moments gets none: file times advance
// in clock ticks, and a rewrite of the same size in the same tick as the one
// before it would keep the stamp.
WatchedFolderList::ListStamp WatchedFolderList::StampOf(int fd)
{
    ListStamp stamp;
    struct stat st{};
    timespec now{};
    if (fd < 0 || fstat(fd, &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return stamp;
    constexpr int64_t kSettledNs = 200'000'000;
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    const int64_t latest = std::max(ns(st.st_mtim), ns(st.st_ctim));
    if (ns(now) - latest < kSettledNs)
        return stamp;
    stamp.valid = true;
    stamp.device = uint64_t(st.st_dev);
    stamp.inode = uint64_t(st.st_ino);
    stamp.size = uint64_t(st.st_size);
    stamp.modSec = int64_t(st.st_mtim.tv_sec);
    stamp.modNsec = int64_t(st.st_mtim.tv_nsec);
    stamp.changeSec = int64_t(st.st_ctim.tv_sec);
    stamp.changeNsec = int64_t(st.st_ctim.tv_nsec);
    return stamp;
}

void WatchedFolderList::WalkerThread(XEvent& stop, void* self)
{
    static_cast<WatchedFolderList*>(self)->WalkerLoop(stop);
}

void WatchedFolderList::WalkerLoop(XEvent& stop)
{
    Walking = 1;
    {
        XFile file;
        if (OpenDatabaseFileRetry(FileNameListPath().p, file, &stop) && file.IsOpen()) {
            std::lock_guard<std::recursive_mutex> lock(Mutex);
            loadedStamp = StampOf(file.fd);
            ReadFileNameList(file, Entries, NextFileKey);
        }
    }
    FinishWalk(false);
    while (!stop.IsSet()) {
        if (WalkRequested) {
            RunWalk(stop);
            continue;
        }
        XEvent::WaitForEither(stop, requestEvent, kIdleMs);
        requestEvent.Reset();
    }
}

bool WatchedFolderList::RunWalk(XEvent& stop)
{
    auto stopped = [&]() { return WalkRequested.load() != 0 || stop.IsSet(); };
    XStrList folders;
    {
        std::lock_guard<std::recursive_mutex> lock(Mutex);
        WalkRequested = 0;
        Walking = 1;
        if (listUnread)
            LoadFolders();
        // Folders that are unknown are not none: a walk of none would take
        // every file out of the library's list, so it ends unfinished.
        if (listUnread) {
            FinishWalk(false);
            return false;
        }
        folders = Folders;
    }
    // A folder inside another listed one is walked with it; paths are
    // compared exactly, as the file system names them.
    XStrList roots;
    for (int64_t i = 0; i < folders.Count(); ++i) {
        XStr a = folders[i];
        AddTrailingSlash(a);
        bool inside = false;
        for (int64_t j = 0; j < roots.Count() && !inside; ++j) {
            XStr b = roots[j];
            AddTrailingSlash(b);
            inside = a.Length() >= b.Length() && XStrEqual(a.p, b.p, b.Length(), false);
        }
        if (!inside) {
            // A later folder may hold earlier ones.
            for (int64_t j = roots.Count() - 1; j >= 0; --j) {
                XStr b = roots[j];
                AddTrailingSlash(b);
                if (b.Length() > a.Length() && XStrEqual(b.p, a.p, a.Length(), false))
                    roots.RemoveAt(j);
            }
            roots.Add(folders[i]);
        }
    }
    const std::vector<std::string> extensions = ReadableExtensions();
    std::vector<WalkedFile> found;
    for (int64_t i = 0; i < roots.Count(); ++i) {
        if (stopped() || !WalkFolder(roots[i], extensions, found, stopped)) {
            FinishWalk(false);
            return false;
        }
    }
    if (stopped()) {
        FinishWalk(false);
        return false;
    }

    XFile file;
    const XStr listPath = FileNameListPath();
    for (int attempt = 0; attempt < kNameListAttempts; ++attempt) {
        if (file.Open(listPath.p, XFILE_READWRITE, XFILE_OPEN_ALWAYS, false, false))
            break;
        if (stopped()) {
            FinishWalk(false);
            return false;
        }
        SleepMs(kNameListPauseMs);
    }
    if (stopped() || !file.IsOpen()) {
        if (!file.IsOpen() && !stop.Wait(kRetryWalkMs))
            WalkRequested = 1;
        FinishWalk(false);
        return false;
    }

    std::lock_guard<std::recursive_mutex> lock(Mutex);
    // Another process may have changed the list since it was read; a list
    // that is as it was then (a library of 100000 files has 20 MB of it) is
    // not read and parsed again.
    const ListStamp stamp = StampOf(file.fd);
    if (!stamp.valid || !(stamp == loadedStamp))
        ReadFileNameList(file, Entries, NextFileKey);
    loadedStamp = stamp;
    auto abandon = [&]() {
        // What was changed in memory goes back to the file's state.
        loadedStamp = StampOf(file.fd);
        ReadFileNameList(file, Entries, NextFileKey);
        file.Close();
        FinishWalk(false);
        return false;
    };
    // A key once given is never given again, even when line 1 was damaged.
    for (int64_t i = 0; i < Entries.Count(); ++i)
        if (Entries.GetAt(i)->FileKey >= NextFileKey && Entries.GetAt(i)->FileKey != kNoIndex)
            NextFileKey = Entries.GetAt(i)->FileKey + 1;

    // Folders that list nothing at all (absent, unmounted or empty) keep
    // their entries as they are.
    std::vector<XStr> missing;
    for (int64_t i = 0; i < roots.Count(); ++i) {
        XFindFile finder(L"*.*", roots[i].p);
        if (!finder.FindNext()) {
            XStr prefix = roots[i];
            AddTrailingSlash(prefix);
            missing.push_back(prefix);
        }
    }

    // Paths match byte for byte, as the file system tells them apart.
    std::unordered_map<std::string_view, size_t> byPath;
    byPath.reserve(found.size());
    for (size_t j = 0; j < found.size(); ++j)
        byPath.emplace(found[j].Path, j);
    std::vector<bool> matched(found.size(), false);
    bool changed = false;
    // A path listed twice (a list an older writer left half rewritten) keeps
    // its first entry; the later ones go, so that such a list heals.
    {
        std::unordered_set<std::string> seen;
        std::vector<int64_t> repeated;
        for (int64_t i = 0; i < Entries.Count(); ++i)
            if (!seen.insert(PathUtf8(Entries.GetAt(i)->Path)).second)
                repeated.push_back(i);
        for (auto i = repeated.rbegin(); i != repeated.rend(); ++i)
            Entries.DeleteAt(*i);
        changed = !repeated.empty();
    }
    for (int64_t i = Entries.Count() - 1; i >= 0; --i) {
        if (i % 50 == 0 && stopped())
            return abandon();
        FileNameEntry* e = Entries.GetAt(i);
        bool kept = false;
        for (const XStr& m : missing)
            if (e->Path.Length() >= m.Length() && XStrEqual(e->Path.p, m.p, m.Length(), false))
                kept = true;
        if (kept)
            continue;
        auto it = byPath.find(PathUtf8(e->Path));
        if (it == byPath.end()) {
            Entries.DeleteAt(i);
            changed = true;
            continue;
        }
        const WalkedFile& f = found[it->second];
        if (f.ModTime != e->FileModTime) {
            e->FileModTime = f.ModTime;
            changed = true;
        }
        matched[it->second] = true;
    }
    if (stopped())
        return abandon();
    for (size_t j = 0; j < found.size(); ++j) {
        if (j % 50 == 0 && stopped())
            return abandon();
        if (matched[j])
            continue;
        FileNameEntry* e = Entries.AddNew();
        e->FileKey = NextFileKey++;
        e->FileModTime = found[j].ModTime;
        e->FileCreateTime = found[j].CreateTime;
        e->Path = PathFromBytes(found[j].Path.data(), found[j].Path.size());
        changed = true;
    }
    if (stopped())
        return abandon();
    if (changed) {
        // Entries now differ from what the file held; once the list is
        // rewritten they match it, but the stamp of a write this recent is
        // not trusted (see StampOf), so the next walk reads it.
        loadedStamp = ListStamp{};
        XMem bytes;
        const bool built = BuildFileNameList(Entries, NextFileKey, bytes);
        // Replaced, not rewritten in place: a kill between the write and the
        // cut of a shorter list would leave the old list's tail behind it.
        // A list that could not be built in memory leaves the file as it is.
        if (!built || !ReplaceOpenFile(file, bytes.ptr, size_t(bytes.size))) {
            AppLogWrite(XStrFormat(L"Library: could not write %s (%s)\r\n", listPath.p, LastErrnoText().p).p);
            return abandon();
        }
    }
    // Closed before the walk counts as done, so that whoever waited for it
    // finds the file free.
    file.Close();
    FinishWalk(true);
    return true;
}
