/*
 * Gathers, for five pairs of a value field and its sort field, the distinct values ignoring case,
 * with their sort values and the files holding them. Loading passes each file's tags to Add, which
 * fills hash maps keyed by folded value; Finish moves the records into lists sorted by that key.
 * BuildRows gives shown rows whose position indexes the sorted list, and Edit and FilesOfRow
 * follow it back, so rows must be rebuilt after a load or ReplaceFiles. Edit changes the records
 * at once and returns the tag changes for the caller to write; ReplaceFiles brings the records
 * back in line with what files hold.
 */
#include "idtags/browse/CZSortTags.h"

#include <algorithm>
#include <cwctype>
#include <unordered_set>

#include "base/text/XStr.h"
#include "idtags/browse/CZLibraryTags.h"
#include "library/text/LibraryText.h"

namespace {

// Folds one character at a time, so the length stays the same; which letters beyond ASCII change
// depends on the C locale.
std::wstring Folded(const std::wstring& text)
{
    std::wstring out = text;
    for (wchar_t& c : out)
        c = wchar_t(std::towlower(wint_t(c)));
    return out;
}

bool LessNoCase(const std::wstring& a, const std::wstring& b)
{
    return Folded(a) < Folded(b);
}

}  // namespace

// The order is the kind index shared by mKinds, mMultiSorts and the callers: 0 is the artist, 2
// the album.
const std::array<CZSortTags::Kind, CZSortTags::kKindCount>& CZSortTags::Kinds()
{
    static const std::array<Kind, kKindCount> kinds = {{
        {"Artist Sort Tags", L"Artist", L"Artist Sort", "Artist"},
        {"Album Artist Sort Tags", L"Album Artist", L"Album Artist Sort", "Album Artist"},
        {"Album Sort Tags", L"Album", L"Album Sort", "Album"},
        {"Composer Sort Tags", L"Composer", L"ComposerSort", "Composer"},
        {"Conductor Sort Tags", L"Conductor", L"ConductorSort", "Conductor"},
    }};
    return kinds;
}

// Pairs values and sort values by their place between the CRs. Artist "A\rB" with the sort field
// "A sort" gives A that sort value and B kNoSortTag.
void CZSortTags::Add(Loading& loading, uint32_t position, NTag& tags)
{
    for (int k = 0; k < kKindCount; ++k) {
        const XStr value = tags.GetValue(Kinds()[size_t(k)].field);
        if (value.IsEmpty())
            continue;
        const std::vector<std::wstring> values = SplitAtCR(value.p);
        const std::vector<std::wstring> sorts = SplitAtCR(tags.GetValue(Kinds()[size_t(k)].sortField).p);
        // Only a file with several values gets an entry here, padded with empty places up to the
        // number of values; surplus sort values are kept. Edit takes a missing entry to mean that
        // the sort field holds just one value.
        if (values.size() > 1) {
            std::vector<std::wstring> byPosition = sorts;
            if (byPosition.size() < values.size())
                byPosition.resize(values.size());
            loading.multi[size_t(k)][position] = std::move(byPosition);
        }
        for (size_t i = 0; i < values.size(); ++i) {
            // An empty piece makes no record, but i still counts it, so later values keep their
            // own sort places.
            if (values[i].empty())
                continue;
            const std::wstring sort = i < sorts.size() && !sorts[i].empty() ? sorts[i] : std::wstring(kNoSortTag);
            auto [it, added] = loading.records[size_t(k)].try_emplace(Folded(values[i]));
            LoadingRecord& entry = it->second;
            STSortTags& record = entry.record;
            if (added)
                record.value = values[i];
            std::wstring folded = Folded(sort);
            const auto known = std::find(entry.foldedSorts.begin(), entry.foldedSorts.end(), folded);
            // Taken before the push: for a sort value not yet known the distance is the list's
            // size, which is the index the push then fills.
            record.sortOf.push_back(uint32_t(known - entry.foldedSorts.begin()));
            if (known == entry.foldedSorts.end()) {
                record.sortValues.push_back(sort);
                entry.foldedSorts.push_back(std::move(folded));
            }
            record.files.push_back(position);
            record.valueIndexes.push_back(uint32_t(i));
        }
    }
}

// On failure Finish is not run, so mKinds and mMultiSorts keep what they held.
bool CZSortTags::Load(IDTagsModel& model, const std::function<void(int percent)>& progress, std::string& error)
{
    Loading loading;
    const bool ok = ReadLibraryTags(
        model, progress, [&](uint32_t position, NTag& tags) { Add(loading, position, tags); }, mPaths, error);
    if (ok)
        Finish(loading);
    return ok;
}

// A file's index in files becomes its library position, so paths must be in the same order.
void CZSortTags::LoadTags(std::vector<NTag>& files, const std::vector<std::string>& paths)
{
    Loading loading;
    mPaths = paths;
    for (size_t i = 0; i < files.size(); ++i)
        Add(loading, uint32_t(i), files[i]);
    Finish(loading);
}

void CZSortTags::Finish(Loading& loading)
{
    for (int k = 0; k < kKindCount; ++k) {
        std::vector<std::pair<const std::wstring*, LoadingRecord*>> sorted;
        sorted.reserve(loading.records[size_t(k)].size());
        for (auto& [key, entry] : loading.records[size_t(k)])
            sorted.emplace_back(&key, &entry);
        // Sorting by the folded key gives the order that the binary searches in ReplaceFiles rely
        // on.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        auto& out = mKinds[size_t(k)];
        out.clear();
        out.reserve(sorted.size());
        for (auto& [key, entry] : sorted)
            out.push_back(std::move(entry->record));
    }
    mMultiSorts = std::move(loading.multi);
}

// Loads the given files into a Loading of their own, then, kind by kind, drops their old
// occurrences and merges the new ones. A value that already has a record joins it and takes that
// record's spelling.
void CZSortTags::ReplaceFiles(const std::vector<LibraryFileTags>& files)
{
    std::unordered_set<uint32_t> replaced;
    Loading loading;
    for (const LibraryFileTags& file : files) {
        replaced.insert(file.position);
        if (file.read) {
            // Add takes a non-const NTag, while files is const, hence the copy.
            NTag tags = file.tags;
            Add(loading, file.position, tags);
        }
    }
    // An occurrence of a value in a file, with its sort value.
    struct Occurrence {
        uint32_t file, valueIndex;
        std::wstring sort;
    };
    // A record's occurrences, but those of the replaced files when asked.
    auto occurrences = [&](const STSortTags& r, bool butReplaced) {
        std::vector<Occurrence> out;
        for (size_t j = 0; j < r.files.size(); ++j)
            if (!butReplaced || !replaced.count(r.files[j]))
                out.push_back(Occurrence{r.files[j], j < r.valueIndexes.size() ? r.valueIndexes[j] : 0,
                                         j < r.sortOf.size() && r.sortOf[j] < r.sortValues.size()
                                             ? r.sortValues[r.sortOf[j]]
                                             : std::wstring(kNoSortTag)});
        return out;
    };
    auto byKey = [](const STSortTags& r, const std::wstring& key) { return Folded(r.value) < key; };
    for (int k = 0; k < kKindCount; ++k) {
        // Erased for every given file, even one not read or now holding a single value; a stale
        // entry would make a later Edit write old sort values back.
        for (uint32_t p : replaced)
            mMultiSorts[size_t(k)].erase(p);
        for (auto& [p, sorts] : loading.multi[size_t(k)])
            mMultiSorts[size_t(k)][p] = std::move(sorts);
        auto& records = mKinds[size_t(k)];
        // The records the files were in or are in now, by position.
        std::unordered_map<size_t, std::vector<Occurrence>> changed;
        // Records are known by index from here on, so nothing may be inserted or erased until
        // changed has been written back.
        for (size_t i = 0; i < records.size(); ++i)
            if (std::any_of(records[i].files.begin(), records[i].files.end(),
                            [&](uint32_t p) { return replaced.count(p) != 0; }))
                changed.emplace(i, occurrences(records[i], true));
        std::vector<STSortTags> added;
        for (auto& [key, entry] : loading.records[size_t(k)]) {
            const auto at = std::lower_bound(records.begin(), records.end(), key, byKey);
            if (at == records.end() || Folded(at->value) != key) {
                // Set aside instead of inserted, since an insert would shift the indexes that
                // changed holds.
                added.push_back(std::move(entry.record));
                continue;
            }
            const size_t i = size_t(at - records.begin());
            // A record that none of these files was in before must bring its present occurrences
            // along, or the rebuild below would lose them.
            auto [it, fresh] = changed.try_emplace(i);
            if (fresh)
                it->second = occurrences(records[i], true);
            for (Occurrence& o : occurrences(entry.record, false)) {
                // In the library's order, as a load meets them.
                auto place = std::upper_bound(
                    it->second.begin(), it->second.end(), o, [](const Occurrence& a, const Occurrence& b) {
                        return a.file != b.file ? a.file < b.file : a.valueIndex < b.valueIndex;
                    });
                it->second.insert(place, std::move(o));
            }
        }
        // Their sort values again as a load finds them: distinct ignoring
        // case, in the order first met.
        for (auto& [i, kept] : changed) {
            // The kept occurrences carry their sort value as text, so the lists can be emptied and
            // the indexes numbered anew. With no occurrence left, files stays empty and the record
            // is erased below.
            STSortTags& r = records[i];
            r.files.clear();
            r.valueIndexes.clear();
            r.sortOf.clear();
            r.sortValues.clear();
            std::vector<std::wstring> folded;
            for (Occurrence& o : kept) {
                std::wstring f = Folded(o.sort);
                const auto known = std::find(folded.begin(), folded.end(), f);
                r.sortOf.push_back(uint32_t(known - folded.begin()));
                if (known == folded.end()) {
                    r.sortValues.push_back(std::move(o.sort));
                    folded.push_back(std::move(f));
                }
                r.files.push_back(o.file);
                r.valueIndexes.push_back(o.valueIndex);
            }
        }
        // The remaining records stay in order, so each added one can find its place by binary
        // search.
        std::erase_if(records, [](const STSortTags& r) { return r.files.empty(); });
        for (STSortTags& r : added) {
            const std::wstring key = Folded(r.value);
            records.insert(std::lower_bound(records.begin(), records.end(), key, byKey), std::move(r));
        }
    }
}

// A kind out of range shows the artists here, whereas Edit and FilesOfRow return nothing for it.
std::vector<CZSortTags::Row> CZSortTags::BuildRows(int kind, bool onlyInconsistent, const std::string& search) const
{
    std::vector<Row> with, without;
    if (kind < 0 || kind >= kKindCount)
        kind = 0;
    const std::vector<std::wstring> words = SearchWords(search);
    const auto& records = mKinds[size_t(kind)];
    for (size_t i = 0; i < records.size(); ++i) {
        const STSortTags& r = records[i];
        Row row;
        row.value = r.value;
        row.position = int(i);
        // kNoSortTag counts as a sort value, so one file with "Beatles, The" and one without the
        // field make the row inconsistent.
        if (r.sortValues.size() > 1) {
            row.choices = r.sortValues;
            std::sort(row.choices.begin(), row.choices.end(), LessNoCase);
            row.shownSort = kInconsistentSortValues;
        } else if (!r.sortValues.empty() && r.sortValues.front() != kNoSortTag)
            row.shownSort = r.sortValues.front();
        if (onlyInconsistent && !row.inconsistent())
            continue;
        if (!words.empty()) {
            // Every word must occur, but one may be found in the value and another in the shown
            // sort value.
            const std::wstring value = AsciiLower(Folded(row.value)), shown = AsciiLower(Folded(row.shownSort));
            bool all = true;
            for (const std::wstring& w : words)
                all = all && (value.find(w) != std::wstring::npos || shown.find(w) != std::wstring::npos);
            if (!all)
                continue;
        }
        (row.shownSort.empty() ? without : with).push_back(std::move(row));
    }
    if (!with.empty() && !without.empty()) {
        Row separator;
        separator.separator = true;
        with.push_back(separator);
    }
    with.insert(with.end(), std::make_move_iterator(without.begin()), std::make_move_iterator(without.end()));
    return with;
}

// The record and row change before anything is written; if a write fails, ReplaceFiles has to be
// given that file.
std::vector<FixTagsItem> CZSortTags::Edit(int kind, Row& row, const std::wstring& entered, bool saveUndo)
{
    std::vector<FixTagsItem> changes;
    if (kind < 0 || kind >= kKindCount || row.separator || row.position < 0 ||
        size_t(row.position) >= mKinds[size_t(kind)].size())
        return changes;
    STSortTags& record = mKinds[size_t(kind)][size_t(row.position)];
    const std::wstring value = entered.empty() ? std::wstring(kNoSortTag) : entered;
    // Compared exactly, so a change of case alone is written; an inconsistent record has several
    // sort values and goes on.
    if (record.sortValues.size() == 1 && record.sortValues.front() == value)
        return changes;
    record.sortValues = {value};
    record.sortOf.assign(record.files.size(), 0);
    row.choices.clear();
    row.shownSort = value == kNoSortTag ? std::wstring() : value;
    const bool remove = value == kNoSortTag;
    const wchar_t* sortField = Kinds()[size_t(kind)].sortField;
    for (size_t j = 0; j < record.files.size(); ++j) {
        const uint32_t p = record.files[j];
        if (p >= mPaths.size() || mPaths[p].empty())
            continue;
        FixTagsItem change;
        change.path = XStr(mPaths[p]);
        change.saveUndo = saveUndo;
        // A file with several values keeps the sort values of the others.
        std::wstring written = remove ? std::wstring() : value;
        auto multi = mMultiSorts[size_t(kind)].find(p);
        if (multi != mMultiSorts[size_t(kind)].end() && j < record.valueIndexes.size() &&
            record.valueIndexes[j] < multi->second.size()) {
            // The kept places are updated too, so later edits build on this one: {"SA", "SB"} with
            // "SX" for the first value is written as "SX\rSB".
            std::vector<std::wstring>& byPosition = multi->second;
            byPosition[record.valueIndexes[j]] = written;
            // Empty places at the end are dropped, but earlier ones stay to hold the order: {"",
            // "SY"} is written as "\rSY" and {"SX", ""} as "SX".
            size_t used = byPosition.size();
            while (used > 0 && byPosition[used - 1].empty())
                --used;
            written.clear();
            for (size_t i = 0; i < used; ++i)
                written += (i ? L"\r" : L"") + byPosition[i];
        }
        // Reached with nothing left for any value of the file, so the field is removed, not
        // written empty.
        if (written.empty())
            change.removals.Add(sortField);
        else
            change.changes.Add(sortField, written.c_str());
        changes.push_back(std::move(change));
    }
    return changes;
}

std::vector<std::string> CZSortTags::FilesOfRow(int kind, const Row& row) const
{
    if (kind < 0 || kind >= kKindCount || row.separator || row.position < 0 ||
        size_t(row.position) >= mKinds[size_t(kind)].size())
        return {};
    return NaturalSortedPaths(mKinds[size_t(kind)][size_t(row.position)].files, mPaths);
}

std::wstring CZSortTags::ProposedSortValue(const std::wstring& value)
{
    return NormaliseArtistForMatch(XStr(value.c_str())).p;
}
