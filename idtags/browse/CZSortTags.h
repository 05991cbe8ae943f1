// "Sort Tags" without its widgets: for five fields, every distinct value
// in the library with the sort values its files carry, where those
// disagree, and the tag changes that write or remove a sort value in every
// file holding the value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <string>
#include <vector>

#include "library/tagwrite/FixTags.h"

class IDTagsModel;
struct LibraryFileTags;

// What a file without the sort field (or with an empty one) counts as.
inline constexpr const wchar_t* kNoSortTag = L"{no sort tag}";
inline constexpr const wchar_t* kInconsistentSortValues = L"<inconsistent values>";

struct STSortTags {
    std::wstring value;                  // as first met
    std::vector<std::wstring> sortValues;  // distinct ignoring case, in the order first met
    std::vector<uint32_t> files;         // library positions, once per occurrence
    std::vector<uint32_t> valueIndexes;  // beside files: which of the file's values it is
    std::vector<uint32_t> sortOf;        // beside files: which of sortValues the occurrence holds
};

class CZSortTags {
public:
    static constexpr int kKindCount = 5;
    struct Kind {
        const char* entry;       // the secondary menu's text
        const wchar_t* field;    // the value field
        const wchar_t* sortField;
        const char* element;     // shown in the column headers
    };
    static const std::array<Kind, kKindCount>& Kinds();

    // One row; a separator row has separator set and nothing else.
    struct Row {
        bool separator = false;
        std::wstring value;
        std::wstring shownSort;              // empty for none; kInconsistentSortValues when several
        std::vector<std::wstring> choices;   // the several values, sorted ignoring case
        int position = 0;                    // in the kind's sorted list
        bool inconsistent() const { return !choices.empty(); }
    };

    // Background thread: reads the library's cached tags.
    bool Load(IDTagsModel& model, const std::function<void(int percent)>& progress, std::string& error);
    // The same from tags given directly (one set per file).
    void LoadTags(std::vector<NTag>& files, const std::vector<std::string>& paths);

    // The rows of a kind: values with a sort value, a separator, values
    // without; only the inconsistent ones when asked; filtered by search.
    std::vector<Row> BuildRows(int kind, bool onlyInconsistent, const std::string& search) const;
    // Writes a new sort value (empty or kNoSortTag: removes the sort field)
    // for the row's value: the record and row take it; the changes for the
    // record's files come back (none when it is the record's value already).
    std::vector<FixTagsItem> Edit(int kind, Row& row, const std::wstring& newValue, bool saveUndo);
    // These files' values and sort values are taken out and those they
    // hold now (none for a file not read) put in, as a load would list
    // them: sort values written to them are gone, and values held by no
    // file are no longer listed.
    void ReplaceFiles(const std::vector<LibraryFileTags>& files);
    std::vector<std::string> FilesOfRow(int kind, const Row& row) const;
    const std::vector<STSortTags>& Records(int kind) const { return mKinds[size_t(kind)]; }
    const std::vector<std::string>& Paths() const { return mPaths; }

    // The proposed sort form of a value ("Lennon, John" from "John Lennon").
    static std::wstring ProposedSortValue(const std::wstring& value);

private:
    // Records by case-folded value while loading, each with its sort
    // values case-folded.
    struct LoadingRecord {
        STSortTags record;
        std::vector<std::wstring> foldedSorts;
    };
    // Sort values by position of the files with several values of a field
    // ("" where one has none): an edit changes only its value's place.
    using MultiSorts = std::array<std::unordered_map<uint32_t, std::vector<std::wstring>>, kKindCount>;
    struct Loading {
        std::array<std::unordered_map<std::wstring, LoadingRecord>, kKindCount> records;
        MultiSorts multi;
    };
    static void Add(Loading& loading, uint32_t position, NTag& tags);
    void Finish(Loading& loading);
    std::array<std::vector<STSortTags>, kKindCount> mKinds;  // sorted by value, case ignored
    MultiSorts mMultiSorts;
    std::vector<std::string> mPaths;
};
