/*
 * Keeps a table of audio files, fills it in the background and passes cell edits to the write
 * queue. refreshFiles() starts a detached thread that lists and sorts the files, posts the rows,
 * waits for the queue and then posts tags and audio details in batches. A load has a number;
 * posted results whose number is no longer mLoaderTag are dropped, and a change of mCurrent makes
 * the thread stop. Threads reach the list only inside posted closures, through a weak pointer, so
 * a shared_ptr must own the list. mRowOf maps paths to rows and has to follow changes of mRows.
 */
#include "idtags/files/CZFileList.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "base/files/XFileServices.h"
#include "base/files/XPath.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/SnDecoder.h"
#include "idtags/files/CZTagColumns.h"
#include "idtags/model/IDTagsModel.h"
#include "library/database/DatabaseFiles.h"

// One batch of results: filled by a thread, then handed over whole to a posted closure, which
// moves the texts and tags out into the rows.
struct CZFileList::Infos {
    struct Item {
        std::string path;
        bool ok = false;
        bool gone = false;  // a re-read found no file at the path
        std::map<std::string, std::string> audioInfo;
        SNTagRef tag;
    };
    std::vector<Item> items;
};

CZRenameResult CZRenameListedFile(const std::string& path, const std::string& newName, std::string& newPath)
{
    // A name, not a path: "/" would move the file elsewhere.
    if (newName.empty() || newName.find('/') != std::string::npos)
        return CZRenameResult::BadName;
    XStr safe = XStr::FromUTF8(newName.c_str());
    MakeSafePath(safe, false);
    // NumChars counts the terminating zero, so 1 or less means that nothing is left of the name.
    if (safe.NumChars <= 1)
        return CZRenameResult::BadName;
    const XStr from = PathFromBytes(path.data(), path.size());
    XStr to = GetFolderPath(from);
    to.Append(safe.p);
    const XStr ext = GetFileExtension(from);
    // Two characters starting with a dot are an extension of just ".", which is not appended.
    // Otherwise the old extension is kept: "Song" for "/m/a.mp3" gives "/m/Song.mp3".
    if (!(ext.NumChars == 2 && ext.p[0] == L'.'))
        to.Append(ext.p);
    MakeSafePath(to, true, nullptr, true, true);
    // Set before the move is tried, so the caller also gets the wanted path with NameTaken or
    // Gone.
    newPath = PathUtf8(to);
    if (newPath == path)
        return CZRenameResult::Unchanged;
    if (!MoveFileNoReplace(from, to)) {
        // errno has to be read straight after the move; another call in between could overwrite
        // it.
        if (errno == EEXIST)
            return CZRenameResult::NameTaken;
        return PathIsGone(path) ? CZRenameResult::Gone : CZRenameResult::Failed;
    }
    // The library's record and the undo records follow the file.
    FileNameListReplacePath(from, to);
    if (UndoFileIndexReplacePath(from.p, to.p))
        return CZRenameResult::Renamed;
    // Undo records still naming the old path would write an undo to whatever
    // comes to lie there: the file goes back where they say it is, and the
    // library's record with it. Should that fail too, the file stays at the
    // new path (newPath), the rename still failed.
    if (MoveFileNoReplace(to, from)) {
        newPath = path;
        FileNameListReplacePath(to, from);
    }
    return CZRenameResult::Failed;
}

CZFileList::CZFileList(Post post) : mPost(std::move(post)) {}

CZFileList::~CZFileList()
{
    // Threads still running stop at their next step.
    mCurrent->store(0);
}

void CZFileList::setCurrentFolder(const std::string& folder)
{
    mFiles.clear();
    mFolder = folder;
    refreshFiles();
}

void CZFileList::setCurrentFiles(const std::vector<std::string>& paths)
{
    mFolder.reset();
    mFiles = paths;
    refreshFiles();
}

void CZFileList::refreshFiles()
{
    // The new number comes first: it makes a running load stale, so its thread gives up at its
    // next check and closures it has already posted no longer match.
    mLoaderTag = ++mNextTag;
    mCurrent->store(mLoaderTag);
    mRows.clear();
    mRowOf.clear();
    if (onRowsReset)
        onRowsReset();
    // With nothing to list no thread starts and 0 marks that no load runs. mCurrent keeps the new
    // number, so an earlier thread still stops.
    if (!mFolder && mFiles.empty()) {
        mLoaderTag = 0;
        return;
    }
    // The thread gets its own copies of the folder, the paths and the callbacks, so it need not
    // read members that may change while it runs.
    Job job;
    job.tag = mLoaderTag;
    job.self = weak_from_this();
    job.current = mCurrent;
    job.post = mPost;
    job.lookup = makeLookup();
    job.queue = &queue();
    job.beforeInfos = beforeInfos;
    std::thread(LoadFilesWorker, job, mFolder, mFiles, mRecursive).detach();
}

CZFileList::Lookup CZFileList::makeLookup()
{
    if (mLookup)
        return mLookup;
    // Created at first need, then shared by later loads and re-reads.
    if (!mModel)
        mModel = std::make_shared<IDTagsModel>();
    // The model reads under its own lock; the thread holds it alive.
    std::shared_ptr<IDTagsModel> model = mModel;
    return [model](const std::string& path, NTag& tags, STSnAudioInfo& info) {
        NTag props;
        return model->LookupFileTags(PathFromBytes(path.data(), path.size()), tags, info, props);
    };
}

void CZFileList::LoadFilesWorker(const Job& job, std::optional<std::string> folder, std::vector<std::string> files,
                                 bool recursive)
{
    std::vector<CZFileListEntry> entries;
    if (folder) {
        SupportedExtensions supported;
        std::vector<std::string> folders{*folder};
        // A link back to a folder on the way (or to one listed already) is
        // not listed again: the walk ends, whatever links the user's
        // folders hold.
        std::set<std::pair<dev_t, ino_t>> seen;
        struct stat root{};
        // stat() follows links, so the pair names the target: a link "/m/a/up" to "/m" has the
        // root's device and inode, is found in the set and is not queued.
        if (::stat(folder->c_str(), &root) == 0)
            seen.emplace(root.st_dev, root.st_ino);
        // Subfolders are appended to the vector during the loop, so the walk goes level by level
        // and needs an index. The append may move the strings, which is why base is a copy.
        for (size_t f = 0; f < folders.size() && !job.stale(); ++f) {
            std::string base = folders[f];
            if (base.empty() || base.back() != '/')
                base += '/';
            DIR* dir = ::opendir(base.c_str());
            if (!dir)
                continue;
            while (dirent* d = ::readdir(dir)) {
                const std::string name = d->d_name;
                // The leading dot covers "." and ".." as well as hidden entries.
                if (name.empty() || name[0] == '.')
                    continue;
                const std::string path = base + name;
                struct stat st{};
                if (::stat(path.c_str(), &st) != 0)
                    continue;
                const XStr wide = PathFromBytes(path.data(), path.size());
                if (S_ISDIR(st.st_mode)) {
                    if (recursive && !IsNasSystemFolder(wide) && seen.emplace(st.st_dev, st.st_ino).second)
                        folders.push_back(path);
                    continue;
                }
                if (S_ISREG(st.st_mode) && supported.IsSupported(wide.p))
                    entries.push_back(CZFileListEntry::fromPath(path, folder, &st));
            }
            ::closedir(dir);
        }
    } else {
        for (const std::string& path : files)
            entries.push_back(CZFileListEntry::fromPath(path, std::nullopt));
    }
    if (job.stale())
        return;
    SortFileEntries(entries);
    // Copied after sorting and before the entries are moved away, so details are read in the order
    // of the rows.
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& e : entries)
        paths.push_back(e.path);
    auto shared = std::make_shared<std::vector<CZFileListEntry>>(std::move(entries));
    // The rows are posted before any details, because loadInfosProgress() finds its rows through
    // the index that loadFilesDone() builds. The closure moves the entries out, so it must run
    // only once.
    job.post([self = job.self, tag = job.tag, shared] {
        if (auto list = self.lock())
            list->loadFilesDone(tag, std::move(*shared));
    });
    LoadInfosWorker(job, std::move(paths));
}

void CZFileList::ReadInto(Infos& infos, const Lookup& lookup, const std::string& path)
{
    Infos::Item item;
    item.path = path;
    NTag tags;
    STSnAudioInfo info{};
    item.ok = lookup(path, tags, info);
    if (item.ok) {
        item.audioInfo = AudioInfoTexts(info);
        NormaliseTrackAndDisc(tags);
        item.tag = SNTag::wrapNTag(&tags);
    }
    // A failed read adds an item too, without a tag, so the receiver still learns that the path
    // was tried.
    infos.items.push_back(std::move(item));
}

void CZFileList::LoadInfosWorker(const Job& job, std::vector<std::string> paths)
{
    if (job.beforeInfos)
        job.beforeInfos();
    // A reload after an edit reads what was written.
    while (!job.stale() && !job.queue->WaitUntilIdle(100)) {
    }
    auto batch = std::make_shared<Infos>();
    auto hand = [&](bool last) {
        job.post([self = job.self, tag = job.tag, batch, last] {
            if (auto list = self.lock())
                list->loadInfosProgress(tag, batch, last);
        });
        // The posted closure now owns the old batch; a fresh one keeps this thread from writing
        // into items already handed over.
        batch = std::make_shared<Infos>();
    };
    for (const std::string& path : paths) {
        if (job.stale())
            return;
        ReadInto(*batch, job.lookup, path);
        if (batch->items.size() >= kInfoBatch)
            hand(false);
    }
    // Sent even when the batch is empty, since the last flag is what ends the load in
    // loadInfosProgress().
    if (!job.stale())
        hand(true);
}

void CZFileList::loadFilesDone(uint64_t tag, std::vector<CZFileListEntry> entries)
{
    if (tag != mLoaderTag)
        return;
    mRows = std::move(entries);
    rowsReset();
}

void CZFileList::rowsReset()
{
    mRowOf.clear();
    for (size_t i = 0; i < mRows.size(); ++i)
        mRowOf[mRows[i].path] = i;
    if (onRowsReset)
        onRowsReset();
}

void CZFileList::loadInfosProgress(uint64_t tag, const std::shared_ptr<Infos>& infos, bool last)
{
    if (tag != mLoaderTag)
        return;
    std::vector<size_t> changed;
    for (auto& item : infos->items) {
        // Marked even when the read failed: canEditRow() then lets the file be renamed, while the
        // missing tag keeps its other cells closed.
        mPathsAlreadyLoaded.insert(item.path);
        auto at = mRowOf.find(item.path);
        if (at == mRowOf.end())
            continue;
        CZFileListEntry& row = mRows[at->second];
        // After a failed read the row keeps what it has, unlike in rereadDone(), which clears the
        // tag.
        if (item.ok) {
            row.audioInfo = std::move(item.audioInfo);
            row.fileTag = std::move(item.tag);
        }
        changed.push_back(at->second);
    }
    if (!changed.empty() && onRowsChanged)
        onRowsChanged(changed);
    if (!last)
        return;
    mAllLoaded = true;
    // Cleared before the callback, so that code called from it no longer finds this load running.
    mLoaderTag = 0;
    if (onInfoAllLoaded)
        onInfoAllLoaded();
}

void CZFileList::rereadFiles(const std::vector<std::string>& paths)
{
    std::vector<std::string> listed;
    for (const std::string& path : paths)
        if (mRowOf.count(path))
            listed.push_back(path);
    if (listed.empty())
        return;
    std::weak_ptr<CZFileList> self = weak_from_this();
    // A re-read carries no load number and does not stop a running load. rereadDone() looks each
    // path up again, so rows that have moved or left the list meanwhile do no harm.
    std::thread([self, post = mPost, lookup = makeLookup(), listed] {
        auto infos = std::make_shared<Infos>();
        for (const std::string& path : listed) {
            ReadInto(*infos, lookup, path);
            Infos::Item& item = infos->items.back();
            // Gone needs both a failed read and a missing file; a file that exists but cannot be
            // read keeps its row.
            item.gone = !item.ok && PathIsGone(path);
        }
        post([self, infos] {
            if (auto list = self.lock())
                list->rereadDone(infos);
        });
    }).detach();
}

void CZFileList::rereadDone(const std::shared_ptr<Infos>& infos)
{
    std::vector<size_t> changed;
    std::vector<std::string> gone;
    for (auto& item : infos->items) {
        auto at = mRowOf.find(item.path);
        if (at == mRowOf.end())
            continue;
        if (item.gone) {
            gone.push_back(item.path);
            continue;
        }
        CZFileListEntry& row = mRows[at->second];
        row.audioInfo = std::move(item.audioInfo);
        row.fileTag = std::move(item.tag);  // none when the file cannot be read now
        changed.push_back(at->second);
    }
    // The row numbers hold only until dropRows(): of rows 0 to 3, dropping row 1 turns row 3 into
    // row 2. The changes are therefore reported first.
    if (!changed.empty() && onRowsChanged)
        onRowsChanged(changed);
    dropRows(gone);
    // The album editor's boxes combine the rows' tags anew.
    if (mAllLoaded && !loading() && onInfoAllLoaded)
        onInfoAllLoaded();
}

void CZFileList::dropRows(const std::vector<std::string>& paths)
{
    const size_t before = mRows.size();
    std::erase_if(mRows, [&](const CZFileListEntry& row) {
        return std::find(paths.begin(), paths.end(), row.path) != paths.end();
    });
    // The index is rebuilt and the reset reported only when a row has really left, so an empty or
    // unknown list of paths costs the view nothing.
    if (mRows.size() != before)
        rowsReset();
}

std::optional<size_t> CZFileList::rowOfPath(const std::string& path) const
{
    auto at = mRowOf.find(path);
    if (at == mRowOf.end())
        return std::nullopt;
    return at->second;
}

bool CZFileList::canEditRow(size_t row) const
{
    // The bounds test has to come first, as it guards the access to the row.
    return row < mRows.size() && mPathsAlreadyLoaded.count(mRows[row].path) != 0;
}

bool CZFileList::canEditCell(size_t row, const std::string& key) const
{
    if (!canEditRow(row) || key == "Rating")
        return false;
    // The name can be edited without a tag; the cells below need one, since setCellText() changes
    // a tag.
    if (key == "Filename")
        return true;
    // Of the file and audio columns only the name may be edited.
    const auto& props = CZTagColumns::propertyColumns();
    return !CZTagColumns::isNonMetaField(key) && std::find(props.begin(), props.end(), key) == props.end() &&
           mRows[row].fileTag != nullptr;
}

bool CZFileList::setCellText(size_t row, const std::string& key, const std::string& text)
{
    if (!canEditRow(row))
        return false;
    if (XStrCompare(XStr::FromUTF8(key.c_str()).p, L"Filename", 0, true) == 0)
        return !text.empty() && renameRow(row, text);
    std::string value = SNTag::isFieldMultiVal(key) ? SNTag::multiValFromDisplay(text) : text;
    CZFileListEntry& entry = mRows[row];
    if (!entry.fileTag)
        return false;
    // A missing field is compared as its placeholder, so typing that back changes nothing. The
    // second half of the test below covers a field that is present but empty.
    const std::string current =
        entry.fileTag->getTagString(key).value_or(SNTag::unknownValFor(key).value_or(std::string()));
    // A placeholder typed back ("unknown artist") is no change either.
    if (current == value || (SNTag::unknownValFor(key) && value == *SNTag::unknownValFor(key) &&
                             entry.fileTag->getTagString(key).value_or(std::string()).empty()))
        return false;
    // Cells are written only while no load runs: a load would show the
    // file's tags before the write.
    if (loading())
        return false;
    // The row gets the new tag before the write is queued, so the table can show the value at
    // once. True therefore means queued, not yet written.
    auto tag = SNMutableTag::mutableTagWithTag(entry.fileTag);
    tag->setTagValue(value, key);
    entry.fileTag = tag;
    NTag changes;
    changes.Add(XStr::FromUTF8(key.c_str()).p, XStr::FromUTF8(value.c_str()).p);
    queueChange(row, changes);
    return true;
}

bool CZFileList::renameRow(size_t row, const std::string& newName)
{
    if (loading())
        return false;
    // The caller must have checked the row. The path is copied because the row is replaced below
    // while the index still needs the old key.
    const std::string oldPath = mRows[row].path;
    std::string newPath;
    const CZRenameResult result = CZRenameListedFile(oldPath, newName, newPath);
    if (result == CZRenameResult::Gone) {
        // The row leaves the list once the edit that found the file gone
        // has ended (its table still holds the row meanwhile); the user
        // learns which file it was.
        std::weak_ptr<CZFileList> self = weak_from_this();
        mPost([self, oldPath] {
            auto list = self.lock();
            if (!list)
                return;
            list->dropRows({oldPath});
            if (list->onFilesGone)
                list->onFilesGone({oldPath});
        });
        return false;
    }
    if (result != CZRenameResult::Renamed)
        return false;
    // Without this canEditRow() would refuse the renamed row, as it looks the path up here.
    mPathsAlreadyLoaded.insert(newPath);
    CZFileListEntry fresh = CZFileListEntry::fromPath(newPath, mFolder);
    // The rename leaves the content alone, so the loaded details move over instead of being read
    // again.
    fresh.audioInfo = std::move(mRows[row].audioInfo);
    fresh.fileTag = std::move(mRows[row].fileTag);
    mRows[row] = std::move(fresh);
    // The row keeps its place even if its new name would sort elsewhere, so one index entry
    // changes and no reset is needed.
    mRowOf.erase(oldPath);
    mRowOf[newPath] = row;
    if (onRowsChanged)
        onRowsChanged({row});
    return true;
}

void CZFileList::setRowTag(size_t row, SNTagRef tag)
{
    // Changes only what the list holds: no write is queued and no callback runs. A row beyond the
    // end is ignored.
    if (row < mRows.size())
        mRows[row].fileTag = std::move(tag);
}

void CZFileList::queueChange(size_t row, const NTag& changes)
{
    FixTagsItem item;
    item.path = PathFromBytes(mRows[row].path.data(), mRows[row].path.size());
    // Holds just the edited field, not the row's whole tag. The row must exist, as it is not
    // checked here.
    item.changes = changes;
    item.saveUndo = mStoreUndo;
    queueItem(item);
}

void CZFileList::queueItem(const FixTagsItem& item)
{
    // LoadInfosWorker() waits for this same queue, so a reload started after an edit reads the
    // tags only once the queue is idle.
    queue().AddNew(item);
}
