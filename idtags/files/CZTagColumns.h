// The columns of the ID tags file list without a toolkit: every column
// there is (file, audio and tag columns, then the user's own tag fields of
// "Tag-CustomTags"), the default sets of the two list kinds, the names and
// widths kept per kind ("id-Cols-*", "id-ColWidths-*"), the header menu's
// entries and what toggling one does.
#pragma once

#include <string>
#include <vector>

struct CZTagColumn {
    std::string name;  // identifier and header title
    int width = 0;     // stored width; 0: the column's own
    bool operator==(const CZTagColumn&) const = default;
};

class CZTagColumns {
public:
    static constexpr int kDefaultWidth = 150;

    static const std::vector<std::string>& propertyColumns();
    static const std::vector<std::string>& tagColumns();
    // Columns that are never tag fields.
    static bool isNonMetaField(const std::string& name);
    // Numbers and audio values are centred.
    static bool isCentred(const std::string& name);
    static const std::vector<std::string>& defaultColumns(bool album);
    // The width a column starts with when none is stored.
    static int preferredWidth(const std::string& name);

    explicit CZTagColumns(bool album);
    // With the text of "Tag-CustomTags" given (names separated by ";"; a
    // name holding a CR is left out).
    CZTagColumns(bool album, const std::string& customTags);
    bool viewIsAlbum() const { return mAlbum; }
    // Every column: property, standard tag, then custom columns (a custom
    // name equal to an earlier one replaces it).
    const std::vector<std::string>& allColumns() const { return mAll; }
    bool hasColumn(const std::string& name) const;
    const std::vector<std::string>& customColumns() const { return mCustom; }

    // The stored columns (unknown names skipped, widths of 1 or more
    // applied), or the defaults when none are stored or asked for.
    std::vector<CZTagColumn> makeColumns(bool defaults) const;
    // Names and widths (rounded, halves to even) in one settings write.
    void saveColumns(const std::vector<CZTagColumn>& columns) const;
    // What makeColumns reads and saveColumns writes: the names and the
    // widths, each list joined by CR.
    struct ColumnTexts {
        std::string names, widths;
    };
    std::vector<CZTagColumn> columnsFromTexts(const std::string& names, const std::string& widths) const;
    static ColumnTexts columnTexts(const std::vector<CZTagColumn>& columns);
    // The menu: property columns sorted, then the tag submenu's standard
    // columns sorted, followed by the custom columns sorted.
    std::vector<std::string> menuPropertyColumns() const;
    std::vector<std::string> menuTagColumns() const;
    // A shown column goes, a hidden one is appended at the right end.
    static std::vector<CZTagColumn> toggled(const std::vector<CZTagColumn>& current, const std::string& name);

private:
    const wchar_t* namesKey() const { return mAlbum ? L"id-Cols-A" : L"id-Cols-MT"; }
    const wchar_t* widthsKey() const { return mAlbum ? L"id-ColWidths-A" : L"id-ColWidths-MT"; }

    bool mAlbum;
    std::vector<std::string> mAll;
    std::vector<std::string> mCustom;
};
