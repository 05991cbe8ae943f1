/*
 * Checks the translation between Vorbis comments and the program's tag set in both directions:
 * names, joined values, totals, ratings, tables of contents and pictures. A Block holds raw
 * comments, VorbisCommentsToTags reads them into an NTag and TagsToVorbisComments writes a set
 * back, either over the comments it came from or into an empty block. The difference matters:
 * writing over the source must leave the comments of unchanged fields alone, while an empty block
 * shows the form the writer itself produces. The mapping depends on registry options, which the
 * fixture sets to 0 before each test and clears again after it.
 */
#include "base/settings/XRegistry.h"
#include "base/text/Base64.h"
#include "tags/model/CDToc.h"
#include "tags/model/NTag.h"
#include "tags/tests/TagsTestSupport.h"
#include "tags/vorbis/VcEdit.h"
#include "tags/vorbis/VorbisComments.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <vector>

using namespace tagtest;

namespace {

const wchar_t* const kKey = L"Software\\Velmora\\Sonalto\\Tagging";
// SetUp writes 0 to each of these, so a value already stored under the key cannot change a result.
// An option that a new test relies on belongs in this list too.
const wchar_t* const kOptions[] = {
    L"OGGVCMap_Label1", L"OGGVCMap_Conductor1", L"OGGVCMap_Comment1", L"OGGVCMap_Year",
    L"OGGVCMap_Track", L"OGGVCMap_Disc", L"OGGVCMap_AlbumArtist", L"OggTagForceUppercase", L"OGGVC_AlbumArt",
};

// A comment block built from and read back as plain strings.
struct Block
{
    vorbis_comment vc;
    // vorbis_comment_add takes a NUL-terminated string, so a comment given here ends at its first
    // NUL.
    explicit Block(std::vector<std::string> comments = {})
    {
        vorbis_comment_init(&vc);
        for (auto& c : comments)
            vorbis_comment_add(&vc, c.c_str());
    }
    ~Block() { vorbis_comment_clear(&vc); }
    std::vector<std::string> List() const
    {
        std::vector<std::string> r;
        // Uses the stored length instead of searching for a terminator, so the list shows the
        // bytes the block really counts.
        for (int i = 0; i < vc.comments; ++i)
            r.emplace_back(vc.user_comments[i], size_t(vc.comment_lengths[i]));
        return r;
    }
};

std::string Value(NTag& t, const wchar_t* name)
{
    return t.GetValue(name).UTF8();
}

// Shows order and exact spelling, which lookups by name would not reveal: "TITLE;ALBUM;" for two
// fields.
std::string Names(const NTag& t)
{
    std::string r;
    for (int64_t i = 0; i < t.Count(); ++i)
        r += std::string(t.GetAt(i)->Name.UTF8()) + ";";
    return r;
}

class VorbisCommentsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const wchar_t* o : kOptions)
            XRegistry::SetDWORD(0, o, L"HKCU", kKey);
    }
    void TearDown() override { Reset(); }
    // Clears the options a case set (each settings write rewrites the store).
    void Reset()
    {
        // Only the options recorded by Set need clearing, as SetUp has already written 0 to the
        // others.
        for (const wchar_t* o : set)
            XRegistry::SetDWORD(0, o, L"HKCU", kKey);
        set.clear();
    }
    void Set(const wchar_t* o)
    {
        // A failed ASSERT leaves only this method, not the calling test; the option is then not
        // recorded for Reset.
        ASSERT_TRUE(XRegistry::SetDWORD(1, o, L"HKCU", kKey));
        set.push_back(o);
    }
    // Holds bare pointers, so Set must be given strings that outlive the test, such as literals.
    std::vector<const wchar_t*> set;
};

TEST_F(VorbisCommentsTest, NameMappingFollowsTheOptions)
{
    // toVorbis picks the direction: true turns a tag name into a comment name, false the reverse.
    // The options do not all work the same way: Track and Year are mapped at 0 and kept as they
    // are at 1, whereas Label1, Conductor1 and Comment1 map only at 1.
    struct Case {
        const wchar_t* option;  // null: all options 0
        const wchar_t* in;
        bool toVorbis;
        const char* out;
    } cases[] = {
        {nullptr, L"Track", true, "TRACKNUMBER"},   {nullptr, L"disc", true, "DISCNUMBER"},
        {nullptr, L"Year", true, "Date"},           {nullptr, L"Album Artist", true, "ALBUMARTIST"},
        {nullptr, L"label", true, "label"},         {nullptr, L"Conductor", true, "Conductor"},
        {nullptr, L"Comment", true, "Comment"},     {nullptr, L"a=b", true, "a_b"},
        {L"OGGVCMap_Track", L"Track", true, "Track"},
        {L"OGGVCMap_Year", L"Year", true, "Year"},
        {L"OGGVCMap_Label1", L"label", true, "Organization"},
        {L"OGGVCMap_Conductor1", L"Conductor", true, "Performer"},
        {L"OGGVCMap_Comment1", L"Comment", true, "Description"},
        {L"OggTagForceUppercase", L"Year", true, "DATE"},
        {L"OggTagForceUppercase", L"Mood", true, "MOOD"},
        {nullptr, L"tracknumber", false, "Track"},  {nullptr, L"DISCNUMBER", false, "Disc"},
        {nullptr, L"date", false, "Year"},          {nullptr, L"ALBUMARTIST", false, "Album Artist"},
        {nullptr, L"ORGANIZATION", false, "ORGANIZATION"},
        {L"OGGVCMap_Label1", L"ORGANIZATION", false, "Label"},
        {L"OGGVCMap_Conductor1", L"performer", false, "Conductor"},
        {L"OGGVCMap_Comment1", L"DESCRIPTION", false, "Comment"},
    };
    for (const Case& c : cases) {
        // Each row starts from all zeros, so that the option of the row before does not combine
        // with this one.
        Reset();
        if (c.option)
            Set(c.option);
        XStr name(c.in);
        LoadVorbisCommentMap(name, c.toVorbis);
        EXPECT_STREQ(name.UTF8(), c.out) << XStr(c.in).UTF8();
    }
    // The match ignores case and spaces. The "=" belongs to the name, which is what keeps "date="
    // from matching "DATED=2001".
    EXPECT_TRUE(VorbisFieldNameMatches(L"ALBUM ARTIST=", L"albumartist=x"));
    EXPECT_TRUE(VorbisFieldNameMatches(L"date=", L"DATE=2001"));
    EXPECT_FALSE(VorbisFieldNameMatches(L"date=", L"DATED=2001"));
}

TEST_F(VorbisCommentsTest, ReadingJoinsValuesTotalsRatingAndCDTOC)
{
    // Number and total join with a slash (3 and 12 give "3/12", a lone disc total gives "/2"), the
    // two genres join with a CR, and the rating doubles from 3.5 to 7. TITLE is split at its first
    // "=" only. The entry without "=", the empty one and EMPTY add no field.
    Block b({"TRACKNUMBER=3", "TRACKTOTAL=12", "GENRE=Jazz", "genre=Soul", "RATING=3.5", "DISCTOTAL=2",
             "TITLE=a=b", "NOEQUALS", "", "EMPTY=", "CDTOC=3+96+3F34+6E21+A6F7", "CDTOC=12345+1"});
    NTag t;
    // Reading replaces what the set held, so this field must be gone afterwards.
    t.Add(L"old", L"gone");
    VorbisCommentsToTags(t, &b.vc);
    EXPECT_EQ(Value(t, L"Track"), "3/12");
    EXPECT_EQ(Value(t, L"GENRE"), "Jazz\rSoul");
    EXPECT_EQ(Value(t, L"rating"), "7");
    EXPECT_EQ(Value(t, L"TITLE"), "a=b");
    EXPECT_EQ(Value(t, L"disc"), "/2");
    EXPECT_EQ(t.IndexOf(L"old"), -1);
    EXPECT_EQ(t.IndexOf(L"EMPTY"), -1);
    EXPECT_EQ(t.IndexOf(L"TRACKTOTAL"), -1);
    STInternalTag* toc = t.Find(kTagCDToc);
    ASSERT_NE(toc, nullptr);
    // A 4-byte head and four entries of 8 bytes make 36.
    EXPECT_EQ(toc->Data.size, 4u + 8u * 4u);  // three tracks and the lead-out
    CDTocRecord r;
    r.FromBytes(toc->Data.ptr, size_t(toc->Data.size));
    EXPECT_EQ(r.LastTrack, 3);
    // The CD table of contents goes back out as the same text.
    Block out;
    ASSERT_TRUE(TagsToVorbisComments(&out.vc, t));
    auto list = out.List();
    EXPECT_NE(std::find(list.begin(), list.end(), "CDTOC=3+96+3F34+6E21+A6F7"), list.end());

    // Reads into the set used above, so a single name also proves that the old fields went. A
    // total without a number gets the field spelled "tracK", which Names shows exactly.
    Block lone({"TRACKTOTAL=12"});
    VorbisCommentsToTags(t, &lone.vc);
    EXPECT_EQ(Names(t), "tracK;");
    EXPECT_EQ(Value(t, L"tracK"), "/12");
}

// A write edits the file's comments in place with the whole set read from
// them: the CDTOC comment comes through as it was, a table in its own
// spelling and a text that gives none untouched. A table of contents kept as
// text only (from a FLAC file or a LIST chunk) goes out as that text.
TEST_F(VorbisCommentsTest, TableOfContentsTextsStayAsTheyWere)
{
    // The first text is the table from the test above in lower-case hex. A writer that built the
    // text anew would give capitals, so equality shows that the original comment was kept. The
    // second claims 5 tracks but lists too few numbers for them.
    for (const char* text : {"3+96+3f34+6e21+a6f7", "5+96+3F34+6E21+A6F7", "01+96+96", "1+96+96", "5", "0+96+96",
                             "not a table \xC3\xBC"}) {
        SCOPED_TRACE(text);
        const std::string comment = std::string("CDTOC=") + text;
        Block b({"TITLE=Old", comment});
        NTag tags;
        VorbisCommentsToTags(tags, &b.vc);
        // Changes another field, so that the write has real work to do beside the CDTOC comment.
        tags.Find(L"TITLE")->Value = L"New";
        ASSERT_TRUE(TagsToVorbisComments(&b.vc, tags));
        std::vector<std::string> list = b.List();
        // Sorting takes the position of the rewritten title out of the comparison.
        std::sort(list.begin(), list.end());
        EXPECT_EQ(list, (std::vector<std::string>{comment, "TITLE=New"}));
    }
    NTag kept;
    // The CR does not split this field: both lines go out in one comment, unlike the values of
    // GENRE.
    kept.Add(kTagCDToc, L"5\r1+96");
    Block out;
    ASSERT_TRUE(TagsToVorbisComments(&out.vc, kept));
    EXPECT_EQ(out.List(), std::vector<std::string>{"CDTOC=5\r1+96"});
}

// The set read, with one field changed, written over the comments it was
// read from: the comments of every other field stay as they were, also
// where the tags hold them in fewer values (a second table of contents or
// track number, ratings, totals, comments joined into one text, a picture
// comment that does not decode); the changed field's comments give way to
// its new ones.
TEST_F(VorbisCommentsTest, FieldsTheSetLeavesKeepTheirComments)
{
    VorbisPictureBlock p;
    p.mime = L"image/png";
    const char png[] = "\x89PNG\r\n\x1a\n....";
    // sizeof counts the literal's terminator, which is not part of the picture.
    p.data.Set(png, sizeof png - 1);
    const std::string picture = "METADATA_BLOCK_PICTURE=" + EncodeVorbisPictureBlock(p);
    const std::vector<std::string> comments = {
        "TITLE=Old", "CDTOC=3+96+2D2B+6256+B327", "RATING=4", "TRACKNUMBER=3", "TRACKTOTAL=12", picture,
        "CDTOC=2+96+2D2B+6256", "RATING=3", "TRACKNUMBER=4", "TOTALTRACKS=13", "COMMENT=one", "COMMENT=two",
        "METADATA_BLOCK_PICTURE=not base64", "ALBUMARTIST=Band", "ALBUM ARTIST=band"};
    // Builds the expected list: comments starting with one of the gone prefixes drop out, the rest
    // keep their order, and the added ones follow at the end. This spells out the writer's rule
    // that new comments are appended and not put in the old place.
    const auto without = [&](std::initializer_list<const char*> gone, std::initializer_list<const char*> added) {
        std::vector<std::string> out;
        for (const std::string& c : comments)
            if (std::none_of(gone.begin(), gone.end(), [&](const char* g) { return c.rfind(g, 0) == 0; }))
                out.push_back(c);
        out.insert(out.end(), added.begin(), added.end());
        return out;
    };
    // A rating is halved on the way out, so 10 becomes 5. Changing the track to "5/9" removes both
    // TRACKNUMBER comments and TRACKTOTAL, while TOTALTRACKS=13 is not among the prefixes and is
    // expected to stay.
    const struct Case {
        const char* what;
        std::function<void(NTag&)> edit;
        std::vector<std::string> out;
    } cases[] = {
        {"as read", [](NTag&) {}, comments},
        {"title changed", [](NTag& t) { t.Find(L"TITLE")->Value = L"New"; }, without({"TITLE="}, {"TITLE=New"})},
        {"rating changed", [](NTag& t) { t.Find(L"rating")->Value = L"10"; },
         without({"RATING="}, {"RATING=5"})},
        {"track changed", [](NTag& t) { t.Find(L"Track")->Value = L"5/9"; },
         without({"TRACKNUMBER=", "TRACKTOTAL="}, {"TRACKNUMBER=5", "TRACKTOTAL=9"})},
        {"table of contents changed",
         [](NTag& t) {
             // Reading stored the table as bytes. They are emptied here so that the new text in
             // Value is what gets written.
             t.Find(kTagCDToc)->Data.SetSize(0);
             t.Find(kTagCDToc)->Value = L"1+96+2D2B";
         },
         without({"CDTOC="}, {"CDTOC=1+96+2D2B"})},
    };
    for (const Case& c : cases) {
        Block b(comments);
        NTag tags;
        VorbisCommentsToTags(tags, &b.vc);
        c.edit(tags);
        ASSERT_TRUE(TagsToVorbisComments(&b.vc, tags)) << c.what;
        EXPECT_EQ(b.List(), c.out) << c.what;
    }
}

// Several RATING comments (players that each wrote one) read as the first
// that gives a value, scaled once; the set read written back with another
// field changed leaves every one of them.
TEST_F(VorbisCommentsTest, SeveralRatingsReadAsTheFirstAndStay)
{
    // Ratings double when read: 4 gives 8, and a second scaling would give 16. In the second row
    // the empty RATING is passed over and 2.5 gives 5. The third row holds two equal comments,
    // both of which must survive the write.
    const struct {
        std::vector<std::string> comments;
        const char* rating;
    } cases[] = {
        {{"TITLE=Old", "RATING=4", "RATING=3"}, "8"},
        {{"TITLE=Old", "RATING=", "rating=2.5", "RATING=5", "RATING=1"}, "5"},
        {{"RATING=4", "TITLE=Old", "RATING=4"}, "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments.size());
        Block b(c.comments);
        NTag tags;
        VorbisCommentsToTags(tags, &b.vc);
        EXPECT_EQ(Value(tags, L"rating"), c.rating);
        tags.Find(L"TITLE")->Value = L"New";
        ASSERT_TRUE(TagsToVorbisComments(&b.vc, tags));
        // The expected list is the input with only the title exchanged; both sides are sorted
        // because the new title may stand elsewhere.
        std::vector<std::string> expected = c.comments;
        std::replace(expected.begin(), expected.end(), std::string("TITLE=Old"), std::string("TITLE=New"));
        std::vector<std::string> list = b.List();
        std::sort(list.begin(), list.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list, expected);
    }
}

TEST_F(VorbisCommentsTest, WritingReplacesSplitsAndScales)
{
    Block b({"date=1999", "DATE=2000", "GENRE=Old", "ARTIST=Keep"});
    NTag t;
    t.Add(L"Year", L"2001");
    t.Add(L"GENRE", L"Jazz\rSoul");
    t.Add(L"TITLE", L"One\rTwo");
    t.Add(L"rating", L"7");
    t.Add(L"Track", L"3/12");
    t.Add(L"a=b", L"c");
    t.Add(L"empty", L"");
    t.Add(kTagRiffPrefix, L"dropped");
    ASSERT_TRUE(TagsToVorbisComments(&b.vc, t));
    // The two date comments give way to one. GENRE is split at its CR but TITLE keeps it, 7 is
    // halved to 3.5, and "=" in a name becomes "_". The empty field and the RIFF one write
    // nothing. Track was added before "a=b", yet its number and total come last.
    EXPECT_EQ(b.List(), (std::vector<std::string>{"ARTIST=Keep", "Date=2001", "GENRE=Jazz", "GENRE=Soul",
                                                    "TITLE=One\rTwo", "rating=3.5", "a_b=c", "TRACKNUMBER=3",
                                                    "TRACKTOTAL=12"}));

    Set(L"OggTagForceUppercase");
    NTag y;
    y.Add(L"Year", L"2002");
    y.Add(L"rating", L"0");
    ASSERT_TRUE(TagsToVorbisComments(&b.vc, y));
    auto list = b.List();
    // Uppercase applies to the name written, and the old "Date" comment is still found and
    // replaced despite its different case. A rating of 0 is written, not left out.
    EXPECT_EQ(list[list.size() - 2], "DATE=2002");
    EXPECT_EQ(list.back(), "RATING=0");
    EXPECT_EQ(std::count(list.begin(), list.end(), "Date=2001"), 0);

    // Nothing writable: false and the block as it was.
    NTag internal;
    internal.Add(L"_riff_INAM", L"x");
    internal.Add(kTagCRC, L"1234");
    auto before = b.List();
    EXPECT_FALSE(TagsToVorbisComments(&b.vc, internal));
    EXPECT_EQ(b.List(), before);
}

TEST_F(VorbisCommentsTest, PicturesTravelAsBase64Blocks)
{
    // The lengths are given explicitly because the data contains NUL bytes. A JPEG frame header
    // stores height before width, so 0x20 is the height and 0x30 the width.
    std::string jpeg("\xFF\xD8\xFF\xDB\0\x04\0\0\xFF\xC0\0\x11\x08\0\x20\0\x30\x03", 18);
    std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8X", 16) + std::string("\x0a\0\0\0\x10\0\0\0\x01\0\0\x02\0\0", 14);
    NTag t;
    // The name carries the picture's details: "Back Album Cover" becomes type 4 and the text after
    // <subdesc> the description. "Artist" below becomes type 8.
    t.AddBytes(L"_albumart_1_Back Album Cover<subdesc>Rückseite", jpeg.data(), int64_t(jpeg.size()));
    t.AddBytes(L"_albumart_2_Artist", webp.data(), int64_t(webp.size()));
    Block b({"METADATA_BLOCK_PICTURE=old", "TITLE=x"});
    ASSERT_TRUE(TagsToVorbisComments(&b.vc, t));
    auto list = b.List();
    // One kept title and two new pictures; the old picture comment was replaced. The indexing
    // below needs all three.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "TITLE=x");
    VorbisPictureBlock p;
    const std::string prefix = "METADATA_BLOCK_PICTURE=";
    ASSERT_TRUE(DecodeVorbisPictureBlock(list[1].data() + prefix.size(), list[1].size() - prefix.size(), p));
    EXPECT_EQ(p.type, 4u);
    EXPECT_STREQ(p.mime.UTF8(), "image/jpeg");
    EXPECT_STREQ(p.description.UTF8(), "Rückseite");
    EXPECT_EQ(p.width, 0x30u);
    EXPECT_EQ(p.height, 0x20u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data.ptr), p.data.dataLength), jpeg);
    ASSERT_TRUE(DecodeVorbisPictureBlock(list[2].data() + prefix.size(), list[2].size() - prefix.size(), p));
    EXPECT_STREQ(p.mime.UTF8(), "");
    EXPECT_EQ(p.type, 8u);
    // An extended WebP header stores each dimension less one: 1 and 2 stand for 2 and 3.
    EXPECT_EQ(p.width, 2u);
    EXPECT_EQ(p.height, 3u);

    NTag back;
    VorbisCommentsToTags(back, &b.vc);
    EXPECT_EQ(Names(back), "TITLE;_albumart_1_Back Album Cover<subdesc>Rückseite;_albumart_2_Artist;");
    EXPECT_EQ(back.GetAt(1)->Data, t.GetAt(0)->Data);

    // With pictures switched off nothing of them is written or removed.
    Set(L"OGGVC_AlbumArt");
    NTag more;
    more.AddBytes(L"_albumart_1_Front Album Cover", jpeg.data(), int64_t(jpeg.size()));
    more.Add(L"ALBUM", L"A");
    ASSERT_TRUE(TagsToVorbisComments(&b.vc, more));
    // TITLE, the two earlier pictures and the new ALBUM make four.
    EXPECT_EQ(b.List().size(), 4u);

    // Removing by a picture name removes every picture comment.
    RemoveVorbisComments(&b.vc, L"_albumart_2\0");
    EXPECT_EQ(b.List(), (std::vector<std::string>{"TITLE=x", "ALBUM=A"}));
}

TEST_F(VorbisCommentsTest, DamagedPictureBlocksAddNothing)
{
    VorbisPictureBlock good;
    good.mime = L"image/png";
    good.description = L"d";
    good.data.Set("abcdef", 6);
    std::string text = EncodeVorbisPictureBlock(good);
    // Cut the block one byte short of its data, and lie about each length.
    std::string raw(text.size(), '\0');
    size_t n = raw.size();
    // n goes in as the room available and comes back as the decoded length. Base64 text is longer
    // than its bytes, so a buffer of the text's size is enough.
    ASSERT_TRUE(Base64Decode(text.data(), int64_t(text.size()), raw.data(), &n));
    raw.resize(n);
    auto enc = [](const std::string& bytes) {
        return std::string(Base64EncodeText(bytes.data(), bytes.size(), 2).UTF8());
    };
    // Overwrites four bytes at the given offset, highest byte first, as a picture block stores its
    // numbers.
    auto withLength = [&](size_t at, uint32_t v) {
        std::string r = raw;
        for (int i = 0; i < 4; ++i)
            r[at + size_t(i)] = char(v >> (24 - 8 * i));
        return r;
    };
    // Offsets for this block: type at 0, MIME length at 4, nine bytes of MIME type from 8,
    // description length at 17, one byte of description at 21, then 16 bytes of dimensions and
    // colours, and the data length at 38. Claiming 7 bytes of data is one more than the block has.
    // The last entry ends inside the MIME length.
    const std::string bad[] = {
        "not base64 at all!",
        enc(raw.substr(0, raw.size() - 1)),
        enc(withLength(4, 0xFFFFFFF0u)),  // MIME length
        enc(withLength(17, 0xFFFFFFF0u)),  // description length
        enc(withLength(8 + 9 + 4 + 1 + 16, 7)),  // data length
        enc(raw.substr(0, 6)),
    };
    for (const std::string& b : bad) {
        Block blk({"METADATA_BLOCK_PICTURE=" + b});
        NTag t;
        VorbisCommentsToTags(t, &blk.vc);
        EXPECT_EQ(t.Count(), 0) << b;
    }
    // The control: the same bytes undamaged are accepted, so the refusals above come from the
    // damage and not from the way enc writes its text.
    Block ok({"METADATA_BLOCK_PICTURE=" + enc(raw)});
    NTag t;
    VorbisCommentsToTags(t, &ok.vc);
    EXPECT_EQ(Names(t), "_albumart_1_Front Album Cover<subdesc>d;");
}

TEST_F(VorbisCommentsTest, RemovalByName)
{
    Block b({"GENRE=Jazz", "TITLE=t", "genre=Soul", "ALBUM ARTIST=x", "DATE=1", "ARTIST=a"});
    // Names are matched after mapping and regardless of case: "Year" removes DATE, and "genre"
    // removes both spellings.
    RemoveVorbisComments(&b.vc, L"genre\0Album Artist\0Year\0");
    EXPECT_EQ(b.List(), (std::vector<std::string>{"TITLE=t", "ARTIST=a"}));
    std::string vendor = b.vc.vendor ? b.vc.vendor : "";
    // A null list removes every comment, but the vendor string is no comment and has to stay.
    RemoveVorbisComments(&b.vc, nullptr);
    EXPECT_EQ(b.vc.comments, 0);
    EXPECT_EQ(std::string(b.vc.vendor ? b.vc.vendor : ""), vendor);
}

}  // namespace

namespace {

TEST_F(VorbisCommentsTest, NamesAreMatchedWithoutDecodingTheValues)
{
    // Writing many fields next to a picture comment of 4 MiB: each field
    // name is compared with the comment's name only, not with the decoded
    // picture text (which took most of a second per name).
    std::string picture = "METADATA_BLOCK_PICTURE=" + std::string(4u << 20, 'A');
    Block b({picture, "TITLE=Old", "ALBUM ARTIST=Old AA"});
    NTag tags;
    for (int i = 0; i < 100; ++i)
        tags.Add(XStrFormat(L"Field%i", i).p, L"v");
    tags.Add(L"Title", L"New");
    tags.Add(L"Album Artist", L"New AA");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(TagsToVorbisComments(&b.vc, tags));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A generous limit: it is there to catch a cost that grows with picture size times field
    // count, not to measure speed.
    EXPECT_LT(seconds, 5.0);
    const std::vector<std::string> list = b.List();
    // The picture, 100 numbered fields, the title and the album artist: 1 + 100 + 2 = 103. The old
    // title and album artist are replaced and do not count.
    ASSERT_EQ(list.size(), 103u);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 4 MiB.
    EXPECT_TRUE(list[0] == picture);
    EXPECT_EQ(std::count(list.begin(), list.end(), "Title=New"), 1);
    EXPECT_EQ(std::count(list.begin(), list.end(), "ALBUMARTIST=New AA"), 1);
    EXPECT_EQ(std::count(list.begin(), list.end(), "TITLE=Old"), 0);
    EXPECT_EQ(std::count(list.begin(), list.end(), "ALBUM ARTIST=Old AA"), 0);

    // A comment without "=" matches no name.
    Block odd({"TITLE", "TITLE=x"});
    RemoveVorbisComments(&odd.vc, L"TITLE\0");
    EXPECT_EQ(odd.List(), std::vector<std::string>{"TITLE"});
}

}  // namespace

namespace {

TEST_F(VorbisCommentsTest, WritingBackWhatWasReadChangesNothing)
{
    // Comments read and written into a new block: the block that comes out
    // holds what went in, in the form the writer gives it.
    const std::string other = [] {
        VorbisPictureBlock p;
        p.type = 0;   // "other": not a front cover
        p.mime = L"image/png";
        const char png[] = "\x89PNG\r\n\x1a\n....";
        p.data.Set(png, sizeof png - 1);
        return "METADATA_BLOCK_PICTURE=" + EncodeVorbisPictureBlock(p);
    }();
    VorbisPictureBlock nothing;
    // Has a type and a MIME type but no data, so reading it must add no picture.
    nothing.mime = L"image/png";
    const std::string empty = "METADATA_BLOCK_PICTURE=" + EncodeVorbisPictureBlock(nothing);
    // "03/12" is split at the slash and keeps its leading zero, while "a/b" and "1 / 2" are no
    // plain number pair and stay whole. Empty values between CRs vanish for MOOD, but LYRICS keeps
    // its text as one value. For a number only the part before the CR counts.
    struct Case {
        const char* what;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {"a number that is not one stays whole", {"TRACKNUMBER=a/b"}, {"TRACKNUMBER=a/b"}},
        {"a number with spaces stays whole", {"DISCNUMBER=1 / 2"}, {"DISCNUMBER=1 / 2"}},
        {"number and total", {"TRACKNUMBER=03/12"}, {"TRACKNUMBER=03", "TRACKTOTAL=12"}},
        {"total alone", {"TRACKTOTAL=12"}, {"TRACKTOTAL=12"}},
        {"the first of two numbers", {"TRACKNUMBER=1", "TRACKNUMBER=2"}, {"TRACKNUMBER=1"}},
        {"a name beyond ASCII", {"K\xC3\xBCnstler=x"}, {"K\xC3\xBCnstler=x"}},
        {"album artist with a space", {"ALBUM ARTIST=aa"}, {"ALBUMARTIST=aa"}},
        {"a damaged table of contents is left out", {"CDTOC=1+2", "TITLE=t"}, {"TITLE=t"}},
        {"a picture of type 0", {other}, {other}},
        {"CRs between values", {"MOOD=a\r\rb\r"}, {"MOOD=a", "MOOD=b"}},
        {"a rating beyond any scale", {"RATING=" + std::string(30, '9')}, {"RATING=0"}},
        {"a number is one value", {"TRACKNUMBER=3\rx", "DISCTOTAL=2\ry"}, {"TRACKNUMBER=3", "DISCTOTAL=2"}},
        {"a picture without bytes is nothing", {empty, "TITLE=t"}, {"TITLE=t"}},
        {"CRs in a text with lines", {"LYRICS=a\r\rb"}, {"LYRICS=a\r\rb"}},
    };
    for (const Case& c : cases) {
        Block in(c.in);
        NTag tags;
        VorbisCommentsToTags(tags, &in.vc);
        // An empty block has no old comments to keep, so each line in the result was produced from
        // the tags alone.
        Block out;
        TagsToVorbisComments(&out.vc, tags);
        EXPECT_EQ(out.List(), c.out) << c.what;
    }
}

}  // namespace
