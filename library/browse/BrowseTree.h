// The browse tree of the metadata browser: which levels (artists, albums,
// genres, years ...) exist and how they nest. It comes from
// "IDTagBrowseTree.txt" in the library database folder, which the user may
// edit: UTF-16LE with a byte-order mark, one path of level names per line,
// names separated by "\" and written relative to the root, and tokens that
// set per-line flags wherever they stand. Also the path conventions and the
// small path functions that every browse listing shares.
//
// Paths: "0" is the root and "0\" its own path. A level node has the path of
// its tree line ("0\Genre"); a node that stands for one value of a level
// has the level's path with a trailing "\" ("0\Genre\"), and the levels
// below a value extend that path ("0\Genre\Artist / Album").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/XList.h"
#include "base/text/XStr.h"

inline constexpr const wchar_t* kTokenAToZ = L"{_a_to_z_}";
inline constexpr const wchar_t* kTokenNoTrackList = L"{_no_track_list_}";
inline constexpr const wchar_t* kTokenNoList = L"{_no_list_}";
// A segment that is never offered as a sub-level.
inline constexpr const wchar_t* kAToZSegment = L" [A to Z]";

// The lines written when the file is missing.
inline constexpr const wchar_t* kBuiltInBrowseTree[] = {
    L"Artist / Album{_a_to_z_}{_no_track_list_}",
    L"Artist / Album\\Album",
    L"Album{_a_to_z_}",
    L"Title{_a_to_z_}",
    L"Composer{_a_to_z_}{_no_track_list_}",
    L"Composer\\Album",
    L"Genre{_no_track_list_}",
    L"Genre\\Artist / Album{_no_track_list_}",
    L"Genre\\Artist / Album\\Album",
    L"Style{_no_track_list_}",
    L"Style\\Artist / Album{_no_track_list_}",
    L"Style\\Artist / Album\\Album",
    L"Album Artist / Album{_a_to_z_}{_no_track_list_}",
    L"Album Artist / Album\\Album",
    L"Year{_no_track_list_}",
    L"Year\\Album",
};

// One loaded line.
struct STBrowseTreeLine {
    XStr Text;                 // "0\" + the line, tokens removed
    uint32_t NoTrackList = 0;  // the line carried "{_no_track_list_}"
    uint32_t NoList = 0;       // the line carried "{_no_list_}"
    uint32_t AToZ = 0;         // the line carried "{_a_to_z_}"
};

using BrowseTreeLines = XObjNoName<STBrowseTreeLine>;

// The file form of the built-in tree: FF FE, then every line as 16-bit
// little-endian units followed by CR LF.
std::string BuiltInBrowseTreeFile();

// Replaces the lines by the two root lines ("0" and "0\", each with
// NoTrackList and NoList) and the lines of the file's bytes. A line carrying
// "{_no_track_list_}" that does not end with "\" also gives the line with a
// trailing "\" (NoTrackList only), which describes the level's values.
void ParseBrowseTree(const void* bytes, size_t size, BrowseTreeLines& lines);

// The paths of the sub-levels the lines define below a path (a "\" is
// added to it when missing): every line that extends it by one or two
// segments offers its first segment, each once, in line order.
void SubLevelPaths(const BrowseTreeLines& lines, const XStr& path, XStrList& paths);

// ---- path functions ----
// Removes every trailing "\".
void TrimTrailingBackslashes(XStr& path);
// Trims trailing backslashes and returns the text after the last "\" (empty
// when there is none). With cut the segment is removed from the path (the
// "\" before it stays); without cut a trailing "\" that was trimmed is put
// back, so the path stays as it was.
XStr PathLastSegment(XStr& path, bool cut);
// The text after the last "\" of a copy; the whole text when there is none,
// empty when it ends with "\".
XStr PathLastSegmentOf(const XStr& path);
// A copy up to and including its last "\"; the whole text when there is none.
XStr PathWithoutLastSegment(const XStr& path);
// Whether a segment of the path (the root's "0" excepted) equals one of the
// names, ASCII case ignored.
bool PathHasLevel(const XStrList& names, const XStr& path);
