/*
 * Collects the values used in each tag field with the positions of the files that carry them, and
 * suggests one spelling for values that look alike. Load or LoadValues gathers the values and
 * Finish sorts them into mFields; BuildRows turns one field into rows, grouping values by the key
 * from MakeCombineKeys. Apply renames an item in memory and returns the file changes without
 * writing them, and ReplaceFiles puts in what files hold after a new read. A row names its item by
 * index into mFields, so rows must be rebuilt after a load or ReplaceFiles.
 */
#include "idtags/browse/CZRecommendations.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text/XStr.h"
#include "idtags/browse/CZLibraryTags.h"

namespace {

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    return text.size() >= prefix.size() && AsciiLower(text.substr(0, prefix.size())) == AsciiLower(prefix);
}

// The size test has to come first: with a text shorter than the suffix the subtraction would wrap
// around.
bool EndsWithNoCase(const std::wstring& text, const std::wstring& suffix)
{
    return text.size() >= suffix.size() && AsciiLower(text.substr(text.size() - suffix.size())) == AsciiLower(suffix);
}

// Searches a folded copy and makes the same replacement in both strings, so their positions stay
// in step. The search goes on behind the inserted text, which is therefore not matched again. The
// text to replace must not be empty, because an empty needle is found everywhere.
void ReplaceAllNoCase(std::wstring& text, const std::wstring& what, const std::wstring& with)
{
    const std::wstring needle = AsciiLower(what);
    std::wstring lower = AsciiLower(text);
    size_t at = 0;
    while ((at = lower.find(needle, at)) != std::wstring::npos) {
        text.replace(at, what.size(), with);
        lower.replace(at, what.size(), with);
        at += with.size();
    }
}

// The ranges cover ASCII punctuation except square brackets and braces, which therefore stay in
// the match key.
bool IsJoinPunctuation(wchar_t c)
{
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || c == 0x5C || c == 0x5E || c == 0x5F ||
           c == 0x60 || c == 0x7C || c == 0x7E || c == 0xA3;
}

// Values in the lists' order: ASCII case ignored, then exact.
bool ValueLess(const std::wstring& a, const std::wstring& b)
{
    // Falling back to the exact text makes only identical strings equal, so duplicates end up side
    // by side after a sort. The merge in ReplaceFiles depends on that.
    const std::wstring la = AsciiLower(a), lb = AsciiLower(b);
    return la != lb ? la < lb : a < b;
}

// The non-empty values (not trimmed) of each field of a file's tags.
template <class Visit>
void VisitValues(NTag& tags, const Visit& visit)
{
    for (int f = 0; f < CZRecommendations::kFieldCount; ++f) {
        const XStr value = tags.GetValue(Wide(CZRecommendations::FieldNames()[size_t(f)]).c_str());
        if (value.IsEmpty())
            continue;
        for (const std::wstring& piece : SplitAtCR(value.p))
            if (!piece.empty())
                visit(f, piece);
    }
}

bool IsPersonField(const std::string& name)
{
    const std::wstring lower = AsciiLower(Wide(name));
    // Only the start of the name is compared. Of the names in FieldNames, Artist, Album Artist and
    // Composer pass; Conductor does not.
    for (const wchar_t* p : {L"artist", L"album artist", L"composer", L"performer"})
        if (lower.rfind(p, 0) == 0)
            return true;
    return false;
}

}  // namespace

// Derives two texts from one value: the display form to recommend, and a match key that is equal
// for spellings meant to be one. The score counts what the key had to drop, so the fuller spelling
// wins. "The Beatles" gives "beatles" with 3 (2 for the article, 1 for capitals), "Beatles, The"
// gives the same key with 2, and "beatles" has 0.
CombineKeys MakeCombineKeys(const std::wstring& value)
{
    CombineKeys keys;
    std::wstring display = value;
    // A slash separates names, as in "A/B", which becomes "A; B". A value containing "ac/dc" in
    // any case keeps all its slashes.
    if (AsciiLower(display).find(L"ac/dc") == std::wstring::npos)
        std::replace(display.begin(), display.end(), L'/', L'\r');
    // Each joiner becomes a CR first, so one split handles them all: "A feat. B; C" is shown as
    // "A; B; C".
    for (const wchar_t* joiner : {L"; ", L" feat. ", L" feat ", L" ft. ", L" ft ", L" feature ", L" featuring "})
        ReplaceAllNoCase(display, joiner, L"\r");
    for (std::wstring piece : SplitAtCR(display)) {
        const size_t first = piece.find_first_not_of(L' ');
        // A piece of nothing but spaces has no first character to cut from and becomes empty.
        piece = first == std::wstring::npos ? std::wstring() : piece.substr(first, piece.find_last_not_of(L' ') - first + 1);
        if (!keys.display.empty())
            keys.display += L"; ";
        keys.display += piece;
    }

    // Starts again from the raw value, not the display form, so joiner words stay in the key: "A
    // feat. B" gives "afeatb" and does not group with "A; B", which gives "ab".
    std::wstring key = value;
    if (std::any_of(key.begin(), key.end(), [](wchar_t c) { return c >= 0x80; })) {
        const std::wstring folded = XStr::FoldAccents(key.c_str()).p;
        // Letters that folding leaves alone earn no point; only a real change shows that this
        // spelling carries accents.
        if (folded != key)
            ++keys.score;
        key = folded;
    }
    if (StartsWithNoCase(key, L"the ")) {
        key.erase(0, 4);
        keys.score += 2;
    }
    if (EndsWithNoCase(key, L", the")) {
        key.erase(key.size() - 5);
        keys.score += 1;
    }
    std::wstring kept;
    bool punctuation = false;
    for (wchar_t c : key) {
        // Spaces go without a point but punctuation earns one, however many marks there are:
        // "Jay-Z" and "Jay Z" share "jayz" with scores 2 and 1.
        if (c == L' ')
            continue;
        if (IsJoinPunctuation(c)) {
            punctuation = true;
            continue;
        }
        kept += c;
    }
    if (punctuation)
        ++keys.score;
    keys.matchKey = AsciiLower(kept);
    if (keys.matchKey != kept)
        ++keys.score;
    return keys;
}

// The order fixes the field numbers used as indices into mFields, and the list must have
// kFieldCount names.
const std::vector<std::string>& CZRecommendations::FieldNames()
{
    static const std::vector<std::string> names = {"Artist", "Album Artist", "Composer", "Conductor",
                                                   "Genre",  "Style",        "Mood"};
    return names;
}

bool CZRecommendations::Load(IDTagsModel& model, const std::function<void(int percent)>& progress, std::string& error)
{
    std::array<std::unordered_map<std::wstring, std::vector<uint32_t>>, kFieldCount> maps;
    const bool ok = ReadLibraryTags(
        model, progress,
        [&](uint32_t position, NTag& tags) {
            // Files are visited in ascending position, so each value's list is already sorted, as
            // ReplaceFiles needs it for its insertions and merges.
            VisitValues(tags, [&](int f, const std::wstring& piece) { maps[size_t(f)][piece].push_back(position); });
        },
        mPaths, error);
    std::array<std::vector<std::pair<std::wstring, std::vector<uint32_t>>>, kFieldCount> found;
    if (ok)
        for (int f = 0; f < kFieldCount; ++f)
            for (auto& entry : maps[size_t(f)])
                found[size_t(f)].emplace_back(entry.first, std::move(entry.second));
    // Runs after a failure as well, with nothing found, so values of an earlier load do not stay
    // behind.
    Finish(found);
    return ok;
}

// Takes ready values in place of a model: the index in files is the position, and paths must
// follow the same order.
void CZRecommendations::LoadValues(const std::vector<std::array<std::wstring, kFieldCount>>& files,
                                   const std::vector<std::string>& paths)
{
    mPaths = paths;
    std::array<std::vector<std::pair<std::wstring, std::vector<uint32_t>>>, kFieldCount> found;
    for (int f = 0; f < kFieldCount; ++f) {
        std::unordered_map<std::wstring, size_t> at;
        auto& list = found[size_t(f)];
        for (size_t i = 0; i < files.size(); ++i)
            for (const std::wstring& piece : SplitAtCR(files[i][size_t(f)])) {
                if (piece.empty())
                    continue;
                // When the piece is known, emplace returns its existing slot: "Rock" in files 0
                // and 2 becomes one entry with positions 0 and 2. Slots are kept as indices
                // because the list may move as it grows.
                auto [it, added] = at.emplace(piece, list.size());
                if (added)
                    list.emplace_back(piece, std::vector<uint32_t>{});
                list[it->second].second.push_back(uint32_t(i));
            }
    }
    Finish(found);
}

// Moves the values and position lists out of found, which the callers do not use afterwards.
void CZRecommendations::Finish(std::array<std::vector<std::pair<std::wstring, std::vector<uint32_t>>>, kFieldCount>& found)
{
    for (int f = 0; f < kFieldCount; ++f) {
        auto& out = mFields[size_t(f)];
        out.clear();
        for (auto& entry : found[size_t(f)])
            out.push_back(STCombineTags{std::move(entry.first), std::move(entry.second)});
        std::sort(out.begin(), out.end(),
                  [](const STCombineTags& a, const STCombineTags& b) { return ValueLess(a.value, b.value); });
    }
}

// Works in three passes: take the given files out of every value, add them back under the tags
// just read, then tidy the lists. A file that could not be read is only taken out. Items may move
// or vanish, so indices held in older rows no longer fit.
void CZRecommendations::ReplaceFiles(const std::vector<LibraryFileTags>& files)
{
    std::unordered_set<uint32_t> replaced;
    for (const LibraryFileTags& file : files)
        replaced.insert(file.position);
    for (auto& items : mFields)
        for (STCombineTags& item : items)
            std::erase_if(item.files, [&](uint32_t p) { return replaced.count(p) != 0; });
    for (const LibraryFileTags& file : files) {
        if (!file.read)
            continue;
        // VisitValues wants tags it may change, and the files come in as const, hence the copy.
        NTag tags = file.tags;
        VisitValues(tags, [&](int f, const std::wstring& piece) {
            auto& items = mFields[size_t(f)];
            auto it = std::find_if(items.begin(), items.end(),
                                   [&](const STCombineTags& i) { return i.value == piece; });
            if (it == items.end()) {
                items.push_back(STCombineTags{piece, {}});
                // Adding an item may move the storage, so the iterator is taken afresh.
                it = items.end() - 1;
            }
            std::vector<uint32_t>& positions = it->files;
            // Inserting at the upper bound keeps the positions ascending: 3 goes between 1 and 4.
            positions.insert(std::upper_bound(positions.begin(), positions.end(), file.position), file.position);
        });
    }
    for (auto& items : mFields) {
        // Values that no file carries any longer disappear here, including an old spelling whose
        // last file was changed.
        std::erase_if(items, [](const STCombineTags& i) { return i.files.empty(); });
        // An applied value may have met the same value's own item.
        std::stable_sort(items.begin(), items.end(),
                         [](const STCombineTags& a, const STCombineTags& b) { return ValueLess(a.value, b.value); });
        std::vector<STCombineTags> merged;
        for (STCombineTags& item : items) {
            if (!merged.empty() && merged.back().value == item.value) {
                std::vector<uint32_t>& into = merged.back().files;
                const size_t middle = into.size();
                into.insert(into.end(), item.files.begin(), item.files.end());
                // Both halves are sorted already, so 1, 4 followed by 2 merges into 1, 2, 4
                // without a full sort.
                std::inplace_merge(into.begin(), into.begin() + std::ptrdiff_t(middle), into.end());
            } else
                merged.push_back(std::move(item));
        }
        items = std::move(merged);
    }
}

// First settles the best spelling for each match key, then makes rows from the field's items in
// their order. The search looks at the current value, not at the recommendation.
std::vector<CZRecommendations::Row> CZRecommendations::BuildRows(int field, bool onlyRecommended,
                                                                 const std::string& search) const
{
    std::vector<Row> rows;
    if (field < 0 || field >= kFieldCount)
        return rows;
    const std::string& name = FieldNames()[size_t(field)];
    // The recommended spelling of each match key: the display form with the
    // best score, then the most files; on a full tie the first met.
    std::unordered_map<std::wstring, std::wstring> best;
    // Genre and Style leave the map empty, so their rows carry no recommendation and
    // onlyRecommended gives an empty list for them.
    if (name != "Genre" && name != "Style") {
        // The person fields vote together, so a spelling common under Album Artist can be
        // recommended for Artist. Other fields count only their own values.
        std::vector<int> grouped;
        const bool person = IsPersonField(name);
        for (int f = 0; f < kFieldCount; ++f)
            if (f == field || (person && IsPersonField(FieldNames()[size_t(f)])))
                grouped.push_back(f);
        struct Spelling {
            std::wstring display;
            int score;
            size_t files;
        };
        std::unordered_map<std::wstring, std::vector<Spelling>> groups;
        for (int f : grouped)
            for (const STCombineTags& item : mFields[size_t(f)]) {
                CombineKeys keys = MakeCombineKeys(item.value);
                // A value the user emptied has no blanks at its ends.
                if (!item.value.empty() && (item.value.front() == L' ' || item.value.back() == L' '))
                    keys.score = -1;
                auto& group = groups[keys.matchKey];
                auto it = std::find_if(group.begin(), group.end(),
                                       [&](const Spelling& s) { return s.display == keys.display; });
                if (it == group.end())
                    group.push_back(Spelling{keys.display, keys.score, item.files.size()});
                else {
                    // Different values can share a display form: " Foo" with -1 and "Foo" with 1
                    // become one spelling with score 1 and the files of both.
                    it->score = std::max(it->score, keys.score);
                    it->files += item.files.size();
                }
            }
        for (auto& [key, group] : groups) {
            // A group is created together with its first spelling, so front exists. Score outranks
            // the file count: "The Beatles" with 3 in two files beats "beatles" with 0 in fifty.
            const Spelling* chosen = &group.front();
            for (const Spelling& s : group)
                if (s.score > chosen->score || (s.score == chosen->score && s.files > chosen->files))
                    chosen = &s;
            best.emplace(key, chosen->display);
        }
    }
    const std::vector<std::wstring> words = SearchWords(search);
    const auto& items = mFields[size_t(field)];
    for (size_t i = 0; i < items.size(); ++i) {
        // The index refers to the field's items, not to the returned rows, so it stays right when
        // rows before it are filtered out.
        Row row{items[i].value, {}, int(i)};
        if (!best.empty()) {
            auto it = best.find(MakeCombineKeys(row.value).matchKey);
            // Compared exactly with the raw value, so a lone "A feat. B" is still offered "A; B",
            // and one already in the chosen form is offered nothing.
            if (it != best.end() && it->second != row.value)
                row.recommended = it->second;
        }
        if (onlyRecommended && row.recommended.empty())
            continue;
        if (!MatchesSearchWords(row.value, words))
            continue;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gives the item its new value but leaves it in place, so the indices of other rows stay valid.
// Sorting and joining with an item of the same value wait for ReplaceFiles. An unchanged value or
// an index out of range yields no changes.
std::vector<FixTagsItem> CZRecommendations::Apply(int field, Row& row, const std::wstring& newValue, bool saveUndo)
{
    std::vector<FixTagsItem> changes;
    if (field < 0 || field >= kFieldCount || newValue == row.value)
        return changes;
    auto& items = mFields[size_t(field)];
    if (row.position < 0 || size_t(row.position) >= items.size())
        return changes;
    STCombineTags& item = items[size_t(row.position)];
    // Copied before the item is overwritten, because the changes below still need the old text.
    const std::wstring old = item.value;
    item.value = newValue;
    row.value = newValue;
    const XStr name(Wide(FieldNames()[size_t(field)]).c_str());
    // "A; B" means two values and is sent as A and B with a CR between them, without the replace
    // flag or the old value.
    const bool several = newValue.find(L"; ") != std::wstring::npos;
    std::wstring joined = newValue;
    ReplaceAllNoCase(joined, L"; ", L"\r");
    for (uint32_t p : item.files) {
        // Files without a known path get no change, though they stay counted under the renamed
        // item.
        if (p >= mPaths.size() || mPaths[p].empty())
            continue;
        FixTagsItem change;
        change.path = XStr(mPaths[p]);
        change.saveUndo = saveUndo;
        if (several)
            change.changes.Add(name.p, joined.c_str());
        else {
            // The old value travels beside the change: the queue replaces it
            // inside the file's field, so the field's other values stay.
            change.changes.Add(name.p, newValue.c_str());
            change.replace = true;
            change.replaceOld = XStr(old.c_str());
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

std::vector<std::string> CZRecommendations::FilesOfRow(int field, const Row& row) const
{
    if (field < 0 || field >= kFieldCount || row.position < 0 ||
        size_t(row.position) >= mFields[size_t(field)].size())
        return {};
    // The result is in natural path order and leaves out files without a path, so it does not line
    // up with the item's positions.
    return NaturalSortedPaths(mFields[size_t(field)][size_t(row.position)].files, mPaths);
}
