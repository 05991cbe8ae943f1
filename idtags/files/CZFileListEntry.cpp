/*
 * Turns a path and its stat record into a list row, and a row into the cell values that are shown
 * and sorted. fromPath fills in the file-system properties alone; audioInfo and fileTag stay empty
 * until something sets them, and valueForKey gives an answer in either state. AudioInfoTexts and
 * NormaliseTrackAndDisc shape decoder information and tags into the form a row is asked for. The
 * raw bytes in path serve file calls and ordering, while the other texts are converted for
 * display.
 */
#include "idtags/files/CZFileListEntry.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files/XFindFile.h"
#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/SnDecoder.h"

namespace {

std::string Shown(const std::string& bytes)
{
    return PathFromBytes(bytes.data(), bytes.size()).UTF8();
}

// Windows file time to whole seconds since 1970, rounded.
int64_t UnixSeconds(uint64_t fileTime)
{
    // Zero stays zero; the formula below would make it -11644473600, a date in 1601.
    if (fileTime == 0)
        return 0;
    // File times count 100-nanosecond steps from 1601, so the distance to 1970 is taken off first.
    // Adding 5000000 (half a second) makes the division round: 1.5 s past 1970 is 15000000,
    // becomes 20000000 and gives 2, while 1.4 s gives 1.
    return (int64_t(fileTime) - 116444736000000000LL + 5000000) / 10000000;
}

// Each thread builds its own table of formats at its first call and keeps it, so threads share no
// state here and the table is not rebuilt for each file. The first entry whose extension matches
// gives the name; an unknown or absent extension gives an empty type.
std::string TypeOf(const std::string& path)
{
    // The decoder modules' own names of their formats: what a listed file is.
    static thread_local SupportedExtensions supported;
    const XStr p = PathFromBytes(path.c_str());
    const XStr ext = GetFileExtension(p);
    // The leading dot is dropped here and from the known extensions below, so either spelling
    // matches.
    const wchar_t* bare = ext.p[0] == L'.' ? ext.p + 1 : ext.p;
    if (!*bare)
        return std::string();
    for (const auto& e : supported.Entries()) {
        const wchar_t* known = e.extension.p[0] == L'.' ? e.extension.p + 1 : e.extension.p;
        if (XStrCompare(known, bare, 0, true) == 0)
            return e.formatName.UTF8();
    }
    return std::string();
}

}  // namespace

CZFileListEntry CZFileListEntry::fromPath(const std::string& path, const std::optional<std::string>& loadedFolder,
                                          const struct stat* record)
{
    CZFileListEntry e;
    e.path = path;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last extension goes: "a.tar.gz" shows as "a.tar". A name whose only dot comes
    // first, such as ".hidden", is kept whole.
    const size_t dot = name.rfind('.');
    e.filename = Shown(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
    e.folder = Shown(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
    e.type = TypeOf(path);
    // Declared outside the condition because record may point to it until the times have been
    // read. A caller's record saves the stat call; if there is none and stat fails, size and times
    // stay 0.
    struct stat st{};
    if (!record && ::stat(path.c_str(), &st) == 0)
        record = &st;
    if (record) {
        e.size = uint64_t(record->st_size);
        e.modified = UnixSeconds(StatModifyTime(record));
        e.accessed = UnixSeconds(StatAccessTime(record));
        // The creation time is looked up by path, so it costs a query of its own even when a
        // record was given.
        e.created = UnixSeconds(PathCreationTime(path.c_str()));
    }
    // With the folder "/music/" the path "/music/a/b.mp3" gives "/a/b.mp3": trailing slashes are
    // cut from the folder and the slash after it is kept. The loop stops at one character so that
    // the root "/" survives, for which the whole path is the relative location.
    if (loadedFolder) {
        std::string folder = *loadedFolder;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        // Whole components only: "/a/b" is no prefix of "/a/bc/x".
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (path[folder.size()] == '/' || folder == "/"))
            e.relativeLocation = Shown(folder == "/" ? path : path.substr(folder.size()));
    }
    return e;
}

std::optional<CZCellValue> CZFileListEntry::fileProp(const std::string& key) const
{
    CZCellValue v;
    if (key == "Filename")
        v.text = filename;
    else if (key == "Folder")
        v.text = folder;
    else if (key == "Path")
        v.text = Shown(path);
    else if (key == "Type")
        v.text = type;
    else if (key == "Relative Location") {
        // No value here sends valueForKey on to the audio texts and the tags, just as for a key
        // that is no file property.
        if (!relativeLocation)
            return std::nullopt;
        v.text = *relativeLocation;
    } else if (key == "Size") {
        v.kind = CZCellValue::Number;
        v.number = int64_t(size);
        v.text = FormatUnsigned(size).UTF8();
    } else if (key == "Date Modified" || key == "Date Created" || key == "Date Accessed") {
        // A date carries its number only; text stays empty, so whoever shows the cell must format
        // the seconds.
        v.kind = CZCellValue::Date;
        v.number = key == "Date Modified" ? modified : key == "Date Created" ? created : accessed;
    } else {
        return std::nullopt;
    }
    return v;
}

// The order of the look-ups decides name clashes: a tag field called "Size" is hidden by the
// file's size.
CZCellValue CZFileListEntry::valueForKey(const std::string& key) const
{
    if (auto prop = fileProp(key))
        return *prop;
    CZCellValue v;
    if (auto it = audioInfo.find(key); it != audioInfo.end()) {
        v.text = it->second;
        return v;
    }
    // Without tags the cell stays blank; the placeholder for an empty field appears only once a
    // tag object is there.
    if (!fileTag)
        return v;
    const std::string value = fileTag->getTagString(key).value_or(std::string());
    if (!value.empty())
        v.text = SNTag::isFieldMultiVal(key) ? SNTag::multiValToDisplay(value) : value;
    else
        v.text = SNTag::unknownValFor(key).value_or(std::string());
    return v;
}

// The keys must match the names in CZTagColumns::propertyColumns, since valueForKey finds these
// texts by column name.
std::map<std::string, std::string> AudioInfoTexts(const STSnAudioInfo& info)
{
    std::map<std::string, std::string> out;
    // Clamped before the cast, as a negative length would turn into a huge unsigned one.
    out["Length"] = FormatDuration(uint64_t(std::max<int64_t>(0, info.Lengthmsec)), 1).UTF8();
    out["Channels"] = std::to_string(info.WFXEx.Format.nChannels);
    out["Sample Rate"] = std::to_string(info.WFXEx.Format.nSamplesPerSec) + " Hz";
    // Format tag 3 is IEEE floating point in Windows wave headers.
    const bool isFloat = WaveFormatDesc(info.WFXEx.Format).EffectiveFormatTag() == 3;
    out["Sample Size"] = std::to_string(info.WFXEx.Format.wBitsPerSample) + "  bit" + (isFloat ? " floating point" : "");
    out["Bit Rate"] = std::string(FormatInteger(info.bps / 1000).UTF8()) + " kbps";
    return out;
}

// A short name that already has a value wins and its long twin is left alone. Otherwise the value
// moves: "tracknumber" 7 becomes "track" 7 and "tracknumber" is removed. Clearing the short name
// before adding drops any empty entry it had.
void NormaliseTrackAndDisc(NTag& tags)
{
    for (const auto& [shortName, longName] : {std::pair{L"track", L"tracknumber"}, std::pair{L"disc", L"discnumber"}}) {
        if (tags.GetValue(shortName).NumChars > 1)
            continue;
        const XStr value = tags.GetValue(longName);
        if (value.NumChars <= 1)
            continue;
        tags.RemoveAll(shortName);
        tags.Add(shortName, value.p);
        tags.RemoveAll(longName);
    }
}

int CZCompareCells(const CZCellValue& a, const CZCellValue& b)
{
    // Numbers count only when both cells are of the same kind; a mixed pair is compared by text.
    if (a.kind != CZCellValue::Text && a.kind == b.kind)
        return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
    const int r = XStrNaturalCompare(XStr::FromUTF8(a.text.c_str()).p, XStr::FromUTF8(b.text.c_str()).p);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void SortFileEntries(std::vector<CZFileListEntry>& entries)
{
    // Each path is converted once here instead of at every comparison, and the sort moves small
    // keys with an index rather than whole rows.
    std::vector<std::pair<XStr, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(PathFromBytes(entries[i].path.data(), entries[i].path.size()), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
        const int r = XStrNaturalCompare(x.first.p, y.first.p);
        if (r != 0)
            return r < 0;
        // Forced order: paths that fold alike still differ as bytes.
        return entries[x.second].path < entries[y.second].path;
    });
    // Rows may be moved out only after the sort has ended, because its comparison still reads
    // their paths.
    std::vector<CZFileListEntry> sorted;
    sorted.reserve(entries.size());
    for (auto& k : keys)
        sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}
