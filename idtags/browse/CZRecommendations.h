// "List & Recommendations" without its widgets: the distinct values of
// seven fields across the library, the best-spelled form recommended for
// each among the spellings that differ only in case, accents, punctuation,
// spacing, an article or the way several names are joined, and the tag
// changes that apply a value to every file holding it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library/tagwrite/FixTags.h"

class IDTagsModel;
struct LibraryFileTags;

// The keys of a value: spellings with the same match key are one name;
// the display form splits joined names ("A feat. B" reads "A; B"); the
// score grows with the richness of a spelling (accents, a leading article,
// a trailing ", The", punctuation, capitals).
struct CombineKeys {
    std::wstring matchKey;
    std::wstring display;
    int score = 0;
};
CombineKeys MakeCombineKeys(const std::wstring& value);

// One distinct value of one field and the library files (positions) that
// hold it, ascending.
struct STCombineTags {
    std::wstring value;
    std::vector<uint32_t> files;
};

class CZRecommendations {
public:
    static constexpr int kFieldCount = 7;
    // "Artist", "Album Artist", "Composer", "Conductor", "Genre", "Style", "Mood".
    static const std::vector<std::string>& FieldNames();

    // One shown row: the value, its recommended spelling (empty: none) and
    // the value's position in the field's sorted list.
    struct Row {
        std::wstring value;
        std::wstring recommended;
        int position = 0;
    };

    // Background thread: reads the library's cached tags into the lists.
    // False with the message in error when they cannot be read.
    bool Load(IDTagsModel& model, const std::function<void(int percent)>& progress, std::string& error);
    // Fills the lists from values given directly: per file, per field (in
    // FieldNames order) its value, several joined by CR.
    void LoadValues(const std::vector<std::array<std::wstring, kFieldCount>>& files,
                    const std::vector<std::string>& paths);

    // These files' values are taken out and those they hold now (none for
    // a file not read) put in, as a load would list them: the values
    // applied to them are gone, the files join the values they hold, and
    // values held by no file are no longer listed. Items of one value are
    // one item again.
    void ReplaceFiles(const std::vector<LibraryFileTags>& files);

    // The rows of a field (0..6), all or only those with a recommendation,
    // filtered by the search text.
    std::vector<Row> BuildRows(int field, bool onlyRecommended, const std::string& search) const;
    // Applies a new value to the row's item: the item and the row take it,
    // and the tag changes for every file of the item come back (none when
    // the value is the row's own). A value listing several names ("; ")
    // sets the whole field to them; otherwise the old value is replaced
    // inside each file's field, so its other values stay.
    std::vector<FixTagsItem> Apply(int field, Row& row, const std::wstring& newValue, bool saveUndo);
    // The paths of the row's files, naturally sorted.
    std::vector<std::string> FilesOfRow(int field, const Row& row) const;

    const std::vector<STCombineTags>& Values(int field) const { return mFields[size_t(field)]; }
    const std::vector<std::string>& Paths() const { return mPaths; }

private:
    void Finish(std::array<std::vector<std::pair<std::wstring, std::vector<uint32_t>>>, kFieldCount>& found);
    std::array<std::vector<STCombineTags>, kFieldCount> mFields;  // each sorted
    std::vector<std::string> mPaths;
};
