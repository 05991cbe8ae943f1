// One row of the ID tags file list: the file's properties (made when the
// folder is listed), its audio information and tags (made by the second
// pass), and the value each column shows. Paths are the bytes the file
// system names files by; texts shown are UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tags/ui/SNTag.h"

struct STSnAudioInfo;

// What a cell holds: sizes compare as numbers, dates as dates, the rest as
// text.
struct CZCellValue {
    enum Kind { Text, Number, Date };
    Kind kind = Text;
    std::string text;
    int64_t number = 0;  // the number, or seconds since 1970 of a date
};

class CZFileListEntry {
public:
    // The entry of a listed file: name, folder, type, size and times of
    // the stat record; the relative location when a folder was loaded.
    static CZFileListEntry fromPath(const std::string& path, const std::optional<std::string>& loadedFolder,
                                    const struct stat* record = nullptr);

    std::string path;
    std::string filename;  // without folder and extension (UTF-8)
    std::string folder;    // up to and including the last "/" (UTF-8)
    std::string type;
    std::optional<std::string> relativeLocation;
    uint64_t size = 0;
    int64_t modified = 0, created = 0, accessed = 0;

    // Set by the second pass (empty when the file could not be read).
    std::map<std::string, std::string> audioInfo;
    SNTagRef fileTag;

    // The file property of a column, if it is one.
    std::optional<CZCellValue> fileProp(const std::string& key) const;
    // A file property, else an audio property, else the tag value: a
    // multi-value field joined by "; ", an empty one as its placeholder
    // ("unknown artist") or empty.
    CZCellValue valueForKey(const std::string& key) const;
};

// The audio columns' texts from the decoder's information: "Length",
// "Channels", "Sample Rate", "Sample Size", "Bit Rate".
std::map<std::string, std::string> AudioInfoTexts(const STSnAudioInfo& info);
// "track" from "tracknumber" and "disc" from "discnumber" where only the
// second is set.
void NormaliseTrackAndDisc(NTag& tags);

// The order of the cells of a sorted column: numbers and dates by value,
// texts with digit runs as numbers (9 before 10), case-sensitive, empty
// texts first. -1, 0 or 1.
int CZCompareCells(const CZCellValue& a, const CZCellValue& b);
// The initial order of a list: paths with digit runs as numbers, accents
// ignored, case kept; two different paths never compare equal.
void SortFileEntries(std::vector<CZFileListEntry>& entries);
