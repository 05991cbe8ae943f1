// The browse engine's further services: the folder view, free-text search,
// node look-ups and cover re-encoding.
#include "library/browse/MediaLibBrowser.h"

#include "base/files/XFindFile.h"
#include "base/files/XPath.h"
#include "library/watch/WatchedFolderList.h"
#include "tags/picture/ArtImage.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

using clMediaLibDatabase_structs::STATable;

namespace {

// Whatever the single FindNext turns up is enough, a subfolder or a file of an unreadable type
// alike, so a folder without playable files still counts as having entries.
bool FolderHasEntries(const XStr& folder)
{
    XFindFile find(L"*.*", folder.p);
    return find.FindNext();
}

// Paths that differ only in case compare as equal, and the stable sort keeps them in the order
// they were found.
void SortNoCase(std::vector<XStr>& list)
{
    std::stable_sort(list.begin(), list.end(),
                     [](const XStr& a, const XStr& b) { return XStrCompare(a.p, b.p, 0, true) < 0; });
}

// Only A to Z change (65 + 32 = 97, "a"); an accented capital stays distinct from its small form.
// Search texts and row texts both pass through here, so they meet in the same form.
void AsciiLower(std::wstring& text)
{
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z')
            c = wchar_t(c + 32);
}

// Calls back with every word of a text: a run of characters from "0" (48)
// up, ASCII letters lower-cased.
template <class F>
void ForEachWord(const wchar_t* text, F&& word)
{
    // A null text becomes an empty one and yields no words.
    std::wstring t(text ? text : L"");
    AsciiLower(t);
    size_t start = 0;
    // The loop runs one step past the last character, so a word at the very end is closed by the
    // same branch as one before a separator.
    for (size_t i = 0; i <= t.size(); ++i) {
        // "AC/DC 12" gives "ac", "dc" and "12", since "/" (47) and the space (32) lie below 48. An
        // apostrophe (39) splits too, while ":" (58) and "_" (95) stay part of the word.
        if (i < t.size() && uint32_t(t[i]) >= 48)
            continue;
        // Two separators in a row leave an empty run, which is not a word.
        if (i > start)
            word(t.substr(start, i - start));
        start = i + 1;
    }
}

} // namespace

// The words of a search text, each with how often it occurs.
struct SearchWordSet {
    // The place is also the word's id during a search: it indexes multiplicity here and the
    // counters of SearchRun.
    std::unordered_map<std::wstring, size_t> position;  // word -> its place among the distinct words
    std::vector<uint32_t> multiplicity;
    // Repeats count: "the the cat" gives the places the = 0 and cat = 1, multiplicity {2, 1} and a
    // total of 3.
    uint32_t total = 0;

    explicit SearchWordSet(const wchar_t* text)
    {
        ForEachWord(text, [this](const std::wstring& w) {
            // emplace leaves a known word alone and returns its entry, so it->second is the right
            // place either way. For a new word the size before the push_back is its place.
            auto [it, added] = position.emplace(w, multiplicity.size());
            if (added)
                multiplicity.push_back(0);
            ++multiplicity[it->second];
            ++total;
        });
    }
};

namespace {

// The columns the search reads (those the table has), in the order it tests
// them, and how a row's fields are taken from the statement's values.
struct SearchColumns {
    // Places 0 to 3 are fixed (iId, FileIndexIDX, ArtIndex, title) and the row callbacks use them
    // as plain numbers. New columns have to go after them.
    std::vector<std::pair<XStr, const STATable*>> tested;  // column name, its value table (null: plain)
    std::vector<int32_t> positions;  // of the tested columns among the selected ones; empty until the first row
    XStr sql;

    explicit SearchColumns(clMediaLibDatabase& database)
    {
        auto add = [&](const XStr& column, const wchar_t* table) {
            tested.emplace_back(column, table ? database.FindValueTable(table) : nullptr);
        };
        add(XStr(L"iId"), nullptr);
        add(XStr(L"FileIndexIDX"), nullptr);
        add(XStr(L"ArtIndex"), nullptr);
        add(XStr(L"title"), nullptr);  // also the first text tested
        // Only columns the table has: a custom spec file without one of them
        // still finds what the others hold.
        auto hasColumn = [&](const XStr& name, uint32_t k) {
            // k may equal Count: a Count of 2 lets k = 0, 1 and 2 through and stops 3.
            for (const ColumnSpec& spec : database.Columns)
                if (XStrEqualExact(spec.Name.p, name.p) && k <= spec.Count)
                    return true;
            return false;
        };
        const std::pair<const wchar_t*, const wchar_t*> multi[] = {
            {L"t_artist", L"t_artist"}, {L"t_album artist", L"t_artist"}, {L"t_composer", L"t_composer"},
            {L"t_genre", L"t_genre"}};
        // The first name is the column, the second the value table its numbers point into; album
        // artists share the table of the artists. Each column is tried for k = 0 to 3.
        for (const auto& [column, table] : multi)
            for (uint32_t k = 0; k < 4; ++k)
                if (hasColumn(XStr(column), k))
                    add(SqlColumnName(XStr(column), k), table);
        for (const auto& [column, table] : std::initializer_list<std::pair<const wchar_t*, const wchar_t*>>{
                 {L"year", nullptr}, {L"t_album", L"t_album"}, {L"t_conductor", L"t_conductor"}})
            if (hasColumn(XStr(column), 0))
                add(XStr(column), table);

        // A name is selected once even if it is tested twice. That does no harm to the tested
        // list, because Resolve finds the positions by name and not by order.
        XStrList selected;
        for (const auto& column : tested) {
            const XStr quoted = SqlQuotedColumn(column.first);
            if (!selected.Find(quoted.p))
                selected.Add(quoted);
        }
        sql = L"SELECT ";
        sql.Append(selected.Join(L", ").p);
        sql.Append(L" FROM uMediaTable;");
    }

    // The names are looked up on the first row only, as a statement's columns do not change
    // between rows. This has to run before Text or ForEachField, which index positions unchecked.
    void Resolve(int columns, char** names)
    {
        if (!positions.empty())
            return;
        for (const auto& column : tested)
            positions.push_back(FindColumnIndex(columns, names, SqlColumnName(column.first)));
    }
    // The text of the i-th tested column (empty when absent or NULL).
    XStr Text(size_t i, int columns, char** values) const
    {
        return GetColumnText(positions[i], values, columns);
    }
    // The first two tested columns are iId and FileIndexIDX, the third
    // ArtIndex, the fourth the title; from the title on, calls
    // field(table, index, text) with each field that holds something, in
    // order: a value table's entry (text null) or a plain column's text
    // (table null), until field returns true. True when it did.
    template <class F>
    bool ForEachField(int columns, char** values, F&& field) const
    {
        // Starting at the title keeps the numbers in iId, FileIndexIDX and ArtIndex from matching
        // a number in the search text.
        for (size_t i = 3; i < tested.size(); ++i) {
            const int32_t at = positions[i];
            const char* raw = at >= 0 && at < columns ? values[at] : nullptr;
            if (!raw || !*raw)
                continue;
            if (const STATable* table = tested[i].second) {
                // A column with a value table holds an index into it. Zero, negative numbers and
                // anything from Count() up have no entry to read and are passed over like an empty
                // field.
                const long long index = std::strtoll(raw, nullptr, 10);
                if (index <= 0 || uint64_t(index) >= table->Count())
                    continue;
                if (field(table, uint32_t(index), nullptr))
                    return true;
            } else if (field(nullptr, 0u, raw)) {
                return true;
            }
        }
        return false;
    }
};

// Word ids of a text, and of the values of value tables worked out once per
// value.
class WordIdCache {
public:
    // wordId(const std::wstring&) gives a word's id, or -1 for a word that
    // is not wanted.
    template <class WordId>
    const std::vector<uint32_t>& Of(const STATable* table, uint32_t index, WordId&& wordId)
    {
        // A handful of tables: a look along the list beats hashing.
        ValueWords* found = nullptr;
        // The returned reference points into the cache, whose lists are thrown away when a table
        // changes size. Both callers finish with it before they call again.
        for (auto& [t, words] : valueWords)
            if (t == table)
                found = &words;
        if (!found)
            found = &valueWords.emplace_back(table, ValueWords()).second;
        ValueWords& cache = *found;
        // On first use the sizes differ (0 against Count()), so this also does the initial sizing.
        // If the table's size changes later, all its cached ids are dropped.
        if (cache.known.size() != table->Count()) {
            cache.known.assign(table->Count(), 0);
            cache.ids.assign(table->Count(), {});
        }
        // A flag of its own is needed because an empty id list is also a valid result, for a value
        // with no wanted word. The cached ids assume that wordId gives the same answer for a word
        // throughout the run.
        if (!cache.known[index]) {
            Collect(table->At(index)->Value.p, cache.ids[index], wordId);
            cache.known[index] = 1;
        }
        return cache.ids[index];
    }
    // Appends without clearing, so callers that reuse a list clear it first. A word that occurs
    // twice gives its id twice, which both the counting and the index depend on.
    template <class WordId>
    static void Collect(const wchar_t* text, std::vector<uint32_t>& ids, WordId&& wordId)
    {
        ForEachWord(text, [&](const std::wstring& w) {
            const int64_t id = wordId(w);
            if (id >= 0)
                ids.push_back(uint32_t(id));
        });
    }

private:
    struct ValueWords {
        std::vector<uint8_t> known;
        std::vector<std::vector<uint32_t>> ids;
    };
    std::vector<std::pair<const STATable*, ValueWords>> valueWords;
};

// A search reading every row.
struct SearchRun {
    const SearchWordSet* words;
    STBrowseResults* results;
    SearchColumns columns;
    WordIdCache cache;
    // One per distinct search word, counted over all fields of the current row.
    std::vector<uint32_t> counters;
    // The sum of the counters; the row matches when it reaches words->total.
    uint32_t matched = 0;

    int64_t WordId(const std::wstring& w) const
    {
        const auto it = words->position.find(w);
        return it == words->position.end() ? -1 : int64_t(it->second);
    }
    // Counts the words that the search still needs; true once all are found.
    bool Count(const std::vector<uint32_t>& ids)
    {
        for (uint32_t id : ids) {
            // Surplus occurrences must not stand in for a missing word. For "the cat", a row
            // holding "the the" counts one "the", skips the second and stays at 1 of 2.
            if (counters[id] >= words->multiplicity[id])
                continue;
            ++counters[id];
            if (++matched == words->total)
                return true;
        }
        return false;
    }
};

// Every path returns 0, for a skipped row as much as for an added one.
int AddSearchRow(void* context, int columns, char** values, char** names)
{
    auto* run = static_cast<SearchRun*>(context);
    SearchColumns& cols = run->columns;
    cols.Resolve(columns, names);
    // A search without words matches no row, instead of every row.
    if (cols.Text(0, columns, values).IsEmpty() || run->words->total == 0)
        return 0;
    // The counters restart for each row but not for each field, so one word may come from the
    // title and another from the artist.
    std::fill(run->counters.begin(), run->counters.end(), 0u);
    run->matched = 0;
    auto wordId = [run](const std::wstring& w) { return run->WordId(w); };
    std::vector<uint32_t> ids;
    const bool match = cols.ForEachField(columns, values, [&](const STATable* table, uint32_t index, const char* raw) {
        if (table)
            return run->Count(run->cache.Of(table, index, wordId));
        ids.clear();
        WordIdCache::Collect(XStr::FromUTF8(raw).p, ids, wordId);
        return run->Count(ids);
    });
    // The title names the item, so without that column nothing is added. A row whose title is NULL
    // can still match through its other fields.
    if (!match || cols.positions[3] < 0)
        return 0;
    STBrowseItem* item = run->results->AddItem(cols.Text(3, columns, values).p);
    item->Value1 = uint32_t(cols.Text(1, columns, values).ToInt64());
    item->Value2 = uint32_t(cols.Text(2, columns, values).ToInt64());
    return 0;
}

// Reading the rows into the word index.
struct SearchIndexBuild {
    // BuildSearchIndex fills this struct by position, so the order of the members matters.
    SearchColumns columns;
    WordIdCache cache;
    std::unordered_map<std::wstring, uint32_t>* wordIds;
    // One list per word id, holding a row's ordinal once for each occurrence. Ordinals are handed
    // out in rising order, so each list ascends, and the binary search in Search needs that.
    std::vector<std::vector<uint32_t>>* postings;
    // Maps an ordinal to the row's iId.
    std::vector<int64_t>* rowIds;
    bool* hasTitle;
};

int AddIndexRow(void* context, int columns, char** values, char** names)
{
    auto* build = static_cast<SearchIndexBuild*>(context);
    SearchColumns& cols = build->columns;
    cols.Resolve(columns, names);
    const XStr id = cols.Text(0, columns, values);
    // Such a row takes no ordinal, so rowIds has no gaps.
    if (id.IsEmpty())
        return 0;
    *build->hasTitle = cols.positions[3] >= 0;
    // Taken before the push_back, so the ordinal is the place of this row's id in rowIds.
    const uint32_t ordinal = uint32_t(build->rowIds->size());
    build->rowIds->push_back(id.ToInt64());
    auto wordId = [build](const std::wstring& w) {
        // wordIds and postings grow together: a new word's id is the place of the list added for
        // it just below. Unlike in a search no word is refused, so -1 never comes back.
        const auto [it, added] = build->wordIds->emplace(w, uint32_t(build->postings->size()));
        if (added)
            build->postings->emplace_back();
        return int64_t(it->second);
    };
    std::vector<uint32_t> ids;
    auto post = [&](const std::vector<uint32_t>& words) {
        // Equal ordinals end up next to each other: if row 7 has "the" twice in its title and once
        // in its artist, the list gets 7, 7, 7.
        for (uint32_t w : words)
            (*build->postings)[w].push_back(ordinal);
    };
    cols.ForEachField(columns, values, [&](const STATable* table, uint32_t index, const char* raw) {
        if (table) {
            post(build->cache.Of(table, index, wordId));
        } else {
            ids.clear();
            WordIdCache::Collect(XStr::FromUTF8(raw).p, ids, wordId);
            post(ids);
        }
        // Returning false makes ForEachField go on, so every field gets indexed.
        return false;
    });
    return 0;
}

struct SearchItems {
    STBrowseResults* results;
    const std::vector<int64_t>* ids;  // null: every row is wanted
    // Carried from row to row and never reset, so one SearchItems serves a single pass.
    size_t next = 0;                  // the first id not yet met
};

// Rows of iId, FileIndexIDX, ArtIndex and title.
int AddSearchItem(void* context, int columns, char** values, char**)
{
    auto* items = static_cast<SearchItems*>(context);
    // The values are taken by position, so the statement must select the four columns in this
    // order.
    if (columns < 4 || !values[0])
        return 0;
    if (items->ids) {
        // Both ascend: skip the ids the rows passed by.
        const int64_t id = std::strtoll(values[0], nullptr, 10);
        // With ids {3, 9} and rows 1, 3, 5, 9: row 1 is refused, row 3 matches, row 5 moves next
        // on to 9 and is refused, row 9 matches.
        while (items->next < items->ids->size() && (*items->ids)[items->next] < id)
            ++items->next;
        if (items->next == items->ids->size() || (*items->ids)[items->next] != id)
            return 0;
    }
    auto text = [&](int c) { return values[c] ? XStr::FromUTF8(values[c]) : XStr(); };
    STBrowseItem* item = items->results->AddItem(text(3).p);
    item->Value1 = uint32_t(text(1).ToInt64());
    item->Value2 = uint32_t(text(2).ToInt64());
    return 0;
}

} // namespace

// Index 0 or one outside folderPaths lists the watched folders; any other lists that folder's
// contents. Results are added to what the caller passed in, with no clearing, and the answer is
// true even when nothing was found.
bool MediaLibBrowser::BrowseFolders(STBrowseResults& results, uint32_t folderIndex)
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
    // The filler takes place 0, so real folders start at 1 and 0 is free to mean the top level.
    if (folderPaths.Count() == 0)
        folderPaths.Add(L"DUMMY");
    const bool top = folderIndex == 0 || folderIndex >= folderPaths.Count();
    std::vector<XStr> folders, files;
    if (top) {
        WatchedFolderList watched(false);
        XStrList list;
        watched.GetFolders(list);
        for (int64_t i = 0; i < list.Count(); ++i)
            folders.push_back(list[i]);
    } else {
        fileExtensions.Clear();
        for (const std::string& e : ReadableExtensions())
            fileExtensions.Add(XStr(e));
        XFindFile find(L"*.*", folderPaths[folderIndex].p);
        while (find.FindNext()) {
            const XStr path = find.foundPath;
            if (find.IsDirectory()) {
                // Empty subfolders are not shown.
                if (FolderHasEntries(path))
                    folders.push_back(path);
            } else if (fileExtensions.Find(GetFileExtension(path).p, true)) {
                files.push_back(path);
            }
        }
    }
    SortNoCase(folders);
    SortNoCase(files);

    for (const XStr& folder : folders) {
        // Each listing appends its folders and removes none, so indices handed out earlier keep
        // their meaning. It must come before NodeIndex is set, which is taken from the last place.
        folderPaths.Add(folder);
        XStr trimmed = folder;
        // Without this, a path that ends in a slash would have no last part to use as a name.
        RemoveTrailingSlashes(trimmed);
        XStr name = GetFileName(trimmed);
        // Top level only, where folders of the same name may come from different drives:
        // "d:\Music" becomes "Music (D:)". FindChar counts from 1, with 0 for not found. A bare
        // drive already has the colon in its name, and a network path has none, so both stay as
        // they are.
        if (top && !name.FindChar(L':') && folder.FindChar(L':') == 2) {
            const XStr drive = folder.Left(2).ToUpper();
            name.Append(XStrFormat(L" (%s)", drive.p).p);
        }
        STBrowseContainer* container = results.AddContainer(name.p);
        container->ObjClass = L"file.system.browse";
        container->NodeIndex = uint32_t(folderPaths.Count() - 1);
        container->ArtIndex = 0;
    }
    for (const XStr& file : files) {
        // A readable file on disk that the database does not know is left out.
        const uint32_t at = database.FindFile(file);
        if (at == clMediaLibDatabase::kNone)
            continue;
        const auto* entry = database._FileNameToDB.GetSorted(at);
        STBrowseItem* item = results.AddItem(GetFileName(file).p);
        item->Value1 = entry->FileIndexIDX;
        item->Value2 = entry->ArtIndex;
    }
    return true;
}

// Needs no index and leaves searchIndex alone: each row is tested as it is read, and hits appear
// in reading order.
void MediaLibBrowser::SearchAllRows(const wchar_t* text, STBrowseResults& results)
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
    results.Containers.Clear();
    results.Items.Clear();
    const SearchWordSet words(text);
    SearchRun run{&words, &results, SearchColumns(database), {}, {}, 0};
    // Must precede Exec, because the counters are indexed by word id without a check.
    run.counters.assign(words.multiplicity.size(), 0u);
    XStr error;
    database.Exec(run.columns.sql.p, error, &AddSearchRow, &run);
}

void MediaLibBrowser::BuildSearchIndex()
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
    searchIndex = SearchIndex();
    // Noted before the rows are read, so a change of version from here on makes the next Search
    // rebuild.
    searchIndex.rowsVersion = database.RowsVersion();
    searchIndex.built = true;
    // These pointers lead into searchIndex, so it has to be reset before this point and not
    // replaced until the pass is over.
    SearchIndexBuild build{SearchColumns(database), {},           &searchIndex.wordIds, &searchIndex.postings,
                           &searchIndex.rowIds,      &searchIndex.hasTitle};
    XStr error;
    database.Exec(build.columns.sql.p, error, &AddIndexRow, &build);
}

// Rebuilds the index first if the rows have changed since it was built. BuildSearchIndex takes the
// same lock again, which works because the mutex is recursive.
void MediaLibBrowser::Search(const wchar_t* text, STBrowseResults& results)
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
    results.Containers.Clear();
    results.Items.Clear();
    if (!searchIndex.built || searchIndex.rowsVersion != database.RowsVersion())
        BuildSearchIndex();
    const SearchWordSet words(text);
    // Past this point there is at least one word, so lists[0] exists below.
    if (words.total == 0 || !searchIndex.hasTitle)
        return;
    // A row matches when it holds every word at least as often as the text:
    // an ordinal occurring that many times in the word's list. The rarest
    // word gives the candidates, the others only remove some.
    std::vector<std::pair<const std::vector<uint32_t>*, uint32_t>> lists;
    for (const auto& [word, place] : words.position) {
        const auto it = searchIndex.wordIds.find(word);
        // A word that no row holds settles it: nothing can match.
        if (it == searchIndex.wordIds.end())
            return;
        lists.emplace_back(&searchIndex.postings[it->second], words.multiplicity[place]);
    }
    std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.first->size() < b.first->size(); });
    std::vector<uint32_t> found;
    {
        const auto& [list, times] = lists[0];
        // Steps through runs of equal ordinals. With {2, 2, 5, 7, 7} and times = 2, the runs of 2
        // and 7 are long enough and 5 is not, so found becomes {2, 7}, still ascending.
        for (size_t i = 0; i < list->size();) {
            size_t end = i;
            while (end < list->size() && (*list)[end] == (*list)[i])
                ++end;
            if (end - i >= times)
                found.push_back((*list)[i]);
            i = end;
        }
    }
    for (size_t l = 1; l < lists.size() && !found.empty(); ++l) {
        const std::vector<uint32_t>& list = *lists[l].first;
        const uint32_t times = lists[l].second;
        size_t kept = 0;
        // Both sequences ascend, so the position only moves forward and each look-up covers just
        // the rest of the list.
        auto from = list.begin();
        for (uint32_t ordinal : found) {
            from = std::lower_bound(from, list.end(), ordinal);
            // The size test comes first so that the access stays inside the list. Equal ordinals
            // adjoin, so one look suffices: in {2, 5, 5, 7} with times = 2, from stands on the
            // first 5 and the next entry is 5 too, so 5 is kept.
            if (size_t(list.end() - from) >= times && *(from + (times - 1)) == ordinal)
                found[kept++] = ordinal;
        }
        found.resize(kept);
    }
    std::vector<int64_t> ids;
    ids.reserve(found.size());
    for (uint32_t ordinal : found)
        ids.push_back(searchIndex.rowIds[ordinal]);
    AddSearchItems(ids, results);
}

void MediaLibBrowser::AddSearchItems(const std::vector<int64_t>& ids, STBrowseResults& results)
{
    if (ids.empty())
        return;
    // AddSearchItem reads these columns by position, title last.
    const XStr head = XStr(L"SELECT iId, FileIndexIDX, ArtIndex, ", SqlQuotedColumn(XStr(L"title")).p);
    XStr error;
    // Many rows: one pass over the table costs less than looking each up.
    if (ids.size() * 8 > searchIndex.rowIds.size()) {
        SearchItems items{&results, &ids};
        database.Exec(XStr(head.p, L" FROM uMediaTable;").p, error, &AddSearchItem, &items);
        return;
    }
    // Limits the bound values in one statement: 600 ids go out as 256, 256 and 88.
    constexpr size_t kPerStatement = 256;
    for (size_t first = 0; first < ids.size(); first += kPerStatement) {
        const size_t n = std::min(kPerStatement, ids.size() - first);
        XStr sql(head.p, L" FROM uMediaTable WHERE iId IN (?");
        std::vector<clMediaLibDatabase::BoundValue> values(n);
        for (size_t i = 0; i < n; ++i) {
            if (i > 0)
                sql.Append(L",?");
            // The i-th value belongs to the i-th question mark; the first mark is already in the
            // text above.
            values[i].Number = ids[first + i];
        }
        sql.Append(L") ORDER BY iId;");
        // The WHERE clause has already picked the rows, so the callback need not filter.
        SearchItems items{&results, nullptr};
        database.Exec(sql.p, values, error, &AddSearchItem, &items);
    }
}

// When it returns false, both output strings are left untouched.
bool MediaLibBrowser::GetNodeAlbum(uint32_t nodeIndex, XStr& albumTitle, XStr& albumArtist)
{
    const STBrowseNode* node = Node(nodeIndex);
    if (!node || node->AlbumTitle.IsEmpty())
        return false;
    albumTitle = node->AlbumTitle;
    albumArtist = node->AlbumArtist;
    return true;
}

XStr MediaLibBrowser::GetObjClassAt(uint32_t nodeIndex)
{
    // An index beyond the node table never reaches GetObjClass.
    return nodeIndex < nodes.Count() ? GetObjClass(nodeIndex) : XStr(L"0");
}

void ConvertArtBlob(XMem& bytes, uint32_t sourceFormat, uint32_t targetFormat)
{
    // An empty blob stays empty and the encoder is not called.
    if (bytes.size == 0)
        return;
    EncodeArtImage(bytes, 75, sourceFormat, targetFormat);
}
