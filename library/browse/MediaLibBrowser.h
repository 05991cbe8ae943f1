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

#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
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

    // ---- state, read between browse calls ----
    int64_t NodeCount() const { return nodes.Count(); }
    const STBrowseNode* Node(uint32_t index) const { return index < nodes.Count() ? nodes.GetAt(index) : nullptr; }
    clMediaLibDatabase& Database() { return database; }

protected:
    // A listing's level expansion: true when the node was handled as a
    // level (children added, possibly none), false when its tracks are to be
    // listed instead. Sets treeChildrenOff when the tree's sub-levels are
    // not to be shown. Grouping by tag values is not part of this engine
    // yet: every node lists its tracks instead.
    virtual bool ExpandLevel(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options,
                             bool& treeChildrenOff, bool ignoreParentCondition);
    // A listing's tracks (fileFilter -1 for all). Not part of this engine
    // yet: lists none.
    virtual void ListTracks(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options,
                            int32_t fileFilter);

    std::recursive_mutex browseLock;

private:
    void ResetNodes();
    void ListChildren(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options, int depth);

    XObjNoName<STBrowseNode> nodes;
    clMediaLibDatabase database;
    BrowseTreeLines treeLines;
    uint32_t nodeSearchStart = 0;
};
