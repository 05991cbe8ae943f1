// The watched music folders ("WatchFolderList.bin") and the walker thread
// that keeps the library's file-name list ("FileNameList.bin") in step with
// what they hold: new files get the next free key (keys are never reused),
// changed files their new modification time, vanished files are forgotten,
// and the list is rewritten only when something changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/process/XEvent.h"
#include "base/process/XThread.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "library/database/DatabaseFiles.h"

XStr WatchFolderListPath();

// One file a walk found.
struct WalkedFile {
    std::string Path;         // the bytes the file system names it by
    uint64_t ModTime = 0;     // Windows file times from whole seconds
    uint64_t CreateTime = 0;
};

class WatchedFolderList {
public:
    std::recursive_mutex Mutex;       // guards everything below
    FileNameEntryList Entries;
    uint32_t NextFileKey = 0;
    std::atomic<uint8_t> WalkRequested{0};
    std::atomic<uint8_t> Walking{0};
    XStrList Folders;
    XThread Walker;

    // Creates the database folder when missing and loads the folders; with
    // startWalker the walker thread starts and loads "FileNameList.bin".
    explicit WatchedFolderList(bool startWalker);
    ~WatchedFolderList();
    WatchedFolderList(const WatchedFolderList&) = delete;
    WatchedFolderList& operator=(const WatchedFolderList&) = delete;

    void GetFolders(XStrList& out);
    // Replaces the folders and rewrites "WatchFolderList.bin"; starts no walk.
    // False when the file could not be written, and without a write when the
    // last LoadFolders could not read the list (its folders are unknown, not
    // none: a list made from them would replace the user's).
    bool SetFolders(const XStrList& folders);
    // Reads "WatchFolderList.bin" (written with the user's Music folder when
    // missing), dropping repeated and nested folders.
    void LoadFolders();
    // Whether the last LoadFolders read the list (or found none).
    bool FoldersRead();

    int64_t EntryCount();
    bool GetEntry(int64_t index, FileNameEntry& out);
    // Index of the entry of that key, 0xFFFFFFFF when absent.
    uint32_t FindEntryByKey(uint32_t key);
    bool GetEntryByKey(uint32_t key, FileNameEntry& out);
    uint32_t GetKeyAt(int64_t index);

    // The walk protocol: ask for a walk, then wait until it has run (false
    // when abort was set first, or no walker runs).
    void RequestWalk();
    bool WaitForWalk(XEvent* abort);
    // Number of walks that ran to their end.
    uint64_t CompletedWalks();

    // The files below one folder (breadth first) whose extension is one of
    // `extensions` (lower case, with the dot); false when stopped or out of
    // descriptors (see WalkFolderTree).
    // Temporaries that killed tag writers left are removed on the way.
    template <class Stop>
    static bool WalkFolder(const XStr& folder, const std::vector<std::string>& extensions,
                           std::vector<WalkedFile>& found, Stop stop);

private:
    static void WalkerThread(XEvent& stop, void* self);
    void WalkerLoop(XEvent& stop);
    // false when the walk ended aborted.
    bool RunWalk(XEvent& stop);
    bool WriteFolders(const XStrList& folders);
    void FinishWalk(bool completed);

    // What "FileNameList.bin" looked like when Entries were last read from
    // it, so that a walk need not read and parse an unchanged list again.
    struct ListStamp {
        bool valid = false;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modSec = 0, modNsec = 0, changeSec = 0, changeNsec = 0;
        bool operator==(const ListStamp&) const = default;
    };
    static ListStamp StampOf(int fd);
    ListStamp loadedStamp;

    bool listUnread = false;  // the last LoadFolders found a list it could not read
    XEvent requestEvent;
    std::condition_variable_any walkDone;
    uint64_t completedWalks = 0;
    size_t lastKeyHit = 0;
};

// The readable file types of the decoder modules as lower-case extensions
// with their dot.
std::vector<std::string> ReadableExtensions();
// The walk of one folder behind WatchedFolderList::WalkFolder; stop() is
// asked on entering every folder and then at every 64th name in it, from
// the few threads that list folders at once. False when stop() said so, or
// when a folder could not be opened or listed for want of descriptors or
// memory.
bool WalkFolderTree(const XStr& folder, const std::vector<std::string>& extensions, std::vector<WalkedFile>& found,
                    bool (*stop)(void*), void* context);

template <class Stop>
bool WatchedFolderList::WalkFolder(const XStr& folder, const std::vector<std::string>& extensions,
                                   std::vector<WalkedFile>& found, Stop stop)
{
    return WalkFolderTree(
        folder, extensions, found, [](void* c) { return (*static_cast<Stop*>(c))(); }, &stop);
}
