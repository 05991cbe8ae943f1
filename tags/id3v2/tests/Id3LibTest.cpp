// The ID3v2 library's streams, parser, writer, picture frames and text layer.
#include "tags/id3v2/Id3Fields.h"
#include "tags/id3v2/Id3Limits.h"
#include "tags/id3v2/Id3Tag.h"
#include "tags/id3v2/Id3Text.h"
#include "tags/id3v2/tests/Id3TestSupport.h"
#include "tags/tests/TagsTestSupport.h"

#include <cstring>

using namespace id3parser;
using namespace id3test;

namespace {


// Builds ID3v2 tags byte by byte, runs them through a library's streams, parser, writer, picture
// functions and text functions, and compares frame bodies, decoded strings and exceptions with
// expected ones. Small builders lay out tag and frame headers, with wrong sizes or flags where a
// case wants them; the parse and write helpers then go from bytes to a tag and back, and several
// tests chain them into a round trip. Some tags come from fixture files below the source directory
// instead. The tests share no state and need no order among themselves, but within a table each
// row relies on the exact byte counts of its neighbours.
Bytes Fixture(const std::string& name)
{
    return S(tagtest::ReadFile(std::string(CZ_SOURCE_DIR) + "/tags/id3v2/tests/data/" + name));
}

// Lets parseError pass through to the caller, so that a refusal can be tested around this one
// call. The default callback drops nothing, which is why the frame counts in the tests are those
// of the parser alone.
tag Parse(const Bytes& bytes)
{
    tag t;
    parseCallback keepAll;
    parseMemory(t, bytes.data(), bytes.size(), keepAll);
    return t;
}

// With the defaults there is no old tag to fit into, no padding and no rounding, so the result is
// exactly the ten-byte header and the frames. Tests that compare whole outputs depend on that.
Bytes Write(const tag& t, u64 existing = 0, u32 maxPadding = 0, u32 alignment = 1)
{
    streamOutBuffer out;
    write(t, out, existing, maxPadding, alignment);
    return out.buffer;
}

// Fetches without a cursor, so each call searches from the start of the frame. The index counts
// strings after the encoding byte, and in a comment after the language code too.
std::string Str(const frame& f, u64 index, bool strict = false)
{
    std::string s;
    getString(f, strict, s, index);
    return s;
}

std::string Decode(u8 encoding, const Bytes& b, bool strict = false)
{
    std::string s;
    decodeText(s, encoding, b.data(), b.size(), strict);
    return s;
}

// Seven bits go into each byte, highest first, so no byte has its top bit set: 300 is 2 * 128 + 44
// and becomes 00 00 02 2C. Bits from 2^28 up are lost, so n must stay below that.
Bytes SyncSafe(u32 n)
{
    return B({int(n >> 21 & 0x7F), int(n >> 14 & 0x7F), int(n >> 7 & 0x7F), int(n & 0x7F)});
}

// The size field counts the body alone, not the ten header bytes. Nothing is checked, so a bad
// version, flag or frame can be put in on purpose.
Bytes Tag(int major, int flags, const Bytes& body)
{
    Bytes b = S("ID3");
    b.push_back(u8(major));
    b.push_back(0);
    b.push_back(u8(flags));
    Bytes size = SyncSafe(u32(body.size()));
    b.insert(b.end(), size.begin(), size.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The size is a plain big-endian number and may be given apart from the body, to make a header
// that claims more or less than follows; ~0u stands for the real length. Below 128 the four bytes
// are the same as the sync-safe ones, so such frames also serve in version 2.4 tags.
Bytes Frame23(const char* id, const Bytes& body, u32 size = ~0u)
{
    if (size == ~0u)
        size = u32(body.size());
    Bytes b = S(id);
    b.insert(b.end(), {u8(size >> 24), u8(size >> 16), u8(size >> 8), u8(size), 0, 0});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Reads from memory and records the largest request, to show that a frame
// size is never trusted before the bytes are there.
class RecordingStream : public streamIn
{
public:
    RecordingStream(const Bytes& b, bool knowsSize) : mem_(b.data(), b.size()), knowsSize_(knowsSize) {}
    u64 read(void* buffer, u64 n) override
    {
        // Noted before the memory stream cuts the request down to what it has. A read of 64 MiB
        // that returns two bytes would still show up here.
        largest = std::max(largest, n);
        return mem_.read(buffer, n);
    }
    u64 skip(u64 n) override { return mem_.skip(n); }
    u64 tell() override { return mem_.tell(); }
    void seek(u64 p) override { mem_.seek(p); }
    // Answering unknownSize takes away the parser's means of comparing a claimed size with the
    // bytes left, so its other protection, reading in pieces, is what gets tested.
    u64 remaining() override { return knowsSize_ ? mem_.remaining() : unknownSize; }
    u64 largest = 0;

private:
    streamInMem mem_;
    bool knowsSize_;
};

// ---- streams ----

TEST(Id3Stream, FixSyncUndoesUnsynchronisation)
{
    // FF 00 loses its 0, and only the first one where two follow. An FF before a byte below E0,
    // such as 42, stays as it is. An FF before E0 or more, or at the very end, cannot come from
    // unsynchronised data and throws.
    struct Case {
        Bytes in;
        Bytes out;
        bool throws;
    } cases[] = {
        {B({0xFF, 0x00, 0xE1}), B({0xFF, 0xE1}), false},
        {B({0xFF, 0x00, 0x00}), B({0xFF, 0x00}), false},
        {B({0x41, 0xFF, 0x42}), B({0x41, 0xFF, 0x42}), false},
        {B({0xFF, 0xFF}), {}, true},
        {B({0xFF, 0xE0}), {}, true},
        {B({0x41, 0xFF}), {}, true},
    };
    for (const Case& c : cases) {
        streamInMem mem(c.in.data(), c.in.size());
        streamFixSync fixed(mem);
        // Longer than any input, so one read runs to the end of the stream and meets a final FF
        // there.
        Bytes got(8);
        if (c.throws) {
            EXPECT_THROW(fixed.read(got.data(), got.size()), parseError);
            continue;
        }
        got.resize(fixed.read(got.data(), got.size()));
        EXPECT_EQ(got, c.out);
        // Dropped bytes make a position in the output differ from the one in the source, and the
        // stream refuses to name either.
        EXPECT_THROW(fixed.tell(), notSeekableError);
    }
}

// Stacks a cache on a window on a memory stream and follows one position through all three. The
// window starts at data[10], so offset n in the window or the cache is data[n + 10]; each expected
// index below includes that 10.
TEST(Id3Stream, WindowAndCacheKeepPositions)
{
    Bytes data(40000);
    // A step of 7 gives 256 different bytes before the pattern repeats, so a read that is off by a
    // few bytes cannot compare equal by chance.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = u8(i * 7);
    streamInMem mem(data.data(), data.size());
    mem.skipExact(10);
    streamLimited window(mem, 30000);
    streamInCache cache(window);
    u8 b[20000];
    EXPECT_EQ(cache.read(b, 3), 3u);
    EXPECT_EQ(b[0], data[10]);
    EXPECT_EQ(cache.tell(), 3u);
    EXPECT_EQ(cache.skip(9000), 9000u);   // past the buffer: straight from the window
    // The position was 3 + 9000 = 9003, which is data[9013]. After 20000 more it is 29003, and the
    // 30000-byte window has 997 left for the next read, although the memory behind it goes on.
    EXPECT_EQ(cache.read(b, 20000), 20000u);
    EXPECT_EQ(memcmp(b, &data[9013], 20000), 0);
    EXPECT_EQ(cache.read(b, 20000), 997u);   // the window ends
    EXPECT_EQ(window.tell(), 30000u);
    // Goes back after the window has been read to its end, so bytes buffered for a later position
    // must not be handed out for offset 5.
    cache.seek(5);
    EXPECT_EQ(cache.read(b, 1), 1u);
    EXPECT_EQ(b[0], data[15]);
    // One past the window's end is refused even though the memory reaches further. The window must
    // not let a reader out into the bytes after it.
    EXPECT_THROW(window.seek(30001), parseError);
    EXPECT_THROW(mem.seek(40001), parseError);
    EXPECT_THROW(window.skipExact(40000), parseError);
}

// ---- parsing ----

TEST(Id3Parse, Version22FramesAndPictures)
{
    tag t = Parse(Fixture("v22.id3"));
    EXPECT_EQ(t.version, 2u);
    ASSERT_EQ(t.frames.size(), 7u);
    // Version 2.2 identifiers have three characters, yet the frames carry the four-character
    // names, so code behind the parser needs only one set of names.
    EXPECT_EQ(t.frames[0].id, fid("TIT2"));
    EXPECT_EQ(t.frames[2].id, fid("COMM"));
    EXPECT_EQ(t.frames[3].id, fid("TDAT"));
    EXPECT_EQ(pictureMimeType(t.frames[4]), "image/jpeg");
    EXPECT_EQ(pictureMimeType(t.frames[5]), "image/x-unknown");
    u8 type;
    const u8* image;
    u64 size;
    pictureData(t.frames[4], type, image, size);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(image[3], 0xE0);
    std::string description;
    getPictureDescription(t.frames[4], description);
    EXPECT_EQ(description, "front");

    fieldMap fields;
    framesToFields(t, fields);
    EXPECT_EQ(fields["Title"], std::vector<std::string>{"Title22"});
    EXPECT_EQ(fields["Artist"], std::vector<std::string>{"Ann/Bob"});
    EXPECT_EQ(fields["Comment desc"], std::vector<std::string>{"c22"});
    EXPECT_EQ(fields["Genre"], std::vector<std::string>{"Rock"});
    EXPECT_EQ(fields["Year"], std::vector<std::string>{"0000-02-01"});   // a date without its year
    // Seven frames were read, two of them pictures. The pictures give no field, which leaves the
    // five checked above and nothing else.
    EXPECT_EQ(fields.size(), 5u);

    // A picture whose encoding is not single-byte text or UTF-16 is refused.
    Bytes bad = Tag(2, 0, S("PIC") + B({0, 0, 5, 3}) + S("PNG") + B({3, 0}));
    EXPECT_THROW(Parse(bad), parseError);
}

TEST(Id3Parse, UnsynchronisedExtendedAndCompressedTags)
{
    tag t = Parse(Fixture("v22unsync.id3"));
    ASSERT_EQ(t.frames.size(), 2u);
    // The text is FF E0 21 in Latin-1, shown here as UTF-8. FF E0 is just the pair that
    // unsynchronisation splits with a 0, so a 0 left in would end the string after its first
    // character.
    EXPECT_EQ(Str(t.frames[0], 0), "\xC3\xBF\xC3\xA0!");

    // Version 2.3: the unsynchronising stream covers the frame headers too.
    t = Parse(Fixture("v23unsync.id3"));
    EXPECT_EQ(t.version, 3u);
    ASSERT_EQ(t.frames.size(), 2u);
    // A plain size of 255 ends in the byte FF, so the frame header itself is affected by the
    // undoing. Undoing only the bodies would misplace everything from here on.
    EXPECT_EQ(t.frames[0].data.size(), 255u);
    // The tail holds both kinds of pair: FF E1, which had to be split, and a real FF 00, whose own
    // 0 must survive when the inserted one is dropped.
    EXPECT_EQ(Bytes(t.frames[0].data.end() - 4, t.frames[0].data.end()), B({0xFF, 0xE1, 0xFF, 0x00}));
    EXPECT_EQ(Str(t.frames[1], 0), "Album\xC3\xBF");

    t = Parse(Fixture("v23ext.id3"));
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(Str(t.frames[0], 0), "Extended");

    // The compressed frame disappears; its neighbours are read.
    t = Parse(Fixture("v23compressed.id3"));
    ASSERT_EQ(t.frames.size(), 2u);
    EXPECT_EQ(Str(t.frames[0], 0), "Before");
    EXPECT_EQ(Str(t.frames[1], 0), "After");

    // Version 2.4: per-frame unsynchronisation, data-length indicators,
    // an extended header, and a read-only frame that is dropped.
    t = Parse(Fixture("v24unsync.id3"));
    EXPECT_EQ(t.version, 4u);
    ASSERT_EQ(t.frames.size(), 3u);
    EXPECT_EQ(t.frames[0].data, B({0x00, 0xFF, 0xE0, 0xFF}));
    EXPECT_EQ(Str(t.frames[1], 0), "Album");
    EXPECT_EQ(Str(t.frames[2], 0), "Rock");

    // A version 2.4 header flag of unsynchronisation is not applied to the tag.
    t = Parse(Tag(4, 0x80, Frame23("TIT2", B({0, 'a', 0xFF, 0x00, 'b'}))));
    // The frame's own flag bytes are 0 and they decide, so all five bytes stay.
    EXPECT_EQ(t.frames[0].data, B({0, 'a', 0xFF, 0x00, 'b'}));
    // In version 2.3 the frame size counts the bytes after the undoing.
    t = Parse(Tag(3, 0x80, Frame23("TIT2", B({0, 'a', 0xFF, 0x00, 'b'}), 4)));
    // Five bytes are stored and four remain once the 0 after FF is dropped; 4 is the size the
    // header gives.
    EXPECT_EQ(t.frames[0].data, B({0, 'a', 0xFF, 'b'}));
}

// A version 2.4 frame: sync-safe size unless `plainSize`, then the status
// and format flags.
Bytes Frame24(const char* id, const Bytes& body, int format = 0, bool plainSize = false, int status = 0)
{
    const u32 n = u32(body.size());
    // The two forms differ only from 128 up: 200 is 00 00 00 C8 as a plain number and 00 00 01 48
    // as a sync-safe one.
    Bytes size = plainSize ? B({int(n >> 24), int(n >> 16 & 0xFF), int(n >> 8 & 0xFF), int(n & 0xFF)}) : SyncSafe(n);
    return S(id) + size + B({status, format}) + body;
}

// "ID:body" lines, bytes outside printable ASCII as <hh>.
std::string Render(const tag& t)
{
    std::string s;
    for (const frame& f : t.frames) {
        for (int shift = 24; shift >= 0; shift -= 8)
            s += char(f.id >> shift & 0xFF);
        s += ':';
        // The bytes are unsigned, so FF prints as <ff> and not as a negative number. A line feed
        // in a body becomes <0a>, so each real line break in the result ends a frame.
        for (u8 c : f.data) {
            if (c >= 0x20 && c < 0x7F) {
                s += char(c);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "<%02x>", c);
                s += hex;
            }
        }
        s += '\n';
    }
    return s;
}

TEST(Id3Parse, Version24FramesThatCannotBeReadArePassedOverAlone)
{
    // These two enclose the frame under test. If the parser left it by even one byte too many or
    // too few, the second would not be found, so its presence proves that exactly one frame was
    // passed over.
    const Bytes a = Frame24("TIT2", B({0, 'a'}));
    const Bytes b = Frame24("TPE1", B({0, 'b'}));
    const Bytes packed = SyncSafe(3) + B({0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
    // The last flag byte combines bits: 01 announces a data-length indicator, 02
    // unsynchronisation, 04 encryption, 08 compression and 40 grouping, so 09 and 03 are pairs.
    // When indicator and unsynchronisation come together, the four indicator bytes are cut off
    // first: 00 00 00 03 is followed by 00 FF 00 E0, which gives the three bytes 00 FF E0.
    struct Case {
        const char* what;
        Bytes frame;   // between a and b
        std::string frames;
    } cases[] = {
        {"compressed, with a data-length indicator", Frame24("TALB", packed, 0x09), "TIT2:<00>a\nTPE1:<00>b\n"},
        {"compressed alone", Frame24("TALB", B({1, 2, 3, 4, 5}), 0x08), "TIT2:<00>a\nTPE1:<00>b\n"},
        {"encrypted", Frame24("TALB", B({0x80, 1, 2}), 0x04), "TIT2:<00>a\nTPE1:<00>b\n"},
        {"grouped", Frame24("TALB", B({7, 0, 'x'}), 0x40), "TIT2:<00>a\nTPE1:<00>b\n"},
        {"frame shorter than its data-length indicator", Frame24("TALB", B({0, 'x'}), 0x01),
         "TIT2:<00>a\nTPE1:<00>b\n"},
        // Nothing after the indicator: as a frame of size 0, which a write
        // could not give back.
        {"data-length indicator alone", Frame24("TALB", SyncSafe(0), 0x03), "TIT2:<00>a\nTPE1:<00>b\n"},
        // Flagged as unsynchronised but holding a false synchronisation: the
        // writer did not unsynchronise, the bytes are taken as they are.
        {"false sync in an unsynchronised frame", Frame24("TALB", B({0, 'x', 0xFF, 0xE0, 'y'}), 0x02),
         "TIT2:<00>a\nTALB:<00>x<ff><e0>y\nTPE1:<00>b\n"},
        {"final FF in an unsynchronised frame", Frame24("TALB", B({0, 'x', 0xFF}), 0x02),
         "TIT2:<00>a\nTALB:<00>x<ff>\nTPE1:<00>b\n"},
        {"unsynchronised for real", Frame24("TALB", SyncSafe(3) + B({0, 0xFF, 0x00, 0xE0}), 0x03),
         "TIT2:<00>a\nTALB:<00><ff><e0>\nTPE1:<00>b\n"},
    };
    for (const Case& c : cases) {
        tag t;
        ASSERT_NO_THROW(t = Parse(Tag(4, 0, a + c.frame + b))) << c.what;
        EXPECT_EQ(t.version, 4u) << c.what;
        EXPECT_EQ(Render(t), c.frames) << c.what;
    }

    tag t = Parse(Fixture("v24compressed.id3"));
    EXPECT_EQ(t.version, 4u);
    EXPECT_EQ(Render(t), "TIT2:<00>Kept\n");
}

// A grouped frame is kept unread under its identifier; one of three
// characters and a 0 byte goes by its four-character name, or keeps its own
// bytes where it has none, and without a valid identifier it is passed over.
// None may be written with identifier 0: that reads as padding.
TEST(Id3Parse, FramesKeptUnreadKeepAnIdentifier)
{
    const struct Case {
        const char* what;
        Bytes id;
        u32 kept;   // the identifier kept; 0 for none
    } cases[] = {
        {"four characters", S("TALB"), fid("TALB")},
        {"version 2.2 name", S("TAL") + B({0}), fid("TALB")},
        {"three characters without a name", S("XYZ") + B({0}), u32('X') << 24 | u32('Y') << 16 | u32('Z') << 8},
        {"not an identifier", S("x?z") + B({0}), 0},
    };
    for (const int version : {3, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (version == 3 ? " 2.3" : " 2.4"));
            const Bytes body = B({7, 0, 'x'});
            // The grouping bit sits at a different place in the two versions, always in the second
            // flag byte.
            const int grouped = version == 3 ? 0x20 : 0x40;
            const Bytes frame = version == 3 ? c.id + B({0, 0, 0, 3, 0, grouped}) + body
                                             : c.id + SyncSafe(3) + B({0, grouped}) + body;
            const Bytes a = version == 3 ? Frame23("TIT2", B({0, 'a'})) : Frame24("TIT2", B({0, 'a'}));
            const Bytes b = version == 3 ? Frame23("TPE1", B({0, 'b'})) : Frame24("TPE1", B({0, 'b'}));
            const tag t = Parse(Tag(version, 0, a + frame + b));
            // A frame kept unread is not in the frame list; it is held apart in `unread`. Code
            // that walks the list therefore never meets a body it cannot interpret.
            EXPECT_EQ(Render(t), "TIT2:<00>a\nTPE1:<00>b\n");
            EXPECT_EQ(t.unread.size(), c.kept ? 1u : 0u);
            // Written back (with padding, after which a sync-safe size
            // misread as plain could still lead cleanly), it reads the same.
            const tag back = Parse(Write(t, 0, 256));
            EXPECT_EQ(Render(back), Render(t));
            EXPECT_EQ(back.unread.size(), t.unread.size());
            // The expectations above do not stop the test, so the counts are tested again before
            // element 0 is used.
            if (!c.kept || t.unread.size() != 1 || back.unread.size() != 1)
                continue;
            EXPECT_EQ(t.unread[0].id, c.kept);
            // The whole body is compared, the leading 7 included: nothing is taken off, so the
            // frame can be written back with the same flags.
            EXPECT_EQ(t.unread[0].data, body);
            EXPECT_EQ(back.unread[0].id, c.kept);
            EXPECT_EQ(back.unread[0].format, grouped);
            EXPECT_EQ(back.unread[0].data, body);
        }
    }
}

TEST(Id3Parse, Version24TagsWithPlainFrameSizes)
{
    // 300 bytes of UTF-16: read as a sync-safe number, 00 00 01 2C is 172
    // and leads into the text, where a 0 byte would end the frame list.
    Bytes utf16 = B({1, 0xFF, 0xFE});
    for (int i = 0; i < 148; ++i)
        utf16 = utf16 + B({'L', 0});
    utf16.push_back('L');
    // The rows below depend on this length. Taken as sync-safe, the size would end the frame after
    // 172 bytes, and the byte at index 172 is the 0 half of an 'L' (3 + 2 * 84 = 171 is the
    // letter).
    ASSERT_EQ(utf16.size(), 300u);
    const Bytes after = Frame24("TPE1", B({0, 'P'}), 0, true);
    // 200 is C8 in one byte, which has its top bit set. That can never be a sync-safe size, so a
    // single such frame settles how the whole tag is read.
    const Bytes title200 = B({0}) + Bytes(199, 'L');
    // Gives both readings somewhere to land. A sync-safe 200 is 00 00 01 48, or 328 as a plain
    // number; 10 + 328 = 338 falls into these zeros, past the 222 bytes of real frames. Both
    // readings fit, and the sync-safe one must win.
    const Bytes padding(400, 0);
    // Placed so that the wrong reading finds it. A 172-byte title ends at 10 + 172 = 182, and the
    // next header and 118 filler bytes bring the offset to 310, which is also 10 + 300. Read as
    // plain, the title would be followed by these three frames, four in all against the real two,
    // so counting frames must not decide.
    const Bytes mimic = Frame24("POPM", B({'a', 0, 9})) + Frame24("TALB", B({0, 'x'})) + Frame24("TPE2", B({0, 'y'}));
    std::string mimicText;
    for (u8 c : mimic) {
        char hex[8];
        // Writes bytes the way Render does, because these frames are expected back as the body of
        // another one.
        snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "<%02x>", c);
        mimicText += hex;
    }
    struct Case {
        const char* what;
        Bytes body;
        std::string frames;
    } cases[] = {
        {"a size byte with its top bit", Frame24("TIT2", title200, 0, true) + after,
         "TIT2:<00>" + std::string(199, 'L') + "\nTPE1:<00>P\n"},
        {"sizes that read as smaller sync-safe ones", Frame24("TIT2", utf16, 0, true) + after + padding,
         "TIT2:<01><ff><fe>" + [] {
             std::string s;
             for (int i = 0; i < 148; ++i)
                 s += "L<00>";
             return s;
         }() + "L\nTPE1:<00>P\n"},
        // The flags stay those of version 2.4.
        {"a data-length indicator", Frame24("TIT2", SyncSafe(200) + title200, 0x01, true) + after,
         "TIT2:<00>" + std::string(199, 'L') + "\nTPE1:<00>P\n"},
        {"a compressed frame", Frame24("TIT2", title200, 0, true) + Frame24("TALB", Bytes(300, 7), 0x08, true) + after,
         "TIT2:<00>" + std::string(199, 'L') + "\nTPE1:<00>P\n"},
        {"an unsynchronised frame", Frame24("TIT2", title200 + B({0xFF, 0x00, 0xE0}), 0x02, true) + after,
         "TIT2:<00>" + std::string(199, 'L') + "<ff><e0>\nTPE1:<00>P\n"},
        // Sync-safe sizes that would also make sense as plain ones stay sync-safe.
        {"sync-safe sizes", Frame24("TIT2", title200) + Frame24("TPE1", B({0, 'P'})) + padding,
         "TIT2:<00>" + std::string(199, 'L') + "\nTPE1:<00>P\n"},
        // 172 is 00 00 01 2C, 300 as a plain number: read that way, the
        // sizes lead into a body that looks like more frames than the tag
        // has. Sizes that lead cleanly through the tag as sync-safe stand.
        {"sync-safe sizes that lead through the tag", Frame24("TIT2", B({0}) + Bytes(171, 'T')) + Frame24("PRIV", Bytes(118, 'p') + mimic),
         "TIT2:<00>" + std::string(171, 'T') + "\nPRIV:" + std::string(118, 'p') + mimicText + "\n"},
    };
    for (const Case& c : cases) {
        tag t;
        ASSERT_NO_THROW(t = Parse(Tag(4, 0, c.body))) << c.what;
        EXPECT_EQ(t.version, 4u) << c.what;
        EXPECT_EQ(Render(t), c.frames) << c.what;
    }

    tag t = Parse(Fixture("v24plain.id3"));
    EXPECT_EQ(t.version, 4u);
    ASSERT_EQ(t.frames.size(), 2u);
    EXPECT_EQ(t.frames[0].data.size(), 200u);
    EXPECT_EQ(Str(t.frames[1], 0), "Plain");

    // Sizes that fit neither way.
    Bytes both = Tag(4, 0x10, Frame23("TIT2", B({0, 'x'}), 0x80));
    // Neither reading works: 80 has its top bit set, so it is not sync-safe, and as a plain number
    // it claims 128 bytes where two follow.
    EXPECT_THROW(Parse(both), parseError);
}

TEST(Id3Parse, UnsynchronisedFlagOverFalseSyncs)
{
    // Versions 2.2 and 2.3 unsynchronise the whole tag. A tag flagged so
    // but holding false synchronisations was written without it: its frames
    // are read as they are, as other readers do.
    const Bytes falseSync = B({0, 'a', 0xFF, 0xE0, 'b'});
    // A version 2.2 frame header has three identifier characters and three size bytes and no
    // flags, so 5 and 2 are the body lengths. The frames come out as TIT2 and TALB.
    const Bytes v22 = S("TT2") + B({0, 0, 5}) + falseSync + S("TAL") + B({0, 0, 2, 0, 'c'});
    // One false pair anywhere, or an FF as the last byte, makes the parser read the whole tag as
    // stored, and the sizes then count stored bytes: 5 for 00 'a' FF E0 'b'. In the last row the
    // data really is unsynchronised, and the size 3 counts 00 FF E0 without the inserted 0.
    struct Case {
        const char* what;
        Bytes tag;
        std::string frames;
    } cases[] = {
        {"2.3, FF E0 inside", Tag(3, 0x80, Frame23("TIT2", falseSync) + Frame23("TALB", B({0, 'c'}))),
         "TIT2:<00>a<ff><e0>b\nTALB:<00>c\n"},
        {"2.3, final FF", Tag(3, 0x80, Frame23("TIT2", B({0, 'c'})) + Frame23("TALB", B({0, 0xFF}))),
         "TIT2:<00>c\nTALB:<00><ff>\n"},
        {"2.2", Tag(2, 0x80, v22), "TIT2:<00>a<ff><e0>b\nTALB:<00>c\n"},
        // Undone where it was done.
        {"2.3 unsynchronised", Tag(3, 0x80, Frame23("TIT2", B({0, 0xFF, 0x00, 0xE0}), 3)), "TIT2:<00><ff><e0>\n"},
    };
    for (const Case& c : cases) {
        tag t;
        ASSERT_NO_THROW(t = Parse(c.tag)) << c.what;
        EXPECT_EQ(Render(t), c.frames) << c.what;
    }
}

TEST(Id3Parse, MalformedTagsAreRefused)
{
    const Bytes title = Frame23("TIT2", B({0, 'x'}));
    // Most rows break one thing around a good frame, so the refusal comes from that thing. A size
    // must fit the tag and also stay below a fixed limit, which 64 MiB does not. A compressed
    // version 2.3 frame is normally dropped without an error, but here it has two bytes, fewer
    // than the four that give its unpacked size.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"not a tag", S("ID4") + B({3, 0, 0, 0, 0, 0, 0})},
        {"short header", S("ID3") + B({3, 0, 0, 0})},
        {"size byte with top bit", S("ID3") + B({3, 0, 0, 0, 0, 0x80, 0})},
        {"version 5", Tag(5, 0, title)},
        {"2.2 compression flag", Tag(2, 0x40, title)},
        {"2.3 unknown flag", Tag(3, 0x01, title)},
        {"2.4 unknown flag", Tag(4, 0x01, title)},
        {"2.4 extended header below 6", Tag(4, 0x40, SyncSafe(5) + B({1, 0}) + title)},
        {"frame larger than the tag", Tag(3, 0, Frame23("TIT2", B({0, 'x'}), 3))},
        {"frame of 64 MiB", Tag(3, 0, Frame23("TIT2", B({0, 'x'}), 1u << 26))},
        {"2.3 compressed frame below 4", Tag(3, 0, S("TALB") + B({0, 0, 0, 2, 0, 0x80, 1, 2}))},
        {"frame header cut", Tag(3, 0, S("TIT2") + B({0, 0}))},
        {"2.2 frame cut", Tag(2, 0, S("TT2") + B({0, 0, 9, 0, 'x'}))},
        {"extended header larger than the tag", Tag(3, 0x40, B({0, 0, 1, 0}) + title)},
    };
    for (const Case& c : cases)
        EXPECT_THROW(Parse(c.bytes), parseError) << c.what;

    // Padding and a tag window that ends inside a frame identifier end the
    // frame list quietly.
    tag t = Parse(Tag(3, 0, title + B({0, 0, 0, 0, 0})));
    EXPECT_EQ(t.frames.size(), 1u);
    // Two characters are not yet an identifier, so the list just ends. A complete identifier with
    // its header cut short, as in the table, is an error instead.
    t = Parse(Tag(3, 0, title + S("TA")));
    EXPECT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(Parse(Tag(3, 0, {})).frames.size(), 0u);
}

TEST(Id3Parse, FrameSizesAreCheckedBeforeReading)
{
    // A tag of a few bytes whose header claims 256 MiB and whose frame claims
    // almost 64 MiB: refused without asking the stream for those bytes.
    Bytes small = S("ID3") + B({3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}) + Frame23("TIT2", B({0, 'x'}), (1u << 26) - 1);
    RecordingStream known(small, true);
    // The same tag takes all three failing parses; only the exceptions and the request sizes are
    // looked at, never its contents.
    tag t;
    parseCallback keepAll;
    EXPECT_THROW(parse(t, known, keepAll), parseError);
    // Ten bytes is the length of the tag header and of a frame header, so no request was made for
    // the body: the claimed size was compared with what remained first.
    EXPECT_LE(known.largest, 10u);

    // A stream that cannot tell its size is read in bounded pieces.
    RecordingStream unknown(small, false);
    EXPECT_THROW(parse(t, unknown, keepAll), parseError);
    // Without a known remainder the size can only be found false by reading. Pieces of at most 1
    // MiB keep a false size from costing more than one piece.
    EXPECT_LE(unknown.largest, u64(1) << 20);

    // An unsynchronised version 2.4 frame is bounded the same way.
    Bytes v24 = S("ID3") + B({4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}) + S("TIT2") + SyncSafe((1u << 26) - 1) + B({0, 2, 0});
    RecordingStream unsynced(v24, false);
    EXPECT_THROW(parse(t, unsynced, keepAll), parseError);
    EXPECT_LE(unsynced.largest, u64(1) << 20);
}

// ---- writing ----

TEST(Id3Write, FrameLayoutsAndUnsynchronisation)
{
    // FF 00 alone needs no change and is written with flags 0. Once some other FF makes the frame
    // unsynchronised, each FF gets a 0 after it, also one followed by a real 0, or the reader
    // would drop the real one. So FF FF 00 becomes FF 00 FF 00 00: the size is 4 + 5 = 9, and the
    // data-length indicator gives the original 3.
    struct Case {
        Bytes body;
        Bytes written;   // header from the size on, then the body
    } cases[] = {
        {B({0xFF, 0xE0}), SyncSafe(7) + B({0, 0x03}) + SyncSafe(2) + B({0xFF, 0x00, 0xE0})},
        {B({0xFF, 0x00}), SyncSafe(2) + B({0, 0}) + B({0xFF, 0x00})},
        {B({0x41, 0xFF}), SyncSafe(7) + B({0, 0x03}) + SyncSafe(2) + B({0x41, 0xFF, 0x00})},
        {B({0xFF, 0xFF, 0x00}), SyncSafe(9) + B({0, 0x03}) + SyncSafe(3) + B({0xFF, 0x00, 0xFF, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        tag t;
        t.version = 4;
        t.frames.push_back(Raw("TIT2", c.body));
        Bytes out = Write(t);
        // The tag header's flags stay 0 even when a frame is unsynchronised, since in version 2.4
        // the frame's own flags say so.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), S("ID3") + B({4, 0, 0}) + SyncSafe(u32(out.size() - 10)));
        EXPECT_EQ(Bytes(out.begin() + 10, out.end()), S("TIT2") + c.written);
        tag back = Parse(out);
        ASSERT_EQ(back.frames.size(), 1u);
        EXPECT_EQ(back.frames[0].data, c.body);
    }
    // Version 2.3 frames are never unsynchronised.
    tag t;
    t.version = 3;
    t.frames.push_back(Raw("TIT2", B({0xFF, 0xE0})));
    EXPECT_EQ(Write(t), S("ID3") + B({3, 0, 0}) + SyncSafe(12) + S("TIT2") + B({0, 0, 0, 2, 0, 0, 0xFF, 0xE0}));
}

TEST(Id3Write, PaddingAndAlignment)
{
    tag t;
    t.version = 3;
    t.frames.push_back(Raw("TIT2", Bytes(880)));   // used = 10 + 10 + 880 = 900
    // The target size is found first and then rounded up to the alignment, so rounding can go
    // beyond the allowed padding: 901 becomes 902, two bytes of padding where one was the maximum,
    // and 900 + 3 becomes 904. An alignment of 0 means no rounding. With no padding allowed, a tag
    // shrinks even if its old room was larger.
    struct Case {
        u64 existing;
        u32 maxPadding;
        u32 alignment;
        u64 total;
    } cases[] = {
        {1000, 1024, 1, 1000},   // fits the old room: filled exactly
        {1000, 0, 1, 900},       // no padding allowed
        {850, 1024, 1, 1924},    // too big: min(maxPadding, 2048)
        {850, 4096, 1, 2948},
        {0, 0, 1, 900},
        {901, 1, 1, 901},
        {901, 1, 2, 902},        // odd totals rounded up
        {0, 3, 2, 904},
        {0, 0, 0, 900},
    };
    for (const Case& c : cases) {
        Bytes out = Write(t, c.existing, c.maxPadding, c.alignment);
        EXPECT_EQ(out.size(), c.total) << c.existing << " " << c.maxPadding << " " << c.alignment;
        // The zeros after the frame must read as the end of the list and not as another frame.
        EXPECT_EQ(Parse(out).frames.size(), 1u);
    }
    t.version = 2;
    streamOutBuffer out;
    EXPECT_THROW(write(t, out, 0, 0, 1), writeError);
    // The version is refused before the first byte goes out, so a failed write leaves the output
    // as it was.
    EXPECT_TRUE(out.buffer.empty());
}

TEST(Id3Write, RoundTripKeepsFramesAndOrder)
{
    tag t;
    t.version = 4;
    Bytes random(70000);
    for (size_t i = 0; i < random.size(); ++i)
        random[i] = u8((i * 2654435761u) >> 13);
    frame pic;
    makePicture(pic, 3, "image/png", "cover", random.data(), random.size());
    // The PRIV body ends in FF and the TPE1 body holds FF FE, so both need escapes in version 2.4
    // and neither gets them in version 2.3. Bodies and order must come back the same by either
    // way.
    t.frames = {Raw("TIT2", B({3, 'a', 0})), pic, Raw("PRIV", B({0xFF})), Raw("TPE1", B({1, 0xFF, 0xFE, 'b', 0}))};
    for (u32 version : {3u, 4u}) {
        t.version = version;
        tag back = Parse(Write(t, 0, 100, 1));
        EXPECT_EQ(back.version, version);
        ASSERT_EQ(back.frames.size(), t.frames.size());
        for (size_t i = 0; i < t.frames.size(); ++i) {
            EXPECT_EQ(back.frames[i].id, t.frames[i].id);
            EXPECT_EQ(back.frames[i].data, t.frames[i].data);
        }
    }
}

TEST(Id3Write, FramesTheParserWouldRefuseAreNotWritten)
{
    // The parser refuses a frame whose size field reaches the limit. For an
    // unsynchronised 2.4 frame that field counts the escapes and the
    // data-length indicator too. (Plain frames: see the tag class's test.)
    const struct {
        // The size field is the body plus one escape plus four indicator bytes. A body of the
        // limit less 5 gives exactly the limit and is refused; one byte less gives the limit less
        // 1 and passes.
        u64 size;   // of the body, which ends with FF: one escape
        bool written;
    } cases[] = {{kMaxFrameSize - 5, false}, {kMaxFrameSize - 6, true}};
    for (const auto& c : cases) {
        tag t;
        t.version = 4;
        t.frames.push_back(Raw("TIT2", B({0, 'a'})));
        frame big;
        big.id = fid("PRIV");
        big.data.resize(c.size);
        // Filling with a letter leaves the last byte as the only FF, so the number of escapes is
        // exactly one and the sums above hold.
        memset(big.data.data(), 'x', c.size);
        big.data.back() = 0xFF;
        t.frames.push_back(std::move(big));
        streamOutBuffer out;
        if (!c.written) {
            EXPECT_THROW(write(t, out, 0, 0, 1), writeError) << c.size;
            continue;
        }
        ASSERT_NO_THROW(write(t, out, 0, 0, 1)) << c.size;
        tag back;
        parseCallback keepAll;
        ASSERT_NO_THROW(parseMemory(back, out.buffer.data(), out.buffer.size(), keepAll)) << c.size;
        ASSERT_EQ(back.frames.size(), 2u);
        EXPECT_EQ(back.frames[1].data.size(), c.size);
        // Ends in FF again: the 0 written after it was taken off on reading.
        EXPECT_EQ(back.frames[1].data.back(), 0xFF);
    }
}

// ---- pictures and frame lists ----

TEST(Id3Picture, LayoutTypesAndBrokenBodies)
{
    frame f;
    const u8 image[] = {1, 2, 3};
    makePicture(f, 25, "image/png", "d", image, 3);
    EXPECT_EQ(f.data, B({0}) + S("image/png") + B({0, 25, 'd', 0, 1, 2, 3}));
    // Three image bytes, nine of MIME type, one of description, and four for the encoding, the two
    // terminators and the picture type.
    EXPECT_EQ(f.data.size(), 3u + 9 + 1 + 4);
    // The byte 25 stays in the body, as the line above the size shows, but readers get 0, so a
    // caller can rely on a type from 0 to 20.
    EXPECT_EQ(pictureType(f), 0);   // above 20

    // UTF-16 description: the terminator is searched in aligned pairs.
    frame u = Raw("APIC", B({1}) + S("image/jpeg") + B({0, 4, 0xFF, 0xFE, 'x', 0, 0, 0, 9, 8}));
    u8 type;
    const u8* data;
    u64 size;
    pictureData(u, type, data, size);
    EXPECT_EQ(type, 4);
    // A search byte by byte would stop at the second half of 'x' and return 0 9 8 as the image.
    // Going two bytes at a time finds the real terminator after it.
    EXPECT_EQ(Bytes(data, data + size), B({9, 8}));
    std::string description;
    getPictureDescription(u, description);
    EXPECT_EQ(description, "x");

    // Each body stops or goes wrong at a different step of the layout. In the unaligned one the
    // pair is 'd' 0 and a single 0 is left over, so no terminator is found although two zeros
    // stand side by side.
    const Bytes broken[] = {
        {},
        B({0}) + S("image/png"),                  // MIME type without its 0
        B({0}) + S("image/png") + B({0}),         // no type byte
        B({0}) + S("image/png") + B({0, 3}) + S("desc"),   // description without terminator
        B({1}) + S("i") + B({0, 3, 'd', 0, 0}),   // UTF-16 terminator not aligned
        B({7}) + S("i") + B({0, 3, 0}),           // unknown encoding
    };
    for (const Bytes& b : broken) {
        EXPECT_THROW(pictureData(Raw("APIC", b), type, data, size), parseError);
        // The lenient variant turns each of these failures into 0, even where a type byte of 3 is
        // present: a type is given only if the whole layout can be read.
        EXPECT_EQ(pictureTypeOrZero(Raw("APIC", b)), 0);
    }
    // The body is a good picture, so it is the identifier that is refused.
    EXPECT_THROW(pictureType(Raw("TIT2", f.data)), parseError);
}

TEST(Id3Picture, FrameListOperations)
{
    // The mark is the image's only byte and so the last of the body, which lets data.back() tell
    // which picture ended up where.
    auto pic = [](u8 type, u8 mark) {
        frame f;
        makePicture(f, type, "image/png", "", &mark, 1);
        return f;
    };
    tag t;
    t.frames = {pic(4, 1), Raw("TIT2", B({0, 'a'})), pic(3, 2), Raw("COMM", B({0})), pic(3, 3), Raw("APIC", B({9}))};
    movePicturesToEnd(t);
    std::vector<u32> ids;
    for (const frame& f : t.frames)
        ids.push_back(f.id);
    // Other frames keep their order at the front. Behind them come the pictures of type 3 in their
    // old order (marks 2 and 3), then the one of type 4, and last the APIC frame that cannot be
    // read, which is kept and not dropped.
    EXPECT_EQ(ids, (std::vector<u32>{fid("TIT2"), fid("COMM"), fid("APIC"), fid("APIC"), fid("APIC"), fid("APIC")}));
    EXPECT_EQ(t.frames[2].data.back(), 2);
    EXPECT_EQ(t.frames[3].data.back(), 3);
    EXPECT_EQ(t.frames[4].data.back(), 1);
    EXPECT_EQ(t.frames[5].data, B({9}));
    EXPECT_EQ(removeFrames(t, fid("APIC")), 4u);
    EXPECT_EQ(t.frames.size(), 2u);

    setFieldName(t, "TPE2", "Orchestra");
    setFieldName(t, "TX", "Short");
    EXPECT_EQ(t.fieldNames[fid("TPE2")], "Orchestra");
    // A short name fills the identifier from the high end and leaves the rest 0: 'T' is 54 and 'X'
    // is 58.
    EXPECT_EQ(t.fieldNames[0x54580000u], "Short");
    clear(t, 4);
    EXPECT_TRUE(t.frames.empty());
    EXPECT_EQ(t.version, 4u);
}

// ---- text ----

TEST(Id3Text, ConverterCharacterSets)
{
    // Windows-1252: the euro sign, an undefined byte, Latin-1 letters.
    EXPECT_EQ(cp1252ToUtf8("\x80\x81\xE9", 3), "\xE2\x82\xAC?\xC3\xA9");
    // Seven bytes hold three characters of 3, 2 and 2 bytes. The middle one does not exist in
    // Windows-1252 and becomes a single question mark, not one for each byte.
    EXPECT_EQ(utf8ToCp1252("\xE2\x82\xAC\xD0\x96\xC3\xA9", 7), "\x80?\xE9");
    // ISO-8859-1 has no characters in 0x80..0x9F.
    EXPECT_EQ(latin1ToUtf8("\x80\xE9", 2), "?\xC3\xA9");
    EXPECT_EQ(utf8ToLatin1("\xE2\x82\xAC\xC3\xA9", 5), "?\xE9");
    const u16 accented[] = {0xE9, 'a'};
    EXPECT_EQ(fromUtf16(charsetAscii, accented, 2), "?a");
    // Decoding stops at the first 0 and at the given length.
    EXPECT_EQ(cp1252ToUtf8("ab\0cd", 5), "ab");
    EXPECT_EQ(cp1252ToUtf8("abcd", 2), "ab");
    // UTF-16: pairs above U+FFFF; a lone surrogate is U+FFFD, as in the
    // caller's tag, so that a write-back recognises the frame it came from.
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x8E\xB5", 4), std::u16string(u"\U0001F3B5"));
    const u16 lone[] = {0xD800, 'a', 0xDC00};
    // The literal is split around the letter because "a" is also a hexadecimal digit and would be
    // taken into the escape before it.
    EXPECT_EQ(fromUtf16(charsetUtf8, lone, 3), "\xEF\xBF\xBD" "a" "\xEF\xBF\xBD");
    // Invalid UTF-8 ends the text; five-byte forms are beyond U+10FFFF.
    EXPECT_EQ(toUtf16(charsetUtf8, "a\xC3\x28z", 4), std::u16string(u"a"));
    EXPECT_EQ(toUtf16(charsetUtf8, "a\xC0\x80", 3), std::u16string(u"a"));
    // The five bytes are consumed as one character that has no UTF-16 form, giving one question
    // mark, whereas a malformed sequence ends the text.
    EXPECT_EQ(toUtf16(charsetUtf8, "\xF8\x88\x80\x80\x80", 5), std::u16string(u"?"));

    struct Valid {
        const char* bytes;
        bool valid;
    } valid[] = {
        {"plain", true},          {"caf\xC3\xA9", true},       {"\xC3\x28", false},
        {"\xC1\xBF", false},      {"\xE2\x82", false},         {"\xF0\x9F\x8E\xB5", true},
        {"\xF8\x88\x80\x80\x80", false},                       {"\x80", false},
    };
    for (const Valid& v : valid)
        EXPECT_EQ(isValidUtf8(v.bytes, strlen(v.bytes)), v.valid) << v.bytes;
}

TEST(Id3Text, DecodingByEncoding)
{
    // Non-strict decoding repairs what strict decoding refuses. Encoding 0 is read as
    // Windows-1252, so 80 is the euro sign, but strictly it is no ISO-8859-1 character. Under
    // encoding 3, C3 28 is not UTF-8, so each byte is taken as a Windows-1252 character: C3
    // becomes C3 83 and 28 stays a bracket.
    struct Case {
        u8 encoding;
        Bytes bytes;
        std::string text;   // non-strict
        bool strictThrows;
    } cases[] = {
        {0, B({0x80, 0}), "\xE2\x82\xAC", true},
        {0, B({0x81}), "?", true},
        {0, S("ascii"), "ascii", false},
        {1, B({0xFE, 0xFF, 0x00, 0x41}), "A", false},
        {1, B({0xFF, 0xFE, 0x41, 0x00, 0, 0, 0x42, 0}), "A", false},
        {1, B({0x41, 0x00}), "A", true},   // no mark: little-endian
        {1, B({0x41}), "", true},
        {2, B({0x00, 0x41, 0x00, 0x00, 0x00, 0x42}), "A", false},
        {2, B({0xFE, 0xFF, 0x00, 0x41}), "\xEF\xBB\xBF" "A", false},   // a mark is a character here
        {3, B({0xC3, 0xA9}), "\xC3\xA9", false},
        {3, B({0xC3, 0x28}), "\xC3\x83(", true},   // repaired through Windows-1252
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(c.encoding, c.bytes), c.text) << int(c.encoding);
        if (c.strictThrows)
            EXPECT_THROW(Decode(c.encoding, c.bytes, true), parseError) << int(c.encoding);
        else
            EXPECT_EQ(Decode(c.encoding, c.bytes, true), c.text);
    }
    EXPECT_THROW(Decode(4, S("x")), parseError);
}

TEST(Id3Text, CountingAndFetchingStrings)
{
    // A terminator at the very end closes the last string and adds none, while a second one adds
    // an empty string. Counting and fetching differ on empty strings: a 0 0 b counts as three, but
    // fetching skips the gap, so index 1 is "b" and index 2 finds nothing and gives an empty text,
    // not an error.
    struct Case {
        Bytes body;
        u64 count;
        std::vector<std::string> strings;
    } cases[] = {
        {B({1, 0xFF, 0xFE, 'a', 0, 0, 0, 0xFF, 0xFE, 'b', 0}), 2, {"a", "b"}},
        {B({0}) + S("one"), 1, {"one"}},
        {B({0}) + S("one") + B({0}), 1, {"one"}},
        {B({3}) + S("a") + B({0}) + S("b") + B({0, 0}), 3, {"a", "b", ""}},
        {B({0, 0}), 1, {""}},
        {B({0}), 0, {""}},
        {B({1, 'x'}), 0, {""}},   // an odd byte is not a unit
        {B({0}) + S("a") + B({0, 0}) + S("b"), 3, {"a", "b", ""}},   // empty strings are not fetched
    };
    for (const Case& c : cases) {
        frame f = Raw("TIT2", c.body);
        EXPECT_EQ(countStrings(f), c.count);
        // One cursor serves the whole row while the index rises, and Str starts afresh each time.
        // Both must give the same strings, so a remembered position may save work but not change a
        // result.
        stringCursor cursor;
        for (size_t i = 0; i < c.strings.size(); ++i) {
            std::string s;
            getString(f, false, s, i, cursor);
            EXPECT_EQ(s, c.strings[i]) << i;
            EXPECT_EQ(Str(f, i), c.strings[i]) << i;
        }
    }
    // The comment header holds a language code.
    frame comment = Raw("COMM", B({0}) + S("engdesc") + B({0}) + S("text"));
    // The three language bytes are passed over; without that the first string would be "engdesc".
    EXPECT_EQ(Str(comment, 0), "desc");
    EXPECT_EQ(Str(comment, 1), "text");
    EXPECT_THROW(countStrings(Raw("COMM", B({0}) + S("en"))), parseError);
    EXPECT_THROW(countStrings(Raw("TIT2", B({4, 'a'}))), parseError);
    EXPECT_THROW(Str(Raw("TIT2", {}), 0), parseError);

    Bytes many = B({0});
    many.insert(many.end(), 1024, 0);
    // Each 0 closes one empty string, so 1024 of them reach the limit exactly, and one more
    // throws.
    EXPECT_EQ(countStrings(Raw("TXXX", many)), 1024u);
    many.push_back(0);
    EXPECT_THROW(countStrings(Raw("TXXX", many)), parseError);
}

TEST(Id3Text, WritingStrings)
{
    frame f = Raw("TIT2", {});
    setText(f, "\xE2\x82\xAC\xD0\x96", encLatin1);
    // The euro sign is stored as 80, its Windows-1252 byte, and the character that code page lacks
    // as a question mark. The string is closed with a 0.
    EXPECT_EQ(f.data, B({0, 0x80, '?', 0}));
    setText(f, "a\xC3\xA9", encUtf16);
    EXPECT_EQ(f.data, B({1, 0xFF, 0xFE, 'a', 0, 0xE9, 0, 0, 0}));
    appendText(f, "b");
    // The new string follows the old terminator and brings its own byte order mark, because each
    // UTF-16 string in a frame is read by itself.
    EXPECT_EQ(f.data, B({1, 0xFF, 0xFE, 'a', 0, 0xE9, 0, 0, 0, 0xFF, 0xFE, 'b', 0, 0, 0}));
    EXPECT_EQ(countStrings(f), 2u);
    setText(f, "x", encUtf8);
    // Appending takes no encoding: it goes by the frame's first byte, here UTF-8. That is why the
    // frame must have been started by a text set before, and why an empty one throws.
    appendText(f, "\xC3\xA9");
    EXPECT_EQ(f.data, B({3, 'x', 0, 0xC3, 0xA9, 0}));
    EXPECT_THROW(setText(f, "x", encUtf16BE), writeError);
    EXPECT_THROW(setText(f, "x", 9), writeError);
    EXPECT_EQ(f.data, B({3, 'x', 0, 0xC3, 0xA9, 0}));   // untouched by a refused write
    frame none = Raw("TIT2", {});
    EXPECT_THROW(appendText(none, "x"), parseError);
    // Big-endian text without a mark can be decoded but not written, so a frame already in that
    // encoding cannot be extended either.
    frame be = Raw("TIT2", B({2}));
    EXPECT_THROW(appendText(be, "x"), parseError);

    frame c = Raw("COMM", {});
    setText(c, "", encUtf8);
    appendText(c, "hi");
    // Setting the text starts the body with the encoding and the language "eng", so the empty
    // first string is the description and the appended one the comment itself.
    EXPECT_EQ(c.data, B({3}) + S("eng") + B({0}) + S("hi") + B({0}));
    setLatinText(c, "\xC3\xA9");
    // This variant writes no language code, even into a comment frame: only the encoding, the text
    // and a terminator.
    EXPECT_EQ(c.data, B({0, 0xE9, 0}));
    setTextPadded(c, 3, reinterpret_cast<const u8*>("ab"), 2, 3);
    EXPECT_EQ(c.data, B({3}) + S("eng") + S("ab") + B({0, 0, 0}));
}

TEST(Id3Text, UrlsAndUserUrls)
{
    frame url = Raw("WOAR", {});
    setUrl(url, "http://x/\xC3\xA9\xE2\x82\xAC");
    // A URL frame has no encoding byte and no terminator. It is ISO-8859-1 and not Windows-1252,
    // so here the euro sign is lost.
    EXPECT_EQ(url.data, S("http://x/\xE9?"));
    std::string s;
    getUrl(Raw("WOAR", S("a\x85")), s);
    EXPECT_EQ(s, "a?");
    EXPECT_THROW(getUrl(Raw("WOAR", {}), s), parseError);

    frame user = Raw("WXXX", {});
    setUserUrl(user, "shop", "http://s", encUtf16);
    // The encoding covers the description alone. The URL after the two-byte terminator stays in
    // single bytes and runs to the end of the body.
    EXPECT_EQ(user.data, B({1, 0xFF, 0xFE, 's', 0, 'h', 0, 'o', 0, 'p', 0, 0, 0}) + S("http://s"));
    getUserUrl(user, s);
    EXPECT_EQ(s, "http://s");
    EXPECT_EQ(Str(user, 0), "shop");
    getUserUrl(Raw("WXXX", B({3, 0}) + S("http://e")), s);
    EXPECT_EQ(s, "http://e");
    EXPECT_THROW(getUserUrl(Raw("WXXX", B({3}) + S("no terminator")), s), parseError);
    EXPECT_THROW(getUserUrl(Raw("WXXX", B({1, 'a', 0, 0})), s), parseError);   // pair not aligned
    EXPECT_THROW(getUserUrl(Raw("WXXX", B({5, 0})), s), parseError);
}

TEST(Id3Text, RecodingCommentsForVersion23)
{
    frame c = Raw("COMM", B({3}) + S("deu") + S("d") + B({0}) + S("\xC3\xA9t\xC3\xA9"));
    recodeForV23(c);
    // Version 2.3 has no UTF-8, so the body changes to UTF-16. The language stays in single bytes,
    // and both strings get their own mark and terminator, the last one too, although it had none
    // before.
    EXPECT_EQ(c.data, B({1}) + S("deu") + B({0xFF, 0xFE, 'd', 0, 0, 0, 0xFF, 0xFE, 0xE9, 0, 't', 0, 0xE9, 0, 0, 0}));
    const Bytes unchanged[] = {B({0}) + S("engx"), B({1}) + S("engx"), B({200}) + S("engx")};
    for (const Bytes& b : unchanged) {
        frame f = Raw("USLT", b);
        recodeForV23(f);
        EXPECT_EQ(f.data, b);
    }
    frame shortBody = Raw("COMM", B({3, 'e', 'n'}));
    EXPECT_THROW(recodeForV23(shortBody), parseError);
    frame odd = Raw("COMM", B({7}) + S("engx"));
    EXPECT_THROW(recodeForV23(odd), parseError);
    // The language is complete but no string follows it, so there is nothing to recode, and that
    // is refused like a cut body.
    frame empty = Raw("COMM", B({3}) + S("eng"));
    EXPECT_THROW(recodeForV23(empty), parseError);
}

TEST(Id3Text, CommentLookupsAndGaplessInfo)
{
    auto comment = [](const std::string& description, const std::string& text) {
        frame f = Raw("COMM", {});
        setText(f, description.c_str(), encLatin1);
        appendText(f, text.c_str());
        return f;
    };
    tag t;
    t.frames = {comment("iTunSMPB", " 00000000 00000000 00000000 0000000000000000"),
                comment("iTunSMPB", " 00000000 00000840 000001C0 0000000000A8B6C0 00000000"),
                comment("", "plain"), Raw("TIT2", B({0, 'x'}))};
    u64 delay = 0, length = 0;
    EXPECT_TRUE(findGaplessInfo(t, delay, length));
    // The first comment with this description holds only zeros and is passed over for the next.
    // Its second number gives the delay and its fourth the length, both hexadecimal: 840 is 2112.
    EXPECT_EQ(delay, 0x840u);
    EXPECT_EQ(length, 0xA8B6C0u);
    std::string text;
    EXPECT_TRUE(findCommentText(t, "", text));
    // An empty description matches only a comment whose description is empty; it does not stand
    // for any comment, or the first one would have been returned.
    EXPECT_EQ(text, "plain");
    // A title frame is no comment, so even an empty description does not match it.
    EXPECT_FALSE(commentHasDescription(t.frames[3], ""));
    EXPECT_TRUE(removeComments(t, "iTunSMPB"));
    // Both comments with the description go in one call, not just the first, and the other two
    // frames stay.
    EXPECT_EQ(t.frames.size(), 2u);
    EXPECT_FALSE(findGaplessInfo(t, delay, length));
    EXPECT_FALSE(findCommentText(t, "other", text));
    EXPECT_TRUE(isUserText(Raw("TXXX", {})));
    EXPECT_TRUE(isPlainTextFrame(Raw("TIT2", {})));
    // A user text frame starts with a description, so it counts as text but not as plain text. The
    // bodies here are empty: the identifier alone decides.
    EXPECT_FALSE(isPlainTextFrame(Raw("TXXX", {})));
    EXPECT_TRUE(isTextFrame(Raw("TXXX", {})));
}

}  // namespace
