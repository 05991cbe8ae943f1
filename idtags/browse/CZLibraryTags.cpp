/*
 * Walks the library database once, handing the files' cached tags to a callback, and can later
 * read chosen files again one at a time. The walk leaves a list of paths indexed by position;
 * PositionsOfPaths and NaturalSortedPaths translate between the two through it. The remaining
 * functions prepare text for the views: cutting values at CR, folding ASCII case, and turning a
 * search text into words for MatchesSearchWords.
 */
#include "idtags/browse/CZLibraryTags.h"

#include <mutex>
#include <unordered_set>

#include "base/files/XPath.h"
#include "idtags/model/IDTagsModel.h"
#include "library/tagwrite/MultiValDelimiter.h"

// On a failure partway, paths keeps what was gathered and visit has already run for earlier files,
// so partial results are the caller's to drop.
bool ReadLibraryTags(IDTagsModel& model, const std::function<void(int percent)>& progress,
                     const std::function<void(uint32_t position, NTag& tags)>& visit,
                     std::vector<std::string>& paths, std::string& error)
{
    paths.clear();
    const std::string failed = XStr(clMediaLibDatabase::kIndexesCorrupted).UTF8();
    if (!model.OpenReaders(false)) {
        error = failed;
        return false;
    }
    // Stays in scope until the return, so both callbacks run while the library is held.
    auto hold = model.HoldLibrary();
    clMediaLibDatabase& db = model.Database();
    const int64_t count = db._FileNameToDB.Count();
    paths.reserve(size_t(count));
    // Lies below any real percentage, so the first file reports 0. With 300 files, 1 follows at p
    // = 3 and the last report is 99.
    int shown = -1;
    for (int64_t p = 0; p < count; ++p) {
        const int percent = int(p * 100 / (count ? count : 1));
        if (percent != shown && progress)
            progress(shown = percent);
        const auto* entry = db._FileNameToDB.GetSorted(p);
        const FileNameEntry* name =
            entry->FileNameIndex < db.FileNames.Count() ? db.FileNames.GetAt(entry->FileNameIndex) : nullptr;
        // Added before a file can be skipped, with an empty string for a missing name, so that
        // paths[p] keeps matching position p.
        paths.push_back(name ? std::string(name->Path.UTF8()) : std::string());
        if (!name || entry->FileIndexIDX >= db.FileIndex.Count())
            continue;  // a file the library no longer finds is passed over
        const FileIndexRecord record = *db.FileIndex.GetAt(entry->FileIndexIDX);
        uint32_t artIndex = 0;
        NTag tags, props;
        STSnAudioInfo info{};
        if (!db.ReadFileRecord(record, model.artReader, model.propsReader, artIndex, tags, props, info)) {
            error = failed;
            return false;
        }
        ConvertMultiValDelimiterToCR(tags);
        visit(uint32_t(p), tags);
    }
    return true;
}

std::vector<LibraryFileTags> ReadLibraryFilesAgain(IDTagsModel& model, const std::vector<uint32_t>& positions,
                                                   const std::vector<std::string>& paths)
{
    std::vector<LibraryFileTags> files;
    // Here paths runs parallel to positions: paths[i] belongs to positions[i] and is not looked up
    // by position. The shorter list ends the loop.
    for (size_t i = 0; i < positions.size() && i < paths.size(); ++i) {
        LibraryFileTags file;
        file.position = positions[i];
        NTag props;
        STSnAudioInfo info{};
        file.read = model.LookupFileTags(XStr(paths[i]), file.tags, info, props);
        if (!file.read)
            file.tags.Clear();
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<uint32_t> PositionsOfPaths(const std::vector<std::string>& wanted, const std::vector<std::string>& paths)
{
    // The library keeps a name that is not UTF-8 in the text form of its
    // path, not in the bytes the system gave.
    std::unordered_set<std::string> set;
    for (const std::string& path : wanted)
        set.insert(PathFromBytes(path.data(), path.size()).UTF8());
    // Walking the paths in order makes the result ascending. Empty entries stand for files without
    // a name and never match.
    std::vector<uint32_t> positions;
    for (size_t p = 0; p < paths.size(); ++p)
        if (!paths[p].empty() && set.count(paths[p]))
            positions.push_back(uint32_t(p));
    return positions;
}

// Empty pieces are kept: two CRs in a row give an empty text between them, and an empty value
// gives one empty piece.
std::vector<std::wstring> SplitAtCR(const std::wstring& text)
{
    std::vector<std::wstring> out;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(L'\r', from);
        out.push_back(text.substr(from, at == std::wstring::npos ? std::wstring::npos : at - from));
        if (at == std::wstring::npos)
            return out;
        from = at + 1;
    }
}

// The length never changes, so a place found in the folded text is the same place in the original.
std::wstring AsciiLower(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z')
            c = wchar_t(c + 32);
    return text;
}

std::vector<std::wstring> SearchWords(const std::string& searchUtf8)
{
    std::vector<std::wstring> words;
    const std::wstring text = AsciiLower(Wide(searchUtf8));
    size_t from = 0;
    while (from <= text.size()) {
        size_t at = text.find(L' ', from);
        if (at == std::wstring::npos)
            at = text.size();
        // Doubled and leading spaces make at equal to from and add nothing: "  Foo  bar" gives
        // "foo" and " bar".
        if (at > from)
            words.push_back((words.empty() ? L"" : L" ") + text.substr(from, at - from));
        from = at + 1;
    }
    return words;
}

// Expects words already folded by SearchWords. "new york" finds "New York", but "york new" does
// not, because " new" needs a space before it.
bool MatchesSearchWords(const std::wstring& text, const std::vector<std::wstring>& words)
{
    if (words.empty())
        return true;
    const std::wstring lower = AsciiLower(text);
    for (const std::wstring& w : words)
        if (lower.find(w) == std::wstring::npos)
            return false;
    return true;
}

std::vector<std::string> NaturalSortedPaths(const std::vector<uint32_t>& positions,
                                            const std::vector<std::string>& paths)
{
    XStrList list;
    for (uint32_t p : positions)
        if (p < paths.size() && !paths[p].empty())
            list.Add(XStr(paths[p]));
    list.SortNatural();
    std::vector<std::string> out;
    for (int64_t i = 0; i < list.Count(); ++i)
        out.push_back(list[i].UTF8());
    return out;
}

std::string Utf8(const std::wstring& text)
{
    return XStr(text.c_str()).UTF8();
}

std::wstring Wide(const std::string& utf8)
{
    return XStr(utf8).p;
}
