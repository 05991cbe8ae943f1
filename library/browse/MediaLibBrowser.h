// The browse engine behind "Browse by Metadata": a node table that only
// grows between builds, the browse tree, and the query database the
// listings run against. The panel asks for the content below one node at a
// time and gets containers (further nodes) and items (tracks).
//
// A listing is assembled from the node's level expansion (values of a tag
// field, letter or rating buckets), its track list, and its sub-levels from
// the browse tree; when all that yields a single sub-level and nothing else,
// that sub-level's listing is shown instead.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "library/browse/BrowseConditions.h"
#include "library/browse/BrowseResults.h"
#include "library/browse/BrowseTree.h"
#include "library/database/DatabaseFiles.h"
#include "library/query/MediaLibDatabase.h"

struct STBrowseNode {
    uint32_t Parent = 0xFFFFFFFFu;  // 0xFFFFFFFF for the root
    XStr Name;                      // the label shown
    XStr SortKey;                   // empty: sorts by its name
    XStr Path;                      // tree path
    uint32_t LetterFilter = 0;      // 0 none, '*' all, 'a'..'z' that letter, '.' anything but an ASCII letter
    XStr Where;                     // SQL condition of its tracks (empty = all); Dynamic Browsing: its filter text
    uint32_t ArtIndex = 0;          // its cover in the art cache (0 = none)
    XStr AlbumTitle;
    XStr AlbumArtist;
    uint32_t Kind = 0;              // 0 ordinary, 5 made by Dynamic Browsing
};

// One listed track.
struct STBrowseRow {
    uint32_t Node = 0;
    XStr Text;                      // the display text
    XStr SortKey;                   // empty: sorts by its text
    uint32_t FileIndexIDX = 0;
    uint32_t ArtIndex = 0;
};

// One listing being built.
struct STBrowseQuery {
    uint64_t NodeIndex = 0;
    XList Children;                 // node indexes, in display order
    XObjNoName<STBrowseRow> Rows;
    XList Order;                    // row indexes, in display order
};

struct STBrowseOptions {
    uint8_t NoTrackNumbers = 0;
    uint8_t NoArtistPrefix = 0;
    uint8_t Unused = 0;
    uint8_t NoAlbumArtistSuffix = 0;
    uint8_t NoDiscNumbers = 0;
    uint8_t UseSortTags = 0;
    // What every browse call uses: the first five set, the last as asked.
    static STBrowseOptions Defaults(bool useSortTags);
};
static_assert(sizeof(STBrowseOptions) == 6, "six switches");

inline constexpr const wchar_t* kObjContainer = L"object.container";
inline constexpr const wchar_t* kObjPerson = L"object.container.person";
inline constexpr const wchar_t* kObjMusicArtist = L"object.container.person.musicArtist";
inline constexpr const wchar_t* kObjAlbum = L"object.container.album";
inline constexpr const wchar_t* kObjMusicAlbum = L"object.container.album.musicAlbum";
inline constexpr const wchar_t* kObjGenre = L"object.container.genre";
inline constexpr const wchar_t* kObjMusicGenre = L"object.container.genre.musicGenre";

class MediaLibBrowser {
public:
    // The root node and the browse tree (the tree file is written with the
    // built-in tree when it is missing); an empty query database.
    MediaLibBrowser();
    virtual ~MediaLibBrowser();
    MediaLibBrowser(const MediaLibBrowser&) = delete;
    MediaLibBrowser& operator=(const MediaLibBrowser&) = delete;

    // Builds the query database (clMediaLibDatabase::Build). The node table
    // starts again from the root: nodes made before hold value indexes and
    // conditions of the older build.
    bool BuildDatabase(XEvent* abort, XStr& error, DatabaseFileReader& artReader, DatabaseFileReader& tagReader);

    // Appends the containers and items below the node; false, the results
    // untouched, for an index that names no node.
    bool Browse(STBrowseResults& results, int64_t nodeIndex, bool useSortTags);
    // A copy of the art-cache entry's bytes; empty for an index out of range.
    void GetArtBlob(XMem& out, uint32_t artIndex);
    // Appends the path of every item's library file; items that resolve to
    // no file are skipped.
    void CollectFilePaths(XStrList& out, const STBrowseResults& results);

    // The node with those fields, found again when one with the same parent,
    // letter filter, name, path and where text exists (unless alwaysNew);
    // its index.
    uint32_t AddNode(uint32_t kind, uint32_t parent, const XStr& name, const XStr& sortKey, const XStr& path,
                     const XStr& where, uint32_t artIndex, const XStr& albumArtist, const XStr& albumTitle,
                     uint32_t letterFilter, bool alwaysNew);
    // Fills the listing of a node.
    void ListChildren(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options);
    // The object class by which the panel picks the node's view.
    XStr GetObjClass(uint32_t nodeIndex);
    // A value node whose one sub-level is an album level.
    bool IsAlbumParent(uint32_t nodeIndex);
    bool AddContainer(STBrowseResults& results, uint32_t nodeIndex);
    void AddItem(STBrowseResults& results, const STBrowseRow& row);

    // ---- browse tree ----
    void LoadBrowseTree();
    void ClearTreeLines() { treeLines.Clear(); }
    STBrowseTreeLine* AddTreeLine() { return treeLines.New(true); }
    // The first line whose text equals the path exactly, or -1.
    int32_t FindTreeLine(const XStr& path);
    // Whether that line carries the flag of the token; false for no line or
    // another token.
    bool TreeLineHasFlag(const XStr& path, const wchar_t* token);
    // Adds the sub-levels the tree defines below the node.
    void AddTreeChildren(uint32_t nodeIndex, STBrowseQuery& query);
    const BrowseTreeLines& TreeLines() const { return treeLines; }

    // ---- columns ----
    // The name of the first column spec whose name, without its "t_"
    // prefix, equals the level name (ASCII case ignored), and that column's
    // count of extra value columns; empty (count 0) when none matches. A
    // level name comes from the tree file the user edits and never reaches
    // SQL itself: only a column spec's name does, which passed the column checks
    // of ColumnFields.h (write it with SqlQuotedColumn(SqlColumnName(...))).
    XStr LookupColumn(const XStr& levelName, int32_t* count = nullptr);

    // Whether the column holds several values per track for grouping: not
    // the artist (its further values are the contributing artists), else
    // when its spec has extra value columns.
    bool IsMultiValueColumn(const XStr& columnName);
    // The value at an index of the first value table of that name (ASCII
    // case ignored) that holds the index; empty when none.
    XStr GetValueText(const wchar_t* tableName, uint32_t index);

    // ---- group listings ----
    // Adds the letter buckets below a node: "[All <name>s]", "[A..]" to
    // "[Z..]", "[0-9]", each with the given path and the node's where text
    // (followed by "=" with appendEquals, for Dynamic Browsing).
    void AddLetterNodes(uint32_t nodeIndex, STBrowseQuery& query, const XStr& name, int32_t letterSpan,
                        const XStr& path, bool appendEquals);
    // Removes every child whose where text equals that of the child before it.
    void RemoveDuplicateWheres(STBrowseQuery& query);
    // Dynamic Browsing: the fields to choose, a field's values in the
    // selection made so far, or the albums of the selection; false when
    // the node lists the selection's tracks.
    bool ExpandDynamic(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options);

    // ---- further services ----
    // The watched folders (folder index 0 or past the list) or the
    // sub-folders and library files of one listed folder.
    bool BrowseFolders(STBrowseResults& results, uint32_t folderIndex);
    // The tracks whose artist, album artist, composer, genre, title, year,
    // album and conductor hold every word of the text (each as often as it
    // occurs in the text); words are runs of characters from "0" up, ASCII
    // case ignored.
    // Answered from a word index of the rows, made with the query database
    // and made again when its rows changed since.
    void Search(const wchar_t* text, STBrowseResults& results);
    // The same search reading every row (no index): the reference the
    // indexed search must agree with.
    void SearchAllRows(const wchar_t* text, STBrowseResults& results);
    // Every value of every value table, in each table's sorted order.
    template <class Visitor>
    void EnumerateValues(Visitor&& visit)
    {
        std::lock_guard<std::recursive_mutex> lock(browseLock);
        for (int64_t t = 0; t < database.ValueTables.Count(); ++t) {
            const auto& entries = database.ValueTables.GetAt(t)->_TableEntry;
            for (int64_t i = 0; i < entries.lstSorted.Count(); ++i)
                visit(entries.lstItems.GetAt(int64_t(entries.lstSorted.Items[i]))->Value);
        }
    }
    // An album node's title and album artist; false for no such node or one
    // without an album title.
    bool GetNodeAlbum(uint32_t nodeIndex, XStr& albumTitle, XStr& albumArtist);
    // The node's object class; "0" for an index that names no node.
    XStr GetObjClassAt(uint32_t nodeIndex);

    // ---- state, read between browse calls ----
    int64_t NodeCount() const { return nodes.Count(); }
    const STBrowseNode* Node(uint32_t index) const { return index < nodes.Count() ? nodes.GetAt(index) : nullptr; }
    clMediaLibDatabase& Database() { return database; }

protected:
    // A listing's level expansion: true when the node was handled as a
    // level (children added, possibly none), false when its tracks are to be
    // listed instead. Sets treeChildrenOff when the tree's sub-levels are
    // not to be shown (an empty letter bucket). With ignoreParentCondition
    // the values' conditions do not include the node's own.
    virtual bool ExpandLevel(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options,
                             bool& treeChildrenOff, bool ignoreParentCondition);
    // A listing's tracks (fileFilter: only the track of that FileIndexIDX;
    // -1 for all).
    virtual void ListTracks(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options,
                            int32_t fileFilter);

    std::recursive_mutex browseLock;

private:
    void ResetNodes();
    void ListChildren(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options, int depth);

    // The state of the listing being built, read by the row callbacks.
    struct ListingContext {
        STBrowseQuery* query = nullptr;
        uint32_t node = 0;
        uint32_t letterFilter = 0;
        XStr levelColumn;                      // spec name; its columns are levelColumn + k
        std::vector<int32_t> levelPositions;   // result position of each level column k (first..last)
        const clMediaLibDatabase_structs::STATable* levelTable = nullptr;
        const clMediaLibDatabase_structs::STATable* artistTable = nullptr;
        uint32_t firstColumn = 0, lastColumn = 0;
        int32_t prefixColumn = -1, suffixColumn = -1, orderColumn = -1;
        bool keepSortValues = false;
        bool ignoreParentCondition = false;
        bool newNodeMade = false;
        std::vector<uint8_t> seen;             // by value index: already turned into a node
        std::unordered_set<std::wstring> names, foldedNames;  // of the children made, as named and upper-cased
        std::vector<int32_t> positions;        // of the known columns; empty until the first row
        uint32_t trackFlags = 0;
        // Dynamic Browsing: the values' path, and the filter text their
        // conditions complete (empty: ordinary listing).
        XStr dynamicPath, dynamicFilter;
        bool dynamic = false;
    };
    static int AddGroupRow(void* self, int columns, char** values, char** names);
    static int AddTrackRow(void* self, int columns, char** values, char** names);
    void ResolveColumns(int columns, char** names);
    void GroupRow(int columns, char** values);
    void TrackRow(int columns, char** values);
    // Runs a statement whose where text holds value tokens.
    void RunWhere(const XStr& head, const XStr& where, const XStr& tail, clMediaLibDatabase::RowCallback callback);
    void GroupByColumn(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options, const XStr& level,
                       bool& treeChildrenOff, bool ignoreParentCondition);
    uint32_t AddValueNode(const XStr& name, const XStr& sortKey, const XStr& where, uint32_t artIndex,
                          const XStr& albumArtist, const XStr& albumTitle);
    bool HasChildNamed(const XStr& name, bool noCase);

    // The words of the searched fields of every row. A row is known by its
    // ordinal: its place among the rows the index read, in the table's
    // order (ascending iId).
    struct SearchIndex {
        uint64_t rowsVersion = 0;
        bool built = false;
        bool hasTitle = false;                       // the table has the "title" column results are named by
        std::unordered_map<std::wstring, uint32_t> wordIds;
        std::vector<std::vector<uint32_t>> postings;  // by word id: ordinals, one per occurrence, ascending
        std::vector<int64_t> rowIds;                  // by ordinal: the row's iId
    };
    // Reads every row into the index.
    void BuildSearchIndex();
    // Adds the items of those rows (iIds ascending), in that order.
    void AddSearchItems(const std::vector<int64_t>& ids, STBrowseResults& results);

    ListingContext ctx;
    SearchIndex searchIndex;
    XStrList folderPaths;
    XStrList fileExtensions;

    XObjNoName<STBrowseNode> nodes;
    clMediaLibDatabase database;
    BrowseTreeLines treeLines;
    uint32_t nodeSearchStart = 0;
};

// Re-encodes an image in place (formats of the image kit, ArtImage.h; 0 as
// source detects): 24-bit colour unless grey, JPEG quality 75. The bytes
// stay as they were when they do not decode or encode.
void ConvertArtBlob(XMem& bytes, uint32_t sourceFormat, uint32_t targetFormat);
