/*
 * Tests the stream readers and writers, the text helpers and the box header parser on small byte
 * strings held in memory. Most cases build their input with helpers such as u32 and box, run one
 * operation, then check both the value and the stream position, because a wrong position would
 * shift whatever is parsed next. Two local readers stand for sources that the in-memory file
 * cannot imitate: one with no known length and one that reports wrong counts. Failures are told
 * apart by exception type and, where it matters, by exact message text.
 */
#include "mp4/stream/Mp4Box.h"
#include "mp4/stream/Mp4Stream.h"
#include "mp4/stream/Mp4Text.h"
#include "mp4/tests/Mp4TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace lib4pm;
using namespace mp4test;

namespace {

// A plain stream with only `read`: every other operation is the default one,
// and `require` accepts anything, as on a source of unknown length.
class plain_reader : public stream_reader {
public:
    std::string bytes;
    size_t position = 0;
    explicit plain_reader(std::string b) : bytes(std::move(b)) {}
    uint64_t read(void* buffer, uint64_t n) override
    {
        // Clamped to what is left, so a short source shows up as a smaller count and not as an
        // exception. Position can't pass the end, which keeps the subtraction from wrapping.
        uint64_t take = std::min<uint64_t>(n, bytes.size() - position);
        memcpy(buffer, bytes.data() + position, take);
        position += take;
        return take;
    }
};

// A parent that hands back more than it was asked for.
class lying_reader : public stream_reader {
public:
    // The buffer is left alone; only the returned count is wrong, and that count is what the
    // caller has to notice.
    uint64_t read(void*, uint64_t n) override { return n + 1; }
    uint64_t skip(uint64_t n) override { return n + 1; }
};

// Runs f and compares the message of the exception it throws. A type derived from E passes as
// well, since the catch is by reference; another std::exception is reported as a failure instead
// of ending the test.
template <class E>
void ExpectThrowText(const std::function<void()>& f, const char* text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type: " << e.what();
    }
}

} // namespace

TEST(Mp4Stream, DefaultOperationsCountShortDataAsTruncation)
{
    // 603 bytes in all: after skipping 598 and reading 2, just "end" is left, so the skip of 10
    // below can return no more than 3.
    plain_reader r(std::string(600, 'x') + "end");
    char buf[8];
    EXPECT_EQ(r.skip(598), 598u);   // three pieces through the scratch buffer
    EXPECT_EQ(r.read_exact(buf, 2), 2u);
    EXPECT_EQ(r.skip(10), 3u);     // stops at the first short piece
    ExpectThrowText<exception_truncation>([&] { r.read_exact(buf, 1); }, "invalid or incomplete data");
    ExpectThrowText<exception_truncation>([&] { r.skip_exact(1); }, "invalid or incomplete data");
    r.require(UINT64_MAX);   // an unbounded source accepts any announcement
}

TEST(Mp4Stream, FileReaderSkipsWithinTheFileAndRequiresRealBytes)
{
    mem_file f(std::string(100, 'a'));
    EXPECT_EQ(f.skip(40), 40u);
    EXPECT_EQ(f.tell(), 40u);
    EXPECT_EQ(f.skip(1000), 60u);   // cut at the end
    EXPECT_EQ(f.tell(), 100u);
    // A position beyond the end is accepted by seek; it is the following skip that reports it, and
    // as an assertion, not as truncation.
    f.seek(101);
    ExpectThrowText<exception_assert>([&] { f.skip(1); }, "assert failure");
    f.seek(90);
    // From 90 exactly ten bytes remain, so 10 is the largest count that passes and 11 the first
    // that fails.
    f.require(10);
    ExpectThrowText<exception_truncation>([&] { f.require(11); }, "invalid or incomplete data");
    // Past the end even a request for zero bytes is refused.
    f.seek(200);
    EXPECT_THROW(f.require(0), exception_truncation);
}

TEST(Mp4Stream, MemoryReaderChecksBeforeCopying)
{
    std::string bytes = "0123456789";
    stream_reader_mem m(bytes.data(), bytes.size());
    char buf[16] = {};
    EXPECT_EQ(m.read(buf, 4), 4u);
    EXPECT_EQ(m.skip(2), 2u);
    // Six of ten bytes are used, so four remain. The exact forms refuse five and leave the
    // position at 6, while the plain read further down hands out the four that exist.
    EXPECT_THROW(m.read_exact(buf, 5), exception_truncation);
    EXPECT_EQ(m.position, 6u);   // nothing consumed by the refused read
    EXPECT_THROW(m.skip_exact(5), exception_truncation);
    EXPECT_EQ(m.read(buf, 16), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(m.skip(1), 0u);
}

TEST(Mp4Stream, AtomViewNeverReadsPastItsBox)
{
    mem_file f("ABCDEFGHIJ");
    stream_reader_atom atom(f, 4);
    char buf[16];
    // The three refusals consume nothing, which the later read proves by still returning "ABCD"
    // from the start of the box. The parent has ten bytes, so it is the view's limit of 4 that
    // stops them.
    ExpectThrowText<exception>([&] { atom.read_exact(buf, 10); }, "attempting to read past end of atom");
    ExpectThrowText<exception_truncation>([&] { atom.require(10); }, "invalid or incomplete data");
    ExpectThrowText<exception>([&] { atom.skip_exact(5); }, "attempting to skip past end of atom");
    EXPECT_EQ(atom.read(buf, 10), 4u);
    EXPECT_EQ(std::string(buf, 4), "ABCD");
    EXPECT_EQ(atom.read(buf, 10), 0u);
    EXPECT_EQ(f.tell(), 4u);

    // A view longer than its file: the view's own limit allows the bytes,
    // the file does not.
    mem_file g("ABCD");
    stream_reader_atom claims(g, 100);
    EXPECT_THROW(claims.require(50), exception_truncation);

    // Finishing a view leaves the parent after the box.
    mem_file h("ABCDEFGHIJ");
    // Two of six bytes are read; finish has to move the parent over the other four.
    stream_reader_atom part(h, 6);
    part.read_exact(buf, 2);
    part.finish();
    EXPECT_EQ(h.tell(), 6u);
    EXPECT_EQ(part.remaining, 0u);

    lying_reader liar;
    stream_reader_atom over(liar, 10);
    // The reader answers 5 to a request for 4. Read and skip both have to catch this, because
    // subtracting the reported count would put the view's remaining length out of step.
    ExpectThrowText<exception>([&] { over.read(buf, 4); }, "bug: stream read more bytes than asked for");
    EXPECT_THROW(over.skip(4), exception_assert);
}

TEST(Mp4Stream, MemcacheTakesTheBoxInOneReadAndServesFromMemory)
{
    mem_file f("headBODY-BYTEStail");
    // The box content starts at 4 and is 10 bytes long, so building the cache moves the file to 14
    // and empties the view before a single byte is asked for.
    f.seek(4);
    stream_reader_atom atom(f, 10);
    stream_reader_memcache cache(atom);
    EXPECT_EQ(f.tell(), 14u);
    EXPECT_EQ(atom.remaining, 0u);
    char buf[10];
    cache.read_exact(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "BODY-");
    // Five bytes are left, so six are refused; the next read still gets the five.
    EXPECT_THROW(cache.read_exact(buf, 6), exception_truncation);
    EXPECT_EQ(cache.read(buf, 10), 5u);

    mem_file short_file("abc");
    // The box claims 1 GiB but the file holds three bytes, so the constructor itself must throw.
    stream_reader_atom lying(short_file, 1u << 30);
    EXPECT_THROW(stream_reader_memcache c(lying), exception_truncation);
}

TEST(Mp4Stream, BigEndianFieldsAndDescriptorLengths)
{
    // The fields take 1 + 2 + 3 + 4 + 8 = 18 bytes, so one more read_u8 meets the end.
    mem_file f(join({u8(0xAB), u16(0x1234), u24(0x56789A), u32(0xDEADBEEF), u64(0x0102030405060708ull)}));
    EXPECT_EQ(f.read_u8(), 0xABu);
    EXPECT_EQ(f.read_u16be(), 0x1234u);
    EXPECT_EQ(f.read_u24be(), 0x56789Au);
    EXPECT_EQ(f.read_u32be(), 0xDEADBEEFu);
    EXPECT_EQ(f.read_u64be(), 0x0102030405060708ull);
    EXPECT_THROW(f.read_u8(), exception_truncation);

    // Seven bits come from each byte, and a set high bit announces another: 0x81 0x7F gives (1 <<
    // 7) + 127 = 255. In the last row the fourth byte still has its high bit set, yet reading
    // stops there and leaves 0x05 unread.
    struct Case {
        std::string bytes;
        uint32_t value;
        uint64_t consumed;
    } cases[] = {
        {"\x05", 5, 1},
        {"\x81\x7F", 255, 2},
        {"\x80\x80\x80\x22", 0x22, 4},
        {std::string("\x80\x80\x80\x80\x05", 5), 0, 4},   // never more than four bytes
    };
    for (const Case& c : cases) {
        mem_file d(c.bytes);
        EXPECT_EQ(d.read_descriptor_length(), c.value);
        EXPECT_EQ(d.tell(), c.consumed);
    }
}

TEST(Mp4Stream, ArrayReadersRefuseCountsTheDataCannotHold)
{
    mem_file f(join({u32(1), u32(2), u32(0xFFFFFFFF), u64(5)}));
    std::vector<uint32_t> v32;
    f.read_u32be_array(v32, 3);
    EXPECT_EQ(v32, (std::vector<uint32_t>{1, 2, 0xFFFFFFFF}));
    std::vector<uint64_t> v64;
    f.read_u64be_array(v64, 1);
    EXPECT_EQ(v64, (std::vector<uint64_t>{5}));

    f.seek(0);
    std::vector<uint64_t> wide;
    f.read_u32be_array_wide(wide, 3);
    EXPECT_EQ(wide, (std::vector<uint64_t>{1, 2, 0xFFFFFFFF}));

    // Values beyond the 256-value batches of the widening reader.
    std::string many;
    // 600 values need batches of 256, 256 and 88, so both full and partial batches occur. The
    // vector still holds three values from before; a size of 600 shows that they are replaced, not
    // appended to.
    for (uint32_t i = 0; i < 600; i++)
        many += u32(i * 7);
    mem_file m(many);
    m.read_u32be_array_wide(wide, 600);
    ASSERT_EQ(wide.size(), 600u);
    EXPECT_EQ(wide[599], 599u * 7);

    // Two 32-bit members without padding, so two records take four consecutive values from the
    // stream.
    struct pair32 {
        uint32_t a, b;
    };
    mem_file p(join({u32(3), u32(1024), u32(1), u32(7)}));
    std::vector<pair32> pairs;
    p.read_u32be_records(pairs, 2);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].a, 1u);
    EXPECT_EQ(pairs[1].b, 7u);

    // Counts of a damaged table: refused before any memory is sized for them.
    mem_file tiny(u32(1));
    std::vector<uint32_t> untouched;
    // The counts are picked so that a byte size computed carelessly would wrap: 0x40000000 * 4 no
    // longer fits 32 bits, and UINT64_MAX / 4 * 8 no longer fits 64. The file holds four bytes.
    EXPECT_THROW(tiny.read_u32be_array(untouched, 0x40000000), exception_truncation);
    EXPECT_EQ(untouched.capacity(), 0u);
    EXPECT_THROW(tiny.read_u64be_array(v64, UINT64_MAX / 4), exception_truncation);
    EXPECT_THROW(tiny.read_u32be_array_wide(wide, 0xFFFFFFFF), exception_truncation);
    EXPECT_THROW(tiny.read_u32be_records(pairs, UINT64_MAX / 2), exception_truncation);
    EXPECT_THROW(tiny.read_packed_array(untouched, 0xFFFFFFFF, 8), exception_truncation);
    EXPECT_THROW(tiny.read_text_field(1u << 30), exception_truncation);
}

TEST(Mp4Stream, PackedArraysTakeValuesMostSignificantBitFirst)
{
    // Values run across byte borders: 0xF5 0x80 is 1111 0101 1000 0000, and in groups of three
    // bits that starts 111, 101, 011, giving 7, 5, 3.
    struct Case {
        unsigned bits;
        std::string bytes;
        std::vector<uint32_t> values;
    } cases[] = {
        {4, "\x12\x34\x50", {1, 2, 3, 4, 5}},
        {8, "\xFF\x01", {255, 1}},
        {12, "\xAB\xCD\xEF", {0xABC, 0xDEF}},
        {16, "\x01\x02\x03\x04", {0x0102, 0x0304}},
        {1, "\xA0", {1, 0, 1}},
        {32, "\xDE\xAD\xBE\xEF", {0xDEADBEEF}},
        {3, "\xF5\x80", {7, 5, 3}},
    };
    for (const Case& c : cases) {
        mem_file f(c.bytes);
        std::vector<uint32_t> out;
        f.read_packed_array(out, c.values.size(), c.bits);
        EXPECT_EQ(out, c.values) << c.bits << " bits";
        // The last byte is consumed whole even if partly used: five values of 4 bits are 20 bits
        // and take 3 bytes.
        EXPECT_EQ(f.tell(), (c.values.size() * c.bits + 7) / 8);
    }
    // The widths just outside 1 to 32.
    for (unsigned bad : {0u, 33u}) {
        mem_file f("\x01\x02");
        std::vector<uint32_t> out;
        ExpectThrowText<exception>([&] { f.read_packed_array(out, 1, bad); }, "Invalid data");
    }
}

TEST(Mp4Stream, TextFieldsStopAtTheFirstZero)
{
    // The length 9 is given because the literal contains a zero. The field is consumed in full
    // although only "Name" is returned, otherwise the second call would start within "junk".
    mem_file f(std::string("Name\0junk", 9) + "next");
    EXPECT_EQ(f.read_text_field(9), "Name");
    EXPECT_EQ(f.read_text_field(4), "next");
}

TEST(Mp4Stream, WritersAndMembuffer)
{
    membuffer b;
    b.write("", 0);
    EXPECT_EQ(b.used, 0u);
    b.write_u8(1);
    b.write_u16be(0x0203);
    b.write_u24be(0x040506);
    b.write_u32be(uint32_t(0x0708090A));
    b.write_u64be(0x0B0C0D0E0F101112ull);
    b.write_u32be(uint64_t(0xFFFFFFFF));
    // One above the largest 32-bit value. The refused write must add nothing, as the sum checked
    // below has no entry for it.
    EXPECT_THROW(b.write_u32be(uint64_t(0x100000000ull)), exception_overflow);
    b.write_zeros(600);
    EXPECT_EQ(b.used, 1u + 2 + 3 + 4 + 8 + 4 + 600);
    // Bytes 0 to 2 hold the first two values, so the 24-bit one starts at 3. The 64-bit value
    // fills 10 to 17, its lowest byte last, and the next field starts at 18.
    EXPECT_EQ(b.data[3], 4u);
    EXPECT_EQ(b.data[17], 0x12u);
    EXPECT_EQ(b.data[18], 0xFFu);

    membuffer outer;
    outer.write(b);
    EXPECT_EQ(outer.data, b.data);
}

TEST(Mp4Stream, NumbersAndNarrowing)
{
    // INT64_MIN is the case that breaks a conversion by negation, since its magnitude does not fit
    // int64_t.
    struct Case {
        int64_t v;
        const char* text;
    } cases[] = {{-5, "-5"}, {0, "0"}, {42, "42"}, {INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}};
    for (const Case& c : cases)
        EXPECT_EQ(lib4pm::to_string(c.v), c.text);
    EXPECT_EQ(narrow_u32(0xFFFFFFFFull), 0xFFFFFFFFu);
    ExpectThrowText<exception_overflow>([] { narrow_u32(0x100000000ull); }, "overflow");
}

TEST(Mp4Stream, CopiesStopAtShortSourcesAndExtendFiles)
{
    mem_file src("0123456789");
    membuffer out;
    EXPECT_EQ(copy_stream(src, out, 4), 4u);
    EXPECT_EQ(copy_stream(src, out, 100), 6u);
    EXPECT_EQ(std::string(out.data.begin(), out.data.end()), "0123456789");

    // Five bytes are left from here, one fewer than asked for.
    src.seek(5);
    EXPECT_THROW(copy_stream_exact(src, out, 6), exception_truncation);

    mem_file_rw dst;
    dst.bytes = "abc";
    // Writing starts on the "c": that byte is overwritten and the other four extend the file.
    dst.seek(2);
    src.seek(0);
    EXPECT_EQ(copy_stream_exact(src, dst, 5), 5u);
    EXPECT_EQ(dst.bytes, "ab01234");
}

TEST(Mp4Stream, Utf8Validation)
{
    // The five and six byte rows carry 0x200000 and 0x4000000, the smallest code points allowed at
    // those lengths, so they also pin the overlong limit from its valid side.
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x8E\xB5", true},
        {"\xF8\x88\x80\x80\x80", true},       // five-byte form
        {"\xFC\x84\x80\x80\x80\x80", true},   // six-byte form
        {"\xC0\xAF", false},                  // overlong
        {"\xE0\x80\xAF", false},              // overlong
        {"\xC3", false},                      // cut short
        {"\xC3\x28", false},                  // bad continuation
        {"\x80", false},
        {"\xFE", false},
        {std::string("ok\0\xFF", 4), true},   // a zero byte ends the check
    };
    for (const Case& c : cases) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(is_valid_utf8(p, p + c.bytes.size()), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Mp4Stream, Utf16ToUtf8)
{
    // The unpaired 0xD83C becomes the three bytes 0xED 0xA0 0xBC, and the "x" behind it must not
    // be swallowed as a second half.
    struct Case {
        std::vector<uint16_t> units;
        std::string text;
    } cases[] = {
        {{'A', 'B'}, "AB"},
        {{0xE9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
        {{0xD83C, 0xDFB5}, "\xF0\x9F\x8E\xB5"},
        {{0xD83C, 'x'}, "\xED\xA0\xBCx"},   // unpaired high surrogate taken as itself
        {{'A', 0, 'B'}, "A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf16_to_utf8(c.units.data(), c.units.size()), c.text);
}

TEST(Mp4Stream, CaseBlindComparisonFoldsOnlyAsciiLetters)
{
    EXPECT_EQ(compare_nocase("Title", "tITLE"), 0);
    EXPECT_LT(compare_nocase("abc", "ABD"), 0);
    EXPECT_LT(compare_nocase("ab", "abc"), 0);
    EXPECT_GT(compare_nocase("\xC3\xA9", "z"), 0);   // bytes compare unsigned
    // The last bytes, 0xA9 and 0x89, differ by 0x20 just as ASCII letter cases do, but lie outside
    // 'A' to 'Z'. The same distance separates "[" and "{".
    EXPECT_NE(compare_nocase("\xC3\xA9", "\xC3\x89"), 0);
    EXPECT_NE(compare_nocase("[", "{"), 0);
    EXPECT_TRUE(starts_with_nocase("ReplayGain_track_gain", "replaygain_"));
    EXPECT_FALSE(starts_with_nocase("replay", "replaygain_"));
}

TEST(Mp4Box, HeaderForms)
{
    // The size field counts the header itself. A size of 12 leaves 4 payload bytes after the
    // 8-byte header, and a 64-bit size of 16 is all header, so 15 can't be valid.
    struct Case {
        const char* what;
        std::string bytes;
        unsigned flags;
        bool valid;
        uint64_t payload;
        uint32_t header;
    } cases[] = {
        {"plain", u32(12) + "free" + "abcd", 0, true, 4, 8},
        {"64-bit size 16", u32(1) + "mdat" + u64(16), 0, true, 0, 16},
        {"64-bit size 15", u32(1) + "mdat" + u64(15), 0, false, 0, 0},
        {"64-bit size cut short", u32(1) + "mdat" + "\0\0\0", 0, false, 0, 0},
        {"size 0", u32(0) + "mdat" + "rest", 0, false, 0, 0},
        {"size 7", u32(7) + "free", 0, false, 0, 0},
        {"short header", "\0\0\0", 0, false, 0, 0},
        {"control characters", u32(8) + std::string("\x01\0\0\0", 4), 0, false, 0, 0},
        {"control characters allowed", u32(8) + std::string("\x01\0\0\0", 4), box_allow_control, true, 0, 8},
        {"ID3v1 block", "TAG" + std::string(125, 'x'), box_tolerate_id3v1, false, 0, 0},
    };
    for (const Case& c : cases) {
        mem_file f(c.bytes);
        box_header h;
        bool ok = read_box_header(f, c.flags, h);
        EXPECT_EQ(ok, c.valid) << c.what;
        if (ok && c.valid) {
            EXPECT_EQ(h.payload, c.payload) << c.what;
            EXPECT_EQ(h.header_length, c.header) << c.what;
        }
    }

    // On a source that cannot tell its length the ID3v1 bytes are taken as
    // a header.
    plain_reader unbounded("TAG" + std::string("xtitle", 6) + std::string(119, 'x'));
    box_header h;
    EXPECT_TRUE(read_box_header(unbounded, box_tolerate_id3v1, h));
    EXPECT_EQ(h.type, fourcc("titl"));
}

TEST(Mp4Box, ChildHeadersAreCheckedAgainstTheirParent)
{
    // A child that claims 100 bytes more than its parent holds is cut.
    mem_file f(u32(120) + "abcd" + std::string(12, 'x'));
    box_header h = read_child_header(f, 20, 0);
    EXPECT_EQ(h.payload, 12u);

    mem_file zero(u32(0) + "abcd");
    ExpectThrowText<exception>([&] { read_child_header(zero, 100, 0); }, "invalid box/atom header");
    // The 64-bit form needs a 16-byte header, more than the 12 bytes the parent has left.
    mem_file big(u32(1) + "abcd" + u64(40));
    ExpectThrowText<exception>([&] { read_child_header(big, 12, 0); }, "invalid box/atom header");
}

TEST(Mp4Box, WalkerVisitsChildrenAndSkipsWhatTheyLeave)
{
    // The sizes seen by the callback leave out the header, so the 8-byte and 16-byte header forms
    // report their payloads alike.
    std::string payload = box("aaaa", "12345") + box64("bbbb", "xy") + box("cccc", "");
    mem_file f(payload + "after");
    std::vector<std::string> seen;
    walk_boxes(
        [&](stream_reader& r, uint32_t type, uint64_t size) {
            char t[5] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type), 0};
            seen.push_back(std::string(t) + ":" + std::to_string(size));
            if (type == fourcc("aaaa"))
                r.read_u8();   // the rest is skipped by the walker
        },
        f, payload.size());
    EXPECT_EQ(seen, (std::vector<std::string>{"aaaa:5", "bbbb:2", "cccc:0"}));
    EXPECT_EQ(f.tell(), payload.size());

    // A child running past the end of the file is refused before its
    // parser runs.
    mem_file cut(box("aaaa", "12345").substr(0, 10));
    bool ran = false;
    EXPECT_THROW(walk_boxes([&](stream_reader&, uint32_t, uint64_t) { ran = true; }, cut, 13), exception_truncation);
    EXPECT_FALSE(ran);

    mem_file empty("");
    // An empty callback is reported even when there is no child to pass to it.
    EXPECT_THROW(walk_boxes(box_function(), empty, 0), std::bad_function_call);
}
