/*
 * Turns the engine's duplicate groups into one flat vector of rows: section titles, file rows and
 * separators. build() fills it from the visible groups; after that the queries take a row number
 * and reach the file in the engine through the group and entry indexes stored in the row, so the
 * rows hold no file data of their own. Hiding a group changes the engine first and then cuts the
 * matching rows, while marking a file deleted sets its flag and keeps the row.
 */
#include "app/dedup/DeDupList.h"

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "base/text/XList.h"
#include "verify/dedup/DeDup.h"

CZDeDupList::CZDeDupList(std::shared_ptr<clDeDupCommon> data) : mData(std::move(data)) {}

void CZDeDupList::build()
{
    mRows.clear();
    XList identical, possible;
    XEvent never;
    mDuplicates = mData ? mData->BuildVisibleGroups(identical, possible, never) : 0;
    mTopLabel = "Your Library Contains " + (mDuplicates ? std::to_string(mDuplicates) : std::string("no")) +
                " Duplicates";
    if (identical.Count())
        addMatches(identical, "Certain Matches");
    if (possible.Count())
        addMatches(possible, "Possible Matches");
}

// Appends one section in the order BuildMatchList() gives. A default-constructed row is a
// separator, so push_back({}) adds one: before the title when rows already exist, and between
// groups.
void CZDeDupList::addMatches(const XList& groups, const char* title)
{
    if (!mRows.empty())
        mRows.push_back({});
    mRows.push_back({CZDeDupRow::Kind::Title, title, {}});
    XList sorted;
    mData->BuildMatchList(groups, sorted);
    bool earlierHadRows = false;
    for (int64_t i = 0; i < sorted.Count(); ++i) {
        const uint32_t g = uint32_t(sorted.Items[i]);
        const STADupGroup* group = mData->Groups.GetAt(g);
        bool any = false;
        for (int64_t o = 0; o < group->Order.Count(); ++o) {
            const uint32_t e = uint32_t(group->Order.Items[o]);
            if (e >= uint64_t(group->Entries.Count()) || group->EntryAt(e)->Hidden)
                continue;
            // The separator waits until the group proves to have a file to show, so a group whose
            // files are all hidden leaves no doubled or trailing separator.
            if (!any && earlierHadRows)
                mRows.push_back({});
            any = true;
            mRows.push_back({CZDeDupRow::Kind::Entry, {}, {g, e}});
        }
        earlierHadRows = earlierHadRows || any;
    }
}

bool CZDeDupList::canMassDelete() const
{
    for (const CZDeDupRow& r : mRows)
        if (r.kind == CZDeDupRow::Kind::Entry)
            return true;
    return false;
}

bool CZDeDupList::isEntry(size_t row) const
{
    return row < mRows.size() && mRows[row].kind == CZDeDupRow::Kind::Entry;
}

STADupEntry* CZDeDupList::entryAt(size_t row) const
{
    if (!isEntry(row))
        return nullptr;
    const CZDeDupEntryData& d = mRows[row].entry;
    return mData->Groups.GetAt(d.groupID)->EntryAt(d.groupItem);
}

bool CZDeDupList::isFirstInGroup(size_t row) const
{
    if (!isEntry(row))
        return false;
    return row == 0 || !isEntry(row - 1) || mRows[row - 1].entry.groupID != mRows[row].entry.groupID;
}

std::pair<size_t, size_t> CZDeDupList::rangeOfGroup(uint32_t group, size_t row) const
{
    auto inGroup = [&](size_t r) { return isEntry(r) && mRows[r].entry.groupID == group; };
    if (!inGroup(row))
        return {row, 0};
    size_t first = row, last = row;
    while (first > 0 && inGroup(first - 1))
        --first;
    // The walk needs no end check of its own: isEntry() is false past the last row and stops it.
    while (inGroup(last + 1))
        ++last;
    return {first, last - first + 1};
}

CZDeDupRowTexts CZDeDupList::texts(size_t row) const
{
    CZDeDupRowTexts t;
    const STADupEntry* e = entryAt(row);
    if (!e)
        return t;
    XStr artist, title, album;
    GetDupEntryTexts(*e, artist, title, album);
    t.artist = artist.UTF8();
    t.title = title.UTF8();
    t.album = album.UTF8();
    t.artistTitle = t.artist.empty() ? t.title : t.artist + " - " + t.title;
    t.quality = FormatDupEntryQuality(*e).UTF8();
    t.lengthMs = e->AudioInfo.Lengthmsec;
    t.info = t.quality + ", " + FormatDuration(uint64_t(std::max<int64_t>(0, t.lengthMs)), 1).UTF8();
    t.path = PathUtf8(e->Path);
    t.artIndex = e->ArtIndex;
    t.deleted = e->Deleted;
    return t;
}

std::pair<size_t, size_t> CZDeDupList::hideGroupAt(size_t row)
{
    if (!isEntry(row))
        return {row, 0};
    mData->HideGroup(mRows[row].entry.groupID);
    mData->SaveHiddenList();
    // The group's rows are still in mRows at this point, so the range is found from them even
    // though the engine already hides the group.
    const auto [first, n] = rowsToHide(row);
    mRows.erase(mRows.begin() + ptrdiff_t(first), mRows.begin() + ptrdiff_t(first + n));
    return {first, n};
}

// Takes the separator above the group, or the one below when there is none above, so the groups on
// either side stay one separator apart. With the rows title, A, A, separator, B, B, row 1 gives
// {1, 3} and row 4 gives {3, 3}.
std::pair<size_t, size_t> CZDeDupList::rowsToHide(size_t row) const
{
    if (!isEntry(row))
        return {row, 0};
    auto [first, n] = rangeOfGroup(mRows[row].entry.groupID, row);
    const auto isSeparator = [&](size_t r) { return r < mRows.size() && mRows[r].kind == CZDeDupRow::Kind::Separator; };
    if (first > 0 && isSeparator(first - 1)) {
        --first;
        ++n;
    } else if (isSeparator(first + n)) {
        ++n;
    }
    return {first, n};
}

void CZDeDupList::markDeleted(size_t row)
{
    if (STADupEntry* e = entryAt(row))
        e->Deleted = true;
}
