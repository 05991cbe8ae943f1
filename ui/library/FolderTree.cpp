/*
 * Builds and maintains the folder hierarchy behind a tree view, from reading directories and the
 * mount table to handing out root nodes. Disk functions return plain FolderEntry lists;
 * PrepareListing drops repeated paths and gives each entry a candidate node, planListing compares
 * these with a node's current children, and removeRows and insertRows carry the plan out. Children
 * that are listed again keep their node, so what was loaded below them survives a refresh. A
 * parent owns its children through shared pointers while they point back weakly, and each change
 * to a level renumbers the rows after it. The source of the volumes is process-wide state behind a
 * mutex.
 */
#include "ui/library/FolderTree.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/text/UnicodeCase.h"
#include "ui/library/SNFolderList.h"

namespace {

std::string Join(const std::string& folder, const char* name) {
    std::string p = folder;
    if (p.empty() || p.back() != '/')
        p.push_back('/');
    return p += name;
}

std::string LastComponent(const std::string& path) {
    // Trailing slashes go first, so "/a/b/" gives "b" and not an empty name. The root has no
    // component to cut out and is returned as "/"; a path without any slash comes back whole.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == "/")
        return p;
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string WithoutTrailingSlash(std::string p) {
    // The size check keeps "/" itself from being emptied.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Whether `inner` lies below `outer`, by whole path components.
bool IsBelow(const std::string& inner, const std::string& outer) {
    // The prefix test alone would take "/mnt2" for a folder below "/mnt". An equal path is not
    // below, and neither is anything below an empty one.
    if (outer.empty() || outer.size() >= inner.size() || inner.compare(0, outer.size(), outer) != 0)
        return false;
    // With outer "/mnt" and inner "/mnt/a", inner[4] is the slash that ends the component. An
    // outer of "/" already ends in its slash, so the next character does not matter.
    return outer.back() == '/' || inner[outer.size()] == '/';
}

void SortByName(std::vector<FolderEntry>& entries) {
    // Each lowercase key is made once and carries the index of its entry, so that the comparisons
    // neither convert names again nor move whole entries about.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(czplatform::LowercaseUTF8(entries[i].name), i);
    // Names equal but for case keep a fixed order: by their bytes.
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return entries[a.second].name < entries[b.second].name;
    });
    // The entries may be moved from only now: the comparison above still reads their names.
    std::vector<FolderEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& k : keys)
        sorted.push_back(std::move(entries[k.second]));
    entries.swap(sorted);
}

// Mount points are written with octal escapes for blanks, tabs, line ends
// and backslashes.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The bound leaves room for three digits after the backslash. A sequence that is cut short
        // or not octal is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // The first digit stops at 3 because \377 is 255, the largest value of one byte.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
                out.push_back(char((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

struct VolumeSource {
    std::mutex mutex;
    std::function<std::string()> mountInfo;
    std::function<std::string()> user;
};

VolumeSource& Volumes() {
    // Made on first use, so it is ready even for a caller that runs while other static objects are
    // being set up.
    static VolumeSource source;
    return source;
}

std::vector<FolderEntry> CurrentVolumes() {
    std::function<std::string()> mountInfo, user;
    {
        // The functions are copied under the lock and called after it is released. A slow source
        // then holds up no other thread, and a source that itself calls SetVolumeSource does not
        // deadlock.
        std::lock_guard<std::mutex> lock(Volumes().mutex);
        mountInfo = Volumes().mountInfo;
        user = Volumes().user;
    }
    return VolumesFromMountTable(mountInfo ? mountInfo() : ReadMountTable(), user ? user() : CurrentUserName());
}

}  // namespace

std::vector<std::pair<size_t, size_t>> IndexRuns(const std::vector<size_t>& indexes) {
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i : indexes) {
        // A run (1, 2) covers 1 and 2, so its first plus its count is 3, and an index of 3 extends
        // it. An index that does not continue the last run, a repeated one included, starts a new
        // run.
        if (!runs.empty() && runs.back().first + runs.back().second == i)
            ++runs.back().second;
        else
            runs.emplace_back(i, 1);
    }
    return runs;
}

// ---------------------------------------------------------------- nodes

clFolderRef clFolder::folderWithURL(const std::string& path, const std::string& name) {
    // Paths are trimmed here because isFolder and the path maps compare them exactly: "/a/" and
    // "/a" must be the same node.
    return clFolderRef(new clFolder(Kind::Folder, WithoutTrailingSlash(path), name));
}

clFolderRef clFolder::folderWithURL(const std::string& path) {
    return folderWithURL(path, LastComponent(path));
}

clFolderRef clFolder::volumes(const std::string& name) {
    return clFolderRef(new clFolder(Kind::Volumes, std::string(), name));
}

const std::vector<clFolderRef>& clFolder::contents() {
    if (!mListed) {
        // The first listing goes through the same steps as a refresh, but nobody needs its
        // indexes. An empty result also marks the node listed, so a folder that could not be read
        // is not tried again until it is refreshed.
        std::vector<size_t> removed, added;
        applyListing(subFolderURLs(), removed, added);
    }
    return mContents;
}

std::vector<FolderEntry> clFolder::subFolderURLs() const {
    return mKind == Kind::Volumes ? CurrentVolumes() : ListSubFolders(mPath);
}

std::vector<clFolderRef> clFolder::refreshContentRemoved(std::vector<size_t>& removed, std::vector<size_t>& added) {
    return applyListing(subFolderURLs(), removed, added);
}

std::vector<clFolderRef> clFolder::applyListing(const std::vector<FolderEntry>& listing, std::vector<size_t>& removed,
                                                std::vector<size_t>& added) {
    clFolderListingPlan plan = planListing(listing);
    // This copy keeps the removed nodes alive for the caller, who receives it as the result.
    std::vector<clFolderRef> old = mContents;
    const auto removedRuns = IndexRuns(plan.removed);
    // Runs are removed from the highest down, so the indexes of those still to go stay true.
    // Insertion runs upward for the same reason: everything before an added index is already in
    // its final place.
    for (auto it = removedRuns.rbegin(); it != removedRuns.rend(); ++it)
        removeRows(it->first, it->second);
    // Added indexes count positions in plan.fresh, so the same numbers select the nodes and say
    // where they go. A run (3, 2) inserts fresh[3] and fresh[4] at row 3.
    for (const auto& [first, count] : IndexRuns(plan.added))
        insertRows(first, std::vector<clFolderRef>(plan.fresh.begin() + std::ptrdiff_t(first),
                                                   plan.fresh.begin() + std::ptrdiff_t(first + count)));
    markListed();
    removed = std::move(plan.removed);
    added = std::move(plan.added);
    return old;
}

clFolderListing PrepareListing(const std::vector<FolderEntry>& entries) {
    clFolderListing listing;
    listing.entries.reserve(entries.size());
    listing.nodes.reserve(entries.size());
    listing.at.reserve(entries.size());
    for (const FolderEntry& e : entries) {
        FolderEntry entry = e;
        entry.path = WithoutTrailingSlash(e.path);
        // The map refuses a path it already holds, so the first entry wins. The stored value is
        // the entry's position in the filtered lists, which is why it is taken from
        // listing.entries and not from the input.
        if (!listing.at.emplace(entry.path, listing.entries.size()).second)
            continue;  // listed twice (a volume mounted twice): shown once
        clFolderRef node = clFolder::folderWithURL(entry.path, entry.name);
        node->mMayHaveChildren = entry.mayHaveSubFolders;
        listing.nodes.push_back(std::move(node));
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

clFolderListingPlan clFolder::planListing(const std::vector<FolderEntry>& listing) const {
    return planListing(PrepareListing(listing));
}

clFolderListingPlan clFolder::planListing(const clFolderListing& listing) const {
    clFolderListingPlan plan;
    const std::vector<clFolderRef>& old = mContents;
    // Nodes that are listed again stay, with what was listed below them.
    std::unordered_map<std::string, size_t> oldAt;
    for (size_t i = 0; i < old.size(); ++i)
        oldAt.emplace(old[i]->path(), i);
    plan.fresh.reserve(listing.nodes.size());
    for (size_t i = 0; i < listing.nodes.size(); ++i) {
        // A known path brings back the old node in place of the newly made one, and with it the
        // children already listed. Matching is by path alone.
        auto it = old.empty() ? oldAt.end() : oldAt.find(listing.entries[i].path);
        plan.fresh.push_back(it != oldAt.end() ? old[it->second] : listing.nodes[i]);
    }
    for (size_t i = 0; i < old.size(); ++i)
        if (!listing.at.count(old[i]->path()))
            plan.removed.push_back(i);
    // A position still holding the listing's own node had no old counterpart, so comparing
    // pointers is enough to find what is new.
    for (size_t i = 0; i < plan.fresh.size(); ++i)
        if (plan.fresh[i] == listing.nodes[i])
            plan.added.push_back(i);

    // The removals and insertions must turn the old rows into the new ones;
    // when they do not (the order changed), the whole level is replaced.
    std::vector<clFolderRef> check = old;
    for (auto it = plan.removed.rbegin(); it != plan.removed.rend(); ++it)
        check.erase(check.begin() + std::ptrdiff_t(*it));
    bool same = true;
    for (size_t i : plan.added) {
        // Inserting past the end would be undefined, so such a plan is given up before it is
        // tried.
        if (i > check.size()) {
            same = false;
            break;
        }
        check.insert(check.begin() + std::ptrdiff_t(i), plan.fresh[i]);
    }
    if (!same || check != plan.fresh) {
        plan.removed.clear();
        plan.added.clear();
        for (size_t i = 0; i < old.size(); ++i)
            plan.removed.push_back(i);
        for (size_t i = 0; i < plan.fresh.size(); ++i)
            plan.added.push_back(i);
    }
    return plan;
}

void clFolder::removeRows(size_t first, size_t count) {
    // Both values are clamped to the current contents, so a range reaching past the end removes
    // only the rows that exist.
    first = std::min(first, mContents.size());
    count = std::min(count, mContents.size() - first);
    // Others may still hold these nodes, so their link to the parent is cut before they leave the
    // level.
    for (size_t i = first; i < first + count; ++i)
        mContents[i]->mParent.reset();
    mContents.erase(mContents.begin() + std::ptrdiff_t(first), mContents.begin() + std::ptrdiff_t(first + count));
    renumberFrom(first);
}

void clFolder::insertRows(size_t at, const std::vector<clFolderRef>& nodes) {
    at = std::min(at, mContents.size());
    // A weak link, since the parent already owns its children and a strong one back would keep
    // both alive for good. It needs this node to be held by a shared_ptr, which the static
    // factories see to.
    const std::weak_ptr<clFolder> self = weak_from_this();
    for (const clFolderRef& n : nodes)
        n->mParent = self;
    mContents.insert(mContents.begin() + std::ptrdiff_t(at), nodes.begin(), nodes.end());
    renumberFrom(at);
}

void clFolder::renumberFrom(size_t first) {
    for (size_t i = first; i < mContents.size(); ++i)
        mContents[i]->mRow = i;
}

void clFolder::numberRows(const std::vector<clFolderRef>& level) {
    // Roots are not in any node's contents, so they get their rows here and have no parent.
    for (size_t i = 0; i < level.size(); ++i) {
        level[i]->mRow = i;
        level[i]->mParent.reset();
    }
}

bool clFolder::leadsTo(const std::string& path) {
    const std::string target = WithoutTrailingSlash(path);
    if (mKind == Kind::Folder)
        return mPath == target || IsBelow(target, mPath);
    // Only children already listed are asked, so this does not touch the disk.
    for (const clFolderRef& child : mContents)
        if (child->leadsTo(target))
            return true;
    return false;
}

clFolderRef StepToward(const std::vector<clFolderRef>& level, const std::string& path, bool* exact) {
    const std::string target = WithoutTrailingSlash(path);
    *exact = false;
    // The whole level is searched for the folder itself before any parent is accepted. With roots
    // "/home/u" and "/home/u/Music", in that order, the target "/home/u/Music" must give the
    // second, though the first leads to it as well.
    for (const clFolderRef& node : level)
        if (node->isFolder(target)) {
            *exact = true;
            return node;
        }
    for (const clFolderRef& node : level)
        if (node->leadsTo(target))
            return node;
    return nullptr;
}

// ---------------------------------------------------------------- listings

std::vector<FolderEntry> ListSubFolders(const std::string& folder) {
    std::vector<FolderEntry> out;
    if (folder.empty())
        return out;
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (dfd < 0)
        return out;
    // From here the stream owns the descriptor and closedir closes it; it is closed by hand only
    // when fdopendir fails.
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return out;
    }
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.')
            continue;  // hidden, "." and ".."
        bool isDir = e->d_type == DT_DIR;
        // The directory entry does not settle these two types: a link may point to a folder, and
        // some file systems report no type. fstatat without flags follows the link, and a broken
        // one simply fails and is left out.
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st{};
            isDir = fstatat(dfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir)
            out.push_back({name, Join(folder, name)});
    }
    closedir(d);
    SortByName(out);
    return out;
}

void ProbeSubFolders(std::vector<FolderEntry>& entries, int budgetMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
    for (FolderEntry& e : entries) {
        // The time is checked between entries, so a probe once begun runs to its end. A budget of
        // 0 probes nothing.
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        const int dfd = open(e.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (dfd < 0) {
            e.mayHaveSubFolders = false;  // cannot be listed: shows no children
            continue;
        }
        DIR* d = fdopendir(dfd);
        if (!d) {
            close(dfd);
            continue;
        }
        bool found = false;
        while (dirent* x = readdir(d)) {
            if (x->d_name[0] == '.')
                continue;
            if (x->d_type == DT_DIR) {
                found = true;
            } else if (x->d_type == DT_LNK || x->d_type == DT_UNKNOWN) {
                struct stat st{};
                found = fstatat(dfd, x->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            // One visible sub-folder answers the question, so the rest of a large folder is not
            // read.
            if (found)
                break;
        }
        closedir(d);
        e.mayHaveSubFolders = found;
    }
}

std::vector<FolderEntry> VolumesFromMountTable(const std::string& mountInfo, const std::string& user) {
    std::vector<std::string> below;
    // The name becomes one path component, so an empty one or one with a slash adds no media
    // folders, and only /mnt is then looked at.
    if (!user.empty() && user.find('/') == std::string::npos) {
        below.push_back("/media/" + user);
        below.push_back("/run/media/" + user);
    }
    std::vector<FolderEntry> out;
    std::set<std::string> seen;
    std::istringstream lines(mountInfo);
    std::string line;
    while (std::getline(lines, line)) {
        // ID, parent ID, device, root, then the mount point.
        std::istringstream fields(line);
        std::string field, mountPoint;
        // Fields are split at blanks before being unescaped; the other way round, a mount point
        // with a blank in its name would break in two.
        for (int i = 0; i < 5 && fields >> field; ++i)
            if (i == 4)
                mountPoint = UnescapeMountField(field);
        if (mountPoint.empty() || mountPoint[0] != '/')
            continue;
        mountPoint = WithoutTrailingSlash(mountPoint);
        bool wanted = mountPoint == "/mnt" || IsBelow(mountPoint, "/mnt");
        for (const std::string& b : below)
            wanted = wanted || IsBelow(mountPoint, b);
        const std::string name = LastComponent(mountPoint);
        // The set is asked last, so only mount points that passed the other tests are recorded in
        // it.
        if (!wanted || name.empty() || name[0] == '.' || !seen.insert(mountPoint).second)
            continue;
        out.push_back({name, mountPoint});
    }
    SortByName(out);
    return out;
}

std::string HomeFolderPath() {
    if (const char* home = getenv("HOME"); home && *home)
        return home;
    // An unset or empty HOME falls through to here. The entry belongs to the C library, so its
    // text is copied into the returned string.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string CurrentUserName() {
    if (const char* user = getenv("USER"); user && *user)
        return user;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name)
        return pw->pw_name;
    return std::string();
}

std::string NetworkMountsFolder() {
    // A relative value is ignored, as it would depend on the working folder.
    if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return Join(runtime, "gvfs");
    return "/run/user/" + std::to_string(getuid()) + "/gvfs";
}

std::string ReadMountTable() {
    std::string text;
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    // A file under /proc does not tell its length in advance, so it is read in pieces until read
    // returns no more.
    char buffer[16384];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    close(fd);
    return text;
}

FolderTreeSources FolderTreeSources::Current() {
    FolderTreeSources s;
    s.watchedFolders = CZMusicLibraryFolders::watchedFolders();
    s.home = HomeFolderPath();
    s.user = CurrentUserName();
    s.mountInfo = ReadMountTable();
    s.networkFolder = NetworkMountsFolder();
    return s;
}

std::vector<clFolderRef> MakeFolderRoots(const FolderTreeSources& sources) {
    std::vector<clFolderRef> roots;
    for (const std::string& folder : sources.watchedFolders) {
        struct stat st{};
        // A watched folder that cannot be reached, such as one on an unmounted disk, gets no root.
        if (stat(folder.c_str(), &st) == 0)
            roots.push_back(clFolder::folderWithURL(folder));
    }
    roots.push_back(clFolder::folderWithURL(sources.home, sources.user + "'s Home"));
    roots.push_back(clFolder::volumes("Volumes"));
    if (!sources.networkFolder.empty()) {
        bool any = false;
        if (DIR* d = opendir(sources.networkFolder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') {
                    any = true;
                    break;
                }
            closedir(d);
        }
        if (any)
            roots.push_back(clFolder::folderWithURL(sources.networkFolder, "Network"));
    }
    clFolder::numberRows(roots);
    return roots;
}

std::vector<clFolderRef> FolderRoots() {
    // Which roots there are, once per process; nodes of their own per tree.
    static const std::vector<clFolderRef> made = MakeFolderRoots(FolderTreeSources::Current());
    std::vector<clFolderRef> roots;
    // Nodes hold their own contents, rows and parent, so sharing them would let one tree's refresh
    // change another's rows. Only kind, path and name are taken from the kept set.
    for (const clFolderRef& r : made)
        roots.push_back(r->kind() == clFolder::Kind::Volumes ? clFolder::volumes(r->name())
                                                             : clFolder::folderWithURL(r->path(), r->name()));
    clFolder::numberRows(roots);
    return roots;
}

void SetVolumeSource(std::function<std::string()> mountInfo, std::function<std::string()> user) {
    // Both functions change under one lock, so CurrentVolumes cannot pair a new mount table with
    // an old user. An empty function brings back the system's value.
    std::lock_guard<std::mutex> lock(Volumes().mutex);
    Volumes().mountInfo = std::move(mountInfo);
    Volumes().user = std::move(user);
}
