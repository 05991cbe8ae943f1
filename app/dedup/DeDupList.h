// The rows of the duplicates list, without a widget: section titles
// ("Certain Matches", "Possible Matches"), one row per file of every shown
// group in the group's own order, and separators between groups; the
// headline, the texts of a file row, the rows of a group, hiding a group
// and marking a file deleted.  The engine is read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class XList;
class clDeDupCommon;
struct STADupEntry;

struct CZDeDupEntryData {
    uint32_t groupID = 0;    // the group's index in the engine
    uint32_t groupItem = 0;  // the file's index in the group's entries
    bool operator==(const CZDeDupEntryData&) const = default;
};

struct CZDeDupRow {
    enum class Kind { Title, Entry, Separator };
    Kind kind = Kind::Separator;
    std::string title;       // Title rows
    CZDeDupEntryData entry;  // Entry rows
};

// What a file row shows.
struct CZDeDupRowTexts {
    std::string artistTitle;  // "artist - title", or the title alone
    std::string album;
    std::string info;  // quality, ", ", [h:]mm:ss
    std::string artist, title;
    std::string quality;
    std::string path;  // the bytes the file system names the file by
    uint32_t artIndex = ~0u;
    int64_t lengthMs = 0;
    bool deleted = false;
};

class CZDeDupList {
public:
    explicit CZDeDupList(std::shared_ptr<clDeDupCommon> data);

    // The one-time set-up: the visible groups, the headline and the rows.
    void build();

    const std::vector<CZDeDupRow>& rows() const { return mRows; }
    size_t count() const { return mRows.size(); }
    const std::string& topLabel() const { return mTopLabel; }
    // Number of files the headline counts.
    uint32_t duplicates() const { return mDuplicates; }
    bool canMassDelete() const;

    bool isEntry(size_t row) const;
    STADupEntry* entryAt(size_t row) const;
    bool isFirstInGroup(size_t row) const;
    // The consecutive file rows of the group around row: [first, first+n).
    std::pair<size_t, size_t> rangeOfGroup(uint32_t group, size_t row) const;
    CZDeDupRowTexts texts(size_t row) const;

    // Hides the group of a file row for good (saved at once) and takes its
    // rows and one adjacent separator out: the removed range [first,
    // first+n), n = 0 when row is no file row.
    std::pair<size_t, size_t> hideGroupAt(size_t row);
    // The range hideGroupAt(row) takes out.
    std::pair<size_t, size_t> rowsToHide(size_t row) const;
    void markDeleted(size_t row);

    const std::shared_ptr<clDeDupCommon>& data() const { return mData; }

private:
    void addMatches(const XList& groups, const char* title);

    std::shared_ptr<clDeDupCommon> mData;
    std::vector<CZDeDupRow> mRows;
    std::string mTopLabel;
    uint32_t mDuplicates = 0;
};
