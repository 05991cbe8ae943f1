// "Previously Edited": the files whose tags the tag-write queue changed
// with an undo record kept, newest first edit first (or by path), with
// their old tags put back for one file, a selection or all of them (a task
// of the progress page that can be cancelled), reveal in the file manager
// and the clearing of every undo history. The journal is read on a
// background thread whenever the view appears: the queue may hold its lock
// for a while, and the view waits without stopping the window.
#pragma once

#include <memory>
#include <set>

#include "idtags/browse/CZPreviouslyEdited.h"
#include "idtags/qt/CZIDTagsViews.h"
#include "ui/qt/tables/SNCTableView.h"

class QLabel;
class QMenu;
class QPushButton;
class QStandardItemModel;
class QTableView;
class XEvent;

class CZIDTagsViewPreviouslyEdited : public CZIDTagsQtView {
public:
    static constexpr const char* kClearHistoryMessage = "Clear undo history?";
    static constexpr const char* kClearHistoryInformative =
        "You will not be able to automatically revert these tag edits later. The undo history of the album art "
        "module (its cover changes) is deleted too.";

    static std::shared_ptr<CZIDTagsViewPreviouslyEdited> create();
    ~CZIDTagsViewPreviouslyEdited() override;
    std::vector<std::string> secondaryFunctionNames() override
    {
        return {"Sorted by Date First Edited", "Alphabetic Sorted (Folder, Filename)"};
    }

    // Reads the journal again (in the background).
    void reload();
    void undoSingle(int position);
    void onMenuUndo();
    void onUndoAll();
    void onMenuRevealInFinder();
    void onClearHistory();

    bool reading() const { return mReading; }
    const CZPreviouslyEditedList& list() const { return mList; }
    QTableView* table() const { return mTable; }
    std::string headerText() const { return CZPreviouslyEdited::HeaderText(mList.ids.size()); }
    // How long a read waits for the journal's lock (tests shorten it).
    void setJournalWait(int attempts, int pauseMs) { mAttempts = attempts; mPauseMs = pauseMs; }
    // What restores a file (the queue's Undo unless a test says otherwise).
    void setUndo(std::function<bool(uint32_t)> undo) { mUndo = std::move(undo); }

protected:
    void secondaryFunctionChanged() override { reload(); }

private:
    CZIDTagsViewPreviouslyEdited();
    void showList();
    void undoMultiInternal(const std::vector<uint32_t>& ids);
    // Back on the panel the progress page replaced, with the list updated.
    void undoDone(const std::shared_ptr<CZIDTagsInstance>& panel, const CZPreviouslyEdited::UndoResult& result);
    bool undoPrompt(const std::string& message);
    std::vector<int> selectedPositions() const;

    CZPreviouslyEditedList mList;
    std::function<bool(uint32_t)> mUndo;
    std::shared_ptr<XEvent> mReadCancel;
    uint64_t mReadTicket = 0;
    bool mReading = false;
    int mAttempts = CZPreviouslyEdited::kJournalAttempts;
    int mPauseMs = CZPreviouslyEdited::kJournalPauseMs;
    QLabel* mHeader = nullptr;
    QLabel* mNote = nullptr;
    SNCTableView* mTable = nullptr;
    QStandardItemModel* mModel = nullptr;
    QPushButton *mUndoSelected = nullptr, *mUndoAll = nullptr, *mReveal = nullptr, *mClear = nullptr;
    QMenu* mMenu = nullptr;
};
