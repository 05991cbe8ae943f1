// The folder tree of the disk: nodes that list their sub-folders when first
// asked and keep them until refreshed, and the roots a tree starts from
// (the reachable watched folders, the home folder, the mounted volumes and,
// when there is any, the network mounts of the desktop).
//
// Listing a folder (ListFolder) touches only the disk and may run on any
// thread; the nodes themselves belong to the main thread.  Paths are the
// bytes the file system names folders by, compared exactly.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// One sub-folder as a listing finds it.
struct FolderEntry {
    std::string name;  // shown (a volume: its mount point's last component)
    std::string path;
    // Whether it may hold sub-folders of its own: false only once a probe
    // found none (ProbeSubFolders).
    bool mayHaveSubFolders = true;
    bool operator==(const FolderEntry&) const = default;
};

class clFolder;
using clFolderRef = std::shared_ptr<clFolder>;
struct clFolderListing;

// A listing made ready for a node on any thread: each sub-folder once, with
// a node of its own for those the node does not hold yet, and where each
// path stands.
struct clFolderListing {
    std::vector<FolderEntry> entries;
    std::vector<clFolderRef> nodes;  // parallel to entries
    std::unordered_map<std::string, size_t> at;
};
clFolderListing PrepareListing(const std::vector<FolderEntry>& entries);

// How a fresh listing of a node differs from its contents: the indexes of
// the old contents that go (removed), then of the new contents that come
// (added); removing the first, highest first, then inserting the second,
// lowest first, turns the old contents into `fresh`.
struct clFolderListingPlan {
    std::vector<size_t> removed, added;
    std::vector<clFolderRef> fresh;
};

// Rising indexes as runs of (first, count): 1 2 3 7 gives (1, 3) (7, 1).
std::vector<std::pair<size_t, size_t>> IndexRuns(const std::vector<size_t>& indexes);

class clFolder : public std::enable_shared_from_this<clFolder> {
public:
    // What a node lists: a folder's visible sub-folders, or the mounted
    // volumes (a node without a folder of its own).
    enum class Kind { Folder, Volumes };

    static clFolderRef folderWithURL(const std::string& path, const std::string& name);
    // Named by the path's last component.
    static clFolderRef folderWithURL(const std::string& path);
    static clFolderRef volumes(const std::string& name);

    const std::string& name() const { return mName; }
    const std::string& path() const { return mPath; }  // empty for the volumes node
    Kind kind() const { return mKind; }
    // The node this one is listed in (null for a root, or once it was
    // removed from its parent) and its row there.
    clFolderRef parent() const { return mParent.lock(); }
    size_t row() const { return mRow; }
    // Not listed yet: whether it may have sub-folders (a tree shows it
    // expandable); listed: whether it has any.
    bool mayHaveChildren() const { return mListed ? !mContents.empty() : mMayHaveChildren; }

    // The sub-folders: listed on first use, then kept until a refresh.
    const std::vector<clFolderRef>& contents();
    bool isListed() const { return mListed; }
    // The contents as listed so far (empty until the first listing).
    const std::vector<clFolderRef>& listedContents() const { return mContents; }
    // The listing (sub-folders sorted by name, ignoring case): the disk only,
    // any thread.
    std::vector<FolderEntry> subFolderURLs() const;
    // Lists the node afresh; `removed` gets the indexes of the old contents
    // that went, `added` those of the new contents that came (when the two
    // listings cannot be matched that way, every old and every new index).
    // Returns the old contents.
    std::vector<clFolderRef> refreshContentRemoved(std::vector<size_t>& removed, std::vector<size_t>& added);
    // The same with a listing made elsewhere (a background thread).
    std::vector<clFolderRef> applyListing(const std::vector<FolderEntry>& listing, std::vector<size_t>& removed,
                                          std::vector<size_t>& added);

    // The same in steps, for views that must hear each one: plan, then
    // remove and insert rows as the plan says, then mark the node listed.
    clFolderListingPlan planListing(const std::vector<FolderEntry>& listing) const;
    clFolderListingPlan planListing(const clFolderListing& listing) const;
    void removeRows(size_t first, size_t count);
    void insertRows(size_t at, const std::vector<clFolderRef>& nodes);
    void markListed() { mListed = true; }
    // The rows of a level of roots.
    static void numberRows(const std::vector<clFolderRef>& level);

    // Whether the node leads to the folder: it is the folder or one of its
    // parents (by whole path components).  The volumes node leads to what
    // its volumes lead to, once it is listed (this never lists it).
    bool isFolder(const std::string& path) const { return !mPath.empty() && mPath == path; }
    bool leadsTo(const std::string& path);

private:
    friend clFolderListing PrepareListing(const std::vector<FolderEntry>& entries);
    clFolder(Kind kind, std::string path, std::string name)
        : mKind(kind), mPath(std::move(path)), mName(std::move(name)) {}

    void renumberFrom(size_t first);

    Kind mKind;
    std::string mPath;
    std::string mName;
    std::vector<clFolderRef> mContents;
    bool mListed = false;
    bool mMayHaveChildren = true;
    std::weak_ptr<clFolder> mParent;
    size_t mRow = 0;
};

// ---------------------------------------------------------------- listings

// The visible sub-folders of a folder: entries whose name does not begin
// with "." and that are folders (links to folders included), sorted by name
// ignoring case; empty when the folder cannot be listed.
std::vector<FolderEntry> ListSubFolders(const std::string& folder);
// Marks the entries that hold no visible sub-folder, until the time budget
// (milliseconds of the monotonic clock) is spent: the others stay "may".
void ProbeSubFolders(std::vector<FolderEntry>& entries, int budgetMs);

// The volumes in a mount table (the text of /proc/self/mountinfo): the mount
// points below /media/<user> and /run/media/<user>, and /mnt with the mount
// points below it, hidden ones left out, each once, sorted by name.
std::vector<FolderEntry> VolumesFromMountTable(const std::string& mountInfo, const std::string& user);

// Where the tree's roots come from; Current() reads them from the system.
struct FolderTreeSources {
    std::vector<std::string> watchedFolders;
    std::string home;
    std::string user;            // the name the home root shows
    std::string mountInfo;       // the mount table's text
    std::string networkFolder;   // the desktop's network mounts (gvfs); empty: none

    static FolderTreeSources Current();
};

// The home folder: $HOME, else the password entry's.  The user: $USER, else
// the password entry's name.
std::string HomeFolderPath();
std::string CurrentUserName();
// $XDG_RUNTIME_DIR/gvfs, else /run/user/<uid>/gvfs.
std::string NetworkMountsFolder();
// The mount table of this process, read whole; empty when unreadable.
std::string ReadMountTable();

// The roots, in order: each watched folder that exists (named by its last
// component), the home folder named "<user>'s Home", "Volumes", and
// "Network" only when its folder lists at least one entry.
std::vector<clFolderRef> MakeFolderRoots(const FolderTreeSources& sources);

// Roots for a new tree.  Which roots there are is read from the system once
// per process (watched folders and network mounts that come later show
// after a restart; the volumes node lists afresh when refreshed); each tree
// gets nodes of its own.  Main thread.
std::vector<clFolderRef> FolderRoots();

// The mount table and user the volumes node lists from (tests give their
// own); by default the system's.
void SetVolumeSource(std::function<std::string()> mountInfo, std::function<std::string()> user);

// The node a tree selects a folder through, from one level: the node that
// is the folder, else the first node that leads to it; null when none
// (a volumes node not listed yet leads nowhere).
clFolderRef StepToward(const std::vector<clFolderRef>& level, const std::string& path, bool* exact);
