/*
 * Holds the names of the columns a list can show and converts a chosen set of them to two
 * CR-joined texts and back. The constructor merges property, tag and custom names into one list,
 * and columnsFromTexts lets through only names found there, so stored layouts are filtered on
 * reading. Name and width belong together by position in the two texts. makeColumns and
 * saveColumns add the settings access, under keys that differ between album and other lists.
 * Toggling returns a new set and stores nothing, so the caller has to save it.
 */
#include "idtags/files/CZTagColumns.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/settings/XRegistry.h"
#include "base/settings/XRegistryTransaction.h"
#include "base/text/XStr.h"

namespace {

// Empty pieces are kept, so positions stay true: "a;;b" gives "a", "" and "b". That matters where
// widths are matched to names by index.
std::vector<std::string> Split(const std::string& text, char at)
{
    std::vector<std::string> out;
    size_t from = 0;
    // The loop also runs when from equals the size, which yields the empty piece after a trailing
    // separator; an empty text gives one empty piece.
    while (from <= text.size()) {
        size_t end = text.find(at, from);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

// A missing setting and an empty one both read as an empty text, which columnsFromTexts takes as a
// request for the defaults.
std::string Stored(const wchar_t* name)
{
    XStr value;
    if (!XRegistry::GetString(value, name))
        return std::string();
    return value.UTF8();
}

// Works on its own copy, so the shared static lists passed in keep their order.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    // Natural order, as the system's menus sort names.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return XStrNaturalCompare(XStr::FromUTF8(a.c_str()).p, XStr::FromUTF8(b.c_str()).p) < 0;
    });
    return names;
}

}  // namespace

// These names double as look-up keys: CZFileListEntry::fileProp and AudioInfoTexts answer to
// exactly these spellings.
const std::vector<std::string>& CZTagColumns::propertyColumns()
{
    static const std::vector<std::string> names{
        "Filename",      "Folder",       "Size",          "Length",           "Bit Rate",
        "Channels",      "Sample Rate",  "Sample Size",   "Date Modified",    "Date Created",
        "Date Accessed", "Relative Location", "Type"};
    return names;
}

// A name is also a column's identity in the stored layout; after a rename, columnsFromTexts would
// drop the old name from layouts already saved.
const std::vector<std::string>& CZTagColumns::tagColumns()
{
    static const std::vector<std::string> names{
        "Artist", "Title", "Album", "Track", "Year", "Genre", "Album Artist", "Band", "Tempo", "Comment",
        "Compilation", "Composer", "Conductor", "Disc", "Encoded by", "Label", "Last Played", "Mood", "Playcount",
        "Rating", "Style", "Title Sort", "Artist Sort", "Album Artist Sort", "Album Sort", "SoloistsSort",
        "ComposerSort", "ConductorSort", "Replaygain_Track_Gain", "Replaygain_Track_Peak", "Replaygain_Album_Gain",
        "Replaygain_Album_Peak", "Orchestra", "Soloists", "Instrument", "Period", "Chorus", "ISRC", "UPC",
        "Copyright", "Lyrics", "Work", "Movement Name", "Movement Count", "Movement Number", "Catalog #"};
    return names;
}

bool CZTagColumns::isNonMetaField(const std::string& name)
{
    static const std::vector<std::string> names{"Size",   "Date Modified", "Date Created", "Date Accessed",
                                                "Type",   "Length",        "Filename",     "Relative Location"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "Compression" is in neither built-in list, so it takes effect only for a custom field of that
// name.
bool CZTagColumns::isCentred(const std::string& name)
{
    for (const char* n : {"Size", "Length", "Bit Rate", "Channels", "Sample Size", "Sample Rate", "Compression"})
        if (name == n)
            return true;
    return false;
}

// Both sets hold the same ten columns in different order. Each name must also be in the property
// or tag list, or columnsFromTexts would skip it.
const std::vector<std::string>& CZTagColumns::defaultColumns(bool album)
{
    static const std::vector<std::string> mixed{"Artist", "Title", "Album", "Album Artist", "Genre",
                                                "Track",  "Disc",  "Length", "Year",        "Filename"};
    static const std::vector<std::string> albumSet{"Album", "Track", "Artist", "Title",  "Album Artist",
                                                   "Genre", "Disc",  "Length", "Year",   "Filename"};
    return album ? albumSet : mixed;
}

int CZTagColumns::preferredWidth(const std::string& name)
{
    if (name == "Filename")
        return 250;
    if (name == "Size")
        return 100;
    if (name == "Track" || name == "Disc" || name == "Length")
        return 120;
    return kDefaultWidth;
}

// The custom fields are read once, here; a later change of the setting shows only in a newly made
// object.
CZTagColumns::CZTagColumns(bool album) : CZTagColumns(album, Stored(L"Tag-CustomTags")) {}

CZTagColumns::CZTagColumns(bool album, const std::string& customTags) : mAlbum(album)
{
    mAll = propertyColumns();
    mAll.insert(mAll.end(), tagColumns().begin(), tagColumns().end());
    for (const std::string& name : Split(customTags, ';')) {
        // The stored columns are joined by CR: a name holding one would
        // come back as other columns, and the column be lost.
        if (name.empty() || name.find('\r') != std::string::npos)
            continue;
        // A name already present is taken out and put at the end, so mAll never holds it twice.
        // With "Foo;Bar;Foo", mAll ends in Bar, Foo while mCustom keeps the first order, Foo, Bar.
        // The match is exact: "genre" becomes a column beside "Genre", but "Genre" only moves the
        // standard one and marks it as custom.
        auto same = std::find(mAll.begin(), mAll.end(), name);
        if (same != mAll.end())
            mAll.erase(same);
        mAll.push_back(name);
        if (std::find(mCustom.begin(), mCustom.end(), name) == mCustom.end())
            mCustom.push_back(name);
    }
}

bool CZTagColumns::hasColumn(const std::string& name) const
{
    return std::find(mAll.begin(), mAll.end(), name) != mAll.end();
}

std::vector<CZTagColumn> CZTagColumns::makeColumns(bool defaults) const
{
    // Two empty texts lead columnsFromTexts to the default set with no stored widths.
    if (defaults)
        return columnsFromTexts(std::string(), std::string());
    return columnsFromTexts(Stored(namesKey()), Stored(widthsKey()));
}

std::vector<CZTagColumn> CZTagColumns::columnsFromTexts(const std::string& names, const std::string& widths) const
{
    std::vector<std::string> nameList;
    std::vector<std::string> widthList;
    // Only an empty text brings the defaults, and then the widths are ignored. A text made up
    // entirely of unknown names gives no columns at all.
    if (names.empty()) {
        nameList = defaultColumns(mAlbum);
    } else {
        nameList = Split(names, '\r');
        widthList = Split(widths, '\r');
    }
    std::vector<CZTagColumn> out;
    // The index runs over the stored names, not the accepted ones, so a skipped name takes its
    // width with it: names Artist, Nope, Title with widths 100, 200, 300 give Artist 100 and Title
    // 300.
    for (size_t i = 0; i < nameList.size(); ++i) {
        if (!hasColumn(nameList[i]))
            continue;
        CZTagColumn column{nameList[i], 0};
        // A widths text that is too short leaves the remaining columns at 0, their own width.
        // Zero, negative numbers and text that is no number end there too, since atoi gives 0 for
        // the last.
        if (i < widthList.size()) {
            const int width = std::atoi(widthList[i].c_str());
            if (width >= 1)
                column.width = width;
        }
        out.push_back(column);
    }
    return out;
}

// Names and widths go into one transaction because they only make sense as a pair. Saving an empty
// set stores empty texts, so the next makeColumns brings back the defaults.
void CZTagColumns::saveColumns(const std::vector<CZTagColumn>& columns) const
{
    const ColumnTexts texts = columnTexts(columns);
    XRegistryTransaction t;
    t.SetString(XStr::FromUTF8(texts.names.c_str()).p, namesKey());
    t.SetString(XStr::FromUTF8(texts.widths.c_str()).p, widthsKey());
    t.Commit();
}

CZTagColumns::ColumnTexts CZTagColumns::columnTexts(const std::vector<CZTagColumn>& columns)
{
    ColumnTexts texts;
    for (size_t i = 0; i < columns.size(); ++i) {
        // The separator goes between entries only; a trailing one would read back as an extra
        // empty name.
        if (i) {
            texts.names += '\r';
            texts.widths += '\r';
        }
        texts.names += columns[i].name;
        texts.widths += std::to_string(int(std::nearbyint(double(columns[i].width))));
    }
    return texts;
}

std::vector<std::string> CZTagColumns::menuPropertyColumns() const
{
    return Sorted(propertyColumns());
}

// A custom field that shares a standard tag's name is listed once, among the custom ones. One that
// shares a property column's name is left out, as the property menu already has it.
std::vector<std::string> CZTagColumns::menuTagColumns() const
{
    std::vector<std::string> standard;
    for (const std::string& name : tagColumns())
        if (std::find(mCustom.begin(), mCustom.end(), name) == mCustom.end())
            standard.push_back(name);
    std::vector<std::string> out = Sorted(standard);
    for (const std::string& name : Sorted(mCustom))
        if (std::find(propertyColumns().begin(), propertyColumns().end(), name) == propertyColumns().end())
            out.push_back(name);
    return out;
}

// The other columns keep their order and widths, and every entry of that name goes if there are
// several. The name is not checked against the known columns; an unknown one would be dropped when
// the layout is next read.
std::vector<CZTagColumn> CZTagColumns::toggled(const std::vector<CZTagColumn>& current, const std::string& name)
{
    std::vector<CZTagColumn> out;
    bool removed = false;
    for (const CZTagColumn& c : current) {
        if (c.name == name)
            removed = true;
        else
            out.push_back(c);
    }
    // A column shown again starts at width 0: hiding it discards the width it had.
    if (!removed)
        out.push_back(CZTagColumn{name, 0});
    return out;
}
