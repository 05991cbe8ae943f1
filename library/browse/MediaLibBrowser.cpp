/*
 * Turns a node index into the containers and tracks below it. Browse takes the lock, lets
 * ListChildren collect child indexes and rows in an STBrowseQuery, and then copies them to the
 * results. Sub-levels from the tree are registered through AddNode, so the index in a container
 * can be passed back to Browse to go one level deeper. The tree lines decide both which sub-levels
 * a node has and which object class it reports. Node indexes hold only until BuildDatabase resets
 * the table.
 */
#include "library/browse/MediaLibBrowser.h"

#include "base/files/XFileRewrite.h"
#include "base/files/XMemFile.h"
#include "base/files/XPath.h"

namespace {

// A tree whose lines chain single sub-levels without end (a damaged or
// hand-made file) cannot make a listing recurse without bound.
constexpr int kMaxCollapseDepth = 64;

bool EndsWithBackslash(const XStr& text)
{
    return text.Length() > 0 && text.p[text.Length() - 1] == L'\\';
}

bool StartsWith(const XStr& text, const XStr& prefix)
{
    // The length test comes first so that the comparison does not read past the end of a shorter
    // text.
    return text.Length() >= prefix.Length() && XStrEqual(text.p, prefix.p, prefix.Length(), false);
}

bool OneOfNoCase(const XStr& text, std::initializer_list<const wchar_t*> names)
{
    for (const wchar_t* name : names)
        if (XStrEqualNoCase(text.p, name))
            return true;
    return false;
}

} // namespace

STBrowseOptions STBrowseOptions::Defaults(bool useSortTags)
{
    STBrowseOptions o;
    o.NoTrackNumbers = o.NoArtistPrefix = o.Unused = o.NoAlbumArtistSuffix = o.NoDiscNumbers = 1;
    o.UseSortTags = useSortTags ? 1 : 0;
    return o;
}

// ------------------------------------------------------------ life

MediaLibBrowser::MediaLibBrowser()
{
    ResetNodes();
    LoadBrowseTree();
}

MediaLibBrowser::~MediaLibBrowser() = default;

void MediaLibBrowser::ResetNodes()
{
    nodes.Clear();
    // The remembered search position belongs to the old table and must restart with it.
    nodeSearchStart = 0;
    // Added right after the clear, the root gets index 0. Its path "0\" is that of the second root
    // line, so flag lookups for the root find that line.
    AddNode(0, 0xFFFFFFFFu, XStr(), XStr(), XStr(L"0\\"), XStr(), 0, XStr(), XStr(), 0, true);
}

bool MediaLibBrowser::BuildDatabase(XEvent* abort, XStr& error, DatabaseFileReader& artReader,
                                    DatabaseFileReader& tagReader)
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
    ResetNodes();
    const bool ok = database.Build(abort, error, artReader, tagReader);
    // The index is made again whether or not the build succeeded, because the rows it was read
    // from may have changed either way.
    BuildSearchIndex();
    return ok;
}

// ------------------------------------------------------------ browse tree

void MediaLibBrowser::LoadBrowseTree()
{
    ClearTreeLines();
    const XStr path = IDTagBrowseTreePath();
    if (!FileExists(path)) {
        // The folder has to exist before the file can be written into it. The results of both
        // steps are not checked here; the load below shows whether there is a file to read.
        CreateFolderPath(DatabaseFilePath(nullptr));
        const std::string text = BuiltInBrowseTreeFile();
        WriteFileAtomically(path.p, text.data(), text.size());
    }
    XMemFile file;
    if (FileExists(path) && file.LoadFromFile(path.p))
        ParseBrowseTree(file.ptr, size_t(file.dataLength), treeLines);
    else
        ParseBrowseTree(nullptr, 0, treeLines);
}

int32_t MediaLibBrowser::FindTreeLine(const XStr& path)
{
    for (int64_t i = 0; i < treeLines.Count(); ++i)
        if (XStrEqualExact(treeLines.GetAt(i)->Text.p, path.p)) {
            treeLines.ActiveObj = treeLines.GetAt(i);
            return int32_t(i);
        }
    return -1;
}

bool MediaLibBrowser::TreeLineHasFlag(const XStr& path, const wchar_t* token)
{
    // The match includes a trailing backslash, so "0\Genre" and "0\Genre\" are separate lines with
    // their own flags. When a path occurs twice, the flags of the first line count.
    const int32_t i = FindTreeLine(path);
    if (i < 0)
        return false;
    const STBrowseTreeLine* line = treeLines.GetAt(i);
    if (XStrEqualExact(token, kTokenNoTrackList))
        return line->NoTrackList != 0;
    if (XStrEqualExact(token, kTokenNoList))
        return line->NoList != 0;
    if (XStrEqualExact(token, kTokenAToZ))
        return line->AToZ != 0;
    return false;
}

void MediaLibBrowser::AddTreeChildren(uint32_t nodeIndex, STBrowseQuery& query)
{
    if (nodeIndex >= nodes.Count())
        return;
    const STBrowseNode* node = nodes.GetAt(nodeIndex);
    // Path and condition are copied because AddNode below appends to the list that holds this
    // node.
    XStr path = node->Path;
    const XStr where = node->Where;
    // Sub-levels stand beside values or tracks only below a value node.
    const bool hadContent = query.Children.Count() > 0 || query.Rows.Count() > 0;
    if (hadContent && !EndsWithBackslash(path))
        return;

    XStrList candidates;
    SubLevelPaths(treeLines, path, candidates);

    int64_t position = 0;
    for (int64_t i = 0; i < candidates.Count(); ++i) {
        const XStr segment = PathLastSegmentOf(candidates[i]);
        if (XStrEqualExact(segment.p, kAToZSegment))
            continue;
        // Beside values or tracks a sub-level is set apart by its label: "Album" becomes "
        // [Album]". On its own it keeps the plain name.
        const XStr label = hadContent ? XStr(XStr(L" [", segment.p).p, L"]") : segment;
        // The sub-level takes over the condition of its parent, so it covers the same selection of
        // tracks.
        const uint32_t child = AddNode(0, nodeIndex, label, XStr(), candidates[i], where, 0, XStr(), XStr(), 0, false);
        // Counting position up from 0 puts the sub-levels ahead of the children already listed,
        // while keeping them in tree order.
        query.Children.Insert(position++, child);
    }
}

// ------------------------------------------------------------ nodes

uint32_t MediaLibBrowser::AddNode(uint32_t kind, uint32_t parent, const XStr& name, const XStr& sortKey,
                                  const XStr& path, const XStr& where, uint32_t artIndex, const XStr& albumArtist,
                                  const XStr& albumTitle, uint32_t letterFilter, bool alwaysNew)
{
    const uint32_t count = uint32_t(nodes.Count());
    if (!alwaysNew) {
        // These five fields are a node's identity. Kind, sort key, cover and album fields are not
        // compared, so a node that is found again keeps the values it was first made with.
        auto same = [&](uint32_t i) {
            const STBrowseNode* n = nodes.GetAt(i);
            return n->Parent == parent && n->LetterFilter == letterFilter && XStrEqualExact(n->Name.p, name.p) &&
                   XStrEqualExact(n->Path.p, path.p) && XStrEqualExact(n->Where.p, where.p);
        };
        auto hit = [&](uint32_t i) {
            nodeSearchStart = i;
            nodes.ActiveObj = nodes.GetAt(i);
            return i;
        };
        // The search begins at the last hit and wraps around to the start. Listing a node again
        // asks for its children in much the same order, so the next match tends to lie just behind
        // the last one.
        for (uint32_t i = nodeSearchStart; i < count; ++i)
            if (same(i))
                return hit(i);
        for (uint32_t i = 0; i < std::min(nodeSearchStart, count); ++i)
            if (same(i))
                return hit(i);
    }
    STBrowseNode* node = nodes.New(true);
    node->Kind = kind;
    node->Parent = parent;
    node->Name = name;
    node->SortKey = sortKey;
    node->Path = path;
    node->Where = where;
    node->ArtIndex = artIndex;
    node->AlbumArtist = albumArtist;
    node->AlbumTitle = albumTitle;
    node->LetterFilter = letterFilter;
    // The count taken before the append is the index of the new node.
    return count;
}

void MediaLibBrowser::ListChildren(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options)
{
    ListChildren(nodeIndex, query, options, 0);
}

void MediaLibBrowser::ListChildren(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options,
                                   int depth)
{
    if (nodeIndex >= nodes.Count())
        return;
    bool treeChildrenOff = false;
    if (!ExpandLevel(nodeIndex, query, options, treeChildrenOff, false))
        ListTracks(nodeIndex, query, options, -1);
    // Counted before the tree adds its part, so that a single value is not mistaken for a single
    // sub-level below.
    const int64_t before = query.Children.Count();
    if (!treeChildrenOff)
        AddTreeChildren(nodeIndex, query);
    // A node whose only content is one sub-level shows that sub-level's
    // content. Its nodes stay the sub-level's children, so that listing the
    // node again finds them again.
    if (query.Rows.Count() == 0 && before == 0 && query.Children.Count() == 1 && depth < kMaxCollapseDepth) {
        // For example, "0\Genre\" has "0\Genre\Artist / Album" as its one sub-level in the
        // built-in tree; when it has no rows or values of its own, the listing of that sub-level
        // takes its place. At the depth limit the sub-level is shown as an ordinary container.
        const uint32_t single = uint32_t(query.Children.Items[0]);
        query.Children.Clear();
        ListChildren(single, query, options, depth + 1);
    }
}

// ------------------------------------------------------------ columns

XStr MediaLibBrowser::LookupColumn(const XStr& levelName, int32_t* count)
{
    if (count)
        *count = 0;
    for (const ColumnSpec& spec : database.Columns) {
        // A spec that matches but fails the name check is passed over, and the later ones are
        // still tried.
        if (!XStrEqualNoCase(spec.FieldName().p, levelName.p) || !IsValidColumnName(spec.Name))
            continue;
        if (count)
            *count = int32_t(spec.Count);
        return spec.Name;
    }
    return XStr();
}

// ------------------------------------------------------------ classes

bool MediaLibBrowser::IsAlbumParent(uint32_t nodeIndex)
{
    if (nodeIndex >= nodes.Count())
        return false;
    const XStr path = nodes.GetAt(nodeIndex)->Path;
    if (!EndsWithBackslash(path) || !TreeLineHasFlag(path, kTokenNoTrackList))
        return false;
    const STBrowseTreeLine* only = nullptr;
    for (int64_t i = 0; i < treeLines.Count(); ++i) {
        const STBrowseTreeLine* line = treeLines.GetAt(i);
        // Only lines exactly one segment longer than the path count. A line such as
        // "0\Genre\Artist / Album\" is left out by its trailing backslash, so the pair of lines
        // made for a no-track-list level counts once.
        if (line->Text.Length() <= path.Length() || !StartsWith(line->Text, path) ||
            line->Text.FindChar(L'\\', path.Length() + 1))
            continue;
        // A second sub-level, even a repeated line, means that the node does not lead to albums
        // alone.
        if (only)
            return false;
        only = line;
    }
    if (!only)
        return false;
    // PathLastSegment works on the path it is given, so it gets a copy and the tree line stays
    // unchanged.
    XStr text = only->Text;
    const XStr last = PathLastSegment(text, false);
    return OneOfNoCase(last, {L"aLbum", L"aLbum by Release", L"aLbum by Artist"});
}

XStr MediaLibBrowser::GetObjClass(uint32_t nodeIndex)
{
    if (nodeIndex >= nodes.Count())
        return XStr(kObjContainer);
    const STBrowseNode* node = nodes.GetAt(nodeIndex);
    XStr path = node->Path;
    const bool isValue = EndsWithBackslash(path);
    if (isValue)
        path.SetLength(path.Length() - 1);
    // The flag is looked up with the full path, before the backslash is dropped. A level that
    // still has to be split into letters is a plain container; once a letter is chosen, its name
    // decides the class.
    const bool letterParent = TreeLineHasFlag(node->Path, kTokenAToZ) && node->LetterFilter == 0;
    const bool albumParent = IsAlbumParent(nodeIndex);
    const XStr last = PathLastSegmentOf(path);
    enum { None, Person, Album, Genre } kind = None;
    if (!letterParent && !path.Find(L" [All Tracks]")) {
        // The order of these tests matters: "Artist / Album" is a person only when its node is no
        // album parent, and otherwise falls through to the album case.
        if (OneOfNoCase(last, {L"aRtist", L"arTist by release"}))
            kind = Person;
        else if (!albumParent && XStrEqualNoCase(last.p, L"arTist / aLbum"))
            kind = Person;
        else if (albumParent || OneOfNoCase(last, {L"aLbum", L"Album by Release", L"Album by Artist", L" [List Albums]"}))
            kind = Album;
        else if (XStrEqualNoCase(last.p, L"gEnre"))
            kind = Genre;
    }
    switch (kind) {
    case Person:
        return XStr(isValue ? kObjMusicArtist : kObjPerson);
    case Album:
        // In the built-in tree a value at "0\Year\" is an album parent and gets the album class,
        // while one at "0\Artist / Album\Album\" is itself an album and gets the music album
        // class.
        return XStr(isValue && !albumParent ? kObjMusicAlbum : kObjAlbum);
    case Genre:
        return XStr(isValue ? kObjMusicGenre : kObjGenre);
    default:
        return XStr(kObjContainer);
    }
}

// ------------------------------------------------------------ results

bool MediaLibBrowser::AddContainer(STBrowseResults& results, uint32_t nodeIndex)
{
    if (nodeIndex >= nodes.Count())
        return false;
    const STBrowseNode* node = nodes.GetAt(nodeIndex);
    STBrowseContainer* container = results.AddContainer(node->Name.p);
    container->ObjClass = GetObjClass(nodeIndex);
    container->NodeIndex = nodeIndex;
    container->ArtIndex = node->ArtIndex;
    return true;
}

void MediaLibBrowser::AddItem(STBrowseResults& results, const STBrowseRow& row)
{
    STBrowseItem* item = results.AddItem(row.Text.p);
    // CollectFilePaths reads this value back as a position in the database's file index.
    item->Value1 = row.FileIndexIDX;
    item->Value2 = row.ArtIndex;
}

bool MediaLibBrowser::Browse(STBrowseResults& results, int64_t nodeIndex, bool useSortTags)
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
    if (nodeIndex < 0 || nodeIndex >= nodes.Count())
        return false;
    STBrowseQuery query;
    query.NodeIndex = uint64_t(nodeIndex);
    ListChildren(uint32_t(nodeIndex), query, STBrowseOptions::Defaults(useSortTags));
    for (int64_t i = 0; i < query.Children.Count(); ++i)
        AddContainer(results, uint32_t(query.Children.Items[i]));
    for (int64_t i = 0; i < query.Rows.Count() && i < query.Order.Count(); ++i) {
        // Rows stay in the order they were added; Order alone sets the display order, and an entry
        // that points past the rows is skipped.
        const uint64_t row = query.Order.Items[i];
        if (row < uint64_t(query.Rows.Count()))
            AddItem(results, *query.Rows.GetAt(int64_t(row)));
    }
    return true;
}

void MediaLibBrowser::GetArtBlob(XMem& out, uint32_t artIndex)
{
    database.CopyArt(artIndex, out);
}

void MediaLibBrowser::CollectFilePaths(XStrList& out, const STBrowseResults& results)
{
    std::lock_guard<std::recursive_mutex> lock(browseLock);
    const FileIndexList& records = database.FileIndex;
    for (int64_t i = 0; i < results.Items.Count(); ++i) {
        const uint32_t position = results.Items.GetAt(i)->Value1;
        if (position >= records.Count())
            continue;
        // An item leads to its path in two steps: its position gives the record's file key, and
        // the key gives the entry in the file name list. Results kept from before a build can hold
        // positions past the list, which the test above skips.
        const uint32_t name = database.FindFileIndexByKey(records.GetAt(position)->FileKey);
        if (name != clMediaLibDatabase::kNone)
            out.Add(database.FileNames.GetAt(name)->Path);
    }
}
