// What the verification result panel asks of the engine after a run:
// summary lines, category lists, sorting and filtering of albums, the report
// text, the excluded state, and the result tags queued into the music files.
#include <algorithm>
#include <map>

#include "base/files/XFileRewrite.h"
#include "library/database/TextList16.h"
#include "library/tagwrite/FixTags.h"
#include "tags/model/NTag.h"
#include "verify/trueprint/TrueprintAlbums.h"

namespace {

const wchar_t* kResultTag = L"TRUEPRINTRESULT";
const wchar_t* kDiscIDTag = L"TRUEPRINTDISCID";

XStr trimmed(XStr text)
{
    text.TrimLeft();
    text.TrimRight();
    return text;
}

XStr countLine(const wchar_t* format, size_t count, const wchar_t* one, const wchar_t* many)
{
    return XStrFormat(format, int(count), count == 1 ? one : many);
}

} // namespace

// The two outputs run in parallel: categories[i] is the code that belongs to lines[i]. Empty
// categories are left out of both, while the total with code 4 is added even at zero.
void clTrueprintCommon::GetSummaryLines(XStrList& lines, std::vector<uint32_t>& categories) const
{
    lines.Clear();
    categories.clear();
    const auto add = [&](size_t count, const wchar_t* format, uint32_t code, bool tracks) {
        if (count == 0)
            return;
        lines.Add(countLine(format, count, tracks ? L"Track" : L"Album", tracks ? L"Tracks" : L"Albums"));
        categories.push_back(code);
    };
    add(Corrupted.size(), L"%d %ls Corrupted", 5, true);
    add(Errors.size(), L"%d %ls With Ripping Errors", 1, false);
    add(Accurate.size(), L"%d %ls Accurately Ripped", 0, false);
    add(NotPresent.size(), L"%d %ls Not Present in Trueprint", 2, false);
    add(CannotCheck.size(), L"%d %ls Cannot Check", 3, false);
    add(Excluded.size(), L"%d %ls User Excluded", 6, false);
    lines.Add(countLine(L"%d Total %ls", AllAlbums.size(), L"Album", L"Albums"));
    categories.push_back(4);
}

void clTrueprintCommon::GetSortMenuItems(XStrList& texts, std::vector<uint32_t>& codes) const
{
    texts.Clear();
    codes.clear();
    texts.Add({L"Sort by Artist - Album", L"Sort by Album", L"Sort by Newest Albums"});
    codes = {0, 1, 2};
}

// Hands out the member vector itself, so sorting the result reorders the stored category. Code 5
// gives null, because Corrupted holds positions in FileIndex instead of album indexes. Code 4 and
// unknown codes give AllAlbums.
std::vector<uint32_t>* clTrueprintCommon::GetCategoryList(uint32_t code)
{
    switch (code) {
    case 0:
        return &Accurate;
    case 1:
        return &Errors;
    case 2:
        return &NotPresent;
    case 3:
        return &CannotCheck;
    case 5:
        return nullptr;
    case 6:
        return &Excluded;
    default:
        return &AllAlbums;
    }
}

// A strict "comes before" test under the current SortMode. Equal keys, an index out of range or an
// unknown mode give false in both directions, so a stable sort keeps such albums in their order.
bool clTrueprintCommon::CompareAlbums(uint32_t a, uint32_t b) const
{
    if (a >= Albums.size() || b >= Albums.size())
        return false;
    const STTPAlbum& x = Albums[a];
    const STTPAlbum& y = Albums[b];
    switch (SortMode) {
    case 0: {
        // A key without "-" has no artist part: it sorts among "various".
        const auto key = [](const XStr& k) { return k.FindChar(L'-') ? k : XStr(L"va-", k.p); };
        // FindChar returns 0 when the character is absent, so a key "Hits" is compared as
        // "va-Hits".
        return XStrCompareNoCase(key(x.AlbumKey).p, key(y.AlbumKey).p) < 0;
    }
    case 1:
        return XStrCompareNoCase(x.Album.p, y.Album.p) < 0;
    case 2: {
        const auto stamp = [this](const STTPAlbum& album, uint64_t& out) {
            if (album.Tracks.empty() || album.Tracks[0].FileNameIndex >= uint64_t(FileNames.Count()))
                return false;
            const FileNameEntry& e = *FileNames.GetAt(album.Tracks[0].FileNameIndex);
            // With the earlier of the two stamps, a file changed long after its creation does not
            // make the album look new. The first track stands for the whole album.
            out = std::min(e.FileModTime, e.FileCreateTime);
            return true;
        };
        uint64_t sa = 0, sb = 0;
        return stamp(x, sa) && stamp(y, sb) && sa > sb;
    }
    default:
        return false;
    }
}

// Sorts in place and leaves the mode in SortMode, which CompareAlbums reads, so it has to be set
// before the sort starts. A mode above 2 only moves indexes beyond the albums to the end.
void clTrueprintCommon::SortAlbums(std::vector<uint32_t>& list, uint32_t mode)
{
    SortMode = mode;
    // Albums that have nothing to compare by (an index beyond the albums, or
    // no file stamp when sorting by age) go last in their order: a
    // comparison that calls them equal to everything is no ordering a sort
    // may rely on.
    const auto comparable = [this, mode](uint32_t a) {
        if (a >= Albums.size())
            return false;
        if (mode != 2)
            return true;
        const STTPAlbum& album = Albums[a];
        return !album.Tracks.empty() && album.Tracks[0].FileNameIndex < uint64_t(FileNames.Count());
    };
    const auto middle = std::stable_partition(list.begin(), list.end(), comparable);
    if (mode <= 2)
        std::stable_sort(list.begin(), middle, [this](uint32_t a, uint32_t b) { return CompareAlbums(a, b); });
}

// An album passes when all the words are found in its title or all in its artist; words split
// between the two fields do not match. The result is cleared before albums is read, so the two
// must not be the same vector.
void clTrueprintCommon::FilterAlbums(std::vector<uint32_t>& result, const std::vector<uint32_t>& albums,
                                     const XStr& searchText) const
{
    result.clear();
    XStrList words;
    words.Split(searchText.p, L" ");
    // Later words match only where a word starts after a blank.
    for (int64_t i = 1; i < words.Count(); ++i)
        words[i] = XStr(L" ", words[i].p);
    const auto allIn = [&words](const XStr& text) {
        for (int64_t i = 0; i < words.Count(); ++i)
            if (!text.Find(words[i].p, 1, true))
                return false;
        return true;
    };
    for (uint32_t a : albums) {
        if (a >= Albums.size())
            continue;
        if (allIn(Albums[a].Album) || allIn(Albums[a].AlbumArtist))
            result.push_back(a);
    }
}

// Builds the text that the exported and the saved report share: per album a header, its track
// lines and an empty line. Code 5 ignores albums and lists the corrupted files instead. For other
// codes the caller must pass the list that fits the code, as it is not checked here.
XStrList clTrueprintCommon::BuildReportLines(uint32_t code, const std::vector<uint32_t>& albums) const
{
    XStrList lines;
    const auto entryOf = [this](uint32_t index) -> const FileNameEntry* {
        return index < uint64_t(FileNames.Count()) ? FileNames.GetAt(index) : nullptr;
    };
    if (code == 5) {
        lines.Add({L"Corrupted Tracks", L"", L""});
        for (int64_t row = 0; row < int64_t(Corrupted.size()); ++row) {
            const XStr path = GetRowFilePath(uint32_t(row));
            if (!path.IsEmpty())
                lines.Add(path);
        }
        return lines;
    }
    for (uint32_t a : albums) {
        if (a >= Albums.size())
            continue;
        const STTPAlbum& album = Albums[a];
        XStr ids;
        if (!album.DiscID.IsEmpty()) {
            XStr list = album.DiscID;
            list.Replace(L"#", L"  ");
            ids = XStrFormat(L"[Trueprint DiscIDs: %ls]", list.p);
        }
        XStr header = XStrFormat(L"%ls%ls%ls   %ls", album.AlbumArtist.p, album.AlbumArtist.IsEmpty() ? L"" : L" - ",
                                 album.Album.p, ids.p);
        // Without disc identifiers the header ends in blanks, so it is trimmed before the fixed
        // gap is added. If nothing is left of it, the verdict stands alone.
        if (code == 3 && !album.Verdict.IsEmpty()) {
            header = trimmed(header);
            if (!header.IsEmpty())
                header.Append(L"        ");
            header.Append(album.Verdict.p);
        }
        lines.Add(header);
        // Track lines come from the first source that has any: result lines with their paths, then
        // paths alone, then the track records. Result lines and paths pair up by index, so the
        // shorter list bounds the loop.
        if (album.ResultLines.Count() > 0) {
            const int64_t n = std::min(album.ResultLines.Count(), album.TrackPaths.Count());
            for (int64_t k = 0; k < n; ++k)
                if (!album.ResultLines[k].IsEmpty())
                    lines.Add(XStrFormat(L"  %ls  %ls", album.ResultLines[k].p, album.TrackPaths[k].p));
        } else if (album.TrackPaths.Count() > 0) {
            for (int64_t k = 0; k < album.TrackPaths.Count(); ++k)
                lines.Add(XStrFormat(L"  %ls", album.TrackPaths[k].p));
        } else {
            // A copy is sorted, so the album keeps its own track order. Tracks with number 0 come
            // first and get no "Track" prefix.
            std::vector<STTPTrack> tracks = album.Tracks;
            std::stable_sort(tracks.begin(), tracks.end(),
                             [](const STTPTrack& x, const STTPTrack& y) { return x.TrackNumber < y.TrackNumber; });
            for (const STTPTrack& t : tracks) {
                const FileNameEntry* e = entryOf(t.FileNameIndex);
                if (!e)
                    continue;
                const XStr number = t.TrackNumber ? XStrFormat(L"Track %d: ", int(t.TrackNumber)) : XStr();
                lines.Add(XStrFormat(L"  %ls%ls", number.p, e->Path.p));
            }
        }
        lines.Add(L"");
    }
    return lines;
}

void clTrueprintCommon::ExportReport(XStr& text, uint32_t code, const std::vector<uint32_t>& albums) const
{
    text = BuildReportLines(code, albums).Join(L"\r\n");
}

// Writes a UTF-16 little-endian byte order mark, then each line followed by CR LF. The line break
// needs its explicit length of 4, since the zero bytes in the literal would otherwise end it after
// the first character.
bool clTrueprintCommon::SaveReportFile(uint32_t code, const std::vector<uint32_t>& albums, const XStr& path) const
{
    const XStrList lines = BuildReportLines(code, albums);
    std::string bytes = "\xFF\xFE";
    for (int64_t i = 0; i < lines.Count(); ++i) {
        AppendUTF16Text(bytes, lines[i].p);
        bytes.append("\r\0\n\0", 4);
    }
    return WriteFileAtomically(path.p, bytes.data(), bytes.size());
}

// Corrupted gives a position in FileIndex, that record gives a FileKey, and the first FileNames
// entry with this key gives the path. A row out of range or a key without an entry returns an
// empty path, which the report skips.
XStr clTrueprintCommon::GetRowFilePath(uint32_t row) const
{
    if (row >= Corrupted.size() || Corrupted[row] >= uint64_t(FileIndex.Count()))
        return XStr();
    const uint32_t key = FileIndex.GetAt(Corrupted[row])->FileKey;
    for (int64_t i = 0; i < FileNames.Count(); ++i)
        if (FileNames.GetAt(i)->FileKey == key)
            return FileNames.GetAt(i)->Path;
    return XStr();
}

// The state hangs on AlbumKey, so albums with the same key are excluded and included together.
bool clTrueprintCommon::IsAlbumIgnored(uint32_t album) const
{
    return album < Albums.size() && Ignored.Find(Albums[album].AlbumKey.p);
}

bool clTrueprintCommon::IgnoreAlbum(uint32_t album)
{
    return SetAlbumIgnored(album, !IsAlbumIgnored(album));
}

// Returns true only once the list is saved, and saves even if the album already had the wanted
// state. The Excluded category is not touched here.
bool clTrueprintCommon::SetAlbumIgnored(uint32_t album, bool excluded)
{
    if (album >= Albums.size())
        return false;
    // A list that could not be read when the options were (held by another
    // for a moment) is read again now: saving without it would replace the
    // user's list, and refusing for the rest of the session would leave
    // nothing excludable.
    if (!IgnoredRead) {
        bool read = false;
        XStrList fresh = LoadIgnoredAlbums(&read);
        if (!read)
            return false;
        Ignored = std::move(fresh);
        IgnoredRead = true;
    }
    // Copied after the possible reload above, so that a failed save goes back to the list just
    // read.
    const XStrList before = Ignored;
    if (IsAlbumIgnored(album) != excluded) {
        const XStr& key = Albums[album].AlbumKey;
        if (excluded)
            Ignored.Add(key);
        else
            Ignored.Remove(key.p);
    }
    if (SaveIgnoredAlbums(Ignored))
        return true;
    // Not saved: the album keeps the state the saved list gives it.
    Ignored = before;
    return false;
}

// Collects tags in two passes: first from the result lines and their paths, then from the track
// records, whose values win where both name the same path. An index out of range gives an empty
// result.
std::vector<std::pair<XStr, NTag>> BuildTrueprintTagSets(const clTrueprintCommon& engine, uint32_t albumIndex)
{
    std::vector<std::pair<XStr, NTag>> sets;
    if (albumIndex >= engine.Albums.size())
        return sets;
    const STTPAlbum& album = engine.Albums[albumIndex];
    // One set per file, so that each file is rewritten once with both tags;
    // a later value for the same field replaces an earlier one, as a second
    // write would.
    std::map<std::wstring, size_t> byPath;
    // The map holds positions instead of pointers, because the elements of sets may move as it
    // grows. For the same reason a returned reference is good only until the next call.
    const auto setFor = [&](const XStr& path) -> NTag& {
        const auto [it, fresh] = byPath.try_emplace(std::wstring(path.p), sets.size());
        if (fresh)
            sets.emplace_back(path, NTag());
        return sets[it->second].second;
    };

    const int64_t n = std::min(album.ResultLines.Count(), album.TrackPaths.Count());
    for (int64_t k = 0; k < n; ++k) {
        const XStr& line = album.ResultLines[k];
        const XStr& path = album.TrackPaths[k];
        const int colon = line.FindChar(L':');
        if (path.IsEmpty() || colon == 0)
            continue;
        NTag& set = setFor(path);
        set.Set(kResultTag, trimmed(line.Mid(colon + 1)).p);
        // In "Track 7: text" the colon is at position 8, counting from 1, and the number is read
        // from position 6 on. A line without a usable number still gets its result tag, but no
        // disc tag in this pass.
        if (colon >= 7) {
            const int64_t number = trimmed(line.Mid(6, colon - 1)).ToInt64();
            if (number >= 1)
                set.Set(kDiscIDTag, XStrFormat(L"%ls-%d", album.DiscID.p, int(number)).p);
        }
    }
    for (const STTPTrack& t : album.Tracks) {
        if (t.FileNameIndex >= uint64_t(engine.FileNames.Count()))
            continue;
        NTag& set = setFor(engine.FileNames.GetAt(t.FileNameIndex)->Path);
        set.Set(kDiscIDTag, XStrFormat(L"%ls-%d", album.DiscID.p, int(t.TrackNumber)).p);
        // The colon in the prefix keeps track 1 from taking the line of track 10. For track 7 the
        // prefix has 9 characters, so the result starts at position 10.
        const XStr prefix = XStrFormat(L"Track %d: ", int(t.TrackNumber));
        for (int64_t k = 0; k < album.ResultLines.Count(); ++k) {
            const XStr& line = album.ResultLines[k];
            if (XStrCompare(line.p, prefix.p, prefix.Length()) == 0 && line.Length() >= prefix.Length()) {
                set.Set(kResultTag, line.Mid(prefix.Length() + 1).p);
                break;
            }
        }
    }
    return sets;
}

void WriteTrueprintTags(const clTrueprintCommon& engine, uint32_t albumIndex)
{
    for (const auto& [path, set] : BuildTrueprintTagSets(engine, albumIndex))
        clFixTags::Instance().AddNew(path.p, set, true);
}

void ClearTrueprintTags(const clTrueprintCommon& engine, uint32_t albumIndex)
{
    if (albumIndex >= engine.Albums.size())
        return;
    const STTPAlbum& album = engine.Albums[albumIndex];
    FixTagsItem item;
    item.removals.Add(XStr(kDiscIDTag));
    item.removals.Add(XStr(kResultTag));
    item.saveUndo = true;
    for (int64_t k = 0; k < album.TrackPaths.Count(); ++k)
        if (!album.TrackPaths[k].IsEmpty()) {
            item.path = album.TrackPaths[k];
            clFixTags::Instance().AddNew(item);
        }
}

// Expects ascending numbers. {1, 2, 3, 5, 6, 9} gives "1-3, 5, 6, 9": a run of two is written as
// two numbers, a longer one as a range. A duplicate ends a run, so {4, 4} gives "4, 4".
XStr FormatNumberRanges(const std::vector<uint64_t>& numbers)
{
    XStr text;
    size_t start = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const bool runGoesOn = i + 1 < numbers.size() && numbers[i + 1] == numbers[i] + 1;
        if (runGoesOn)
            continue;
        if (!text.IsEmpty())
            text.Append(L", ");
        const long long first = (long long)numbers[start], last = (long long)numbers[i];
        if (i == start)
            text.Append(XStrFormat(L"%lld", first).p);
        else if (i == start + 1)
            text.Append(XStrFormat(L"%lld, %lld", first, last).p);
        else
            text.Append(XStrFormat(L"%lld-%lld", first, last).p);
        start = i + 1;
    }
    return text;
}

// Null text is passed on as an empty string, which keeps it apart from the null that
// ReportProgress sends.
void clTrueprintCommonReporter::ReportStatus(uint32_t percent, const wchar_t* text)
{
    if (Callback)
        Callback(int(percent), XStr(text ? text : L"").UTF8());
}

void clTrueprintCommonReporter::ReportProgress(uint32_t percent, const XMem& thumbnail)
{
    (void)thumbnail;
    if (Callback)
        Callback(int(percent), nullptr);
}
