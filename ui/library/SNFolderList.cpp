/*
 * Keeps an ordered list of music folders together with the state of each one on disk, and offers
 * the dialogs, menus and drops that edit it. An edit builds a changed copy of the list, tells the
 * observer what is about to happen, swaps the copy in through assignList, tells the observer it is
 * done, and then saves. Replacing the whole list with setFolders does not save. The library's
 * variant loads the saved list when it is made and writes it back on changes, unless that first
 * read failed. Answers from dialogs arrive later, so each callback first checks that the list
 * still exists.
 */
#include "ui/library/SNFolderList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files/XFolderList.h"
#include "base/files/XPath.h"
#include "library/database/DatabaseFiles.h"
#include "library/database/TextList16.h"
#include "library/watch/WatchedFolderList.h"
#include "platform/ProcessEnv.h"
#include "platform/ui/UiServices.h"

namespace {

// The path an item names, or nothing.
std::optional<XStr> PathOfItem(const SNFolderItem& item) {
    std::string bytes;
    switch (item.kind) {
        case SNFolderItem::Kind::Path:
            bytes = item.text;
            break;
        case SNFolderItem::Kind::URL:
            bytes = XURL{item.text}.path();
            break;
        case SNFolderItem::Kind::Other:
            return std::nullopt;
    }
    // A NUL byte would end the path early in any system call, so such a path is refused along with
    // an empty one.
    if (bytes.empty() || bytes.find('\0') != std::string::npos)
        return std::nullopt;
    XStr path = PathFromBytes(bytes.data(), bytes.size());
    // The saved list holds one path per line.
    if (!FitsOnText16Line(path.p))
        return std::nullopt;
    return path;
}

SNFolderList::FolderState StateOfFolder(const XStr& path) {
    using State = SNFolderList::FolderState;
    if (!IsFolder(path))
        return State::Missing;
    // Listing the files needs leave to read the folder and to pass through
    // it: the open asks the one, a look at "." inside it the other.
    const int fd = open(PathUtf8(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder may vanish between the check above and the open, so these two errors still count
    // as missing; other failures, such as a lack of permission, mean it is there but cannot be
    // read.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? State::Missing : State::Unreadable;
    struct stat st;
    const bool passable = fstatat(fd, ".", &st, 0) == 0;
    close(fd);
    return passable ? State::Present : State::Unreadable;
}

}  // namespace

// ---------------------------------------------------------------- the list

std::vector<std::string> SNFolderList::folders() const {
    std::vector<std::string> out;
    out.reserve(count());
    for (int64_t i = 0; i < lstLibPaths.Count(); ++i)
        out.push_back(PathUtf8(lstLibPaths[i]));
    return out;
}

void SNFolderList::setFolders(const std::vector<std::string>& folders) {
    XStrList list;
    for (const std::string& f : folders)
        list.Add(PathFromBytes(f.data(), f.size()));
    setFolders(list);
}

void SNFolderList::setFolders(const XStrList& folders) {
    // The observer hears of the reset before the list changes and again after, so a view never
    // sees new rows under old counts.
    if (mObserver)
        mObserver->beginReset();
    assignList(folders);
    if (mObserver)
        mObserver->endReset();
}

void SNFolderList::assignList(const XStrList& next) {
    // Replaces the list and its states together, keeping them parallel. It tells the observer
    // nothing: each caller wraps it in the begin and end calls that fit its change.
    lstLibPaths = next;
    // Looked at once per change, not at every paint: a folder on a mount
    // that hangs would otherwise hold every redraw.
    mStates.assign(count(), FolderState::Present);
    for (size_t i = 0; i < mStates.size(); ++i)
        mStates[i] = StateOfFolder(lstLibPaths[int64_t(i)]);
}

void SNFolderList::refreshFolderStates() {
    // All folders are looked at before any row is reported, so the comparison below works on one
    // finished set of states.
    std::vector<FolderState> now(mStates.size());
    for (size_t i = 0; i < now.size(); ++i)
        now[i] = StateOfFolder(lstLibPaths[int64_t(i)]);
    // Each run of changed rows is told at once.
    for (size_t i = 0; i < now.size();) {
        if (now[i] == mStates[i]) {
            ++i;
            continue;
        }
        size_t end = i;
        // The run's states are stored before the observer is told, so a view that redraws at once
        // reads the new ones. Changes in rows 2, 3 and 5 are told as (2, 2) and (5, 1).
        for (; end < now.size() && now[end] != mStates[end]; ++end)
            mStates[end] = now[end];
        if (mObserver)
            mObserver->rowsChanged(i, end - i);
        i = end;
    }
}

bool SNFolderList::addFolders(const std::vector<SNFolderItem>& items, size_t at) {
    at = std::min(at, count());
    XStrList next = lstLibPaths;
    size_t inserted = 0;
    for (const SNFolderItem& item : items) {
        const std::optional<XStr> path = PathOfItem(item);
        if (!path)
            continue;
        // Counting only the accepted items keeps their order and leaves no gaps: with at = 1, two
        // usable paths go to 1 and 2, even if an unusable one stood between them.
        next.Insert(int64_t(at + inserted), path->p);
        ++inserted;
    }
    if (inserted == 0)
        return false;
    // Taken before duplicates are dropped, while the index of the last inserted path still holds.
    mLastAdded = next[int64_t(at + inserted - 1)];
    // When normalising reports a change, the result is no longer the old list plus one block of
    // rows, so the observer gets a reset and not an insertion.
    if (dropDuplicatePaths && NormaliseFolderList(next)) {
        if (mObserver)
            mObserver->beginReset();
        assignList(next);
        if (mObserver)
            mObserver->endReset();
    } else {
        if (mObserver)
            mObserver->beginInsert(at, inserted);
        assignList(next);
        if (mObserver)
            mObserver->endInsert();
    }
    saveSettings();
    return true;
}

void SNFolderList::removeAt(size_t index) {
    if (index >= count())
        return;
    // The copy is shortened first; the list itself must not change until beginRemove has been
    // called.
    XStrList next = lstLibPaths;
    next.RemoveAt(int64_t(index));
    if (mObserver)
        mObserver->beginRemove(index, 1);
    assignList(next);
    if (mObserver)
        mObserver->endRemove();
    saveSettings();
}

void SNFolderList::removeAllFolders() {
    if (count() == 0)
        return;
    if (mObserver)
        mObserver->beginRemove(0, count());
    assignList(XStrList());
    if (mObserver)
        mObserver->endRemove();
    saveSettings();
}

void SNFolderList::revealAt(size_t index) {
    if (index < count())
        czui::Desktop().Reveal({PathUtf8(lstLibPaths[int64_t(index)])});
}

// ---------------------------------------------------------------- user actions

std::string SNFolderList::addFolderStart() const {
    // The folder may be gone since it was added, hence the check before the panel is opened there.
    if (!mLastAdded.IsEmpty() && IsFolder(mLastAdded))
        return PathUtf8(mLastAdded);
    // A list read from the settings was added to at its end.
    for (size_t i = count(); i-- > 0;)
        if (IsFolder(lstLibPaths[int64_t(i)]))
            return PathUtf8(lstLibPaths[int64_t(i)]);
    return czplatform::HomeFolder();
}

void SNFolderList::onAddFolder() {
    czui::UiOpenPanel panel;
    panel.title = "Add a Music Folder";
    panel.prompt = "Add";
    // Never the program's working folder, which means nothing to the user.
    panel.directory = addFolderStart();
    panel.chooseFiles = false;
    panel.chooseFolders = true;
    panel.multiple = false;
    // The sheet can outlive this object. The weak pointer expires with mAlive, and the callback
    // must test it before it touches `this`.
    std::weak_ptr<int> alive = mAlive;
    czui::FilePanels().BeginOpenSheet(window(), panel, [this, alive](czui::UiOpenAnswer answer) {
        if (alive.expired() || !answer || answer->empty())
            return;
        std::vector<SNFolderItem> items;
        for (const std::string& path : *answer)
            items.push_back(SNFolderItem::path(path));
        addFolders(items);
    });
}

void SNFolderList::onRemoveAll() {
    if (count() == 0)
        return;
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = "Forget all folders?";
    alert.buttons = {"Yes", "No"};
    std::weak_ptr<int> alive = mAlive;
    czui::Alerts().BeginSheet(window(), alert, [this, alive](int answer) {
        // The first button is "Yes", so the order of the buttons above decides what deletes the
        // list.
        if (!alive.expired() && answer == czui::kUiAlertFirstButton)
            removeAllFolders();
    });
}

czui::UiMenu SNFolderList::optionsMenu() {
    czui::UiMenu menu;
    // The item stays in the menu but is disabled when there is nothing to remove, while the cache
    // item is left out altogether where it does not apply.
    menu.AddItem(kMenuRemoveAll, [this] { onRemoveAll(); }).enabled = count() > 0;
    if (canClearDatabaseCache())
        menu.AddItem(kMenuClearCache, [this] { onClearDatabaseCache(); });
    return menu;
}

czui::UiMenu SNFolderList::contextMenu(size_t clickedRow) {
    czui::UiMenu menu;
    // A click outside the rows gives an index past the end, which disables both items. The actions
    // check the row again when they run.
    const bool onRow = clickedRow < count();
    menu.AddItem(kMenuReveal, [this, clickedRow] { revealAt(clickedRow); }).enabled = onRow;
    menu.AddItem(kMenuRemove, [this, clickedRow] { removeAt(clickedRow); }).enabled = onRow;
    return menu;
}

czui::UiDragOperation SNFolderList::validateDrop(const czui::UiDragData& data, bool betweenRows) const {
    // Dropping onto a row is refused, since a drop only says where to insert.
    return betweenRows && !data.filePaths.empty() ? czui::UiDragOperation::Copy : czui::UiDragOperation::None;
}

bool SNFolderList::acceptDrop(const czui::UiDragData& data, size_t row) {
    std::vector<SNFolderItem> items;
    for (const std::string& path : data.filePaths)
        items.push_back(SNFolderItem::path(path));
    return addFolders(items, row);
}

std::string SNFolderList::displayText(const XStr& path) {
    return PathRelativeToHome(path).UTF8();
}

// ---------------------------------------------------------------- the library's folders

CZMusicLibraryFolders::CZMusicLibraryFolders() {
    dropDuplicatePaths = true;
    WatchedFolderList list(false);
    XStrList folders;
    list.GetFolders(folders);
    // Remembered so that onFoldersChanged does not write over a saved list that could not be read.
    mSavedListUnread = !list.FoldersRead();
    setFolders(folders);
}

std::vector<std::string> CZMusicLibraryFolders::watchedFolders() {
    // Reads the saved list directly, without making a list object or looking at the folders on
    // disk.
    WatchedFolderList list(false);
    XStrList folders;
    list.GetFolders(folders);
    std::vector<std::string> out;
    for (int64_t i = 0; i < folders.Count(); ++i)
        out.push_back(PathUtf8(folders[i]));
    return out;
}

void SNFolderList::alertSaveFailed() {
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = kSaveFailedMessage;
    alert.informative = kSaveFailedInformative;
    czui::Alerts().BeginSheet(window(), alert, nullptr);
}

void CZMusicLibraryFolders::onFoldersChanged() {
    // The list in memory then lacks the saved folders, and writing it would lose them. The edit
    // stays in memory and the user is told that it was not saved.
    if (mSavedListUnread) {
        alertSaveFailed();
        return;
    }
    WatchedFolderList list(false);
    if (!list.SetFolders(lstLibPaths))
        alertSaveFailed();
}

void CZMusicLibraryFolders::onClearDatabaseCache() {
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = kClearCacheMessage;
    alert.informative = kClearCacheInformative;
    alert.buttons = {"Yes", "No"};
    std::weak_ptr<int> alive = mAlive;
    // Captures only the alive marker, since the call it makes needs nothing from this object.
    czui::Alerts().BeginSheet(window(), alert, [alive](int answer) {
        if (!alive.expired() && answer == czui::kUiAlertFirstButton)
            ClearDatabase();
    });
}
