// The tag writer over crafted files in memory: where the new "moov" goes in
// each layout, what moves and what is kept, the chunk and fragment offsets
// after a rewrite, the refusals, and a failure at every single write step.
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "mp4/writer/Mp4Layout.h"
#include "mp4/writer/Mp4TagWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace lib4pm;
using namespace mp4test;

namespace {

// Four 100-byte samples in two chunks, each byte telling its sample.
const std::string kMedia = std::string(100, 'A') + std::string(100, 'B') + std::string(100, 'C') + std::string(100, 'D');
const std::string kId3v1 = "TAG" + std::string(125, 't');

std::string MoovAt(uint32_t media, const std::string& udta = "")
{
    return box("moov", {mvhd(44100, 4096), aac_trak(1, media), box("udta", udta)});
}

// A file from top-level parts: "ftyp", "moov", "mdat", "free:N", "uuid:N",
// "mdat0" (media running to the end, size 0), "id3v1" (trailing tag).  The
// chunk offsets point at the media wherever it lands.
std::string Build(const std::vector<std::string>& parts, const std::string& udta = "")
{
    auto assemble = [&](uint32_t media) {
        std::string file;
        uint32_t media_at = 0;
        for (const std::string& p : parts) {
            if (p == "ftyp")
                file += ftyp();
            else if (p == "moov")
                file += MoovAt(media, udta);
            else if (p == "mdat" || p == "mdat0") {
                media_at = uint32_t(file.size() + 8);
                file += p == "mdat" ? box("mdat", kMedia) : u32(0) + "mdat" + kMedia;
            } else if (p == "id3v1")
                file += kId3v1;
            else {
                size_t colon = p.find(':');
                uint32_t n = p.substr(colon + 1) == "moov" ? uint32_t(MoovAt(0, udta).size())
                                                            : uint32_t(std::stoul(p.substr(colon + 1)));
                file += u32(n) + p.substr(0, colon) + zeros(n - 8);
            }
        }
        return std::make_pair(file, media_at);
    };
    uint32_t media = assemble(0).second;
    return assemble(media).first;
}

// "type:size" of every top-level box, "tail:N" for trailing bytes.
std::string Layout(const std::string& bytes)
{
    mem_file f(bytes);
    file_layout l = scan_layout(f);
    std::ostringstream s;
    for (const top_box& b : l.boxes) {
        uint32_t t = b.type;
        s << char(t >> 24) << char(t >> 16) << char(t >> 8) << char(t) << ":" << b.size << " ";
    }
    if (l.trailing())
        s << "tail:" << l.trailing() << " ";
    std::string out = s.str();
    return out.empty() ? out : out.substr(0, out.size() - 1);
}

// Plays as a player would: the first "moov" counts.  "" when the samples
// read back as they were written, else what is wrong.
std::string Plays(std::string bytes, std::string* title = nullptr)
{
    try {
        mem_file probe(bytes);
        file_layout l = scan_layout(probe);
        bool first = true;
        for (const top_box& b : l.boxes) {
            if (b.type != fourcc("moov"))
                continue;
            if (!first)
                memcpy(&bytes[b.position + 4], "free", 4);
            first = false;
        }
        if (first)
            return "no moov";
        mem_file f(bytes);
        mp4file m;
        m.open(f, true, load_everything);
        if (m.track_count() != 1)
            return "tracks: " + std::to_string(m.track_count());
        for (uint64_t s = 0; s < 4; s++) {
            char buffer[100];
            SampleTableAt5(m, 0, s, f, buffer, sizeof buffer);
            if (std::string(buffer, 100) != kMedia.substr(s * 100, 100))
                return "sample " + std::to_string(s) + " moved";
        }
        if (title) {
            auto it = m.file_tags().find(std::string_view("title"));
            *title = it == m.file_tags().end() ? "" : *it->second.values[0];
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A "udta" payload holding a title, padded to `size` bytes when asked.
std::string Udta(const std::string& title, size_t size = 0)
{
    std::string item = box("\xA9nam", box("data", u32(1) + u32(0) + title));
    std::string meta = box("meta", u32(0) + fullbox("hdlr", 0, 0, u32(0) + "mdirappl" + zeros(9)) + box("ilst", item));
    if (size > meta.size())
        meta += box("free", zeros(size - meta.size() - 8));
    return meta;
}

class mem_server : public temporary_file_server {
public:
    mem_file_rw file;
    bool made = false;
    file_reader_writer* create() override
    {
        made = true;
        return &file;
    }
};

// The new "moov" payload for `bytes` whose box has exactly `moov_size` bytes.
std::string PayloadOfSize(const std::string& bytes, uint64_t moov_size)
{
    mem_file f(bytes);
    membuffer bare = makeNewMoov(f, nullptr, 0);
    EXPECT_GE(moov_size, bare.used + 8) << "no payload that small";
    uint64_t pad = moov_size - 8 - bare.used;
    std::string udta = pad >= 8 ? box("free", zeros(pad - 8)) : zeros(pad);
    mem_file g(bytes);
    membuffer m = makeNewMoov(g, reinterpret_cast<const uint8_t*>(udta.data()), udta.size());
    return std::string(m.data.begin(), m.data.end());
}

struct Placed {
    std::string file;
    bool rewritten = false;
    std::string error;
};

Placed Replace(const std::string& bytes, const std::string& payload, const rewrite_options* options = nullptr,
               uint32_t flags = 0)
{
    mem_file_rw f(bytes);
    mem_server server;
    Placed p;
    try {
        file_reader_writer* out = replace_moov(nullptr, f, server, flags,
                                               reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), options);
        EXPECT_EQ(out != nullptr, server.made);
        p.rewritten = out != nullptr;
        p.file = out ? server.file.bytes : f.bytes;
    } catch (const std::exception& e) {
        p.error = e.what();
        EXPECT_EQ(f.bytes, bytes) << "a refused write changed the file";
        EXPECT_FALSE(server.made) << "a refused write made a temporary file";
    }
    return p;
}

uint64_t MoovSize(const std::string& bytes)
{
    mem_file f(bytes);
    return read_moov_payload(f, true).size() + 8;
}

// ------------------------------------------------------------------ placing before the media

struct PlaceCase {
    const char* name;
    std::vector<std::string> parts;
    int64_t hole_minus_new;   // the new "moov" is this much smaller than the hole
    uint32_t padding;
    uint32_t flags;
    const char* layout;       // with M for the new "moov" size
    bool rewritten;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class PlaceBeforeMedia : public testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceBeforeMedia, DecisionAndLayout)
{
    const PlaceCase& c = GetParam();
    const std::string file = Build(c.parts);
    // The hole: the "moov" and free boxes between the first box of content
    // and the media, or the old "moov" size when it lies elsewhere.
    mem_file probe(file);
    file_layout l = scan_layout(probe);
    uint64_t hole = 0;
    for (size_t i = l.boxes[0].type == fourcc("ftyp") ? 1 : 0;
         i < l.boxes.size() && (l.boxes[i].type == fourcc("moov") || l.boxes[i].type == fourcc("free")); i++)
        hole += l.boxes[i].size;
    if (!hole)
        hole = MoovSize(file);
    const uint64_t m = uint64_t(int64_t(hole) - c.hole_minus_new);
    rewrite_options o;
    o.padding = c.padding;
    Placed p = Replace(file, PayloadOfSize(file, m), &o, c.flags);
    ASSERT_EQ(p.error, "");
    std::string expected = c.layout;
    for (size_t at; (at = expected.find('M')) != std::string::npos;)
        expected.replace(at, 1, std::to_string(m));
    EXPECT_EQ(Layout(p.file), expected);
    EXPECT_EQ(p.rewritten, c.rewritten);
    EXPECT_EQ(Plays(p.file), "");
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, PlaceBeforeMedia,
    testing::Values(
        PlaceCase{"ExactHole", {"ftyp", "moov", "free:200", "mdat"}, 0, 0, 0, "ftyp:24 moov:M mdat:408", false},
        PlaceCase{"HoleWithRoomForFree", {"ftyp", "moov", "free:200", "mdat"}, 8, 0, 0, "ftyp:24 moov:M free:8 mdat:408", false},
        PlaceCase{"HoleOneToSevenOver", {"ftyp", "moov", "free:200", "mdat"}, 5, 0, 0, "ftyp:24 moov:M free:4096 mdat:408", true},
        PlaceCase{"HoleTooSmall", {"ftyp", "moov", "mdat"}, -10, 1024, 0, "ftyp:24 moov:M free:1024 mdat:408", true},
        PlaceCase{"MoovAfterMedia", {"ftyp", "mdat", "moov", "free:50"}, 0, 0, 0, "ftyp:24 moov:M free:4096 mdat:408", true},
        PlaceCase{"TooMuchSlack", {"ftyp", "moov", "free:70000", "mdat"}, 70000, 0, 0, "ftyp:24 moov:M free:4096 mdat:408", true},
        PlaceCase{"SlackFromPadding", {"ftyp", "moov", "free:70000", "mdat"}, 70000, 40000, 0, "ftyp:24 moov:M free:70000 mdat:408", false},
        PlaceCase{"EarlierOfEqualHoles", {"ftyp", "moov", "uuid:40", "free:moov", "mdat"}, 0, 0, 0,
                  "ftyp:24 moov:M uuid:40 free:M mdat:408", false},
        PlaceCase{"NoFtypMoovAtZero", {"moov", "free:100", "mdat"}, 0, 0, 0, "moov:M mdat:408", false},
        PlaceCase{"OptimizeFlag", {"ftyp", "moov", "free:100", "mdat"}, 8, 0, relayout_optimize, "ftyp:24 moov:M mdat:408", true},
        PlaceCase{"TrailingTagInPlace", {"ftyp", "moov", "free:100", "mdat", "id3v1"}, 8, 0, 0,
                  "ftyp:24 moov:M free:8 mdat:408 free:M tail:128", false},
        PlaceCase{"TrailingTagOnRewrite", {"ftyp", "mdat", "moov", "id3v1"}, 0, 0, 0,
                  "ftyp:24 moov:M free:4096 mdat:408 tail:128", true},
        PlaceCase{"MediaToTheEndIsRemapped", {"ftyp", "moov", "free:100", "mdat0"}, 100, 0, 0,
                  "ftyp:24 moov:M free:4096 tail:408", true}));

TEST(Mp4Writer, HoleSearchStopsAtMediaAndRespectsFlags)
{
    // A non-zero flag and a free total equal to the new size: nothing to do.
    const std::string file = Build({"ftyp", "moov", "mdat"});
    Placed same = Replace(file, PayloadOfSize(file, MoovSize(file)), nullptr, 2);
    EXPECT_EQ(same.file, file);
    EXPECT_FALSE(same.rewritten);
    // Free space after the media counts for nothing: the "moov" cannot go there.
    const std::string behind = Build({"ftyp", "mdat", "free:5000", "moov"});
    Placed p = Replace(behind, PayloadOfSize(behind, MoovSize(behind)));
    EXPECT_TRUE(p.rewritten);
    EXPECT_EQ(Layout(p.file), "ftyp:24 moov:" + std::to_string(MoovSize(behind)) + " free:4096 mdat:408");
    // No box after "ftyp": no place at all.
    EXPECT_EQ(Replace(Build({"ftyp", "moov"}), PayloadOfSize(file, MoovSize(file))).error,
              "malformed file, cannot update tags");
    EXPECT_EQ(Replace("", "x").error, "malformed file, cannot update tags");
}

TEST(Mp4Writer, ChunkOffsetsAreRemapped)
{
    // "co64" moves by exactly the distance the media moved; a 32-bit entry
    // that no longer fits is an overflow, a table longer than its box invalid.
    std::string stbl = box("stbl", {fullbox("co64", 0, 0, u32(2) + u64(100) + u64(uint64_t(5) << 32)),
                                    fullbox("stco", 0, 0, u32(1) + u32(300))});
    std::string payload = box("trak", box("mdia", box("minf", stbl)));
    std::vector<uint8_t> bytes(payload.begin(), payload.end());
    remap_chunk_offsets(bytes, [](uint64_t o) { return o + 1000; });
    std::string out(bytes.begin(), bytes.end());
    EXPECT_NE(out.find(u64(1100) + u64((uint64_t(5) << 32) + 1000)), std::string::npos);
    EXPECT_NE(out.find(u32(1) + u32(1300)), std::string::npos);
    EXPECT_THROW(remap_chunk_offsets(bytes, [](uint64_t o) { return o + (uint64_t(1) << 32); }), exception_overflow);
    std::string bad = box("trak", box("mdia", box("minf", box("stbl", fullbox("stco", 0, 0, u32(3) + u32(1))))));
    std::vector<uint8_t> b2(bad.begin(), bad.end());
    try {
        remap_chunk_offsets(b2, [](uint64_t o) { return o; });
        ADD_FAILURE();
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "invalid stco atom");
    }
    // An offset inside a removed box cannot be remapped.
    box_list list = {{fourcc("mdat"), 100, 50, 1000}};
    EXPECT_EQ(remap_offset(list, 149), 1049u);
    EXPECT_THROW(remap_offset(list, 150), exception);
}

// ------------------------------------------------------------------ after the media

struct EndCase {
    const char* name;
    std::vector<std::string> parts;
    const char* layout;   // M: new "moov" size, O: old one's
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WriteAtEnd : public testing::TestWithParam<EndCase> {};

TEST_P(WriteAtEnd, Layout)
{
    const EndCase& c = GetParam();
    std::string file = Build(c.parts);
    const uint64_t old_size = MoovSize(file);
    mem_file_rw f(file);
    std::string udta = Udta("New");
    update_tags_in_place(f, reinterpret_cast<const uint8_t*>(udta.data()), udta.size());
    std::string expected = c.layout;
    for (size_t at; (at = expected.find('O')) != std::string::npos;)
        expected.replace(at, 1, std::to_string(old_size));
    for (size_t at; (at = expected.find('M')) != std::string::npos;)
        expected.replace(at, 1, std::to_string(MoovSize(f.bytes)));
    EXPECT_EQ(Layout(f.bytes), expected);
    std::string title;
    const bool media = std::find(c.parts.begin(), c.parts.end(), "mdat") != c.parts.end();
    EXPECT_EQ(Plays(f.bytes, &title), media ? "" : "sample 0 moved");
    EXPECT_EQ(title, media ? "New" : "");
    if (file.size() >= 128 && file.substr(file.size() - 128) == kId3v1) {
        EXPECT_EQ(f.bytes.substr(f.bytes.size() - 128), kId3v1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, WriteAtEnd,
    testing::Values(EndCase{"MoovFirst", {"ftyp", "moov", "mdat"}, "ftyp:24 free:O mdat:408 moov:M"},
                    EndCase{"MoovLastGoesAfterIt", {"ftyp", "mdat", "moov"}, "ftyp:24 mdat:408 free:O moov:M"},
                    EndCase{"FreeAfterMediaTakesIt", {"ftyp", "mdat", "moov", "free:2000"}, "ftyp:24 mdat:408 free:O moov:M"},
                    EndCase{"FtypCountsAsMedia", {"ftyp", "moov"}, "ftyp:24 free:O moov:M"},
                    EndCase{"TrailingTagKept", {"ftyp", "moov", "mdat", "id3v1"}, "ftyp:24 free:O mdat:408 moov:M tail:128"}));

TEST(Mp4Writer, RepeatedWritesAtTheEndStayBounded)
{
    std::string file = Build({"ftyp", "moov", "mdat"});
    mem_file_rw f(file);
    std::string udta = Udta("Same", 300);
    size_t largest = 0;
    for (int i = 0; i < 6; i++) {
        update_tags_in_place(f, reinterpret_cast<const uint8_t*>(udta.data()), udta.size());
        largest = std::max(largest, f.bytes.size());
        ASSERT_EQ(Plays(f.bytes), "") << i;
    }
    const uint64_t m = MoovSize(f.bytes);
    // Two places after the media serve in turn; the file never holds more.
    EXPECT_LE(largest, file.size() + 2 * m);
}

TEST(Mp4Writer, MakeNewMoov)
{
    // The old "udta" goes wherever it was; the new one is the last child; a
    // 64-bit child header becomes a 32-bit one; an empty payload is 8 bytes.
    std::string moov = box("moov", {mvhd(1000, 10), box("udta", "old"), box64("uuid", "sixty-four"), box("skip", "")});
    std::string file = ftyp() + moov + box("mdat", "x");
    mem_file f(file);
    membuffer m = makeNewMoov(f, nullptr, 0);
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()),
              mvhd(1000, 10) + box("uuid", "sixty-four") + box("skip", "") + box("udta", ""));

    auto error = [](const std::string& bytes) {
        mem_file_rw rw(bytes);
        try {
            update_tags_in_place(rw, nullptr, 0);
        } catch (const std::exception& e) {
            EXPECT_EQ(rw.bytes, bytes);
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error(ftyp() + box("mdat", "x")), "moov box not found");
    EXPECT_EQ(error(ftyp() + box("moov", u32(3) + "abcd") + box("mdat", "x")), "invalid box/atom header");
    EXPECT_EQ(error(box("moov", mvhd(1000, 10)) + box("free", "")), "cannot update tag, would rewrite entire file");
    // A box that claims more than the file holds is not written after.
    EXPECT_EQ(error(ftyp() + moov + u32(5000) + "mdat" + "short"), "invalid or incomplete data");
    // Media running to the end cannot be moved to make room.
    EXPECT_EQ(error(Build({"ftyp", "moov", "mdat0"})), "cannot move the data after the last box: it may hold media");
}

// ------------------------------------------------------------------ fragments

// A fragmented file: "sidx", a "moof" with an explicit base offset, one with
// default-base-is-moof, and an "mfra" naming both by position.
std::string Fragmented(uint32_t shift_hole)
{
    std::string empty_stbl = join({stsd({audio_entry("mp4a", 2, 16, 44100, esds(std::string("\x12\x10", 2)))}),
                                   stts({}), stsz(0, {}), stsc({}), stco({})});
    std::string moov = box("moov", {mvhd(44100, 0), trak(1, mdhd(44100, 0), empty_stbl),
                                    box("mvex", fullbox("trex", 0, 0, u32(1) + u32(1) + u32(1024) + u32(0) + u32(0)))});
    std::string head = ftyp() + moov + (shift_hole ? box("free", zeros(shift_hole - 8)) : "");
    auto trun = [](uint32_t data_offset) {
        return fullbox("trun", 0, 0x000201, u32(2) + u32(data_offset) + u32(100) + u32(100));
    };
    // Sizes do not depend on the values, so lay out once with zeros.
    auto moof1 = [&](uint64_t base) {
        return box("moof", {fullbox("mfhd", 0, 0, u32(1)),
                            box("traf", {fullbox("tfhd", 0, 0x000001, u32(1) + u64(base)), trun(0)})});
    };
    auto moof2 = [&](uint32_t data_offset) {
        return box("moof", {fullbox("mfhd", 0, 0, u32(2)),
                            box("traf", {fullbox("tfhd", 0, 0x020000, u32(1)), trun(data_offset)})});
    };
    auto sidx = [](uint32_t first, uint32_t span) {
        return fullbox("sidx", 0, 0, u32(1) + u32(44100) + u32(0) + u32(first) + u16(0) + u16(1) + u32(span) + u32(2048) +
                                         u32(0x90000000));
    };
    const uint64_t sidx_at = head.size();
    const uint64_t moof1_at = sidx_at + sidx(0, 0).size();
    const uint64_t mdat1_at = moof1_at + moof1(0).size();
    const uint64_t moof2_at = mdat1_at + 208;
    const uint64_t mdat2_at = moof2_at + moof2(0).size();
    const uint32_t span = uint32_t(mdat2_at + 208 - moof1_at);
    auto tfra = fullbox("tfra", 0, 0, u32(1) + u32(0) + u32(2) + u32(0) + u32(uint32_t(moof1_at)) + u8(1) + u8(1) + u8(1) +
                                          u32(2048) + u32(uint32_t(moof2_at)) + u8(2) + u8(1) + u8(1));
    std::string mfra = box("mfra", {tfra, fullbox("mfro", 0, 0, u32(uint32_t(tfra.size() + 24)))});
    return head + sidx(0, span) + moof1(mdat1_at + 8) + box("mdat", kMedia.substr(0, 200)) +
           moof2(uint32_t(moof2(0).size() + 8)) + box("mdat", kMedia.substr(200)) + mfra;
}

TEST(Mp4Writer, FragmentOffsetsFollowARewrite)
{
    const std::string file = Fragmented(0);
    ASSERT_EQ(Plays(file), "");
    Placed p = Replace(file, PayloadOfSize(file, MoovSize(file) + 40));
    ASSERT_EQ(p.error, "");
    ASSERT_TRUE(p.rewritten);
    EXPECT_EQ(Plays(p.file), "");
    // "tfra" names each "moof" by its new position, "sidx" reaches the first one.
    size_t tfra = p.file.find("tfra");
    ASSERT_NE(tfra, std::string::npos);
    uint32_t first = load_u32be(reinterpret_cast<const uint8_t*>(&p.file[tfra + 24]));
    uint32_t second = load_u32be(reinterpret_cast<const uint8_t*>(&p.file[tfra + 35]));
    EXPECT_EQ(p.file.substr(first + 4, 4), "moof");
    EXPECT_EQ(p.file.substr(second + 4, 4), "moof");
    EXPECT_GT(second, first);
    size_t sidx = p.file.find("sidx") - 4;
    uint32_t sidx_size = load_u32be(reinterpret_cast<const uint8_t*>(&p.file[sidx]));
    uint32_t to_first = load_u32be(reinterpret_cast<const uint8_t*>(&p.file[sidx + 24]));
    EXPECT_EQ(sidx + sidx_size + to_first, first);
    // After the fragments a "moov" would not be found: refused, untouched.
    mem_file_rw at_end(file);
    std::string udta = Udta("New");
    EXPECT_THROW(update_tags_in_place(at_end, reinterpret_cast<const uint8_t*>(udta.data()), udta.size()), exception);
    EXPECT_EQ(at_end.bytes, file);
    // In place (room in front of the fragments) nothing moves.
    const std::string roomy = Fragmented(400);
    Placed q = Replace(roomy, PayloadOfSize(roomy, MoovSize(roomy) + 40));
    ASSERT_EQ(q.error, "");
    EXPECT_FALSE(q.rewritten);
    EXPECT_EQ(Plays(q.file), "");
    EXPECT_EQ(q.file.substr(q.file.find("sidx") - 4), roomy.substr(roomy.find("sidx") - 4));
}

// ------------------------------------------------------------------ a failure at every step

// Fails the n-th change of the file (write, truncate, flush, shift), as a
// full disk, an I/O error or a kill at that moment would.
class failing_rw : public mem_file_rw {
public:
    int countdown;
    failing_rw(std::string b, int n) : mem_file_rw(std::move(b)), countdown(n) {}
    void step()
    {
        if (countdown-- == 0)
            throw exception("I/O error");
    }
    void write(const void* d, uint64_t n) override
    {
        step();
        mem_file_rw::write(d, n);
    }
    using mem_file_rw::write;
    void truncate(uint64_t n) override
    {
        step();
        mem_file_rw::truncate(n);
    }
    void flush() override { step(); }
    // A shift is one step: on a real disk it leaves the old or the new file.
    void shift_contents(uint64_t offset, int64_t delta) override
    {
        step();
        int left = countdown;
        countdown = -1;
        mem_file_rw::shift_contents(offset, delta);
        countdown = left;
    }
};

struct FaultPath {
    const char* name;
    std::vector<std::string> parts;
    bool at_end;
};

void PrintTo(const FaultPath& c, std::ostream* os) { *os << c.name; }

class FailureAtEveryStep : public testing::TestWithParam<FaultPath> {};

TEST_P(FailureAtEveryStep, LeavesAPlayableFile)
{
    const FaultPath& c = GetParam();
    const std::string file = Build(c.parts, Udta("Old", 200));
    const std::string udta = Udta("New", 200);
    auto run = [&](file_reader_writer& f) {
        mem_server server;
        if (c.at_end)
            update_tags_in_place(f, reinterpret_cast<const uint8_t*>(udta.data()), udta.size());
        else
            update_tags_rewrite(f, server, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), nullptr);
        ASSERT_FALSE(server.made) << "this path is meant to stay in place";
    };
    mem_file_rw whole(file);
    run(whole);
    std::string done_title;
    ASSERT_EQ(Plays(whole.bytes, &done_title), "");
    ASSERT_EQ(done_title, "New");
    int steps = 0;
    for (;; steps++) {
        failing_rw f(file, steps);
        try {
            run(f);
        } catch (const exception&) {
            std::string title;
            EXPECT_EQ(Plays(f.bytes, &title), "") << "failure at step " << steps;
            EXPECT_TRUE(title == "Old" || title == "New") << "[" << title << "] at step " << steps;
            continue;
        }
        EXPECT_EQ(f.bytes, whole.bytes);
        break;
    }
    EXPECT_GE(steps, 5);
}

INSTANTIATE_TEST_SUITE_P(Mp4Writer, FailureAtEveryStep,
                         testing::Values(FaultPath{"AtEnd", {"ftyp", "moov", "mdat"}, true},
                                         FaultPath{"AtEndIntoFree", {"ftyp", "mdat", "moov", "free:4000"}, true},
                                         FaultPath{"AtEndMovingATag", {"ftyp", "moov", "mdat", "id3v1"}, true},
                                         FaultPath{"HoleStaged", {"ftyp", "moov", "free:64", "mdat"}, false},
                                         FaultPath{"HoleStagedWithTag", {"ftyp", "moov", "free:64", "mdat", "id3v1"}, false},
                                         FaultPath{"HoleFree", {"ftyp", "free:2000", "mdat", "moov"}, false}));

} // namespace
