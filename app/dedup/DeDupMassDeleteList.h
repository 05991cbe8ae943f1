// The mass delete without a widget: the candidates (every file of a shown
// group except the copy that stays), their check marks and texts, and the
// deletion task with its account of what was done.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dedup/DeDupList.h"
#include "app/dedup/DeDupSettings.h"

class XEvent;

class CZDeDupCandidates {
public:
    explicit CZDeDupCandidates(std::shared_ptr<clDeDupCommon> data);

    bool showPossibleMatches = false;

    // Rebuilds the rows, sorted by path in natural order.  Files of
    // identical groups start checked; those of groups that only sound
    // alike start unchecked, for the user to choose one by one.
    void load();

    size_t count() const { return mItems.size(); }
    const CZDeDupEntryData& item(size_t row) const { return mItems[row]; }
    bool isChecked(size_t row) const { return row < mChecked.size() && mChecked[row]; }
    void setChecked(size_t row, bool on);
    size_t checkedCount() const;
    // "No files selected", "Deleting 1 file", "Deleting %lu files".
    std::string countText() const;
    bool canMassDelete() const { return checkedCount() > 0; }
    std::vector<CZDeDupEntryData> checkedItems() const;

    // The twelve texts of the row (six of the file, six of the copy that
    // stays), made once per load.
    const std::vector<std::string>& rowTexts(size_t row);
    // The paths of the row's file and of the copy that stays (both empty
    // when the file may not be deleted any more).
    std::pair<std::string, std::string> rowPaths(size_t row) const;

private:
    std::shared_ptr<clDeDupCommon> mData;
    std::vector<CZDeDupEntryData> mItems;
    std::vector<bool> mChecked;
    std::vector<std::vector<std::string>> mTexts;
    std::vector<bool> mHaveTexts;
};

struct CZDeDupMassDeleteResult {
    std::vector<std::string> done;    // deleted or moved away
    std::vector<std::string> failed;  // could not be deleted, with the path where known
    size_t notAttempted = 0;          // left when the task was cancelled
    bool cancelled = false;
    std::string refusal;              // the option itself was refused (nothing attempted)
};

// Deletes the files of items one by one the way settings say.  Only a file
// the engine still allows (not the copy that stays, unchanged since the
// scan) goes; a file on a volume without a Trash is not deleted
// permanently in its place but listed as failed; the cancel event is
// checked between files.  The engine is only read.  Runs on a
// background thread; progress gets 0..100.
CZDeDupMassDeleteResult RunDeDupMassDelete(clDeDupCommon& data, const std::vector<CZDeDupEntryData>& items,
                                           const CZDeDupSettings& settings, XEvent& cancel,
                                           const std::function<void(int)>& progress);

// The one line that says what a mass delete did.
std::string DescribeMassDelete(const CZDeDupMassDeleteResult& result);
