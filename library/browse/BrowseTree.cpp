/*
 * Turns the text of the tree file into flagged lines and answers path questions from them.
 * ParseBrowseTree fills the line list, and SubLevelPaths later reads that list to find the levels
 * below a path. Nothing is kept between calls: the caller owns both the lines and the paths.
 * String positions in these functions count from 1, so a search result of 0 means that no
 * backslash was found.
 */
#include "library/browse/BrowseTree.h"

#include "library/database/TextList16.h"

#include <cwchar>

namespace {

void AddRootLine(BrowseTreeLines& lines, const wchar_t* text)
{
    STBrowseTreeLine* line = lines.New(true);
    line->Text = XStr(text);
    line->NoTrackList = 1;
    line->NoList = 1;
}

// Whether s holds the token; every occurrence is removed.
bool TakeToken(std::wstring& s, const wchar_t* token)
{
    const size_t n = std::wcslen(token);
    bool found = false;
    // The search goes on at the erase position, so a token formed by joining text from before it
    // is left for the caller's next pass.
    for (size_t at = s.find(token); at != std::wstring::npos; at = s.find(token, at)) {
        s.erase(at, n);
        found = true;
    }
    return found;
}

} // namespace

std::string BuiltInBrowseTreeFile()
{
    std::string bytes("\xFF\xFE", 2);
    for (const wchar_t* line : kBuiltInBrowseTree)
        AppendText16Line(bytes, line);
    return bytes;
}

void SubLevelPaths(const BrowseTreeLines& lines, const XStr& path, XStrList& paths)
{
    paths.Clear();
    XStr prefix(path);
    prefix.EnsureEndsWith(L'\\');
    for (int64_t i = 0; i < lines.Count(); ++i) {
        const XStr& text = lines.GetAt(i)->Text;
        if (text.Length() < prefix.Length() || !XStrEqual(text.p, prefix.p, prefix.Length(), false))
            continue;
        // For the path "0\Genre" the line "0\Genre\Artist / Album\Album" leaves "Artist /
        // Album\Album" here, and cutting its last segment gives "Artist / Album". A rest of three
        // segments still holds a backslash after the cut and is dropped.
        XStr rest = text.Mid(prefix.Length() + 1);
        if (rest.IsEmpty())
            continue;
        rest = PathWithoutLastSegment(rest);
        TrimTrailingBackslashes(rest);
        // Only lines that extend the path by one or two segments offer a
        // sub-level; an empty one (a doubled "\") would name the path itself.
        if (rest.IsEmpty() || rest.FindChar(L'\\'))
            continue;
        const XStr candidate(prefix.p, rest.p);
        if (!paths.Find(candidate.p))
            paths.Add(candidate);
    }
}

void ParseBrowseTree(const void* bytes, size_t size, BrowseTreeLines& lines)
{
    lines.Clear();
    AddRootLine(lines, L"0");
    AddRootLine(lines, L"0\\");
    ForEachText16Line(bytes, size, [&](const wchar_t* text, size_t length) {
        if (length == 0)
            return;
        std::wstring s(L"0\\");
        s.append(text, length);
        // Going on nine characters later skips the inserted space and the eight characters of "[A
        // to Z]"; from the old position the same text would be found again without end.
        for (size_t at = s.find(L"[A to Z]"); at != std::wstring::npos; at = s.find(L"[A to Z]", at + 9))
            s.insert(at, 1, L' ');
        for (;;) {
            STBrowseTreeLine* line = lines.New(true);
            // Taking a token out can join the text around it into another
            // token ("{_no_{_a_to_z_}list_}"); no token stays in a name.
            for (bool found = true; found;) {
                const bool noList = TakeToken(s, kTokenNoList);
                const bool noTrackList = TakeToken(s, kTokenNoTrackList);
                const bool aToZ = TakeToken(s, kTokenAToZ);
                line->NoList |= noList;
                line->NoTrackList |= noTrackList;
                line->AToZ |= aToZ;
                found = noList || noTrackList || aToZ;
            }
            line->Text = XStr(s.c_str());
            // "Genre{_no_track_list_}" gives "0\Genre" and then "0\Genre\". The token is appended
            // again so that the second round flags its line too; the other tokens are already
            // erased from s, so their flags do not carry over. The backslash at the end then stops
            // the loop.
            if (!line->NoTrackList || (!s.empty() && s.back() == L'\\'))
                break;
            s += L"\\";
            s += kTokenNoTrackList;
        }
    });
}

void TrimTrailingBackslashes(XStr& path)
{
    int n = path.Length();
    while (n > 0 && path.p[n - 1] == L'\\')
        --n;
    if (n != path.Length())
        path.SetLength(n);
}

XStr PathLastSegment(XStr& path, bool cut)
{
    const bool trailing = path.Length() > 0 && path.p[path.Length() - 1] == L'\\';
    TrimTrailingBackslashes(path);
    const int slash = path.FindLastChar(L'\\');
    // After the trim the path cannot end with a backslash, so an empty segment means that no
    // backslash was left.
    XStr segment = slash ? path.Mid(slash + 1) : XStr();
    if (cut && slash)
        path.SetLength(slash);
    else if (trailing)
        path.AppendChar(L'\\');
    return segment;
}

XStr PathLastSegmentOf(const XStr& path)
{
    const int slash = path.FindLastChar(L'\\');
    return slash ? path.Mid(slash + 1) : path;
}

XStr PathWithoutLastSegment(const XStr& path)
{
    const int slash = path.FindLastChar(L'\\');
    return slash ? path.Left(slash) : path;
}

bool PathHasLevel(const XStrList& names, const XStr& path)
{
    XStr rest(path);
    for (;;) {
        // Each round shortens rest: "0\Genre\Album" tests "Album", then "Genre", and the remaining
        // "0" yields an empty segment, which ends the loop.
        const XStr segment = PathLastSegment(rest, true);
        if (segment.IsEmpty())
            return false;
        if (names.Find(segment.p, true))
            return true;
    }
}
