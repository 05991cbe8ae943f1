#include "decode/playlist/Playlist.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/files/XFile.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XMemFile.h"
#include "base/files/XPath.h"

namespace {

constexpr const wchar_t* kFilename = L"filename";
constexpr const wchar_t* kLength = L"length";
constexpr const wchar_t* kTitle = L"title";
constexpr const wchar_t* kArtist = L"artist";
constexpr const wchar_t* kAlbumArtist = L"album artist";

bool StartsWithNoCase(const XStr& text, const wchar_t* prefix)
{
    return XStrEqual(text.p, prefix, -1, true);
}

// Calls emit(bytes) for every line of the text: a line ends at LF, CR or
// CR LF, zero bytes are dropped, and text after the last line break counts
// as a line only when it is not empty.
template <class Emit>
void ForEachLine(const uint8_t* p, size_t n, Emit emit)
{
    std::string line;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < n && p[i + 1] == '\n')
                ++i;
            emit(line);
            line.clear();
        } else if (c != 0) {
            line.push_back(char(c));
        }
    }
    if (!line.empty())
        emit(line);
}

// A line is decoded as UTF-8 when asked and valid, else as Windows-1252 (a
// ".m3u" written by a Windows-1252 tool must not be cut at its first accent).
XStr DecodeLine(const std::string& bytes, bool utf8)
{
    if (utf8) {
        XStr text(bytes.data(), bytes.size());
        if (std::strcmp(text.UTF8(), bytes.c_str()) == 0)
            return text;
    }
    return XStr::FromAnsiBytes(bytes.data(), bytes.size());
}

XStr TrimmedLine(const std::string& bytes, bool utf8)
{
    XStr line = DecodeLine(bytes, utf8);
    line.TrimLeft();
    line.TrimRight();
    return line;
}

size_t SkipUtf8Mark(const uint8_t* p, size_t n)
{
    return n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
}

// The folder of a path up to and including its last "/"; empty without one.
XStr FolderOf(const XStr& path)
{
    int slash = path.FindLastChar(L'/');
    return slash > 0 ? path.Left(slash) : XStr();
}

bool ReadWholeFile(const XStr& path, XMemFile& contents)
{
    XFile file;
    if (!file.OpenReadNoLock(path.p))
        return false;
    return contents.LoadFromHandle(file.fd);
}

bool IsStreamURL(const XStr& text)
{
    for (const wchar_t* scheme : {L"http://", L"https://"}) {
        if (StartsWithNoCase(text, scheme) && text.Length() > int(std::wcslen(scheme)))
            return true;
    }
    return false;
}

// URLs, Windows drive and network paths and absolute paths are taken as they
// stand; anything else is relative to the playlist's folder.
bool IsRelativeEntry(const XStr& text)
{
    return !text.Find(L"://") && !StartsWithNoCase(text, L"\\\\") && !text.Find(L":\\") && text.p[0] != L'/';
}

// The parent of a folder ending in "/"; the root stays the root, as "/.."
// does in the file system.
void ToParentFolder(XStr& folder)
{
    XStr stripped = folder;
    RemoveTrailingSlashes(stripped);
    if (stripped.IsEmpty() && !folder.IsEmpty())
        return;
    int slash = stripped.FindLastChar(L'/');
    folder = slash > 0 ? stripped.Left(slash) : XStr();
}

// Milliseconds from a number of seconds; empty when the product does not fit.
XStr MillisecondsText(int64_t seconds)
{
    int64_t ms;
    if (__builtin_mul_overflow(seconds, int64_t(1000), &ms))
        return XStr();
    return XStr::FromInt64(ms);
}

// The entry's file, or empty when the source may not name it.
XStr EntryPath(XStr text, const XStr& baseFolder, PlaylistSource source, bool m3u)
{
    if (source == PlaylistSource::Remote)
        return IsStreamURL(text) ? text : XStr();
    if (text.p[0] == L'~')
        ExpandHomeFolder(text);
    if (!IsRelativeEntry(text))
        return text;
    if (!m3u)
        return XStr(baseFolder.p, text.p);
    text.Replace(L"\\", L"/");
    XStr base = baseFolder;
    while (!base.IsEmpty() && StartsWithNoCase(text, L"../")) {
        ToParentFolder(base);
        text.DeleteLeft(3);
    }
    return XStr(base.p, text.p);
}

} // namespace

// ---------------------------------------------------------------- M3U reading

void ParseM3ULine(XObj<NTag>& playlist, const XStr& line, XStr& pendingArtist, XStr& pendingTitle,
                  XStr& pendingLength, const XStr& baseFolder, PlaylistSource source)
{
    if (StartsWithNoCase(line, L"#EXTM3U"))
        return;
    if (StartsWithNoCase(line, L"#EXTINF:")) {
        XStr info = line.Mid(9);
        info.TrimLeft();
        info.TrimRight();
        int64_t seconds = info.ToInt64();
        int comma = info.FindChar(L',');
        if (comma) {
            XStrList parts;
            parts.Split(info.Mid(comma + 1).p, L" - ");
            if (parts.Count() >= 2) {
                pendingArtist = parts[0];
                pendingTitle = parts[1];
            } else {
                pendingTitle = parts.Count() ? parts[0] : XStr();
            }
        }
        pendingLength = seconds == -1 ? XStr(L"-1") : MillisecondsText(seconds);
        return;
    }
    if (line.IsEmpty() || line.p[0] == L'#') {
        pendingLength.Empty();
        pendingTitle.Empty();
        return;
    }
    XStr path = EntryPath(line, baseFolder, source, true);
    if (!path.IsEmpty()) {
        NTag* entry = playlist.New();
        entry->Add(kFilename, path.p);
        if (!pendingLength.IsEmpty())
            entry->Add(kLength, pendingLength.p);
        if (!pendingTitle.IsEmpty())
            entry->Add(kTitle, pendingTitle.p);
        if (!pendingArtist.IsEmpty())
            entry->Add(kArtist, pendingArtist.p);
    }
    pendingArtist.Empty();
    pendingTitle.Empty();
    pendingLength.Empty();
}

namespace {

void ParseM3UText(XObj<NTag>& playlist, const uint8_t* p, size_t n, bool utf8, const XStr& baseFolder,
                  PlaylistSource source)
{
    size_t skip = SkipUtf8Mark(p, n);
    XStr artist, title, length;
    ForEachLine(p + skip, n - skip, [&](const std::string& bytes) {
        ParseM3ULine(playlist, TrimmedLine(bytes, utf8), artist, title, length, baseFolder, source);
    });
}

} // namespace

bool LoadM3UFromFile(XObj<NTag>& playlist, const XStr& path)
{
    playlist.Clear();
    XMemFile contents;
    if (!ReadWholeFile(path, contents))
        return false;
    ParseM3UText(playlist, contents.ptr, contents.dataLength, true, FolderOf(path), PlaylistSource::Local);
    return true;
}

bool LoadM3UFromMemory(XObj<NTag>& playlist, const void* bytes, size_t size, bool utf8, const wchar_t* baseFolder,
                       PlaylistSource source)
{
    playlist.Clear();
    if (!bytes && size)
        return false;
    ParseM3UText(playlist, static_cast<const uint8_t*>(bytes), size, utf8, XStr(baseFolder ? baseFolder : L""),
                 source);
    return true;
}

// ---------------------------------------------------------------- PLS reading

bool ParsePLSLines(XObj<NTag>& playlist, const XStrList& lines, const XStr& baseFolder, PlaylistSource source)
{
    bool header = false;
    for (int64_t i = 0; i < lines.Count() && !header; ++i)
        header = XStrEqualNoCase(lines[i].p, L"[playlist]");
    if (!header)
        return false;

    // One pass collects the first value of every numbered key, so the
    // entries cost no more than the lines.
    bool haveCount = false;
    int64_t count = 0;
    std::unordered_map<int64_t, XStr> keys[3];
    static const wchar_t* const kKeys[3] = {L"file", L"title", L"length"};
    for (int64_t i = 0; i < lines.Count(); ++i) {
        const XStr& line = lines[i];
        if (!haveCount && StartsWithNoCase(line, L"NumberOfEntries=")) {
            count = line.Mid(17).ToInt64();
            haveCount = true;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            int keyLength = int(std::wcslen(kKeys[k]));
            if (!StartsWithNoCase(line, kKeys[k]))
                continue;
            // "file1=" never matches "file01=", so the digits must be the
            // plain decimal form of the number.
            const wchar_t* d = line.p + keyLength;
            int digits = 0;
            while (d[digits] >= L'0' && d[digits] <= L'9')
                ++digits;
            if (digits == 0 || digits > 10 || d[0] == L'0' || d[digits] != L'=')
                break;
            int64_t n = XStr(d).ToInt64();
            keys[k].try_emplace(n, XStr(d + digits + 1));
            break;
        }
    }
    // Every entry needs a line of its own: a count beyond the lines present
    // can only be a lie.
    if (count > lines.Count())
        count = lines.Count();

    auto value = [&](int k, int64_t n) {
        auto it = keys[k].find(n);
        return it == keys[k].end() ? XStr() : it->second;
    };
    for (int64_t n = 1; n <= count; ++n) {
        XStr file = value(0, n);
        if (file.IsEmpty())
            continue;
        XStr path = EntryPath(file, baseFolder, source, false);
        if (path.IsEmpty())
            continue;
        NTag* entry = playlist.New();
        entry->Add(kFilename, path.p);
        XStr length = value(2, n);
        if (!length.IsEmpty()) {
            int64_t seconds = length.ToInt64();
            XStr ms = seconds == -1 ? length : MillisecondsText(seconds);
            if (!ms.IsEmpty())
                entry->Add(kLength, ms.p);
        }
        XStr title = value(1, n);
        if (!title.IsEmpty())
            entry->Add(kTitle, title.p);
    }
    return true;
}

namespace {

bool ParsePLSText(XObj<NTag>& playlist, const uint8_t* p, size_t n, const XStr& baseFolder, PlaylistSource source)
{
    XStrList lines;
    ForEachLine(p, n, [&](const std::string& bytes) {
        XStr line = TrimmedLine(bytes, false);
        if (!line.IsEmpty())
            lines.Add(line);
    });
    return ParsePLSLines(playlist, lines, baseFolder, source);
}

} // namespace

bool LoadPLSFromFile(XObj<NTag>& playlist, const XStr& path)
{
    playlist.Clear();
    XMemFile contents;
    if (!ReadWholeFile(path, contents))
        return false;
    return ParsePLSText(playlist, contents.ptr, contents.dataLength, FolderOf(path), PlaylistSource::Local);
}

bool LoadPLSFromMemory(XObj<NTag>& playlist, const void* bytes, size_t size, const wchar_t* baseFolder,
                       PlaylistSource source)
{
    playlist.Clear();
    if (!bytes && size)
        return false;
    return ParsePLSText(playlist, static_cast<const uint8_t*>(bytes), size, XStr(baseFolder ? baseFolder : L""),
                        source);
}

// ---------------------------------------------------------------- writing

namespace {

struct EntryText {
    XStr path;      // relative to the playlist's folder unless kept absolute
    int64_t seconds;
    XStr title;     // the title, or the file's name without folder and extension
};

// What both writers put down for one entry; false for an entry they leave out.
bool DescribeEntry(NTag& entry, const XStr& folder, bool keepAbsolute, EntryText& out)
{
    XStr file = entry.GetValue(kFilename);
    if (file.IsEmpty() || file.FindChar(L'\r') || file.FindChar(L'\n'))
        return false;
    out.path = file;
    if (!keepAbsolute && !folder.IsEmpty() && StartsWithNoCase(file, folder.p))
        out.path = file.Mid(folder.Length() + 1);
    XStr length = entry.GetValue(kLength);
    int64_t ms = length.ToInt64();
    out.seconds = ms == -1 ? -1 : ms / 1000;
    out.title = entry.GetValue(kTitle);
    if (out.title.IsEmpty())
        out.title = GetFileTitle(file);
    return true;
}

// Several values of a field are joined with CR; in a line-based file every
// line break of a value becomes "; " so that it cannot start a line of its own.
void FlattenLineBreaks(XStr& text)
{
    text.Replace(L"\r\n", L"; ");
    text.Replace(L"\r", L"; ");
    text.Replace(L"\n", L"; ");
}

} // namespace

bool SaveM3U(const XObj<NTag>& playlist, const XStr& path, bool extended, bool keepAbsolute, bool utf8)
{
    if (XStrEqualNoCase(GetFileExtension(path).p, L".m3u8"))
        utf8 = true;
    auto encode = [utf8](const XStr& text) { return std::string(utf8 ? text.UTF8() : text.Ansi()); };
    XStr folder = FolderOf(path);
    std::string out;
    if (extended)
        out += "#EXTM3U";
    for (int64_t i = 0; i < playlist.Count(); ++i) {
        NTag& entry = *playlist.GetAt(i);
        EntryText e;
        if (!DescribeEntry(entry, folder, keepAbsolute, e))
            continue;
        out += "\r\n";
        if (extended) {
            XStr artist = entry.GetValue(kArtist);
            if (artist.IsEmpty())
                artist = entry.GetValue(kAlbumArtist);
            artist.Replace(L"-", L"_");
            XStr text = artist;
            if (!text.IsEmpty())
                text += L" - ";
            text += e.title.p;
            FlattenLineBreaks(text);
            out += "#EXTINF:" + std::to_string(e.seconds) + "," + encode(text) + "\r\n";
        }
        out += encode(e.path);
    }
    return WriteFileAtomically(path.p, out.data(), out.size());
}

bool SavePLS(const XObj<NTag>& playlist, const XStr& path, bool keepAbsolute)
{
    XStr folder = FolderOf(path);
    std::string out = "[playlist]\r\n";
    int64_t written = 0;
    for (int64_t i = 0; i < playlist.Count(); ++i) {
        EntryText e;
        if (!DescribeEntry(*playlist.GetAt(i), folder, keepAbsolute, e))
            continue;
        std::string n = std::to_string(++written);
        FlattenLineBreaks(e.title);
        out += "File" + n + "=" + e.path.Ansi() + "\r\n";
        out += "Title" + n + "=" + e.title.Ansi() + "\r\n";
        out += "Length" + n + "=" + std::to_string(e.seconds) + "\r\n";
    }
    out += "NumberOfEntries=" + std::to_string(written) + "\r\nVersion=2\r\n";
    return WriteFileAtomically(path.p, out.data(), out.size());
}
