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

bool FolderHasEntries(const XStr& folder)
{
    XFindFile find(L"*.*", folder.p);
    return find.FindNext();
}

void SortNoCase(std::vector<XStr>& list)
{
    std::stable_sort(list.begin(), list.end(),
                     [](const XStr& a, const XStr& b) { return XStrCompare(a.p, b.p, 0, true) < 0; });
}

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
    std::wstring t(text ? text : L"");
    AsciiLower(t);
    size_t start = 0;
    for (size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && uint32_t(t[i]) >= 48)
            continue;
        if (i > start)
            word(t.substr(start, i - start));
        start = i + 1;
    }
}

} // namespace

// The words of a search text, each with how often it occurs.
struct SearchWordSet {
    std::unordered_map<std::wstring, size_t> position;  // word -> its place among the distinct words
    std::vector<uint32_t> multiplicity;
    uint32_t total = 0;

    explicit SearchWordSet(const wchar_t* text)
    {
        ForEachWord(text, [this](const std::wstring& w) {
            auto [it, added] = position.emplace(w, multiplicity.size());
            if (added)
                multiplicity.push_back(0);
            ++multiplicity[it->second];
            ++total;
        });
    }
};

namespace {

struct SearchRun {
    MediaLibBrowser* browser;
    const SearchWordSet* words;
    STBrowseResults* results;
    clMediaLibDatabase* database;
    std::vector<int32_t> positions;  // of the selected columns, by name; empty until the first row
    std::vector<std::pair<XStr, const STATable*>> tested;  // column name, its value table (null: plain)
    std::vector<uint32_t> counters;
    uint32_t matched = 0;
    // By value table and index: the search's words the value holds (their
    // places among the distinct words), worked out once per value.
    struct ValueWords {
        std::vector<uint8_t> known;
        std::vector<std::vector<uint32_t>> ids;
    };
    std::unordered_map<const STATable*, ValueWords> valueWords;

    void WordIds(const XStr& text, std::vector<uint32_t>& ids) const
    {
        ForEachWord(text.p, [&](const std::wstring& w) {
            const auto it = words->position.find(w);
            if (it != words->position.end())
                ids.push_back(uint32_t(it->second));
        });
    }
    // Counts the words that the search still needs; true once all are found.
    bool Count(const std::vector<uint32_t>& ids)
    {
        for (uint32_t id : ids) {
            if (counters[id] >= words->multiplicity[id])
                continue;
            ++counters[id];
            if (++matched == words->total)
                return true;
        }
        return false;
    }
    bool Test(const XStr& text)
    {
        std::vector<uint32_t> ids;
        WordIds(text, ids);
        return Count(ids);
    }
    bool TestValue(const STATable* table, uint32_t index)
    {
        ValueWords& cache = valueWords[table];
        if (cache.known.size() != table->Count()) {
            cache.known.assign(table->Count(), 0);
            cache.ids.assign(table->Count(), {});
        }
        if (!cache.known[index]) {
            WordIds(table->At(index)->Value, cache.ids[index]);
            cache.known[index] = 1;
        }
        return Count(cache.ids[index]);
    }
};

int AddSearchRow(void* context, int columns, char** values, char** names)
{
    auto* run = static_cast<SearchRun*>(context);
    if (run->positions.empty()) {
        for (const auto& column : run->tested) {
            int32_t at = -1;
            const std::string name = SqlColumnName(column.first).UTF8();
            for (int c = 0; c < columns && at < 0; ++c)
                if (names[c] && name == names[c])
                    at = c;
            run->positions.push_back(at);
        }
    }
    auto text = [&](size_t i) -> XStr {
        const int32_t at = run->positions[i];
        return at >= 0 && at < columns && values[at] ? XStr::FromUTF8(values[at]) : XStr();
    };
    // The first two selected columns are iId and FileIndexIDX, the third
    // ArtIndex, the fourth the title; the rest are tested in order.
    if (text(0).IsEmpty() || run->words->total == 0)
        return 0;
    std::fill(run->counters.begin(), run->counters.end(), 0u);
    run->matched = 0;
    bool match = false;
    for (size_t i = 3; i < run->tested.size() && !match; ++i) {
        const int32_t at = run->positions[i];
        const char* raw = at >= 0 && at < columns ? values[at] : nullptr;
        if (!raw || !*raw)
            continue;
        if (const STATable* table = run->tested[i].second) {
            const long long index = std::strtoll(raw, nullptr, 10);
            if (index <= 0 || uint64_t(index) >= table->Count())
                continue;
            match = run->TestValue(table, uint32_t(index));
        } else {
            match = run->Test(XStr::FromUTF8(raw));
        }
    }
    if (!match || run->positions[3] < 0)
        return 0;
    STBrowseItem* item = run->results->AddItem(text(3).p);
    item->Value1 = uint32_t(text(1).ToInt64());
    item->Value2 = uint32_t(text(2).ToInt64());
    return 0;
}

} // namespace

bool MediaLibBrowser::BrowseFolders(STBrowseResults& results, uint32_t folderIndex)
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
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
        folderPaths.Add(folder);
        XStr trimmed = folder;
        RemoveTrailingSlashes(trimmed);
        XStr name = GetFileName(trimmed);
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

void MediaLibBrowser::Search(const wchar_t* text, STBrowseResults& results)
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
    results.Containers.Clear();
    results.Items.Clear();
    const SearchWordSet words(text);

    SearchRun run{this, &words, &results, &database, {}, {}, {}, 0, {}};
    run.counters.assign(words.multiplicity.size(), 0u);
    auto add = [&](const XStr& column, const wchar_t* table) {
        run.tested.emplace_back(column, table ? database.FindValueTable(table) : nullptr);
    };
    add(XStr(L"iId"), nullptr);
    add(XStr(L"FileIndexIDX"), nullptr);
    add(XStr(L"ArtIndex"), nullptr);
    add(XStr(L"title"), nullptr);  // also the first text tested
    // Only columns the table has: a custom spec file without one of them
    // still finds what the others hold.
    auto hasColumn = [&](const XStr& name, uint32_t k) {
        for (const ColumnSpec& spec : database.Columns)
            if (XStrEqualExact(spec.Name.p, name.p) && k <= spec.Count)
                return true;
        return false;
    };
    const std::pair<const wchar_t*, const wchar_t*> multi[] = {
        {L"t_artist", L"t_artist"}, {L"t_album artist", L"t_artist"}, {L"t_composer", L"t_composer"},
        {L"t_genre", L"t_genre"}};
    for (const auto& [column, table] : multi)
        for (uint32_t k = 0; k < 4; ++k)
            if (hasColumn(XStr(column), k))
                add(SqlColumnName(XStr(column), k), table);
    for (const auto& [column, table] : std::initializer_list<std::pair<const wchar_t*, const wchar_t*>>{
             {L"year", nullptr}, {L"t_album", L"t_album"}, {L"t_conductor", L"t_conductor"}})
        if (hasColumn(XStr(column), 0))
            add(XStr(column), table);

    XStrList selected;
    for (const auto& column : run.tested) {
        const XStr quoted = SqlQuotedColumn(column.first);
        if (!selected.Find(quoted.p))
            selected.Add(quoted);
    }
    XStr sql(L"SELECT ");
    sql.Append(selected.Join(L", ").p);
    sql.Append(L" FROM uMediaTable;");
    XStr error;
    database.Exec(sql.p, error, &AddSearchRow, &run);
}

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
    return nodeIndex < nodes.Count() ? GetObjClass(nodeIndex) : XStr(L"0");
}

void ConvertArtBlob(XMem& bytes, uint32_t sourceFormat, uint32_t targetFormat)
{
    if (bytes.size == 0)
        return;
    EncodeArtImage(bytes, 75, sourceFormat, targetFormat);
}
