/*
 * Turns the editor's inputs into an ordered list of readable files and keeps the edit record made
 * from each file. getInfoLoop reads plain files itself and sends folders through walkFolder and
 * the recursive walk, gathering into local lists that are published only at the end, so an aborted
 * read leaves the shared state as it was. fromTags then builds a record out of a file's tags. The
 * accessors copy pointers under the lock, but the tag objects behind them stay shared, so the lock
 * does not cover later changes to their contents.
 */
#include "idtags/edit/SNCEditTagsCtx.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwctype>

#include "base/files/XPath.h"
#include "ui/controls/FileURL.h"

namespace {

// Only ASCII 0 to 9 count, so digits of other scripts compare as ordinary characters.
bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

}  // namespace

// Both names are walked in step. For img2 and img10 the letters match, then the runs 2 and 10 have
// lengths 1 and 2, so img2 comes first. a01 and a1 compare as equal, so 0 does not mean the names
// are identical.
int CompareNamesNumeric(const XStr& a, const XStr& b)
{
    const wchar_t* p = a.p;
    const wchar_t* q = b.p;
    while (*p && *q) {
        if (IsDigit(*p) && IsDigit(*q)) {
            // Digit runs by value: leading zeros skipped, then the longer run
            // is the larger number, then the first differing digit decides.
            while (*p == L'0' && IsDigit(p[1]))
                ++p;
            // Testing the following character as well leaves the last zero in place in both runs,
            // so 000 shrinks to 0 and still has a digit to compare.
            while (*q == L'0' && IsDigit(q[1]))
                ++q;
            const wchar_t* pe = p;
            const wchar_t* qe = q;
            while (IsDigit(*pe))
                ++pe;
            while (IsDigit(*qe))
                ++qe;
            // Comparing lengths needs no conversion to an integer, so a very long run of digits
            // cannot overflow.
            if (pe - p != qe - q)
                return pe - p < qe - q ? -1 : 1;
            for (; p < pe; ++p, ++q)
                if (*p != *q)
                    return *p < *q ? -1 : 1;
            // Both pointers now stand just past their runs, so a01b and a1c go on to compare b
            // with c.
            continue;
        }
        if (*p != *q)
            return *p < *q ? -1 : 1;
        ++p;
        ++q;
    }
    // At least one name has ended here. Equal characters mean both have, otherwise the shorter
    // name is a prefix and sorts first.
    if (*p == *q)
        return 0;
    return *p ? 1 : -1;
}

// ---------------------------------------------------------------------------

SNCEditTagsCtx::SNCEditTagsCtx(SNCEditTagsDelegateRef delegate, std::vector<XURL> inFilesOrFolders)
    : delegate(std::move(delegate)), inFilesOrFolders(std::move(inFilesOrFolders))
{
}

bool SNCEditTagsCtx::getInfoLoop(const std::atomic<bool>& abort)
{
    std::vector<SNMediaFileInfoRef> found;
    std::vector<XURL> gone;
    for (const XURL& url : inFilesOrFolders) {
        if (abort.load())
            return false;
        // Tested before the directory check, so a package that is also a directory is skipped and
        // not walked.
        if (czurl::IsPackage(url))
            continue;
        if (czurl::IsDirectory(url)) {
            // A null result adds nothing, and an abort behind it is caught by the next check. Each
            // input folder starts with its own list of visited folders, so a folder given twice is
            // read twice.
            if (auto files = walkFolder(url, abort))
                found.insert(found.end(), files->begin(), files->end());
            continue;
        }
        // Without a delegate nothing is readable. An unreadable file that still exists ends up in
        // neither list.
        SNMediaFileInfoRef info = delegate ? delegate->getInfo(url) : nullptr;
        if (SNCEditTagsInfoIsReadable(info))
            found.push_back(std::move(info));
        else if (PathIsGone(PathUtf8(XStr(url))))
            gone.push_back(url);
    }
    // Catches an abort raised while the last input was being read, which the check at the top of
    // the loop no longer sees.
    if (abort.load())
        return false;
    {
        // The block must end before setFileInfos, which takes the same non-recursive mutex.
        // Storing this list first also means it is in place once hasFileInfos turns true.
        std::lock_guard<std::mutex> hold(mLock);
        mGoneFiles = std::move(gone);
    }
    setFileInfos(std::move(found));
    return true;
}

std::vector<XURL> SNCEditTagsCtx::goneFiles() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mGoneFiles;
}

std::shared_ptr<std::vector<SNMediaFileInfoRef>> SNCEditTagsCtx::walkFolder(const XURL& folder,
                                                                             const std::atomic<bool>& abort)
{
    auto out = std::make_shared<std::vector<SNMediaFileInfoRef>>();
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    if (!walk(XStr(folder), abort, *out, seen))
        return nullptr;
    return out;
}

bool SNCEditTagsCtx::walk(const XStr& folder, const std::atomic<bool>& abort, std::vector<SNMediaFileInfoRef>& out,
                          std::vector<std::pair<uint64_t, uint64_t>>& seen)
{
    const std::string bytes = PathUtf8(folder);
    struct stat self{};
    // stat follows symbolic links, so a link yields the device and inode of the folder it points
    // to, which is what the loop test relies on.
    if (stat(bytes.c_str(), &self) != 0)
        return false;
    // A link back to a folder on the way (or one read already) is not read
    // again: the walk ends, whatever links the user's folders hold.
    const std::pair<uint64_t, uint64_t> id{uint64_t(self.st_dev), uint64_t(self.st_ino)};
    if (std::find(seen.begin(), seen.end(), id) != seen.end())
        return false;
    // The entry is not taken out again on return, so a folder reachable by two paths is read once,
    // at the first place the order reaches.
    seen.push_back(id);

    DIR* dir = opendir(bytes.c_str());
    if (!dir)
        return false;
    std::vector<XStr> names;
    while (dirent* e = readdir(dir)) {
        // This also drops the . and .. entries, the second of which would lead the walk up into
        // the parent folder.
        if (e->d_name[0] == '.')
            continue;
        names.push_back(PathFromBytes(e->d_name));
    }
    closedir(dir);
    if (names.empty())
        return false;
    // Names that compare as equal, such as 01 and 1, keep the order in which readdir gave them.
    std::stable_sort(names.begin(), names.end(),
                     [](const XStr& a, const XStr& b) { return CompareNamesNumeric(a, b) < 0; });

    std::vector<SNMediaFileInfoRef> found;
    for (const XStr& name : names) {
        if (abort.load())
            return false;
        const XStr path = MakeFilePath(folder, name.p);
        const XURL url = NSURLFromXStr(path);
        if (czurl::IsPackage(url))
            continue;
        struct stat st{};
        if (stat(PathUtf8(path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Passing found puts the sub-folder's files at its own place in the order. The result
            // is ignored because an empty or unlistable sub-folder simply adds nothing; an abort
            // also returns false, hence the separate test.
            walk(path, abort, found, seen);
            if (abort.load())
                return false;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        SNMediaFileInfoRef info = delegate ? delegate->getInfo(url) : nullptr;
        if (SNCEditTagsInfoIsReadable(info))
            found.push_back(std::move(info));
    }
    // Reached only when the whole folder was processed, so out never receives part of an aborted
    // one.
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

std::vector<SNMediaFileInfoRef> SNCEditTagsCtx::fileInfos() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mFileInfos;
}

bool SNCEditTagsCtx::hasFileInfos() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mHasFileInfos;
}

void SNCEditTagsCtx::setFileInfos(std::vector<SNMediaFileInfoRef> infos)
{
    std::lock_guard<std::mutex> hold(mLock);
    mFileInfos = std::move(infos);
    // Kept apart from the list, because a completed read that found no files must still count as
    // done.
    mHasFileInfos = true;
}

bool SNCEditTagsCtx::IDTagsReadOnly() const
{
    // The loop runs over a copy, so the lock is not held during the calls on each file. Entries
    // must not be null.
    for (const SNMediaFileInfoRef& info : fileInfos())
        if (!info->IDTagsReadOnly())
            return false;
    return true;
}

void SNCEditTagsCtx::finishEditing()
{
    auto h = host.lock();
    if (!h)
        return;
    if (parentPanel)
        h->panelBacktraceTo(parentPanel);
    else
        h->setCurrentPanel(nullptr);
}

// ---------------------------------------------------------------------------

SNCEditTagsIntermediate::SNCEditTagsIntermediate()
    : mTagInFile(std::make_shared<SNTag>()),
      mMetadata(std::make_shared<SNMutableTag>()),
      mFileProps(std::make_shared<SNTag>())
{
}

bool SNCEditTagsIntermediate::didDeleteAll() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mDidDeleteAll;
}

void SNCEditTagsIntermediate::setDidDeleteAll(bool v)
{
    std::lock_guard<std::mutex> hold(mLock);
    mDidDeleteAll = v;
}

SNTagRef SNCEditTagsIntermediate::tagInFile() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mTagInFile;
}

void SNCEditTagsIntermediate::setTagInFile(SNTagRef t)
{
    std::lock_guard<std::mutex> hold(mLock);
    // A null becomes an empty tag, as in the constructor, so tagInFile() never returns null.
    mTagInFile = t ? std::move(t) : std::make_shared<SNTag>();
}

SNMutableTagRef SNCEditTagsIntermediate::metadata() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mMetadata;
}

void SNCEditTagsIntermediate::setMetadata(SNMutableTagRef t)
{
    std::lock_guard<std::mutex> hold(mLock);
    mMetadata = t ? std::move(t) : std::make_shared<SNMutableTag>();
}

SNTagRef SNCEditTagsIntermediate::fileProps() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mFileProps;
}

void SNCEditTagsIntermediate::setFileProps(SNTagRef t)
{
    std::lock_guard<std::mutex> hold(mLock);
    mFileProps = t ? std::move(t) : std::make_shared<SNTag>();
}

std::vector<SNArtworkElemRef> SNCEditTagsIntermediate::artwork() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mArtwork;
}

void SNCEditTagsIntermediate::setArtwork(std::vector<SNArtworkElemRef> a)
{
    std::lock_guard<std::mutex> hold(mLock);
    mArtwork = std::move(a);
}

void SNCEditTagsIntermediate::deleteAll()
{
    std::lock_guard<std::mutex> hold(mLock);
    // A new object replaces the old one, so whoever still holds the earlier pointer keeps its
    // contents; clearMeta empties the shared object itself. mTagInFile stays, still telling what
    // the file held.
    mMetadata = std::make_shared<SNMutableTag>();
    mArtwork.clear();
    mDidDeleteAll = true;
}

void SNCEditTagsIntermediate::clearMeta()
{
    std::lock_guard<std::mutex> hold(mLock);
    mMetadata->removeAllTags();
}

std::shared_ptr<SNCEditTagsIntermediate> SNCEditTagsIntermediate::fromInfo(const SNMediaFileInfoRef& info)
{
    return fromTags(info ? info->IDTags() : nullptr, info ? info->MediaProps() : nullptr);
}

std::shared_ptr<SNCEditTagsIntermediate> SNCEditTagsIntermediate::fromTags(SNTagRef tags, const SNTagRef& props)
{
    auto r = std::make_shared<SNCEditTagsIntermediate>();
    // Replaced before use, because the pictures are taken from this object below.
    if (!tags)
        tags = std::make_shared<SNTag>();
    r->setTagInFile(tags);
    r->setFileProps(props);
    auto meta = SNMutableTag::mutableTagWithTag(tags);
    meta->tag()->RemoveInternalEntries(0);
    r->setMetadata(meta);
    r->setArtwork(tags->artWorkElems());
    return r;
}
