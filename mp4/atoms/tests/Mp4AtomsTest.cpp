// The M4A module's atom view: the top-level scan, the "ilst" items read into
// an NTag and written back from one, and the new "udta" around them.
#include "mp4/atoms/MP4AtomHandler.h"
#include "mp4/tests/Mp4TestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

using namespace mp4test;

namespace {

// Copies by length, not up to a NUL, so atoms full of zero bytes compare whole against the
// expected strings.
std::string Bytes(const XMem& m) { return std::string(reinterpret_cast<const char*>(m.ptr), m.dataLength); }

// A report whose lines can be read back.
struct Captured {
    // Must stay declared before the report: members are initialised in declaration order, and the
    // report takes this descriptor for all three of its outputs.
    int fd = memfd_create("report", 0);
    STNStdReport report{fd, fd, fd};
    ~Captured() { close(fd); }
    std::string Text() const
    {
        // Seeking to the end gives the size, and pread leaves the offset there, so lines reported
        // after a call still go behind the earlier ones. A short read gives an empty string, which
        // makes a search for an expected message fail.
        std::string s(size_t(lseek(fd, 0, SEEK_END)), '\0');
        if (pread(fd, s.data(), s.size(), 0) != ssize_t(s.size()))
            s.clear();
        return s;
    }
};

// Builds an item with one value: the named box around a "data" box that holds the type, four zero
// bytes and the payload. Each box header takes 8 bytes, so the payload "T" gives a "data" of 17
// bytes and an item of 25.
std::string DataItem(const std::string& type, uint32_t dataType, const std::string& payload)
{
    return box(type, box("data", u32(dataType) + u32(0) + payload));
}

// Gives the content of a "udta" atom without its own 8-byte header, which is the form the reader
// is handed. The zero word in front makes "meta" a full box, and what is passed as more follows
// "meta" as its siblings.
std::string Udta(const std::string& items, const std::string& more = "")
{
    return box("meta", u32(0) + fullbox("hdlr", 0, 0, u32(0) + "mdirappl" + zeros(9)) + box("ilst", items)) + more;
}

// "name=value" per element, values with CR shown as "|", pictures as their size.
std::string Show(const NTag& t)
{
    // Elements keep their order, and two of the same name stay two entries. The text can therefore
    // tell "MOOD=calm;MOOD=warm;" (two elements) from "MOOD=calm|warm;" (one element with two
    // values). A nonzero data size is what marks a picture.
    std::string s;
    for (int64_t i = 0; i < t.Count(); i++) {
        const STInternalTag* e = t.GetAt(i);
        std::string v = e->Data.size ? "<" + std::to_string(e->Data.size) + " bytes>" : e->Value.UTF8();
        std::replace(v.begin(), v.end(), '\r', '|');
        s += std::string(e->Name.UTF8()) + "=" + v + ";";
    }
    return s;
}

// Reads in one step and keeps only the text. Tests that write the tags back hold an MP4TagReader
// of their own instead.
std::string Read(const std::string& udta, int mode = 0, MP4AtomList* unknown = nullptr, const STNStdReport* r = nullptr)
{
    MP4TagReader reader;
    reader.Initialize2(reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), r, unknown, mode);
    return Show(reader.tags);
}

// The result is the bare run of items without an "ilst" header, so it can go straight into Udta()
// to be read again. A failed write is recorded but does not stop the test.
std::string Items(const NTag& tags, int mode = 0, const MP4AtomList* unknown = nullptr)
{
    XMem out;
    EXPECT_TRUE(MapTagsToMP4Atoms(unknown, tags, out, mode));
    return Bytes(out);
}

NTag Tags(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> elements)
{
    NTag t;
    for (auto& [name, value] : elements)
        t.Add(name, value);
    return t;
}

// ------------------------------------------------------------------ reading

struct ReadCase {
    const char* name;
    // The content of "ilst" only; the test wraps it with Udta(). The field after it is what Show()
    // must give, in reading order.
    std::string items;
    const char* tags;
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// ReadCase. Failures then show the case name in place of the raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadItems : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadItems, IntoElements) { EXPECT_EQ(Read(Udta(GetParam().items)), GetParam().tags); }

// Some results depend on small details. Genre numbers count from 1, so 9 is Jazz, number 8 in the
// ID3v1 list. A type 21 item with no payload reads as 0, which for "rtng" is None. One value that
// is not UTF-8 drops its whole item, so "A" beside "\xFF" gives no Album. In the corrupt case the
// last item claims 40 bytes and its "data" 500, yet only 27 are there: both are cut to the end and
// "cut" is still read.
INSTANTIATE_TEST_SUITE_P(
    Mp4Atoms, ReadItems,
    testing::Values(
        ReadCase{"TrackAndDisc", DataItem("trkn", 0, u16(0) + u16(3) + u16(12) + u16(0)) +
                                     DataItem("disk", 0, u16(0) + u16(0) + u16(2)),
                 "Track=3/12;Disc=/2;"},
        ReadCase{"ZeroTrackGivesNothing", DataItem("trkn", 0, zeros(8)), ""},
        ReadCase{"GenreNumbers", DataItem("gnre", 0, u16(9)) + DataItem("gnre", 0, u16(127)) + DataItem("gnre", 0, u16(128)),
                 "Genre=Jazz;Genre=Undefined;"},
        ReadCase{"TypeTwentyOne",
                 DataItem("rtng", 21, u8(4)) + DataItem("cpil", 21, u8(1)) + DataItem("pgap", 21, u8(0)) +
                     DataItem("shwm", 21, u8(0)) + DataItem("stik", 21, u8(2)) + DataItem("stik", 21, u8(7)) +
                     DataItem("\xA9mvc", 21, u16(4)) + DataItem("\xA9mvi", 21, "") + DataItem("tmpo", 21, u16(120)) +
                     DataItem("rtng", 21, ""),
                 "Content Rating=Explicit;Compilation=1;Play Gap=0;MediaType=Audiobook;MediaType=7;"
                 "Movement Count=4;Movement Number=0;Tempo=120 BPM;Content Rating=None;"},
        ReadCase{"TextTableAndBothDescriptions",
                 DataItem("\xA9nam", 1, "T\xC3\xADtulo") + DataItem("desc", 1, "short") + DataItem("\xA9" "des", 1, "other") +
                     DataItem("grup", 1, "G") + DataItem("\xA9src", 1, "C"),
                 "Title=T\xC3\xADtulo;Description=short|other;Grouping=G;Creduts=C;"},
        ReadCase{"SeveralDataAtomsAreSeveralValues",
                 box("\xA9" "ART", {box("data", u32(1) + u32(0) + "Ann"), box("data", u32(1) + u32(0) + "Bob")}) +
                     box("\xA9" "alb", {box("data", u32(1) + u32(0) + "A"), box("data", u32(1) + u32(0) + "\xFF")}),
                 "Artist=Ann|Bob;"},
        ReadCase{"FreeformPairsNeverJoined",
                 box("----", {fullbox("mean", 0, 0, "com.apple.iTunes"), fullbox("name", 0, 0, "MOOD"),
                              box("data", u32(1) + u32(0) + "calm")}) +
                     box("----", {fullbox("mean", 0, 0, "com.apple.iTunes"), fullbox("name", 0, 0, "MOOD"),
                                  box("data", u32(1) + u32(0) + "warm")}),
                 "MOOD=calm;MOOD=warm;"},
        ReadCase{"FreeformNamesUtf8OrWindows1252",
                 box("----", {fullbox("mean", 0, 0, "x"), fullbox("name", 0, 0, "Gr\xC3\xBC\xC3\x9F" "e"),
                              box("data", u32(1) + u32(0) + "1")}) +
                     box("----", {fullbox("mean", 0, 0, "x"), fullbox("name", 0, 0, "Gr\xFC\xDF" "e"),
                                  box("data", u32(1) + u32(0) + "2")}),
                 "Gr\xC3\xBC\xC3\x9F" "e=1;Gr\xC3\xBC\xC3\x9F" "e=2;"},
        ReadCase{"CorruptSizesAreCutOrSkipped",
                 u32(12) + "junk" + zeros(4) + DataItem("\xA9" "alb", 1, "A") + u32(0) + zeros(16) +
                     u32(40) + "\xA9nam" + u32(500) + "data" + u32(1) + u32(0) + "cut",
                 "Album=A;Title=cut;"}));

TEST(Mp4Atoms, MultiValueModesRoundTrip)
{
    // One element whose two values are joined by CR, the form in which several values of a field
    // are held.
    NTag two = Tags({{L"Artist", L"Ann\rBob"}});
    const std::string ann = DataItem("\xA9" "ART", 1, "Ann"), bob = DataItem("\xA9" "ART", 1, "Bob");
    EXPECT_EQ(Items(two, 0), ann + bob);
    // Mode 1 writes the values last to first. The reader has to be given the same mode to turn
    // them round again, which is why the loop below passes one mode to both sides.
    EXPECT_EQ(Items(two, 1), bob + ann);
    EXPECT_EQ(Items(two, 2), DataItem("\xA9" "ART", 1, "Ann/Bob"));
    for (int mode : {0, 1, 2})
        EXPECT_EQ(Read(Udta(Items(two, mode)), mode), "Artist=Ann|Bob;") << mode;
    // Freeform items are read as they stand, so they are written so too.
    NTag grouping = Tags({{L"Grouping", L"A\rB"}});
    // Were the freeform items reversed on writing as the artists are, this would read back as B
    // before A.
    EXPECT_EQ(Read(Udta(Items(grouping, 1)), 1), "Grouping=A;Grouping=B;");
    // A name that holds a slash is one artist; a single-valued field is never split.
    EXPECT_EQ(Read(Udta(DataItem("\xA9" "ART", 1, "AC / DC")), 2), "Artist=AC / DC;");
    // Values split at CR on writing: a CR at an end or twice in a row in a
    // text read would be an empty value that does not come back, so none is
    // read; a field whose values are not split keeps its text whole.
    EXPECT_EQ(Read(Udta(DataItem("\xA9" "ART", 1, "\rAnn\r\rBob\r"))), "Artist=Ann|Bob;");
    // Split at each slash, "a//b/" gives a, an empty piece, b and another empty piece; the empty
    // ones are dropped.
    EXPECT_EQ(Read(Udta(DataItem("\xA9" "ART", 1, "a//b/")), 2), "Artist=a|b;");
    EXPECT_EQ(Read(Udta(DataItem("\xA9lyr", 1, "line\r\r"))), "Lyrics=line||;");
    // A single freeform "data" may hold several values parted by CR. The empty ones are dropped as
    // for artists, but the values stay in one element because they came from one item.
    EXPECT_EQ(Read(Udta(box("----", {fullbox("mean", 0, 0, "com.apple.iTunes"), fullbox("name", 0, 0, "MOOD"),
                                     box("data", u32(1) + u32(0) + "calm\r\rwarm\r")}))),
              "MOOD=calm|warm;");
    NTag lyrics = Tags({{L"Lyrics", L"line 1\rline 2"}});
    // Lyrics are not split, so the CR is a line break inside one item and not a border between two
    // values.
    EXPECT_EQ(Items(lyrics, 0), DataItem("\xA9lyr", 1, "line 1\rline 2"));
    EXPECT_EQ(Read(Udta(DataItem("\xA9lyr", 1, "a/b")), 2), "Lyrics=a/b;");
}

// With all values in one item joined by "/", what was read is written so
// that it reads back the same: values the reader would not split back apart
// (freeform items, names with a "/" of their own) go one item each.
TEST(Mp4Atoms, SlashJoinedModeWritesBackWhatItRead)
{
    const std::string ffMood = box("----", {fullbox("mean", 0, 0, "com.apple.iTunes"), fullbox("name", 0, 0, "MOOD"),
                                            box("data", u32(1) + u32(0) + "calm")}) +
                               box("----", {fullbox("mean", 0, 0, "com.apple.iTunes"), fullbox("name", 0, 0, "MOOD"),
                                            box("data", u32(1) + u32(0) + "warm")});
    // A null back means that the second read must give the same text as the first.
    struct Case {
        const char* name;
        std::string items;
        const char* tags;
        std::string written;   // empty: not checked
        const char* back = nullptr;   // read from what was written, when not as first read
    } cases[] = {
        // "Grouping" is written as freeform items, which read as elements of their own.
        {"grouping of two items", DataItem("grup", 1, "Ann") + DataItem("grup", 1, "Bob"), "Grouping=Ann|Bob;", "",
         "Grouping=Ann;Grouping=Bob;"},
        {"grouping split at its slash", DataItem("grup", 1, "Ann/Bob"), "Grouping=Ann|Bob;", "",
         "Grouping=Ann;Grouping=Bob;"},
        {"freeform values", ffMood, "MOOD=calm;MOOD=warm;", ffMood},
        {"slash name beside another artist", DataItem("\xA9" "ART", 1, "AC/DC") + DataItem("\xA9" "ART", 1, "Ann"),
         "Artist=AC/DC|Ann;", DataItem("\xA9" "ART", 1, "AC/DC") + DataItem("\xA9" "ART", 1, "Ann")},
        {"artists joined", DataItem("\xA9" "ART", 1, "Ann / Bob") + DataItem("\xA9" "ART", 1, "Cid"),
         "Artist=Ann | Bob|Cid;", DataItem("\xA9" "ART", 1, "Ann / Bob/Cid")},
        {"slash name alone", DataItem("\xA9" "ART", 1, "AC/DC"), "Artist=AC/DC;", DataItem("\xA9" "ART", 1, "AC/DC")},
    };
    // Each case goes through read, write and read again, all in mode 2. "Ann / Bob" beside "Cid"
    // splits into "Ann ", " Bob" and "Cid" with the spaces kept, so joining gives "Ann / Bob/Cid",
    // which splits into the same three.
    for (const Case& c : cases) {
        MP4TagReader first;
        const std::string udta = Udta(c.items);
        // The reader is kept here because the writer needs its tags, not their printed form.
        first.Initialize2(reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), nullptr, nullptr, 2);
        EXPECT_EQ(Show(first.tags), c.tags) << c.name;
        const std::string written = Items(first.tags, 2);
        if (!c.written.empty()) {
            EXPECT_EQ(written, c.written) << c.name;
        }
        EXPECT_EQ(Read(Udta(written), 2), c.back ? c.back : c.tags) << c.name;
    }
}

TEST(Mp4Atoms, NumbersWiderThanAByteKeepTheirValue)
{
    // 300 is 0x012C and would become 44 if cut to one byte; the "stik" value does not fit in 32
    // bits either. Neither has a name, so both read as plain decimal numbers.
    const std::string wide = DataItem("stik", 21, u64(6989586622031331328u)) + DataItem("rtng", 21, u16(300));
    const std::string read = "MediaType=6989586622031331328;Content Rating=300;";
    EXPECT_EQ(Read(Udta(wide)), read);
    MP4TagReader r;
    const std::string udta = Udta(wide);
    r.Initialize2(reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), nullptr, nullptr, 0);
    // The comparison is byte for byte, so the writer has to choose the widths again from the
    // numbers alone: 8 bytes for the first and 2 for the second.
    EXPECT_EQ(Items(r.tags), wide);
}

TEST(Mp4Atoms, WritesEachItemKind)
{
    // The value decides the form of the item. "jazz" matches a listed genre whatever its case and
    // becomes number 9, while "Nu Gaze" is not listed and is written as text. A Track of "0"
    // writes no item, a Play Gap of 5 is stored as 1, and "00120 BPM" is stored as 120. Names
    // without an item of their own go out as freeform, in UTF-8.
    NTag t = Tags({{L"genre", L"jazz"},
                   {L"Genre", L"Nu Gaze"},
                   {L"Track", L"3/12"},
                   {L"Disc", L"/2"},
                   {L"Track", L"0"},
                   {L"Content Rating", L"Clean"},
                   {L"Compilation", L"yes"},
                   {L"Play Gap", L"5"},
                   {L"MediaType", L"Podcast"},
                   {L"Tempo", L"00120 BPM"},
                   {L"Grouping", L"Set"},
                   {L"Description", L"d"},
                   {L"Stimmung \xFC", L"v"}});
    const std::string expected =
        DataItem("gnre", 0, u16(9)) + DataItem("\xA9gen", 1, "Nu Gaze") + DataItem("trkn", 0, u16(0) + u16(3) + u16(12) + u16(0)) +
        DataItem("disk", 0, u16(0) + u16(0) + u16(2)) + DataItem("rtng", 21, u8(2)) + DataItem("cpil", 21, u8(0)) +
        DataItem("pgap", 21, u8(1)) + DataItem("stik", 21, u8(21)) + DataItem("tmpo", 21, u16(120)) +
        box("----", {fullbox("mean", 0, 0, "com.apple.iTunes"), fullbox("name", 0, 0, "Grouping"),
                     box("data", u32(1) + u32(0) + "Set")}) +
        DataItem("\xA9" "des", 1, "d") +
        box("----", {fullbox("mean", 0, 0, "com.apple.iTunes"), fullbox("name", 0, 0, "Stimmung \xC3\xBC"),
                     box("data", u32(1) + u32(0) + "v")});
    EXPECT_EQ(Items(t), expected);
    // The genre number and the genre text come from two different items but join into one Genre
    // element.
    EXPECT_EQ(Read(Udta(expected)),
              "Genre=Jazz|Nu Gaze;Track=3/12;Disc=/2;Content Rating=Clean;Compilation=0;Play Gap=1;"
              "MediaType=Podcast;Tempo=120 BPM;Grouping=Set;Description=d;Stimmung \xC3\xBC=v;");

    // Long texts stay whole (other tools store longer comments).
    std::wstring long_comment(300, L'x');
    NTag c = Tags({{L"Comment", long_comment.c_str()}});
    EXPECT_EQ(Items(c), DataItem("\xA9" "cmt", 1, std::string(300, 'x')));
}

TEST(Mp4Atoms, Pictures)
{
    // The leading bytes matter, as no picture type is passed along: the writer must tell JPEG
    // (type 13) from PNG (type 14) by them. The sizes are 8 + 20 = 28 and 3 + 20 = 23 bytes.
    const std::string png = "\x89PNG\r\n\x1A\n" + std::string(20, 'p'), jpeg = "\xFF\xD8\xFF" + std::string(20, 'j');
    NTag t;
    t.AddBytes(L"_albumart_1_Front", jpeg.data(), int64_t(jpeg.size()));
    t.Add(L"Title", L"T");
    t.AddBytes(L"_ALBUMART_2", png.data(), int64_t(png.size()));
    // Bytes under a name without the "_albumart_" prefix, which is matched in any case, are not
    // written at all.
    t.AddBytes(L"_other", "zz", 2);
    // One "covr" holds both pictures in their order and stands before the title, although the
    // title was added between them.
    const std::string covr = box("covr", {box("data", u32(13) + u32(0) + jpeg), box("data", u32(14) + u32(0) + png)});
    EXPECT_EQ(Items(t), covr + DataItem("\xA9nam", 1, "T"));
    // Names are made anew from the position, counting from 1, so the "_Front" ending does not come
    // back.
    EXPECT_EQ(Read(Udta(covr)), "_albumart_1=<23 bytes>;_albumart_2=<28 bytes>;");
    // Pictures count through the whole read: a second "covr" item goes on
    // from the first one's, and all are written back as one.
    const std::string more = box("covr", box("data", u32(13) + u32(0) + jpeg + "2"));
    EXPECT_EQ(Read(Udta(covr + more)), "_albumart_1=<23 bytes>;_albumart_2=<28 bytes>;_albumart_3=<24 bytes>;");

    // A second picture cut short: the first stays and the damage is reported.
    std::string cut = box("covr", box("data", u32(13) + u32(0) + jpeg) + u32(100) + "data" + u32(13) + u32(0) + "xx");
    // The second "data" claims 100 bytes where 18 are left. The message counts entries from 0, so
    // the second one is reported as 1.
    Captured log;
    EXPECT_EQ(Read(Udta(cut), 0, nullptr, &log.report), "_albumart_1=<23 bytes>;");
    EXPECT_NE(log.Text().find("iTunes Tag is Corrupt, invalid cover entry (1)"), std::string::npos);
}

TEST(Mp4Atoms, UnknownItemsAndKeptChildrenSurvive)
{
    // Three ways to be unknown: a type with no field, a text field whose data type is 0, and a
    // freeform item whose data type is 0.
    const std::string odd = DataItem("xyzw", 1, "keep me") + DataItem("\xA9nam", 0, "binary title") +
                            box("----", {fullbox("mean", 0, 0, "x"), fullbox("name", 0, 0, "n"),
                                         box("data", u32(0) + u32(0) + "\x01\x02")});
    MP4AtomList unknown;
    EXPECT_EQ(Read(Udta(DataItem("\xA9" "alb", 1, "A") + odd), 0, &unknown), "Album=A;");
    ASSERT_EQ(unknown.Count(), 3);
    // Unknown items are written after the tags, unchanged and in the order they were read.
    EXPECT_EQ(Items(Tags({{L"Album", L"A"}}), 0, &unknown), DataItem("\xA9" "alb", 1, "A") + odd);

    const std::string chpl = box("chpl", "chapters"), name = box("name", "x");
    const std::string udta = Udta("") + box("free", "1234") + chpl + name;
    XMem kept;
    // "meta" is left out either way; the last argument decides only whether "free" children are
    // copied.
    CopyUdtaChildrenExceptMeta(reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), kept, false);
    EXPECT_EQ(Bytes(kept), chpl + name);
    // The same buffer is used again: the copy replaces what it held and is not added to it.
    CopyUdtaChildrenExceptMeta(reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), kept, true);
    EXPECT_EQ(Bytes(kept), box("free", "1234") + chpl + name);
}

TEST(Mp4Atoms, BuildUdtaAtomSizes)
{
    NTag t = Tags({{L"Title", L"T"}});
    const std::string items = DataItem("\xA9nam", 1, "T");
    XMem kept, out;
    const std::string name = box("name", "1234");
    kept.Set(name.data(), name.size());
    // Room in the old atom: the new one takes exactly its size.
    ASSERT_TRUE(BuildUdtaAtom(t, out, 5000, kept, 2048, nullptr, 0));
    // The 62 bytes are the "udta" header (8), "meta" with its version word (12), "hdlr" (34) and
    // the "ilst" header (8); the 12 are the kept "name" atom. With 25 bytes of items the content
    // is 99.
    const uint64_t content = items.size() + 62 + 12;
    ASSERT_EQ(out.dataLength, 5000u);
    std::string b = Bytes(out);
    EXPECT_EQ(b.substr(0, 8), u32(5000) + "udta");
    // "meta" takes all of the atom but the 8-byte "udta" header and the 12 kept bytes, so the free
    // space lies inside it and the kept atom stays last.
    EXPECT_EQ(b.substr(8, 8), u32(5000 - 12 - 8) + "meta");
    EXPECT_EQ(b.substr(16, 38), u32(0) + u32(34) + "hdlr" + zeros(8) + "mdirappl" + zeros(9) + "O");
    EXPECT_EQ(b.substr(54, 8 + items.size()), box("ilst", items));
    // The "free" atom starts right after "ilst", at 99 - 12 = 87, and fills the rest: 5000 - 99 =
    // 4901 bytes, its own header included.
    EXPECT_EQ(b.substr(content - 12, 8), u32(uint32_t(5000 - content)) + "free");
    EXPECT_EQ(b.substr(5000 - 12), name);
    // Read back through the reader, the free atom inside "meta" is harmless.
    EXPECT_EQ(Read(b.substr(8)), "Title=T;");
    // No room: padding, or nothing; no items: no "meta".
    ASSERT_TRUE(BuildUdtaAtom(t, out, 10, kept, 100, nullptr, 0));
    // The 100 bytes of padding come with the 8-byte header of the "free" atom that holds them.
    EXPECT_EQ(out.dataLength, content + 108);
    // Seven spare bytes cannot hold even the 8-byte header of a "free" atom, so the old size
    // cannot be met, and with no padding asked for the atom ends at its content.
    ASSERT_TRUE(BuildUdtaAtom(t, out, content + 7, kept, 0, nullptr, 0));
    EXPECT_EQ(out.dataLength, content);
    ASSERT_TRUE(BuildUdtaAtom(NTag(), out, 0, kept, 0, nullptr, 0));
    EXPECT_EQ(Bytes(out), u32(20) + "udta" + name);
}

TEST(Mp4Atoms, ScanFileAndReadData)
{
    const std::string moov = box("moov", "m");
    // The atoms lie at 3 ("ftyp", 12 bytes), 15 ("mdat", 16 of header and 10 of data) and 41
    // ("moov", 9 bytes). The scan has to start at 3, past the "pre".
    const std::string file = "pre" + box("ftyp", "M4A ") + box64("mdat", "sixty-four") + moov + zeros(8);
    int fd = memfd_create("atoms", 0);
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    Captured log;
    MP4AtomHandler h;
    ASSERT_TRUE(h.Open(fd, &log.report, 3, ~uint64_t(0)));
    ASSERT_EQ(h.atoms.Count(), 3);   // the trailing zeros end the scan
    EXPECT_NE(log.Text().find("  Got Chunk 'mdat'  Length: 26[64 bit]  ChunkPosition: 15"), std::string::npos);
    MP4Atom* mdat = h.FindAtom("MDAT", true, 0);
    ASSERT_NE(mdat, nullptr);
    EXPECT_EQ(h.FindAtom("MDAT", false, 0), nullptr);
    // The search that found "mdat" made it the active atom, and the failed one after it leaves
    // that as it was.
    EXPECT_EQ(h.atoms.ActiveObj, mdat);
    EXPECT_EQ(mdat->DataPosition(), 3u + 12 + 16);
    char buf[64] = {};
    // The buffer has room for 64 bytes, but the read stops at the end of the atom.
    EXPECT_EQ(mdat->ReadData(buf, sizeof buf, false, true), 10u);
    EXPECT_EQ(std::string(buf, 10), "sixty-four");
    // With both flags set, a 4-byte buffer gets nothing from the 26-byte atom. With the last one
    // clear it gets the first 4 bytes of the header, where a size of 1 means that the real size
    // follows in 64 bits.
    EXPECT_EQ(mdat->ReadData(buf, 4, true, true), 0u);
    EXPECT_EQ(mdat->ReadData(buf, 4, true, false), 4u);
    EXPECT_EQ(std::string(buf, 4), u32(1));

    // A size past the range is cut to it; a zero size ends the scan with an error.
    MP4AtomHandler cut;
    // The last argument is a length, not an end position: 20 bytes from 3 reach 23, so after the
    // 12 of "ftyp" 8 are left for "mdat".
    ASSERT_TRUE(cut.Open(fd, nullptr, 3, 20));
    ASSERT_EQ(cut.atoms.Count(), 2);
    EXPECT_EQ(cut.atoms.GetAt(1)->size, 8u);
    const std::string zero = box("ftyp", "") + u32(0) + "moov" + box("free", "");
    // Only the first 24 bytes of the file are overwritten, and the scan now starts at 0.
    ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), 0), ssize_t(zero.size()));
    MP4AtomHandler z;
    Captured zlog;
    EXPECT_TRUE(z.Open(fd, &zlog.report, 0, ~uint64_t(0)));
    // "moov" with its zero size is still listed and "free" behind it is not reached. Open succeeds
    // all the same, so the error shows only in the report.
    EXPECT_EQ(z.atoms.Count(), 2);
    EXPECT_NE(zlog.Text().find("Error chunk 0 length."), std::string::npos);
    close(fd);
}

} // namespace
