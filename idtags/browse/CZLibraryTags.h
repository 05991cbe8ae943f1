// The library's files as the ID tags views that list values read them: in
// the query database's file order (paths sorted, ASCII case ignored), each
// with the tags its library record keeps, the multi-value delimiter turned
// into CR. A position in that order is how those views name a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tags/model/NTag.h"

class IDTagsModel;
class XEvent;

// Reads every library file's cached tags on the calling thread (a
// background loader's), under the model's lock so that a build cannot
// replace the records meanwhile. progress gets whole percentages; visit
// gets each file's position and tags; paths receives every file's path by
// position. False with the internal-indexes message in error when the
// readers cannot be opened or a record cannot be read.
bool ReadLibraryTags(IDTagsModel& model, const std::function<void(int percent)>& progress,
                     const std::function<void(uint32_t position, NTag& tags)>& visit,
                     std::vector<std::string>& paths, std::string& error);

// One library file read again (after writes to it failed): its position
// and the tags it holds now; read is false when nothing yields them.
struct LibraryFileTags {
    uint32_t position = 0;
    bool read = false;
    NTag tags;
};
// The library's files at these positions (paths: the file of each
// position, in the same order) as the model finds them now, on the calling
// thread: the library's record while it is up to date with the file, else
// the file itself; the multi-value delimiter turned into CR.
std::vector<LibraryFileTags> ReadLibraryFilesAgain(IDTagsModel& model, const std::vector<uint32_t>& positions,
                                                   const std::vector<std::string>& paths);
// The positions of the library paths (by position) that are among those
// wanted (the files' paths as the system gives them, bytes), ascending.
std::vector<uint32_t> PositionsOfPaths(const std::vector<std::string>& wanted, const std::vector<std::string>& paths);

// The texts of a value split at CR.
std::vector<std::wstring> SplitAtCR(const std::wstring& text);
// ASCII letters folded, as the views compare values.
std::wstring AsciiLower(std::wstring text);
// The search words of a search text: split at spaces, every word after the
// first with a space in front (so later words match only after a space).
std::vector<std::wstring> SearchWords(const std::string& searchUtf8);
// Whether every word occurs in the text, ASCII case ignored.
bool MatchesSearchWords(const std::wstring& text, const std::vector<std::wstring>& words);
// The paths of those positions that lie inside the list, naturally sorted.
std::vector<std::string> NaturalSortedPaths(const std::vector<uint32_t>& positions,
                                            const std::vector<std::string>& paths);
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);
