/*
 * Collects the redundant copies that may be deleted, keeps their ticks and texts, and carries out
 * the deletion. load() builds the rows from the engine's groups and must run before the other
 * queries have anything to return. The ticked rows leave as group and entry indexes, which
 * RunDeDupMassDelete() turns back into paths one at a time, just before each file goes. Its result
 * separates files done, failed and not attempted, and DescribeMassDelete() makes a sentence of it.
 */
#include "app/dedup/DeDupMassDeleteList.h"

#include <algorithm>
#include <numeric>

#include "base/files/XFileServices.h"
#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "ui/files/CZFileDeleter.h"
#include "verify/dedup/DeDup.h"

#include <unistd.h>

CZDeDupCandidates::CZDeDupCandidates(std::shared_ptr<clDeDupCommon> data) : mData(std::move(data)) {}

// Rebuilds all rows from the engine, so earlier ticks and cached texts are lost. mItems, mChecked,
// mTexts and mHaveTexts share the row as their index and must be resized together. A null engine
// pointer leaves them all empty.
void CZDeDupCandidates::load()
{
    mItems.clear();
    std::vector<bool> identical;
    for (int64_t g = 0; mData && g < mData->Groups.Count(); ++g) {
        const STADupGroup* group = mData->Groups.GetAt(g);
        if (group->IsHidden || (!group->IsIdentical && !showPossibleMatches))
            continue;
        // Order[0] is the copy that stays: never a candidate.
        for (int64_t o = 1; o < group->Order.Count(); ++o) {
            const uint64_t e = group->Order.Items[o];
            // An index outside the entries is skipped, and so is a repeat of Order[0], which would
            // otherwise offer the kept copy for deletion.
            if (e >= uint64_t(group->Entries.Count()) || e == group->Order.Items[0])
                continue;
            const STADupEntry* entry = group->EntryAt(int64_t(e));
            if (entry->Deleted || entry->Hidden)
                continue;
            mItems.push_back({uint32_t(g), uint32_t(e)});
        }
    }
    std::vector<XStr> paths;
    paths.reserve(mItems.size());
    for (const CZDeDupEntryData& d : mItems)
        paths.push_back(mData->Groups.GetAt(d.groupID)->EntryAt(d.groupItem)->Path);
    // Row numbers are sorted instead of the items, because the comparison looks up paths by the
    // original position. The stable sort keeps equal paths in group order.
    std::vector<size_t> order(mItems.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return XStrNaturalCompare(paths[a].p, paths[b].p) < 0; });
    std::vector<CZDeDupEntryData> sorted;
    sorted.reserve(order.size());
    for (size_t i : order)
        sorted.push_back(mItems[i]);
    mItems = std::move(sorted);
    mChecked.assign(mItems.size(), false);
    // Identical matches start ticked and possible ones unticked, so the latter are deleted only if
    // the user picks them.
    for (size_t r = 0; r < mItems.size(); ++r)
        mChecked[r] = mData->Groups.GetAt(mItems[r].groupID)->IsIdentical;
    mTexts.assign(mItems.size(), {});
    mHaveTexts.assign(mItems.size(), false);
}

void CZDeDupCandidates::setChecked(size_t row, bool on)
{
    if (row < mChecked.size())
        mChecked[row] = on;
}

size_t CZDeDupCandidates::checkedCount() const
{
    return size_t(std::count(mChecked.begin(), mChecked.end(), true));
}

std::string CZDeDupCandidates::countText() const
{
    const size_t n = checkedCount();
    if (n == 0)
        return "No files selected";
    if (n == 1)
        return "Deleting 1 file";
    return "Deleting " + std::to_string(n) + " files";
}

std::vector<CZDeDupEntryData> CZDeDupCandidates::checkedItems() const
{
    std::vector<CZDeDupEntryData> out;
    for (size_t r = 0; r < mItems.size(); ++r)
        if (mChecked[r])
            out.push_back(mItems[r]);
    return out;
}

// Fetches a row's texts from the engine on first use and keeps them. The reference returned for a
// valid row lasts until the next load(), which replaces mTexts; a row past the end gets a shared
// empty list.
const std::vector<std::string>& CZDeDupCandidates::rowTexts(size_t row)
{
    static const std::vector<std::string> none;
    if (row >= mItems.size())
        return none;
    if (!mHaveTexts[row]) {
        XStrList texts;
        XStr path;
        mData->GetMassDeleteRowTexts(int(mItems[row].groupID), int(mItems[row].groupItem), texts, path);
        std::vector<std::string>& out = mTexts[row];
        for (int64_t i = 0; i < texts.Count(); ++i)
            out.push_back(texts[i].UTF8());
        mHaveTexts[row] = true;
    }
    return mTexts[row];
}

std::pair<std::string, std::string> CZDeDupCandidates::rowPaths(size_t row) const
{
    if (row >= mItems.size())
        return {};
    XStr path, kept;
    mData->GetMassDeletePaths(int(mItems[row].groupID), int(mItems[row].groupItem), path, kept);
    return {path.UTF8(), kept.UTF8()};
}

// Works through the items in order, and a failure doesn't stop the run. Unusable settings refuse
// the whole run before any file is touched and list the items as failed.
CZDeDupMassDeleteResult RunDeDupMassDelete(clDeDupCommon& data, const std::vector<CZDeDupEntryData>& items,
                                           const CZDeDupSettings& settings, XEvent& cancel,
                                           const std::function<void(int)>& progress)
{
    CZDeDupMassDeleteResult result;
    if (!settings.Usable(&result.refusal)) {
        for (const CZDeDupEntryData& d : items)
            if (d.groupID < data.Groups.Count() && d.groupItem < data.Groups.GetAt(d.groupID)->Entries.Count())
                result.failed.push_back(data.Groups.GetAt(d.groupID)->EntryAt(d.groupItem)->Path.UTF8());
        return result;
    }
    const auto option = CZDeDupDeleteOption(settings.deleteOption);
    for (size_t i = 0; i < items.size(); ++i) {
        // Cancelling takes effect between files, never halfway through one. If it is seen at i = 3
        // of 10 items, three were handled and notAttempted becomes 7.
        if (cancel.IsSet()) {
            result.cancelled = true;
            result.notAttempted = items.size() - i;
            break;
        }
        // Reports the share already handled, rounded down: at i = 3 of 8 items it is 300 / 8 = 37.
        // The final 100 is sent after the loop, and not at all after a cancel.
        if (progress)
            progress(int(i * 100 / items.size()));
        const CZDeDupEntryData& d = items[i];
        XStr path, kept;
        if (!data.GetMassDeletePaths(int(d.groupID), int(d.groupItem), path, kept)) {
            // The copy that stays, a file changed or gone since the scan, or
            // one whose kept copy is gone: never deleted from here.
            if (d.groupID < data.Groups.Count() && d.groupItem < data.Groups.GetAt(d.groupID)->Entries.Count())
                result.failed.push_back(data.Groups.GetAt(d.groupID)->EntryAt(d.groupItem)->Path.UTF8());
            continue;
        }
        const std::string file = path.UTF8();
        bool ok = false;
        switch (option) {
        case CZDeDupDeleteOption::Trash: {
            int err = 0;
            // A volume without a Trash leaves the file where it is: deleting
            // it permanently instead is not what the user chose.
            ok = MoveFileToTrash(file, &err) == czplatform::TrashStatus::Trashed;
            break;
        }
        case CZDeDupDeleteOption::Permanent:
            ok = unlink(file.c_str()) == 0;
            break;
        case CZDeDupDeleteOption::UserFolder: {
            std::string movedTo, reason;
            ok = CZFileDeleter::moveIntoFolder(file, settings.deleteUserFolder, movedTo, reason);
            break;
        }
        }
        (ok ? result.done : result.failed).push_back(file);
    }
    if (progress && !result.cancelled)
        progress(100);
    return result;
}

// A refusal replaces the counts altogether. Otherwise parts are added as they apply: three done
// and one failed give "3 files deleted, 1 file could not be deleted."
std::string DescribeMassDelete(const CZDeDupMassDeleteResult& r)
{
    if (!r.refusal.empty())
        return "Nothing was deleted: " + r.refusal;
    const auto files = [](size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
    std::string s = files(r.done.size()) + " deleted";
    if (!r.failed.empty())
        s += ", " + files(r.failed.size()) + " could not be deleted";
    if (r.cancelled)
        s += ", " + files(r.notAttempted) + " left when the task was cancelled";
    return s + ".";
}
