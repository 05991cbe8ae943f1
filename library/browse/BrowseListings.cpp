// Group listings (the values of a tag field, letter, rating and decade
// buckets), track listings and Dynamic Browsing of the browse engine.
#include "library/browse/MediaLibBrowser.h"

#include "tags/model/NTag.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using clMediaLibDatabase_structs::STATable;
using clMediaLibDatabase_structs::STTableEntries;

namespace {

// The columns the row callbacks read, by their position number.
enum KnownColumn : int {
    // These numbers index KnownColumnNames() and ctx.positions alike, so a column added here needs
    // its name at the same place in that list. A multi-value field takes four numbers in a row:
    // the third genre column is 12 + 2 = 14.
    kArtist = 0,         // 1 to 3: further artists
    kAlbumArtist = 4,    // 5 to 7
    kComposer = 8,       // 9 to 11
    kGenre = 12,         // 13 to 15
    kCompilation = 16,
    kTitle = 17,
    kTrack = 18,
    kYear = 19,
    kFileIndexIDX = 20,
    kId = 21,
    kArtIndex = 22,
    kAlbum = 23,
    kConductor = 24,
    kDisc = 25,
    kRating = 26,
    kKnownColumns = 27,
};

const std::vector<XStr>& KnownColumnNames()
{
    // Built once, on the first call. The order is the contract: four base names times four columns
    // fill 0 to 15, and the eleven single names fill 16 to 26.
    static const std::vector<XStr> names = [] {
        std::vector<XStr> n;
        for (const wchar_t* base : {L"t_artist", L"t_album artist", L"t_composer", L"t_genre"})
            for (uint32_t k = 0; k < 4; ++k)
                n.push_back(SqlColumnName(XStr(base), k));
        for (const wchar_t* name : {L"compilation", L"title", L"track", L"year", L"FileIndexIDX", L"iId", L"ArtIndex",
                                    L"t_album", L"t_conductor", L"disc", L"rating"})
            n.push_back(XStr(name));
        return n;
    }();
    return names;
}

int64_t GetColumnInt(int32_t position, char** values, int columns)
{
    return GetColumnText(position, values, columns).ToInt64();
}

// An entry's value, sort value and linked artist (its album artist, else its
// artist); the outputs stay as they were when the index is out of range.
void GetTableEntry(const STATable* table, uint32_t index, XStr& value, XStr& sortValue, uint32_t& linkedArtist)
{
    const STTableEntries* entry = table ? table->At(index) : nullptr;
    if (!entry)
        return;
    value = entry->Value;
    sortValue = entry->SortValue;
    // An index of 0 stands for no album artist.
    linkedArtist = entry->AlbumArtistIndex ? entry->AlbumArtistIndex : entry->ArtistIndex;
}

XStr TableValue(const STATable* table, uint32_t index)
{
    // A missing table or entry gives an empty text, so callers test the name they get back and
    // need no range check of their own.
    const STTableEntries* entry = table ? table->At(index) : nullptr;
    return entry ? entry->Value : XStr();
}

bool EndsWithBackslash(const XStr& text)
{
    return text.Length() > 0 && text.p[text.Length() - 1] == L'\\';
}

XStr WithTrailingBackslash(const XStr& path)
{
    // Works on a copy and adds nothing to a path that already ends in a backslash, so it can be
    // applied repeatedly.
    XStr p = path;
    if (!EndsWithBackslash(p))
        p.AppendChar(L'\\');
    return p;
}

XStr Quoted(const XStr& specName, uint32_t k = 0)
{
    // k = 0 is the field's own column, 1 to 3 those of its further values.
    return SqlQuotedColumn(SqlColumnName(specName, k));
}

// The year as listed: the stored year's integer, two-digit years in the
// 1900s. The where texts compare the same form, so that a year node and its
// decade select the same tracks however the year was written.
XStr ListedYearSql()
{
    // A stored 85 or -85 gives 1985, 1985 stays, and 0 stays 0. GroupRow does the same arithmetic
    // on the values it reads; the two must change together, or a year node would select other
    // tracks than those it was made from.
    const wchar_t* e = L"abs(CAST(\"year\" AS INTEGER))";
    return XStrFormat(L"(%s + CASE WHEN %s BETWEEN 1 AND 99 THEN 1900 ELSE 0 END)", e, e);
}

// One fixed child of the Rating level. The condition goes through WhereToSql like any where text,
// so it may hold only the characters allowed there.
struct RatingBucket {
    const wchar_t* label;
    const wchar_t* condition;
};
// Two rating points make one star, and abs() lets a negative rating count by its size. The buckets
// overlap on purpose of the "& Above" rows: a rating of 7 is in "****" and in each of the four "&
// Above" buckets. The children appear in this order, as they are not sorted.
constexpr RatingBucket kRatingBuckets[] = {
    {L"*", L"abs(\"rating\") BETWEEN 1 AND 2"},
    {L"**", L"abs(\"rating\") BETWEEN 3 AND 4"},
    {L"***", L"abs(\"rating\") BETWEEN 5 AND 6"},
    {L"****", L"abs(\"rating\") BETWEEN 7 AND 8"},
    {L"*****", L"abs(\"rating\") BETWEEN 9 AND 10"},
    {L"* & Above", L"abs(\"rating\") >= 1"},
    {L"** & Above", L"abs(\"rating\") >= 3"},
    {L"*** & Above", L"abs(\"rating\") >= 5"},
    {L"**** & Above", L"abs(\"rating\") >= 7"},
    {L"Not Rated", L"abs(\"rating\") NOT BETWEEN 1 AND 10"},
};

XStr NumberText(const XStr& text, bool* hasNumber = nullptr)
{
    uint32_t number = 0, total = 0;
    ParseNumberAndTotal(text.p, number, total);
    if (hasNumber)
        *hasNumber = number != 0;
    // A text in which the parser finds no number, or 0, is returned unchanged instead of becoming
    // "0".
    return number ? XStr::FromUInt32(number) : text;
}

std::wstring UpperAsciiText(const XStr& text)
{
    std::wstring s(text.p);
    // Folds ASCII letters only, in step with the COLLATE NOCASE comparison that GroupRow writes
    // for plain values. A wider folding here would merge names whose conditions do not match each
    // other's tracks.
    for (wchar_t& c : s)
        if (c >= L'a' && c <= L'z')
            c = wchar_t(c - 32);
    return s;
}

XStr PadLeft(const XStr& text, int width)
{
    XStr out = text;
    // Blanks make numbers sort correctly as text: at width 3, "  7" comes before " 12". Positions
    // in XStr count from 1, so 1 is the front, and a text already wide enough is left as it is.
    while (out.Length() < width)
        out.InsertChar(1, L' ');
    return out;
}

} // namespace

// ------------------------------------------------------------ columns

bool MediaLibBrowser::IsMultiValueColumn(const XStr& columnName)
{
    const bool prefixed = columnName.Length() >= 2 && columnName.p[0] == L't' && columnName.p[1] == L'_';
    // Mid counts from 1, so 3 drops the two characters of "t_".
    const XStr field = prefixed ? columnName.Mid(3) : columnName;
    // The further artist columns are not mixed into the Artist level; GroupByColumn lists them
    // under "Contributing Artist", where it starts at column 1 instead of calling on this test.
    if (XStrEqualNoCase(field.p, L"artist"))
        return false;
    int32_t count = 0;
    LookupColumn(field, &count);
    return count > 0;
}

XStr MediaLibBrowser::GetValueText(const wchar_t* tableName, uint32_t index)
{
    for (int64_t t = 0; t < database.ValueTables.Count(); ++t) {
        const STATable* table = database.ValueTables.GetAt(t);
        // The count is tested first, so At is called only with an index the table holds. The table
        // name is compared without regard to case.
        if (table->Count() > index && XStrEqualNoCase(table->Name.p, tableName))
            return table->At(index)->Value;
    }
    return XStr();
}

void MediaLibBrowser::ResolveColumns(int columns, char** names)
{
    // Runs on the first row of a statement, since the column names arrive with the rows. The
    // positions stay valid for that statement only, which is why each listing starts with a fresh
    // ctx, whose empty positions trigger this again.
    const std::vector<XStr>& known = KnownColumnNames();
    ctx.positions.assign(known.size(), -1);
    for (size_t i = 0; i < known.size(); ++i)
        ctx.positions[i] = FindColumnIndex(columns, names, known[i]);
    ctx.levelPositions.clear();
    // Slot 0 belongs to firstColumn, not to column 0: with "Contributing Artist" slot 0 is artist
    // column 1. Track listings have no level column and leave the list empty.
    for (uint32_t k = ctx.firstColumn; k <= ctx.lastColumn && !ctx.levelColumn.IsEmpty(); ++k)
        ctx.levelPositions.push_back(FindColumnIndex(columns, names, SqlColumnName(ctx.levelColumn, k)));
}

void MediaLibBrowser::RunWhere(const XStr& head, const XStr& where, const XStr& tail,
                               clMediaLibDatabase::RowCallback callback)
{
    // Puts the statement together as head, WHERE, condition and tail. An empty where selects the
    // whole table, while a refused one must return early, or the statement would run unfiltered.
    // The callback gets this browser as its self pointer and finds its working state in ctx.
    XStr sql = head, condition;
    std::vector<clMediaLibDatabase::BoundValue> values;
    if (!where.IsEmpty()) {
        // A where text the engine did not make lists nothing.
        if (!WhereToSql(where, condition, values))
            return;
        sql.Append(L" WHERE ");
        sql.Append(condition.p);
    }
    sql.Append(tail.p);
    XStr error;
    database.Exec(sql.p, values, error, callback, this);
}

// ------------------------------------------------------------ group listings

// Children made by this listing; sets, so that a level of many plain values
// is not quadratic.
bool MediaLibBrowser::HasChildNamed(const XStr& name, bool noCase)
{
    // Looks at what AddValueNode has recorded since ctx was last reset. The folded set is searched
    // with the same folding that filled it.
    return noCase ? ctx.foldedNames.count(UpperAsciiText(name)) > 0 : ctx.names.count(std::wstring(name.p)) > 0;
}

void MediaLibBrowser::AddLetterNodes(uint32_t nodeIndex, STBrowseQuery& query, const XStr& name, int32_t letterSpan,
                                     const XStr& path, bool appendEquals)
{
    if (nodeIndex >= nodes.Count())
        return;
    const STBrowseNode* node = nodes.GetAt(nodeIndex);
    const XStr albumArtist = node->AlbumArtist, albumTitle = node->AlbumTitle;
    XStr where = node->Where;
    // Used by Dynamic Browsing, whose filter ends in the A-to-Z token at this point. With "="
    // after it, the bucket is taken by ExpandDynamic as a chosen field; without it, expanding a
    // bucket would only make the same buckets again.
    if (appendEquals)
        where.AppendChar(L'=');
    const int32_t span = letterSpan > 0 ? letterSpan : 1;
    std::vector<std::pair<XStr, uint32_t>> buckets;
    // '*' passes every text, yet is not 0, and so tells a chosen bucket from a node whose buckets
    // are still to be made.
    buckets.emplace_back(XStrFormat(L"[All %ss]", name.p), uint32_t(L'*'));
    // A span of 1 gives "[A..]" to "[Z..]", 26 buckets, or 28 children with the two around them.
    // The filter is the lower-case letter, as LetterFilterPasses expects: 'A' + 32 is 'a'.
    for (wchar_t c = L'A'; c <= L'Z'; c = wchar_t(c + span)) {
        XStr label(L"[");
        for (wchar_t d = c; d < c + span && d <= L'Z'; ++d)
            label.AppendChar(d);
        label.Append(L"..]");
        buckets.emplace_back(label, uint32_t(c + 32));
    }
    // Despite its label this bucket takes whatever does not begin with an ASCII letter, so
    // punctuation and accented letters land here too.
    buckets.emplace_back(XStr(L"[0-9]"), uint32_t(L'.'));
    for (const auto& [label, letter] : buckets)
        query.Children.Add(AddNode(0, nodeIndex, label, XStr(), path, where, 0, albumArtist, albumTitle, letter, false));
}

void MediaLibBrowser::RemoveDuplicateWheres(STBrowseQuery& query)
{
    // Compares neighbours only, so the list must be sorted first. After a removal i stays put, so
    // a run such as a, a, a, b shrinks to a, b and the first of each run survives.
    for (int64_t i = 1; i < query.Children.Count();) {
        const STBrowseNode* a = Node(uint32_t(query.Children.Items[i - 1]));
        const STBrowseNode* b = Node(uint32_t(query.Children.Items[i]));
        if (a && b && XStrEqualExact(a->Where.p, b->Where.p))
            query.Children.RemoveAt(i);
        else
            ++i;
    }
}

bool MediaLibBrowser::ExpandLevel(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options,
                                  bool& treeChildrenOff, bool ignoreParentCondition)
{
    // Returns false when the node has no groups to offer, and then no child was added; true means
    // the level was dealt with, even if it turned out empty.
    if (nodeIndex >= nodes.Count())
        return true;
    const STBrowseNode* node = nodes.GetAt(nodeIndex);
    XStr path = node->Path;
    const XStr where = node->Where;
    // Tested before the rest, because the Where of these nodes is usually a filter text and not
    // SQL.
    if (path.Find(L"Dynamic Browsing"))
        return ExpandDynamic(nodeIndex, query, options);
    // Value nodes, rating buckets and "[All Tracks]" get a path ending in a backslash, which names
    // no level below them.
    if (TreeLineHasFlag(path, kTokenNoList) || EndsWithBackslash(path))
        return false;
    XStr level = PathLastSegment(path, false);
    // A combined level is grouped by its first part.
    if (XStrEqualNoCase(level.p, L"Album Artist / Album"))
        level = L"Album Artist";
    else if (XStrEqualNoCase(level.p, L"Artist / Album"))
        level = L"Artist";
    // The buckets keep this path and differ by their letter filter. Expanding one comes back here
    // with a filter other than 0 and goes on to the grouping.
    if (TreeLineHasFlag(path, kTokenAToZ) && node->LetterFilter == 0) {
        AddLetterNodes(nodeIndex, query, level, 1, path, false);
        return true;
    }
    if (XStrEqualExact(level.p, L"Title"))
        return false;
    // Ratings come from the fixed table and no statement is run, so a bucket is listed even when
    // no track falls into it.
    if (XStrEqualExact(level.p, L"Rating")) {
        const XStr albumArtist = node->AlbumArtist, albumTitle = node->AlbumTitle;
        const XStr valuePath = WithTrailingBackslash(path);
        for (const RatingBucket& b : kRatingBuckets)
            query.Children.Add(AddNode(0, nodeIndex, XStr(b.label), XStr(), valuePath,
                                       CombineWhere(where, XStr(b.condition)), 0, albumArtist, albumTitle, 0, false));
        return true;
    }
    GroupByColumn(nodeIndex, query, options, level, treeChildrenOff, ignoreParentCondition);
    return true;
}

void MediaLibBrowser::GroupByColumn(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options,
                                    const XStr& level, bool& treeChildrenOff, bool ignoreParentCondition)
{
    const STBrowseNode* node = nodes.GetAt(nodeIndex);
    const XStr path = node->Path, where = node->Where;
    // ExpandDynamic sets these three before the call. They have to survive the reset of ctx, which
    // clears the positions, name sets and seen flags of the previous listing.
    const bool dynamic = ctx.dynamic;
    const XStr dynamicPath = ctx.dynamicPath, dynamicFilter = ctx.dynamicFilter;
    ctx = ListingContext();
    ctx.dynamic = dynamic;
    ctx.dynamicPath = dynamicPath;
    ctx.dynamicFilter = dynamicFilter;
    ctx.query = &query;
    ctx.node = nodeIndex;
    ctx.letterFilter = node->LetterFilter;
    ctx.ignoreParentCondition = ignoreParentCondition;
    ctx.keepSortValues = options.UseSortTags != 0;

    XStr column = level;
    XStrList selected;
    const bool byRelease = XStrEqualExact(level.p, L"Album by Release");
    // Column 0 holds the main artist, so starting at 1 lists further artists only.
    if (XStrEqualExact(level.p, L"Contributing Artist")) {
        ctx.firstColumn = 1;
        column = L"artist";
    } else if (byRelease) {
        // The year goes in front of the album's name, as in "1985  Title", so sorting by name
        // sorts by release.
        ctx.prefixColumn = kYear;
        selected.Add(L"\"year\"");
        column = L"Album";
    } else if (XStrEqualExact(level.p, L"Album by Artist")) {
        ctx.orderColumn = kAlbumArtist;
        selected.Add(Quoted(XStr(L"t_album artist")));
        column = L"Album";
    }
    // By now column is "Album" for all three album levels, so each of them gets the artist suffix
    // unless the option turns it off.
    if (!options.NoAlbumArtistSuffix && XStrEqualNoCase(column.p, L"Album")) {
        selected.Add(Quoted(XStr(L"t_album artist")));
        ctx.suffixColumn = kAlbumArtist;
    }
    int32_t count = 0;
    column = LookupColumn(column, &count);
    if (column.IsEmpty())
        return;
    // Further values are read only from the columns the column file defines.
    const uint32_t wanted = (ctx.firstColumn == 1 || IsMultiValueColumn(column)) ? 3u : 0u;
    // With three columns wanted and two further ones defined, columns 0 to 2 are read. A
    // single-value field wants 0 and reads just its own column.
    ctx.lastColumn = std::min(wanted, uint32_t(std::max(count, 0)));
    // Happens when further artists are asked for and none are defined: first is 1, last is 0.
    if (ctx.firstColumn > ctx.lastColumn)
        return;
    // Null when the field stores its values directly. That decides much of GroupRow: with a table
    // a row holds an index into it, without one it holds the text itself.
    ctx.levelTable = database.FindValueTable(column.p);
    ctx.artistTable = database.FindValueTable(L"t_artist");
    ctx.levelColumn = column;
    for (uint32_t k = ctx.firstColumn; k <= ctx.lastColumn; ++k)
        selected.Add(Quoted(column, k));
    // GroupRow uses the art index for album nodes only, so other levels need not read it.
    if (XStrEqualNoCase(column.p, L"t_album"))
        selected.Add(L"\"ArtIndex\"");
    if (database.FindValueTable(L"t_album"))
        selected.Add(L"\"t_album\"");
    XStr head(L"SELECT ");
    head.Append(selected.Join(L", ").p);
    head.Append(L" FROM uMediaTable");

    // One flag per table entry, so a value met in thousands of rows costs one lookup for each
    // repeat.
    ctx.seen.assign(ctx.levelTable ? ctx.levelTable->Count() : 0, 0);
    const int64_t before = query.Children.Count();
    RunWhere(head, where, XStr(L";"), &MediaLibBrowser::AddGroupRow);

    // Tells the caller that a letter bucket came out empty. The '*' bucket and unfiltered levels
    // do not set it.
    if (ctx.letterFilter != 0 && ctx.letterFilter != L'*' && query.Children.Count() == before)
        treeChildrenOff = true;

    // Children in ascending order of their key, ASCII case ignored; equal
    // keys keep the order the rows gave.
    uint64_t* items = query.Children.Items;
    // The list holds node numbers. A node without a sort key is ordered by its name.
    std::stable_sort(items, items + query.Children.Count(), [this](uint64_t a, uint64_t b) {
        const STBrowseNode* x = Node(uint32_t(a));
        const STBrowseNode* y = Node(uint32_t(b));
        if (!x || !y)
            return false;
        const XStr& kx = x->SortKey.IsEmpty() ? x->Name : x->SortKey;
        const XStr& ky = y->SortKey.IsEmpty() ? y->Name : y->SortKey;
        return XStrCompare(kx.p, ky.p, 0, true) < 0;
    });
    // Has to follow the sort, which brings equal nodes together.
    RemoveDuplicateWheres(query);
    // The names begin with the year, so reversing the ascending order puts the newest release
    // first.
    if (byRelease)
        std::reverse(items, items + query.Children.Count());

    if (XStrEqualExact(column.p, L"t_album") && query.Children.Count() >= 2 && !path.Find(L"UNIQUE-SEARCH") &&
        !byRelease && !ctx.dynamic) {
        // Added after sorting so that it stays on top, and only where there are at least two
        // albums to sum up. It carries the listed node's own where text, unnarrowed, and
        // ListTracks looks for " [All Tracks]" in the path to leave out the album layout.
        XStr allPath = WithTrailingBackslash(path);
        allPath.Append(L" [All Tracks]\\");
        query.Children.Insert(0, AddNode(0, nodeIndex, XStr(L" [All Tracks]"), XStr(), allPath, where, 0,
                                         node->AlbumArtist, node->AlbumTitle, 0, false));
    }
}

int MediaLibBrowser::AddGroupRow(void* self, int columns, char** values, char** names)
{
    auto* browser = static_cast<MediaLibBrowser*>(self);
    if (browser->ctx.node >= browser->nodes.Count())
        return 0;
    // True for the first row only, as resolving fills the list.
    if (browser->ctx.positions.empty())
        browser->ResolveColumns(columns, names);
    // The row is handled in GroupRow; returning 0 afterwards lets the statement go on to the next
    // one.
    browser->GroupRow(columns, values);
    return 0;
}

uint32_t MediaLibBrowser::AddValueNode(const XStr& name, const XStr& sortKey, const XStr& where, uint32_t artIndex,
                                       const XStr& albumArtist, const XStr& albumTitle)
{
    const STBrowseNode* listed = nodes.GetAt(ctx.node);
    // The dynamic path still contains "Dynamic Browsing", so expanding the value leads back to
    // ExpandDynamic, where the next field can be chosen. An ordinary value node ends in a
    // backslash and has no level after it.
    XStr path = ctx.dynamic ? ctx.dynamicPath : WithTrailingBackslash(listed->Path);
    XStr nodeWhere = where;
    // The filter ends in "=", so appending the condition completes the component: "Genre=" and
    // "("t_genre"={n:5})" give "Genre=("t_genre"={n:5})", which DsqlToWhere can take apart again.
    if (ctx.dynamic)
        nodeWhere = XStr(ctx.dynamicFilter.p, where.p);
    const int64_t countBefore = nodes.Count();
    const bool wasEmpty = ctx.query->Children.Count() == 0;
    const uint32_t index = AddNode(0, ctx.node, name, sortKey, path, nodeWhere, artIndex, albumArtist, albumTitle, 0,
                                   ctx.newNodeMade);
    // A node found again keeps its identity, but orders by what this
    // listing asks for (sort tags or not).
    nodes.GetAt(index)->SortKey = sortKey;
    // Child and names are recorded together; HasChildNamed would otherwise miss this node on the
    // next row.
    ctx.query->Children.Add(index);
    ctx.names.insert(std::wstring(name.p));
    ctx.foldedNames.insert(UpperAsciiText(name));
    // Decided on the first child alone: the node count grows only if AddNode made a node and did
    // not find an existing one. Later calls pass the flag on to AddNode.
    if (wasEmpty && nodes.Count() > countBefore)
        ctx.newNodeMade = true;
    return index;
}

void MediaLibBrowser::GroupRow(int columns, char** values)
{
    const std::vector<int32_t>& pos = ctx.positions;
    // One row can give a node for each of its value columns, so a "continue" below skips one value
    // and not the row.
    for (uint32_t k = ctx.firstColumn; k <= ctx.lastColumn; ++k) {
        const size_t slot = k - ctx.firstColumn;
        const int32_t at = slot < ctx.levelPositions.size() ? ctx.levelPositions[slot] : -1;
        // Most rows repeat a value already listed: that is decided on the
        // raw text, before anything else is made of the row.
        if (ctx.levelTable) {
            const char* raw = at >= 0 && at < columns ? values[at] : nullptr;
            const long long index = raw ? std::strtoll(raw, nullptr, 10) : 0;
            if (index <= 0 || uint64_t(index) >= ctx.seen.size() || ctx.seen[size_t(index)])
                continue;
        }
        const XStr value = GetColumnText(at, values, columns);
        // In Dynamic Browsing the other fields already stand in the filter text in front, so a
        // value's condition must not repeat the parent's.
        const XStr base = ctx.ignoreParentCondition ? XStr() : nodes.GetAt(ctx.node)->Where;
        const bool isYear = XStrEqualNoCase(ctx.levelColumn.p, L"yEar");
        const bool isBitrate = XStrEqualNoCase(ctx.levelColumn.p, L"bitrate");
        XStr name, sortText;
        uint32_t linkedArtist = 0;
        if (ctx.levelTable) {
            const int64_t index = value.ToInt64();
            if (index <= 0 || index > int64_t(UINT32_MAX))
                continue;
            if (uint64_t(index) >= ctx.seen.size() || ctx.seen[size_t(index)])
                continue;
            // Marked before the checks below, so an entry the letter filter refuses is not looked
            // at again in later rows.
            ctx.seen[size_t(index)] = 1;
            GetTableEntry(ctx.levelTable, uint32_t(index), name, sortText, linkedArtist);
        } else {
            name = value;
        }
        // With the sort value emptied, both the letter filter and the ordering fall back to the
        // displayed name.
        if (!ctx.keepSortValues)
            sortText.Empty();
        // The sort value decides the letter: "The Band" with the sort value "Band, The" is found
        // under B while sort tags are in use.
        if (value.IsEmpty() || name.IsEmpty() || !LetterFilterPasses(ctx.letterFilter, sortText.IsEmpty() ? name : sortText))
            continue;
        // Only the label changes; the condition below still compares the stored value.
        if (XStrEqualNoCase(ctx.levelColumn.p, L"cOmpilation"))
            name = value.ToInt64() != 0 ? L"Yes" : L"No";

        int64_t year = 0;
        // Follows ListedYearSql step by step: sign dropped, 0 not listed, 85 read as 1985.
        if (isYear) {
            year = value.ToInt64();
            if (year < 0)
                year = -year;
            if (year == 0)
                continue;
            if (year <= 99)
                year += 1900;
            name = XStr::FromInt64(year);
            // Puts recent years first in an ascending text sort: 2003 gets "7997" and 1985 gets
            // "8015".
            sortText = XStr::FromInt64(10000 - year);
            // 1987 / 10 * 10 is 1980, so the node is " 1980s" and selects 1980 to 1989. It has no
            // sort key, and the blank that begins its name puts the decades ahead of the single
            // years.
            const int64_t decade = year / 10 * 10;
            XStr label(L" ");
            label.Append(XStr::FromInt64(decade).p);
            label.AppendChar(L's');
            if (!HasChildNamed(label, false)) {
                const XStr d = XStrFormat(L"(%s BETWEEN %s AND %s)", ListedYearSql().p, WhereNumber(decade).p,
                                          WhereNumber(decade + 9).p);
                const XStr w = base.IsEmpty() ? d : XStrFormat(L"(%s AND %s)", base.p, d.p);
                AddValueNode(label, XStr(), w, 0, XStr(), XStr());
            }
        }
        // 320000 and 320500 both read "320 kbps". The second is dropped as a name already listed,
        // and the condition of the first covers both.
        if (isBitrate) {
            const int64_t b = name.ToInt64();
            if (b >= 1000 || b <= -1000)
                name = XStr(XStr::FromInt64(b / 1000).p, L" kbps");
        }
        if (ctx.prefixColumn >= 0) {
            XStr prefix = GetColumnText(pos[size_t(ctx.prefixColumn)], values, columns);
            if (ctx.prefixColumn == kYear) {
                // Going through a number reduces the stored text to its integer; albums whose year
                // is 0 or absent are left out of this level.
                const int64_t y = prefix.ToInt64();
                if (y == 0)
                    continue;
                prefix = XStr::FromInt64(y);
            }
            if (!prefix.IsEmpty()) {
                prefix.Append(L"  ");
                name = XStr(prefix.p, name.p);
                // The sort value needs the year as well, or albums with a sort tag would be
                // ordered by title among names ordered by year.
                if (!sortText.IsEmpty())
                    sortText = XStr(prefix.p, sortText.p);
            }
        }
        if (ctx.suffixColumn == kAlbumArtist) {
            // Album artists are indexes into the t_artist table too, and 0 means none.
            const int64_t artist = GetColumnInt(pos[kAlbumArtist], values, columns);
            const XStr artistName = artist > 0 ? TableValue(ctx.artistTable, uint32_t(artist)) : XStr();
            if (!artistName.IsEmpty())
                name.Append(XStrFormat(L"  [%s]", artistName.p).p);
        }
        // Plain values match without regard to case, so values that differ
        // only in case are one node.
        if (!ctx.levelTable && HasChildNamed(name, !isYear && !isBitrate))
            continue;
        // Orders albums by artist first and then by album, through a key joined from both: "Abba"
        // and "Gold" give "AbbaGold". The displayed name is not touched.
        if (ctx.orderColumn == kAlbumArtist) {
            const int64_t artist = GetColumnInt(pos[kAlbumArtist], values, columns);
            XStr artistName, artistSort;
            uint32_t unused = 0;
            if (artist > 0)
                GetTableEntry(ctx.artistTable, uint32_t(artist), artistName, artistSort, unused);
            const XStr& order = artistSort.IsEmpty() ? artistName : artistSort;
            if (!order.IsEmpty())
                sortText = XStr(order.p, (sortText.IsEmpty() ? name : sortText).p);
        }

        XStr conditions;
        // A track belongs to the node when any of the columns read holds the value, so the tests
        // are joined with OR and bracketed as a whole below, before an AND can bind to one of
        // them.
        for (uint32_t j = ctx.firstColumn; j <= ctx.lastColumn; ++j) {
            const XStr c = Quoted(ctx.levelColumn, j);
            if (!conditions.IsEmpty())
                conditions.Append(L" OR ");
            // Subtracting 0.499999 before rounding cuts the fraction off: 192500 gives 192.5 -
            // 0.499999 = 192.000001, rounded to 192, the same result as the integer division that
            // made the label.
            if (isBitrate)
                conditions.Append(XStrFormat(L"round((abs(%s) / 1000) - 0.499999) = %s", c.p,
                                             WhereNumber(value.ToInt64() / 1000).p).p);
            else if (isYear)
                conditions.Append(XStrFormat(L"%s = %s", ListedYearSql().p, WhereNumber(year).p).p);
            else if (ctx.levelTable)
                conditions.Append(XStrFormat(L"%s=%s", c.p, WhereNumber(value.ToInt64()).p).p);
            else
                conditions.Append(XStrFormat(L"%s = %s COLLATE NOCASE", c.p, WhereText(value).p).p);
        }
        const XStr where = base.IsEmpty() ? XStrFormat(L"(%s)", conditions.p)
                                          : XStrFormat(L"(%s AND (%s))", base.p, conditions.p);

        const XStr albumArtist = TableValue(ctx.artistTable, linkedArtist);
        // Taken from the row that first showed the value, so for levels other than albums it is
        // the title of one of the albums concerned.
        const int64_t album = GetColumnInt(pos[kAlbum], values, columns);
        const XStr albumTitle = album > 0 ? GetValueText(L"t_album", uint32_t(album)) : XStr();
        const uint32_t art = XStrEqualNoCase(ctx.levelColumn.p, L"t_aLbum")
                                 ? uint32_t(GetColumnInt(pos[kArtIndex], values, columns))
                                 : 0;
        AddValueNode(name, sortText, where, art, albumArtist, albumTitle);
    }
}

// ------------------------------------------------------------ track listings

void MediaLibBrowser::ListTracks(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options,
                                 int32_t fileFilter)
{
    if (nodeIndex >= nodes.Count())
        return;
    const STBrowseNode* node = nodes.GetAt(nodeIndex);
    const XStr path = node->Path;
    XStr where = node->Where;
    const uint32_t letterFilter = node->LetterFilter;
    // Such a node shows groups or letter buckets instead of tracks; only a bucket, with its letter
    // filter set, may list them.
    if ((TreeLineHasFlag(path, kTokenNoTrackList) || TreeLineHasFlag(path, kTokenAToZ)) && letterFilter == 0)
        return;
    // Dynamic Browsing nodes that list tracks carry their filter text's SQL.
    ctx = ListingContext();
    ctx.query = &query;
    ctx.node = nodeIndex;
    ctx.letterFilter = letterFilter;
    ctx.artistTable = database.FindValueTable(L"t_artist");

    static const XStrList albumLevels{L"Album", L"Album by Release", L"Album by Artist"};
    static const XStrList namedLevels{L"Album",        L"Artist",           L"Composer",
                                      L"Conductor",    L"Album Artist",     L"Album by Release",
                                      L"Album by Artist", L"Contributing Artist", L"UNIQUE-SEARCH"};
    // "[All Tracks]" lies below an album level but mixes albums, so it gets no track numbers, disc
    // numbers or album order.
    const bool album = PathHasLevel(albumLevels, path) && !path.Find(L" [All Tracks]");
    // Bits read by TrackRow: 1 puts the artist in front, 2 the track number, 4 adds the artist in
    // brackets at the end, 16 puts the disc number in front.
    uint32_t flags = 0;
    if (album) {
        if (!options.NoTrackNumbers)
            flags |= 2;
        ctx.orderColumn = kTrack;
        if (!options.NoDiscNumbers)
            flags |= 16;
        if (!options.NoArtistPrefix) {
            uint32_t artists = 0;
            // Finds out whether the album has more than one artist; two rows are enough to know,
            // hence the limit. The callback borrows ctx.trackFlags, still 0 from the reset, as its
            // counter, and the real flags overwrite it below. It leaves ctx.positions empty, so
            // the track statement resolves its own columns.
            RunWhere(XStr(L"SELECT DISTINCT \"t_artist\" FROM uMediaTable"), where, XStr(L" LIMIT 2;"),
                     [](void* self, int, char**, char**) {
                         ++static_cast<MediaLibBrowser*>(self)->ctx.trackFlags;
                         return 0;
                     });
            artists = ctx.trackFlags;
            if (artists >= 2)
                flags |= 1;
        }
    }
    // No level in the path names an album, artist or the like, so each track shows its artist
    // itself.
    if (!PathHasLevel(namedLevels, path))
        flags |= 4;
    ctx.trackFlags = flags;
    // 0 is a valid file index; only a negative value means no restriction.
    if (fileFilter >= 0)
        where = CombineWhere(where, XStr(XStr(L"\"FileIndexIDX\"=", WhereNumber(fileFilter).p)));
    query.Order.Clear();
    RunWhere(XStr(L"SELECT * FROM uMediaTable"), where, XStr(L";"), &MediaLibBrowser::AddTrackRow);

    uint64_t* order = query.Order.Items;
    XObjNoName<STBrowseRow>& rows = query.Rows;
    // Sorts the row numbers in Order and leaves Rows where they are, so a number in Order keeps
    // pointing at its row. Rows without a sort key go by their text.
    std::stable_sort(order, order + query.Order.Count(), [&rows](uint64_t a, uint64_t b) {
        const STBrowseRow* x = rows.GetAt(int64_t(a));
        const STBrowseRow* y = rows.GetAt(int64_t(b));
        const XStr& kx = x->SortKey.IsEmpty() ? x->Text : x->SortKey;
        const XStr& ky = y->SortKey.IsEmpty() ? y->Text : y->SortKey;
        return XStrCompare(kx.p, ky.p, 0, true) < 0;
    });
}

int MediaLibBrowser::AddTrackRow(void* self, int columns, char** values, char** names)
{
    auto* browser = static_cast<MediaLibBrowser*>(self);
    if (browser->ctx.positions.empty())
        browser->ResolveColumns(columns, names);
    browser->TrackRow(columns, values);
    return 0;
}

void MediaLibBrowser::TrackRow(int columns, char** values)
{
    const std::vector<int32_t>& pos = ctx.positions;
    const XStr title = GetColumnText(pos[kTitle], values, columns);
    // Checked before a row is made, so Rows and Order hold only tracks that pass.
    if (!LetterFilterPasses(ctx.letterFilter, title))
        return;
    STBrowseRow* row = ctx.query->Rows.New(true);
    // Order gets the position of the row just added.
    ctx.query->Order.Add(uint64_t(ctx.query->Rows.Count() - 1));
    row->Node = ctx.node;

    XStr track = GetColumnText(pos[kTrack], values, columns);
    if (!track.IsEmpty())
        track = NumberText(track);
    // Also applied to an empty track number, which becomes three blanks: the titles stay aligned,
    // and such tracks sort ahead of numbered ones.
    track = PadLeft(track, 3);
    row->FileIndexIDX = uint32_t(GetColumnInt(pos[kFileIndexIDX], values, columns));
    row->ArtIndex = uint32_t(GetColumnInt(pos[kArtIndex], values, columns));
    const int64_t artist = GetColumnInt(pos[kArtist], values, columns);
    const XStr artistName = artist > 0 ? TableValue(ctx.artistTable, uint32_t(artist)) : XStr();
    const XStr disc = GetColumnText(pos[kDisc], values, columns);

    XStr text;
    const uint32_t flags = ctx.trackFlags;
    if (flags & 16) {
        uint32_t number = 0, total = 0;
        ParseNumberAndTotal(disc.p, number, total);
        // The disc number is shown only when the tag names a total of two or more. Disc 1 of 2
        // gives " 1.   ", disc 1 of 1 gives nothing.
        if (total >= 2 && number != 0) {
            text.Append(PadLeft(XStr::FromUInt32(number), 2).p);
            text.Append(L".   ");
        }
    }
    if (flags & 2) {
        text.Append(track.p);
        text.Append(L"   ");
    }
    if ((flags & 1) && artist != 0) {
        text.Append(artistName.p);
        if (!text.IsEmpty())
            text.Append(L" - ");
    }
    text.Append(title.p);
    // Flag 4 needs a name to show, so an artist index without an entry adds no empty brackets.
    if ((flags & 4) && artist != 0 && !artistName.IsEmpty())
        text.Append(XStrFormat(L"  [%s]", artistName.p).p);
    row->Text = text;
    // Albums are ordered by the padded track number and then by the text, with the disc text in
    // front when disc numbers are on. Elsewhere the key stays empty and the sort in ListTracks
    // uses the text.
    if (ctx.orderColumn == kTrack) {
        row->SortKey = XStr(track.p, text.p);
        if ((flags & 16) && !disc.IsEmpty())
            row->SortKey = XStr(disc.p, row->SortKey.p);
    }
}

// ------------------------------------------------------------ Dynamic Browsing

bool MediaLibBrowser::ExpandDynamic(uint32_t nodeIndex, STBrowseQuery& query, const STBrowseOptions& options)
{
    if (nodeIndex >= nodes.Count())
        return true;
    // The end of the path or of the filter text tells what the node is: a list node, a field just
    // chosen ("="), a field that needs letter buckets, or else a finished filter to which another
    // field can be added.
    const STBrowseNode* node = nodes.GetAt(nodeIndex);
    const XStr path = WithTrailingBackslash(node->Path);
    const XStr filter = node->Where;
    const uint32_t letterFilter = node->LetterFilter;
    XStr cut = path;
    const XStr last = PathLastSegment(cut, false);
    XStr plainPath = path;
    // Without this the helper nodes made below would carry "Dynamic Browsing" in their path, and
    // ExpandLevel would send them straight back here.
    plainPath.Replace(L"Dynamic Browsing", L"");

    // Has to come first, because the Where of these nodes is already SQL made by DsqlToWhere and
    // must not be read as a filter text.
    const bool listAlbums = XStrEqualExact(last.p, L" [List Albums]");
    if (listAlbums || XStrEqualExact(last.p, L" [List Tracks]")) {
        // "Title" makes ExpandLevel return false, so no groups are added; "Album" is grouped like
        // an ordinary album level.
        const XStr level(listAlbums ? L"Album" : L"Title");
        const uint32_t listNode =
            AddNode(5, nodeIndex, level, XStr(), XStrFormat(L"%s\\%s", plainPath.p, level.p), filter, 0, XStr(),
                    XStr(), 0, false);
        bool treeChildrenOff = false;
        // The albums listed from here are plain nodes with plain where texts, so AddValueNode must
        // not prepend a filter.
        ctx.dynamic = false;
        return ExpandLevel(listNode, query, options, treeChildrenOff, false);
    }

    // The unfinished last component is dropped, and so are earlier ones of the same field. Values
    // of one field are ORed, so with "Genre=(...){_DSQL_}Genre=" the other genres must still be on
    // offer, while "Year=(...){_DSQL_}Genre=" offers only genres found in that year.
    if (filter.EndsWith(L"=")) {
        // A field (or a letter bucket of it) was chosen: its values within
        // what the other fields select.
        const XStr selection = DsqlToWhere(filter, true, last.p);
        // A helper node that carries the selection and the letter filter for the query; the values
        // become children of the query, not this node.
        const uint32_t levelNode =
            AddNode(5, nodeIndex, last, XStr(), XStrFormat(L"%s\\%s", plainPath.p, last.p), selection, 0, XStr(),
                    XStr(), letterFilter, false);
        bool treeChildrenOff = false;
        ctx.dynamic = true;
        ctx.dynamicPath = XStrFormat(L"%s\\%s", path.p, last.p);
        ctx.dynamicFilter = filter;
        // The last argument leaves the selection out of the values' own conditions: it narrows
        // which rows are read, while the filter text keeps the earlier choices.
        ExpandLevel(levelNode, query, options, treeChildrenOff, true);
        // Cleared again so that a later listing does not make its nodes from this filter.
        ctx.dynamic = false;
        return true;
    }
    // The buckets keep this path, so its last segment still names the field when one of them is
    // expanded.
    if (filter.EndsWith(kTokenAToZ)) {
        AddLetterNodes(nodeIndex, query, last, 1, path, true);
        return true;
    }

    // Choose a field.
    const XStr joiner = filter.IsEmpty() ? XStr() : XStr(kDsqlSeparator);
    for (int64_t i = 0; i < treeLines.Count(); ++i) {
        const STBrowseTreeLine* line = treeLines.GetAt(i);
        // Find counts from 1 and gives 0 for no match. "Dynamic Browsing\" has 17 characters, so
        // at + 17 is where the field's name starts.
        const int at = line->Text.Find(L"Dynamic Browsing\\");
        if (!at)
            continue;
        const XStr field = line->Text.Mid(at + 17);
        // The field's name becomes part of filter texts, which "=", "{" and
        // "}" take apart; a name holding them (or a deeper path) is not
        // offered.
        if (field.IsEmpty() || field.FindChar(L'=') || field.FindChar(L'{') || field.FindChar(L'}') ||
            field.FindChar(L'\\'))
            continue;
        // After one finished choice this gives for instance "Genre=(...){_DSQL_}Year=", whose
        // ending picks the branch above when the node is expanded.
        XStr where = XStr(filter.p, joiner.p);
        where.Append(field.p);
        where.Append(line->AToZ ? kTokenAToZ : L"=");
        query.Children.Add(AddNode(5, nodeIndex, field, XStr(), XStr(path.p, field.p), where, 0, XStr(), XStr(), 0,
                                   false));
    }
    // Ends in neither "=" nor the A-to-Z token, so expanding it offers the fields once more, and
    // the chosen one follows as "EXCLUDE{_DSQL_}Genre=", which DsqlToWhere reads as one negated
    // component.
    XStr exclude = XStr(filter.p, joiner.p);
    exclude.Append(kDsqlExclude);
    query.Children.Add(AddNode(5, nodeIndex, XStr(L" [Exclude]"), XStr(), XStr(path.p, L" [Exclude]"), exclude, 0,
                               XStr(), XStr(), 0, false));
    // Offered once something has been chosen. From here on the nodes carry SQL and not the filter
    // text, which is what ListTracks needs.
    if (!filter.IsEmpty()) {
        const XStr selection = DsqlToWhere(filter, false, nullptr);
        for (const wchar_t* list : {L" [List Tracks]", L" [List Albums]"})
            query.Children.Add(AddNode(5, nodeIndex, XStr(list), XStr(), XStr(path.p, list), selection, 0, XStr(),
                                       XStr(), 0, false));
    }
    return true;
}
