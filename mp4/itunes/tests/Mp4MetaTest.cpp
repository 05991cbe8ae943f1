// The "ilst" reader and writer over crafted items: every item kind, the rules
// that drop, replace or keep items, damaged framing, and the round trip
// through build_meta.
#include "mp4/itunes/Mp4Meta.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/tests/Mp4TestSupport.h"

#include <gtest/gtest.h>

using namespace lib4pm;
using namespace mp4test;

namespace {

// The value follows the data type and four zero bytes, the eight bytes that the reader skips.
std::string Data(uint32_t type, const std::string& value) { return box("data", u32(type) + u32(0) + value); }
std::string Item(const std::string& type, std::initializer_list<std::string> children) { return box(type, children); }
std::string Text(const std::string& type, const std::string& text) { return Item(type, {Data(1, text)}); }
// The four zero bytes before the namespace and the name match what read_child_text skips. The
// default namespace is the one the reader accepts for any name.
std::string Free(const std::string& name, const std::string& value, const std::string& mean = "com.apple.iTunes")
{
    return Item("----", {box("mean", u32(0) + mean), box("name", u32(0) + name), Data(1, value)});
}
// Kept apart from the names because a hex escape takes in every hex digit after it: in "\xA9cmt"
// or "\xA9alb" the next letter would become part of the number.
const std::string C = "\xA9";   // first byte of the "(c)" items

std::string MetaPayload(const std::string& ilst_items)
{
    // The "hdlr" child stands before "ilst", so parse_meta also has to step over a child it does
    // not use.
    return u32(0) + fullbox("hdlr", 0, 0, u32(0) + "mdirappl" + zeros(9)) + box("ilst", ilst_items);
}

// A playable little file whose "udta" holds `udta_children`.
std::string FileWithUdta(const std::string& udta_children)
{
    return moov_first(
        [&](uint32_t at) { return box("moov", {mvhd(44100, 4096), aac_trak(1, at), box("udta", udta_children)}); },
        std::string(400, 'm'));
}

std::string FileWithItems(const std::string& items) { return FileWithUdta(box("meta", MetaPayload(items))); }

// Opens a model from bytes in memory. The memory file ends with the constructor, so the tests look
// at what the model itself keeps.
struct Opened {
    mp4file m;
    explicit Opened(const std::string& bytes, uint32_t mask = load_everything)
    {
        mem_file f(bytes);
        m.open(f, true, mask);
    }
    // The values of a staged item joined by "|", "-" when it is missing.
    std::string operator[](const std::string& key) const
    {
        // The key is looked up as the map compares it, so "mood" finds a field stored as "Mood".
        auto it = m.staged.tags.find(std::string_view(key));
        if (it == m.staged.tags.end())
            return "-";
        std::string s;
        for (const shared_string& v : it->second.values)
            s += (s.empty() ? "" : "|") + *v;
        return s;
    }
};

// An expected value of "-" demands that the field is missing. The raw count applies to loading
// everything.
struct ItemCase {
    const char* name;
    std::string items;
    std::vector<std::pair<std::string, std::string>> expect;   // key, values
    size_t raw;                                                 // raw items kept
};

// googletest calls this to print a parameter; without it a failure would show the bytes of the
// struct.
void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

class IlstItems : public testing::TestWithParam<ItemCase> {};

TEST_P(IlstItems, ReadIntoStagedTags)
{
    // Each case is read twice, with everything loaded and with tags alone. The tags must agree,
    // since keeping raw copies may not change what is parsed.
    const ItemCase& c = GetParam();
    Opened o(FileWithItems(c.items));
    for (const auto& [key, values] : c.expect)
        EXPECT_EQ(o[key], values) << key;
    EXPECT_EQ(o.m.staged.raw_items.size(), c.raw);
    // Without mask bit 0x40 the same items are read; nothing is kept raw.
    Opened plain(FileWithItems(c.items), load_tags);
    for (const auto& [key, values] : c.expect)
        EXPECT_EQ(plain[key], values) << key;
    EXPECT_TRUE(plain.m.staged.raw_items.empty());
}

// Number and total are both zero. The number is stored as "0", but a zero total counts as not
// given.
const std::string kTrkn0 = Item("trkn", {Data(0, u16(0) + u16(0) + u16(0) + u16(0))});

// The raw count tells "not recognised" from "handled". The short pair has 8 + 4 = 12 payload
// bytes, below the 14 needed, and is kept raw. Genres 0 and 149 have no name but count as handled,
// so none is kept. In the bad text case "nam" and "alb" end without a value and stay raw, while
// "cmt" still has "good". Damaged items throw before a raw copy is stored, hence 0 there.
INSTANTIATE_TEST_SUITE_P(
    Mp4Meta, IlstItems,
    testing::Values(
        ItemCase{"TrackZeroHasNoTotal", kTrkn0, {{"track", "0"}, {"totaltracks", "-"}}, 0},
        ItemCase{"NumberPairs",
                 Item("trkn", {Data(0, u16(0) + u16(3) + u16(12) + u16(0))}) +
                     Item("disk", {Data(0, u16(0) + u16(1) + u16(2))}),
                 {{"track", "3"}, {"totaltracks", "12"}, {"disc", "1"}, {"totaldiscs", "2"}},
                 0},
        ItemCase{"ShortPairChangesNothing", Item("trkn", {Data(0, u16(0) + u16(3))}), {{"track", "-"}}, 1},
        ItemCase{"GenreNumbers",
                 Item("gnre", {Data(0, u16(9))}) + Item("gnre", {Data(0, u16(0))}) + Item("gnre", {Data(0, u16(149))}),
                 {{"genre", "Jazz"}},
                 0},
        ItemCase{"GenreTextAndNumberShareTheField", Item("gnre", {Data(0, u16(148))}) + Text(C + "gen", "Polka Punk"),
                 {{"genre", "SynthPop|Polka Punk"}}, 0},
        ItemCase{"Tempo", Item("tmpo", {Data(21, u16(120))}), {{"tempo", "00120 BPM"}}, 0},
        ItemCase{"NumberKinds",
                 Item("cpil", {Data(21, u8(1))}) + Item("rtng", {Data(21, u8(4))}) +
                     Item("cnID", {Data(21, u32(4000000000u))}) + Item(C + "mvi", {Data(21, u16(7))}) +
                     Item("pcst", {Data(21, "")}),
                 {{"itunescompilation", "1"}, {"itunesadvisory", "4"}, {"itunescatalogid", "4000000000"},
                  {"movement index", "7"}, {"itunespodcast", "-"}},
                 1},
        ItemCase{"YearAtMidnightLosesTheTime",
                 Text(C + "day", "2001-02-03T00:00:00Z") + Free("date", "1999-01-01T00:00:00Z"),
                 {{"year", "2001-02-03|1999-01-01T00:00:00Z"}}, 0},
        ItemCase{"YearAtOtherTimesStays", Text(C + "day", "2001-02-03T10:00:00Z"), {{"year", "2001-02-03T10:00:00Z"}}, 0},
        ItemCase{"RepeatedItemsAppend", Text(C + "ART", "One") + Text(C + "ART", "Two"), {{"artist", "One|Two"}}, 0},
        // One item of several "data" children is a list of values (mutagen
        // writes lists so); a number item keeps its last.
        ItemCase{"EveryDataChildIsAValue",
                 Item(C + "ART", {Data(1, "Ann"), Data(1, "Bob")}) +
                     Item("----", {box("mean", u32(0) + "com.apple.iTunes"), box("name", u32(0) + "MOOD"),
                                   Data(1, "calm"), Data(1, "warm")}) +
                     Item("cpil", {Data(21, u8(0)), Data(21, u8(1))}) +
                     Item(C + "too", {Data(1, "first"), Data(1, "last")}),
                 {{"artist", "Ann|Bob"}, {"mood", "calm|warm"}, {"itunescompilation", "1"}, {"tool", "last"}},
                 0},
        ItemCase{"SingleValuedItemsKeepTheLast",
                 Free("iTunSMPB", " 00000000 00000840") + Free("iTunSMPB", " second") + Text(C + "too", "a") +
                     Text(C + "too", "b"),
                 {{"ITUNSMPB", " second"}, {"tool", "b"}}, 0},
        ItemCase{"FreeformRenames", Free("tracknumber", "4") + Free("cdec", "x") + Free("Mood", "calm"),
                 {{"track", "4"}, {"codec", "x"}, {"mood", "calm"}}, 0},
        ItemCase{"ReplayGainNamespace",
                 Free("replaygain_track_gain", "-6 dB", "org.hydrogenaudio.replaygain") +
                     Free("other", "x", "org.hydrogenaudio.replaygain") + Free("replaygain_album_gain", "1", "org.other"),
                 {{"replaygain_track_gain", "-6 dB"}, {"other", "-"}, {"replaygain_album_gain", "-"}}, 2},
        ItemCase{"EncodingParamsNeverStored", Free("Encoding Params", "vers"), {{"encoding params", "-"}}, 1},
        ItemCase{"BadTextIsIgnored",
                 Item(C + "nam", {Data(1, std::string("a\0b", 3))}) + Item(C + "alb", {Data(1, "\xC3\x28")}) +
                     Item(C + "cmt", {Data(1, "\xC3\x28"), Data(1, "good")}),
                 {{"title", "-"}, {"album", "-"}, {"comment", "good"}}, 2},
        ItemCase{"UnknownTextItemKeptRaw", Text("zzzz", "hello"), {{"zzzz", "-"}}, 1},
        ItemCase{"DamagedItemDroppedOthersRead",
                 Item(C + "nam", {box("data", u32(1))}) + Item(C + "wrt", {box("mean", "ab")}) + Text(C + "alb", "Album"),
                 {{"title", "-"}, {"album", "Album"}}, 0}));

TEST(Mp4Meta, UnknownItemsSurviveByteForByte)
{
    // The second child is of a type the parser does not read, so the comparison shows that the
    // whole payload is kept and not just its text.
    const std::string payload = Data(1, "hello") + box("xtra", "\x01\x02");
    Opened o(FileWithItems(box("zzzz", payload) + Text(C + "nam", "T")));
    ASSERT_EQ(o.m.staged.raw_items.size(), 1u);
    EXPECT_EQ(o.m.staged.raw_items[0].type, fourcc("zzzz"));
    EXPECT_EQ(std::string(o.m.staged.raw_items[0].payload.begin(), o.m.staged.raw_items[0].payload.end()), payload);
    membuffer meta;
    build_meta(o.m.staged, meta);
    std::string written(meta.data.begin(), meta.data.end());
    // The search includes the box header, which build_meta writes anew from the stored type and
    // payload size.
    EXPECT_NE(written.find(box("zzzz", payload)), std::string::npos);
}

TEST(Mp4Meta, CoverArt)
{
    std::string pics;
    // Each picture has its own length and letter, 10 times 'a' up to 14 times 'e', so a mixed-up
    // order would show.
    for (int i = 0; i < 5; i++)
        pics += Data(13, std::string(size_t(10 + i), char('a' + i)));
    // The last child has five payload bytes, fewer than the eight leading ones, and is passed over
    // without an error.
    Opened o(FileWithItems(box("covr", pics + box("data", "short"))));
    ASSERT_EQ(o.m.cover_art.size(), 5u);
    EXPECT_EQ(*o.m.cover_art[0].kind.name, "front cover");
    EXPECT_EQ(*o.m.cover_art[1].kind.name, "back cover");
    EXPECT_EQ(*o.m.cover_art[2].kind.name, "artist");
    // Kinds cover the first three positions; from the fourth picture on the name is null.
    EXPECT_FALSE(o.m.cover_art[3].kind.name);
    EXPECT_EQ(o.m.cover_art[4].data.size(), 14u);

    // A scan gets every picture's bytes; a model that can be written keeps
    // the pictures as read as well, and writes them back without a refill.
    Opened scan(FileWithItems(box("covr", pics)), load_tags_and_properties);
    ASSERT_EQ(scan.m.cover_art.size(), 5u);
    EXPECT_EQ(std::string(scan.m.cover_art[2].data.begin(), scan.m.cover_art[2].data.end()), "cccccccccccc");
    ASSERT_EQ(o.m.staged.cover_art.size(), 5u);
    EXPECT_EQ(o.m.staged.cover_art[4].data, o.m.cover_art[4].data);
    membuffer meta;
    build_meta(o.m.staged, meta);
    // The run of 'e' is the fifth picture, which has no kind and so depends on the second picture
    // loop of build_meta.
    EXPECT_NE(std::string(meta.data.begin(), meta.data.end()).find(std::string(14, 'e')), std::string::npos);

    // Without bit 0x08 pictures are not read; a later "covr" replaces an earlier one.
    Opened tags_only(FileWithItems(box("covr", pics)), load_tags);
    EXPECT_TRUE(tags_only.m.cover_art.empty());
    Opened twice(FileWithItems(box("covr", pics) + box("covr", Data(14, "png"))));
    // One picture and not six: parse_covr clears the list before it reads.
    ASSERT_EQ(twice.m.cover_art.size(), 1u);

    // A picture cut short keeps the ones before it.
    std::string cut = box("covr", Data(13, "first") + u32(40) + "data" + zeros(4));
    // The second picture claims 40 bytes but has 12, while the "covr" around it is framed
    // correctly. The error therefore stays inside that item and the title after it is still read.
    Opened broken(FileWithItems(cut + Text(C + "nam", "Title")));
    ASSERT_EQ(broken.m.cover_art.size(), 1u);
    EXPECT_EQ(broken["title"], "Title");
}

TEST(Mp4Meta, PictureOver16MiBIsDroppedAndTheRestRead)
{
    // Built in place: the picture is too big to copy around.
    const uint32_t big = 0x1000001;
    // A small picture stands before the big one to show that it survives the throw.
    const std::string ok = Data(13, "ok");
    const std::string after = Text(C + "nam", "After");
    // Header of "covr", the small picture, 16 header bytes of the big one and its data. The sizes
    // are computed by hand because the box helper would build copies.
    const uint32_t covr = uint32_t(8 + ok.size() + 16 + big);
    std::string meta = u32(0) + u32(covr + 8 + uint32_t(after.size())) + "ilst" + u32(covr) + "covr" + ok +
                       u32(big + 16) + "data" + u32(13) + u32(0);
    // The filler is appended in place and is one byte above the 0x1000000 limit.
    meta.resize(meta.size() + big, 'x');
    meta += after;
    mp4file m;
    // parse_meta is called directly here, so the mask that open would otherwise be given is set by
    // hand.
    m.load_mask = load_everything;
    stream_reader_mem r(meta.data(), meta.size());
    parse_meta(m, r, meta.size());
    ASSERT_EQ(m.staged.cover_art.size(), 1u);
    EXPECT_EQ(m.staged.cover_art[0].data.size(), 2u);
    // The title follows the rejected picture, so reading it proves that the rest of the "covr" was
    // skipped to its exact end.
    ASSERT_EQ(m.staged.tags.size(), 1u);
    EXPECT_EQ(*m.staged.tags.begin()->second.values[0], "After");
}

TEST(Mp4Meta, FramingErrors)
{
    // An item header that does not fit empties everything read from this "meta".
    Opened bad_item(FileWithItems(Text(C + "nam", "T") + u32(3) + "zzzz"));
    // A size of 3 cannot even hold a box header. The throw comes from outside the per-item try, so
    // the title already read is cleared and "read" is reset.
    EXPECT_FALSE(bad_item.m.staged.read);
    EXPECT_TRUE(bad_item.m.staged.damaged);
    EXPECT_TRUE(bad_item.m.staged.tags.empty());
    EXPECT_TRUE(bad_item.m.file_tags().empty());

    // A broken child header of "meta" itself ends the reading, keeping the items.
    std::string meta = MetaPayload(Text(C + "nam", "T")) + u32(2) + "junk";
    // The same kind of bad header one level up, after a complete "ilst". Here the inner catch of
    // parse_meta ends the loop and keeps the tags.
    Opened bad_child(FileWithUdta(box("meta", meta)));
    EXPECT_TRUE(bad_child.m.staged.read);
    EXPECT_EQ(bad_child["title"], "T");
    EXPECT_TRUE(bad_child.m.staged.damaged);

    // An item dropped for damage marks the tags as not read whole; a clean
    // "meta" does not.
    Opened dropped(FileWithItems(Item(C + "wrt", {box("mean", "ab")}) + Text(C + "alb", "Album")));
    EXPECT_EQ(dropped["album"], "Album");
    EXPECT_TRUE(dropped.m.staged.damaged);
    EXPECT_FALSE(Opened(FileWithItems(Text(C + "alb", "Album"))).m.staged.damaged);

    // Only the first "meta" counts; without bits 0x02 and 0x08 none is read.
    Opened two(FileWithUdta(box("meta", MetaPayload(Text(C + "nam", "1"))) + box("meta", MetaPayload(Text(C + "nam", "2")))));
    // Reading both would have given "1|2", as repeated items append.
    EXPECT_EQ(two["title"], "1");
    Opened none(FileWithItems(Text(C + "nam", "T")), load_audio | load_tables);
    EXPECT_FALSE(none.m.staged.read);
}

TEST(Mp4Meta, GenreList)
{
    // The numbers sit around the seams: 124 is the respelled entry, 126 the last shared name, 127
    // the first of the later list and 148 its last.
    const std::pair<unsigned, const char*> names[] = {{1, "Blues"},       {68, "Psychadelic"}, {86, "Bebob"},
                                                      {124, "A capella"}, {126, "Dance Hall"}, {127, "Goa"},
                                                      {133, "BritPop"},   {141, "Contemporary C"}, {148, "SynthPop"}};
    for (const auto& [n, name] : names)
        EXPECT_STREQ(genre_name(n), name) << n;
    EXPECT_EQ(genre_name(0), nullptr);
    EXPECT_EQ(genre_name(149), nullptr);
    EXPECT_EQ(genre_index("jAZZ"), 9u);
    // 80 is the last number searched.
    EXPECT_EQ(genre_index("Hard Rock"), 80u);
    EXPECT_EQ(genre_index("Folk"), 0u);   // 81: the extensions are not searched
}

TEST(Mp4Meta, BuildMetaRoundTrip)
{
    staged_tags s;
    // Builds items directly with multi set, not through store_tag, so the writer is tested apart
    // from the reader's rules.
    auto put = [&](const char* k, std::initializer_list<const char*> vs, const char* mean = nullptr) {
        tag_item item;
        item.multi = 1;
        for (const char* v : vs)
            item.values.push_back(make_shared_string(v));
        if (mean)
            item.mean = make_shared_string(mean);
        s.tags[make_shared_string(k)] = item;
    };
    put("title", {"T\xC3\xA4"});
    put("artist", {"A", "B"});
    // There is no "track" field, so the pair must be written from the fallback name.
    put("tracknumber", {"7"});
    // More than 16 bits hold: 70000 - 65536 = 4464 is what arrives in the item.
    put("totaltracks", {"70000"});
    put("disc", {"3/4"});   // not digits: written as a freeform item
    put("itunescompilation", {"1"});
    put("itunescatalogid", {"4000000000"});
    put("genre", {"jazz"});
    put("mood", {"calm"}, "org.example");
    put("replaygain_track_gain", {"-1 dB"}, "org.hydrogenaudio.replaygain");
    // Marked single, which is the condition for build_meta to write the name as "cdec".
    s.tags[make_shared_string("codec")] = tag_item{0, {make_shared_string("alac")}, nullptr};
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1};
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF};
    // Back cover before front cover on purpose: the writer must order by kind and not by position
    // in the list.
    s.cover_art.push_back({picture_kind("back cover", 0), png});
    s.cover_art.push_back({picture_kind("front cover", 0), jpeg});
    s.cover_art.push_back({picture_kind("artist", 1), {1, 2}});   // number 1: not written

    membuffer meta;
    build_meta(s, meta);
    std::string bytes(meta.data.begin(), meta.data.end());
    // The number from "tracknumber" and its total share one item, followed by the two closing
    // bytes that a track has and a disc has not.
    EXPECT_NE(bytes.find(Item("trkn", {Data(0, u16(0) + u16(7) + u16(70000 & 0xFFFF) + u16(0))})), std::string::npos);
    EXPECT_NE(bytes.find(Item("gnre", {Data(0, u16(9))})), std::string::npos);
    EXPECT_NE(bytes.find(Item("cnID", {Data(21, u32(4000000000u))})), std::string::npos);
    EXPECT_NE(bytes.find(Free("cdec", "alac")), std::string::npos);
    EXPECT_NE(bytes.find(Free("disc", "3/4")), std::string::npos);
    EXPECT_NE(bytes.find(Free("mood", "calm", "org.example")), std::string::npos);
    // Front cover first, each with the data type found from its leading bytes: 13 for JPEG and 14
    // for PNG.
    EXPECT_NE(bytes.find(box("covr", Data(13, "\xFF\xD8\xFF") + Data(14, std::string(png.begin(), png.end())))),
              std::string::npos);

    // The written payload goes through a whole file, so the values below have passed both writer
    // and reader.
    Opened o(FileWithUdta(box("meta", bytes)));
    EXPECT_EQ(o["title"], "T\xC3\xA4");
    EXPECT_EQ(o["artist"], "A|B");
    EXPECT_EQ(o["track"], "7");
    EXPECT_EQ(o["totaltracks"], std::to_string(70000 & 0xFFFF));
    EXPECT_EQ(o["disc"], "3/4");
    EXPECT_EQ(o["itunescompilation"], "1");
    // The spelling changes because the genre travelled as number 9.
    EXPECT_EQ(o["genre"], "Jazz");
    // Written as "cdec" and renamed again by the reader.
    EXPECT_EQ(o["codec"], "alac");
    EXPECT_EQ(o["replaygain_track_gain"], "-1 dB");
    EXPECT_EQ(o["mood"], "-");   // its namespace is not one the reader accepts
    ASSERT_EQ(o.m.cover_art.size(), 2u);
    EXPECT_EQ(o.m.cover_art[0].data, jpeg);

    // A total whose number is not one whole number (two track items were
    // read, or text) is kept as a field of its own beside it.
    const std::vector<std::pair<std::vector<const char*>, std::string>> numbers = {
        {{"5", "0"}, Free("track", "5") + Free("track", "0")}, {{"x"}, Free("track", "x")}};
    // Both variants are refused by take, one for its two values and the other for its letter, so
    // the number is written as freeform.
    for (const auto& [number, freeform] : numbers) {
        staged_tags u;
        tag_item item;
        item.multi = 1;
        for (const char* v : number)
            item.values.push_back(make_shared_string(v));
        u.tags[make_shared_string("track")] = item;
        u.tags[make_shared_string("totaltracks")] = single_value_item("12");
        // There is no disc number at all here, so this total has no pair to go into and must
        // survive by itself.
        u.tags[make_shared_string("totaldiscs")] = single_value_item("2");
        membuffer m;
        build_meta(u, m);
        Opened back(FileWithUdta(box("meta", std::string(m.data.begin(), m.data.end()))));
        // Two freeform "track" items append on reading, giving "5|0".
        EXPECT_EQ(back["track"], std::string(number[0]) + (number.size() > 1 ? "|0" : ""));
        EXPECT_EQ(back["totaltracks"], "12");
        EXPECT_EQ(back["totaldiscs"], "2");
        std::string b(m.data.begin(), m.data.end());
        EXPECT_NE(b.find(freeform), std::string::npos);
    }

    // A genre outside the first 80 names and a number field with letters.
    staged_tags t;
    t.tags[make_shared_string("genre")] = single_value_item("Folk");
    t.tags[make_shared_string("itunesadvisory")] = single_value_item("clean");
    membuffer m2;
    build_meta(t, m2);
    std::string b2(m2.data.begin(), m2.data.end());
    // "Folk" is genre 81, just past the names that genre_index searches.
    EXPECT_NE(b2.find(Text(C + "gen", "Folk")), std::string::npos);
    // The letters make take refuse the field, and find_text_field ignores number rows, which
    // leaves the freeform form.
    EXPECT_NE(b2.find(Free("itunesadvisory", "clean")), std::string::npos);

    // The tempo text goes back into "tmpo" (a value it cannot hold stays
    // freeform); pictures without a kind follow the named ones.
    for (const auto& [tempo, item] : {std::pair<std::string, std::string>{"00120 BPM", Item("tmpo", {Data(21, u16(120))})},
                                      {"98", Item("tmpo", {Data(21, u16(98))})},
                                      {"70000 BPM", Free("tempo", "70000 BPM")},
                                      {"fast", Free("tempo", "fast")}}) {
        staged_tags u;
        u.tags[make_shared_string("tempo")] = single_value_item(tempo);
        // The pictures without a kind stand on both sides of the front cover. The written order
        // must be 1, 9, 8: the named one first, the others in list order.
        u.cover_art.push_back({picture_kind(), {9}});
        u.cover_art.push_back({picture_kind("front cover", 0), {1}});
        u.cover_art.push_back({picture_kind(), {8}});
        membuffer m3;
        build_meta(u, m3);
        std::string b3(m3.data.begin(), m3.data.end());
        // 70000 is above 0xFFFF and "fast" has no digits, so both keep their full text. "98" shows
        // that the " BPM" ending is optional.
        EXPECT_NE(b3.find(item), std::string::npos) << tempo;
        EXPECT_NE(b3.find(box("covr", Data(0, "\x01") + Data(0, "\x09") + Data(0, "\x08"))), std::string::npos);
    }
    // The lambda is called on the spot and returns the written payload, so the buffers used to
    // build it end before the file is opened.
    Opened five(FileWithUdta(box("meta", [] {
        staged_tags v;
        for (uint8_t i = 1; i <= 5; i++)
            v.cover_art.push_back({i <= 3 ? picture_kind(i == 1 ? "front cover" : i == 2 ? "back cover" : "artist", 0)
                                          : picture_kind(),
                                   {i}});
        v.tags[make_shared_string("tempo")] = single_value_item("00120 BPM");
        membuffer m4;
        build_meta(v, m4);
        return std::string(m4.data.begin(), m4.data.end());
    }())));
    ASSERT_EQ(five.m.cover_art.size(), 5u);
    // Each picture is one byte holding its position, so the order of the three named and two
    // unnamed ones is checked exactly.
    for (uint8_t i = 0; i < 5; i++)
        EXPECT_EQ(five.m.cover_art[i].data, std::vector<uint8_t>{uint8_t(i + 1)});
    EXPECT_EQ(five["tempo"], "00120 BPM");
}

TEST(Mp4Meta, PlainCoverArt)
{
    mp4file m;
    m.chapters.items.resize(1);
    // One chapter and no pictures is enough.
    EXPECT_TRUE(has_plain_cover_art(m));
    m.cover_art.push_back({picture_kind("front cover", 0), {1}});
    // The kind is matched without regard to case.
    m.cover_art.push_back({picture_kind("BACK COVER", 0), {2}});
    EXPECT_TRUE(has_plain_cover_art(m));
    // Two pictures require front and back cover, so an "artist" in place of the second fails
    // although the kind is a known one.
    m.cover_art[1].kind = picture_kind("artist", 0);
    EXPECT_FALSE(has_plain_cover_art(m));
    m.cover_art.resize(1);
    // The remaining front cover would pass, so the second chapter alone causes the refusal.
    m.chapters.items.resize(2);
    EXPECT_FALSE(has_plain_cover_art(m));
}

} // namespace
