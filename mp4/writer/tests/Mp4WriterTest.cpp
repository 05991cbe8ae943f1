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
#include <memory>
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
// "mdat0" (media running to the end, size 0), "id3v1" (trailing tag),
// "freecut" (a free box whose header claims far more than the file holds, as
// a write cut short leaves it).  The chunk offsets point at the media
// wherever it lands.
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
            else if (p == "freecut")
                file += u32(100000) + "free" + zeros(20);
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

// The payload given by pointer (copied for a rewrite) or handed over as a
// buffer (changed in place); both must place the same bytes.
Placed ReplaceOnce(const std::string& bytes, const std::string& payload, const rewrite_options* options,
                   uint32_t flags, bool handed_over)
{
    mem_file_rw f(bytes);
    mem_server server;
    Placed p;
    try {
        file_reader_writer* out =
            handed_over ? replace_moov(nullptr, f, server, flags, std::vector<uint8_t>(payload.begin(), payload.end()),
                                       options)
                        : replace_moov(nullptr, f, server, flags, reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size(), options);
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

Placed Replace(const std::string& bytes, const std::string& payload, const rewrite_options* options = nullptr,
               uint32_t flags = 0)
{
    Placed p = ReplaceOnce(bytes, payload, options, flags, false);
    Placed q = ReplaceOnce(bytes, payload, options, flags, true);
    EXPECT_EQ(q.error, p.error) << "a handed-over payload is refused otherwise";
    EXPECT_EQ(q.rewritten, p.rewritten) << "a handed-over payload is placed otherwise";
    EXPECT_TRUE(q.file == p.file) << "a handed-over payload gives other bytes";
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
        PlaceCase{"StagedOverFreeSpaceCutShort", {"ftyp", "moov", "free:64", "mdat", "freecut"}, 8, 0, 0,
                  "ftyp:24 moov:M free:8 mdat:408", false},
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
                    EndCase{"TrailingTagKept", {"ftyp", "moov", "mdat", "id3v1"}, "ftyp:24 free:O mdat:408 moov:M tail:128"},
                    // Free space that ends the file is built on, also when its
                    // header claims more than the file holds.
                    EndCase{"OverFreeSpaceCutShort", {"ftyp", "mdat", "moov", "freecut"}, "ftyp:24 mdat:408 free:O moov:M"},
                    EndCase{"OverTooLittleFreeSpace", {"ftyp", "mdat", "moov", "free:20"}, "ftyp:24 mdat:408 free:O moov:M"}));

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

struct FaultPath {
    const char* name;
    std::vector<std::string> parts;
    bool at_end;
    bool model = false;   // the model-based writer, with the title set in the model
};

void PrintTo(const FaultPath& c, std::ostream* os) { *os << c.name; }

class FailureAtEveryStep : public testing::TestWithParam<FaultPath> {};

// One write of the path's new tags: the title "New".
void RunPath(const FaultPath& c, file_reader_writer& f, const std::string& udta)
{
    mem_server server;
    if (c.model) {
        mp4file m;
        m.open(f, true, load_everything);
        m.file_tags()[make_shared_string("title")] = single_value_item("New");
        if (c.at_end)
            m.write_tags_in_place(f, mp4file::edit_refill | mp4file::edit_file_tags);
        else
            m.write_tags_rewrite(f, server, mp4file::edit_refill | mp4file::edit_file_tags);
    } else if (c.at_end) {
        update_tags_in_place(f, reinterpret_cast<const uint8_t*>(udta.data()), udta.size());
    } else {
        update_tags_rewrite(f, server, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), nullptr);
    }
    ASSERT_FALSE(server.made) << "this path is meant to stay in place";
}

TEST_P(FailureAtEveryStep, LeavesAPlayableFile)
{
    const FaultPath& c = GetParam();
    const std::string file = Build(c.parts, Udta("Old", 200));
    const std::string udta = Udta("New", 200);
    auto run = [&](file_reader_writer& f) { RunPath(c, f, udta); };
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

const auto kFaultPaths = testing::Values(FaultPath{"AtEnd", {"ftyp", "moov", "mdat"}, true},
                                         FaultPath{"AtEndIntoFree", {"ftyp", "mdat", "moov", "free:4000"}, true},
                                         FaultPath{"AtEndMovingATag", {"ftyp", "moov", "mdat", "id3v1"}, true},
                                         FaultPath{"HoleStaged", {"ftyp", "moov", "free:64", "mdat"}, false},
                                         FaultPath{"HoleStagedWithTag", {"ftyp", "moov", "free:64", "mdat", "id3v1"}, false},
                                         FaultPath{"HoleFree", {"ftyp", "free:2000", "mdat", "moov"}, false},
                                         FaultPath{"AtEndOverFreeSpaceCutShort", {"ftyp", "mdat", "moov", "freecut"}, true},
                                         FaultPath{"HoleStagedOverFreeSpaceCutShort",
                                                   {"ftyp", "moov", "free:64", "mdat", "freecut"}, false},
                                         FaultPath{"ModelAtEnd", {"ftyp", "moov", "mdat"}, true, true},
                                         FaultPath{"ModelAtEndIntoFree", {"ftyp", "mdat", "moov", "free:4000"}, true, true},
                                         FaultPath{"ModelHoleStaged", {"ftyp", "moov", "free:64", "mdat"}, false, true},
                                         FaultPath{"ModelHoleFree", {"ftyp", "free:2000", "mdat", "moov"}, false, true});

INSTANTIATE_TEST_SUITE_P(Mp4Writer, FailureAtEveryStep, kFaultPaths);

// ------------------------------------------------------------------ flushes and a power loss

// Records what a writer does to the file, a move of the contents as one step.
class recording_rw : public mem_file_rw {
public:
    struct op {
        char kind;   // 'w'rite, 't'runcate, 'f'lush, 's'hift
        uint64_t position;
        std::string bytes;
        int64_t delta;
    };
    std::vector<op> ops;
    bool inside_shift = false;

    explicit recording_rw(std::string b) : mem_file_rw(std::move(b)) {}
    void write(const void* d, uint64_t n) override
    {
        if (!inside_shift)
            ops.push_back({'w', position, std::string(static_cast<const char*>(d), n), 0});
        mem_file_rw::write(d, n);
    }
    using mem_file_rw::write;
    void truncate(uint64_t n) override
    {
        if (!inside_shift)
            ops.push_back({'t', n, {}, 0});
        mem_file_rw::truncate(n);
    }
    void flush() override { ops.push_back({'f', 0, {}, 0}); }
    void shift_contents(uint64_t offset, int64_t delta) override
    {
        ops.push_back({'s', offset, {}, delta});
        inside_shift = true;
        mem_file_rw::shift_contents(offset, delta);
        inside_shift = false;
    }

    static void apply(mem_file_rw& f, const op& o)
    {
        if (o.kind == 'w') {
            f.seek(o.position);
            f.write(o.bytes.data(), o.bytes.size());
        } else if (o.kind == 't') {
            f.truncate(o.position);
        } else if (o.kind == 's') {
            f.shift_contents(o.position, o.delta);
        }
    }
};

class FlushesOfAWrite : public testing::TestWithParam<FaultPath> {};

// A writer that turns the power-loss order off flushes once, at its end: a
// crash of the writer cannot reorder its writes (the step-by-step failures
// above show that every moment leaves the old or the new tags).
TEST_P(FlushesOfAWrite, OneFlushAtTheEndWhenOrderIsOff)
{
    const FaultPath& c = GetParam();
    recording_rw f(Build(c.parts, Udta("Old", 200)));
    f.power_loss_order = false;
    RunPath(c, f, Udta("New", 200));
    int flushes = 0;
    for (const auto& o : f.ops)
        flushes += o.kind == 'f';
    EXPECT_EQ(flushes, 1);
    ASSERT_FALSE(f.ops.empty());
    EXPECT_EQ(f.ops.back().kind, 'f');
}

// By default (nobody asks) a write keeps the order a power loss needs: the
// disk may keep any part of what was written since the last flush (in any
// order), and every such file still plays with the old or the new tags.
TEST_P(FlushesOfAWrite, PowerLossOrderByDefaultSurvivesAnyUnflushedSubset)
{
    const FaultPath& c = GetParam();
    const std::string file = Build(c.parts, Udta("Old", 200));
    recording_rw f(file);
    RunPath(c, f, Udta("New", 200));
    mem_file_rw flushed(file);
    size_t begin = 0;
    int checked = 0;
    while (begin < f.ops.size()) {
        size_t end = begin;
        while (end < f.ops.size() && f.ops[end].kind != 'f')
            end++;
        // A move of the contents works on a replacement that becomes the
        // file at the next flush: it and all that follows it are one unit.
        // Bytes written beyond the flushed end are another: the file system
        // writes them before it records the longer file (ordered data).
        std::vector<std::vector<size_t>> units;
        std::vector<size_t> beyond;
        for (size_t i = begin; i < end; i++) {
            if (f.ops[i].kind == 's') {
                units.emplace_back();
                for (size_t j = i; j < end; j++)
                    units.back().push_back(j);
                break;
            }
            if (f.ops[i].kind == 'w' && f.ops[i].position >= flushed.bytes.size())
                beyond.push_back(i);
            else
                units.push_back({i});
        }
        if (!beyond.empty())
            units.push_back(beyond);
        const size_t n = units.size();
        ASSERT_LE(n, 16u) << "too many writes between two flushes to try every subset";
        for (uint32_t mask = 0; mask < (uint32_t(1) << n); mask++) {
            mem_file_rw disk(flushed.bytes);
            std::vector<size_t> kept;
            for (size_t u = 0; u < n; u++)
                if (mask & (uint32_t(1) << u))
                    kept.insert(kept.end(), units[u].begin(), units[u].end());
            std::sort(kept.begin(), kept.end());
            for (size_t i : kept)
                recording_rw::apply(disk, f.ops[i]);
            std::string title;
            ASSERT_EQ(Plays(disk.bytes, &title), "") << "writes " << begin << ".." << end << " subset " << mask;
            EXPECT_TRUE(title == "Old" || title == "New") << "[" << title << "] writes " << begin << " subset " << mask;
            checked++;
        }
        for (size_t i = begin; i < end; i++)
            recording_rw::apply(flushed, f.ops[i]);
        begin = end + 1;
    }
    std::string title;
    EXPECT_EQ(Plays(flushed.bytes, &title), "");
    EXPECT_EQ(title, "New");
    EXPECT_GT(checked, 1);
}

INSTANTIATE_TEST_SUITE_P(Mp4Writer, FlushesOfAWrite, kFaultPaths);

// A "moov" written into room that already holds most of its bytes (its own
// earlier copy) writes only the 4 KiB blocks of the file that differ, and
// the room then holds exactly the new box.
TEST(Mp4Writer, PublishWritesOnlyTheBlocksThatChange)
{
    const uint64_t at = 1000, length = 200000;   // blocks and 64 KiB reads cut at odd places
    std::string payload(length, '\0');
    for (uint64_t i = 0; i < length; i++)
        payload[i] = char(i * 7 + i / 4096);
    std::string room = u32(uint32_t(length + 8)) + "free" + payload;
    // Differences at the start, inside, on either side of a block edge
    // (file offsets), at the end.
    const uint64_t edge = 40960 - at - 8;
    for (uint64_t i : {uint64_t(0), uint64_t(70000), edge - 1, edge, length - 1})
        room[8 + i] = char(room[8 + i] ^ 0x55);
    std::string file = std::string(at, 'x') + room + "tail";
    recording_rw f(file);
    publish_moov(f, at, length + 8, reinterpret_cast<const uint8_t*>(payload.data()), length, {}, true);
    EXPECT_EQ(f.bytes, std::string(at, 'x') + u32(uint32_t(length + 8)) + "moov" + payload + "tail");
    uint64_t written = 0;
    for (const auto& o : f.ops)
        written += o.bytes.size();
    EXPECT_LE(written, 6 * 4096 + 8u);
}

// The room filled at once (a file whose change is all or nothing): one write
// from the first byte that differs to the last, none when the room holds the
// box already, and the room then holds exactly the new box and the zeroed
// free space after it, whatever it held (an old "moov" of another size,
// garbage in the old padding, bytes past the file's end).
TEST(Mp4Writer, FillRoomWritesTheSpanThatChangesOnce)
{
    const uint64_t at = 1000, length = 150000;
    std::string payload(length, '\0');
    for (uint64_t i = 0; i < length; i++)
        payload[i] = char(i * 7 + i / 4096);
    const std::string box = u32(uint32_t(length + 8)) + "moov" + payload;
    const uint64_t room = length + 8 + 3000;
    const std::string filled = box + u32(3000) + "free" + std::string(2992, '\0');
    std::string grown = u32(uint32_t(length)) + "moov" + payload.substr(0, length - 8) + u32(3008) + "free" +
                        std::string(3000, '\0');
    grown[1000] = char(grown[1000] ^ 1);
    std::string tagChanged = filled;
    tagChanged[8 + 140000] = char(tagChanged[8 + 140000] ^ 0x55);
    std::string dirtyPadding = filled;
    dirtyPadding[room - 1] = 'x';
    const struct {
        const char* name;
        std::string held;            // the room's bytes in the file (cut short: the file ends there)
        uint64_t first, end;         // the span written (first == end: none)
        uint64_t roomFilled = 0;     // 0: room
    } cases[] = {
        {"the same box", filled, 0, 0},
        {"a tag changed inside", tagChanged, 8 + 140000, 8 + 140001},
        {"a box of another size", grown, 3, length + 8 + 8},
        {"garbage at the padding's end", dirtyPadding, room - 1, room},
        {"the room past the end", filled.substr(0, 100000), 100000, room},
        {"no filler", box.substr(0, 50) + std::string(length - 42, 'g'), 50, length + 8, length + 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t n = c.roomFilled ? c.roomFilled : room;
        const bool past = c.held.size() < n;
        const std::string tail = past ? "" : "tail";
        recording_rw f(std::string(at, 'x') + c.held.substr(0, std::min<size_t>(c.held.size(), n)) + tail);
        fill_room(f, at, n, reinterpret_cast<const uint8_t*>(payload.data()), length);
        EXPECT_EQ(f.bytes, std::string(at, 'x') + (n == room ? filled : box) + tail);
        int writes = 0;
        for (const auto& o : f.ops) {
            if (o.kind != 'w')
                continue;
            writes++;
            EXPECT_EQ(o.position, at + c.first);
            EXPECT_EQ(o.bytes.size(), c.end - c.first);
        }
        EXPECT_EQ(writes, c.first == c.end ? 0 : 1);
    }
}



// ------------------------------------------------------------------ the model-based writer

std::unique_ptr<mp4file> Model(const std::string& bytes, uint32_t mask = load_everything)
{
    mem_file f(bytes);
    auto m = std::make_unique<mp4file>();
    m->open(f, true, mask);
    return m;
}

void SetTag(tag_map& map, const char* key, std::initializer_list<const char*> values)
{
    tag_item item;
    item.multi = 1;
    for (const char* v : values)
        item.values.push_back(make_shared_string(v));
    map.insert_or_assign(make_shared_string(key), item);
}

// key=value|value;... of a tag map.
std::string Items(const tag_map& map)
{
    std::string out;
    for (const auto& [key, item] : map) {
        out += *key + "=";
        for (size_t i = 0; i < item.values.size(); i++)
            out += (i ? "|" : "") + *item.values[i];
        out += ";";
    }
    return out;
}

std::string MoovPayload(const std::string& bytes)
{
    mem_file f(bytes);
    std::vector<uint8_t> p = read_moov_payload(f, true);
    return std::string(p.begin(), p.end());
}

constexpr uint32_t kFileTags = mp4file::edit_refill | mp4file::edit_file_tags;

struct ModelPlaceCase {
    const char* name;
    std::vector<std::string> parts;
    bool in_place;
    bool rewritten;
};

void PrintTo(const ModelPlaceCase& c, std::ostream* os) { *os << c.name; }

class ModelWriterPlaces : public testing::TestWithParam<ModelPlaceCase> {};

// Placed as the tag writer places a "moov"; the model follows the file, so
// its samples read from the new file and a second write with it works.
TEST_P(ModelWriterPlaces, AndTheModelFollowsTheFile)
{
    const ModelPlaceCase& c = GetParam();
    std::string bytes = Build(c.parts, Udta("Old"));
    auto m = Model(bytes);
    for (const char* title : {"New", "Newer and longer than before"}) {
        m->file_tags()[make_shared_string("title")] = single_value_item(title);
        mem_file_rw f(bytes);
        mem_server server;
        file_reader_writer* out = nullptr;
        if (c.in_place)
            m->write_tags_in_place(f, kFileTags);
        else
            out = m->write_tags_rewrite(f, server, kFileTags);
        EXPECT_EQ(out != nullptr, c.rewritten && std::string(title) == "New") << title;
        bytes = out ? server.file.bytes : f.bytes;
        std::string read;
        ASSERT_EQ(Plays(bytes, &read), "") << title;
        EXPECT_EQ(read, title);
        EXPECT_EQ(bytes.substr(m->moov_offset + 4, 4), "moov") << title;
        EXPECT_EQ(load_u32be(reinterpret_cast<const uint8_t*>(&bytes[m->moov_offset])), m->moov_size) << title;
        for (uint64_t s = 0; s < 4; s++)
            EXPECT_EQ(bytes.substr(m->sample_offset(0, s), 100), kMedia.substr(s * 100, 100)) << title << s;
        EXPECT_EQ(m->chapter_count(), 1u);
        EXPECT_EQ(*m->chapter_tags(0).find(std::string_view("title"))->second.values[0], title);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, ModelWriterPlaces,
    testing::Values(ModelPlaceCase{"InPlaceMoovFirst", {"ftyp", "moov", "mdat"}, true, false},
                    ModelPlaceCase{"InPlaceMoovLast", {"ftyp", "mdat", "moov"}, true, false},
                    ModelPlaceCase{"InPlaceTrailingTag", {"ftyp", "moov", "mdat", "id3v1"}, true, false},
                    ModelPlaceCase{"RewriteMoovLast", {"ftyp", "mdat", "moov"}, false, true},
                    ModelPlaceCase{"RewriteIntoTheHole", {"ftyp", "moov", "free:3000", "mdat"}, false, false}));

// A track without chunk offsets is read at byte 8 of the file, a place that
// moves when the new "moov" goes in front of the first box: such a rewrite is
// refused, by the tag writer and by the model's, with the file untouched.
TEST(Mp4Writer, RewriteKeepsTheMediaOfATrackWithoutChunkOffsets)
{
    struct Case {
        const char* name;
        const char* first;       // type of the first box, whose payload is the media
        const char* last;        // a box after the "moov", if any: the new one goes before it
        std::string offsets;     // the chunk offset table, if any
        uint32_t samples;
        const char* error;       // null: rewritten, the samples where they were read
    } cases[] = {
        {"no table, the first box moves", "ftvp", "", "", 4,
         "cannot rewrite this file: a track has samples but no chunk offsets"},
        {"an empty table, the first box moves", "ftvp", "", stco({}), 4,
         "cannot rewrite this file: a track has samples but no chunk offsets"},
        {"a table follows the move", "ftvp", "", stco({8}), 4, nullptr},
        {"no table, no samples", "ftvp", "", "", 0, nullptr},
        {"no table, the first box stays", "ftvp", "mdat", "", 4, nullptr},
        {"no table, \"ftyp\" stays first", "ftyp", "mdat", "", 4, nullptr},
    };
    for (const Case& c : cases) {
        const std::string moov =
            box("moov", {mvhd(44100, 4096),
                         trak(1, mdhd(44100, 4096),
                              join({stsd({audio_entry("mp4a", 2, 16, 44100, esds(std::string("\x12\x10", 2)))}),
                                    c.samples ? stts({{c.samples, 1024}}) : stts({}), stsz(100, {}, c.samples),
                                    stsc({{1, 4, 1}}), c.offsets}))});
        const std::string file = box(c.first, kMedia) + moov + (*c.last ? box(c.last, "") : "");
        for (bool model : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (model ? ", model" : ""));
            mem_file_rw f(file);
            mem_server server;
            try {
                if (model) {
                    auto m = Model(file);
                    m->file_tags()[make_shared_string("title")] = single_value_item("New");
                    m->write_tags_rewrite(f, server, kFileTags);
                } else {
                    const std::string udta = Udta("New");
                    update_tags_rewrite(f, server, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), nullptr);
                }
                EXPECT_EQ(c.error, nullptr);
            } catch (const exception& e) {
                ASSERT_NE(c.error, nullptr) << e.what();
                EXPECT_STREQ(e.what(), c.error);
                EXPECT_EQ(f.bytes, file);
                EXPECT_FALSE(server.made);
                continue;
            }
            ASSERT_TRUE(server.made);
            mem_file out(server.file.bytes);
            mp4file after;
            after.open(out, true, load_everything);
            ASSERT_EQ(after.track_count(), 1u);
            ASSERT_EQ(after.track(0).sample_count, c.samples);
            for (uint32_t s = 0; s < c.samples; s++) {
                char buffer[100];
                SampleTableAt5(after, 0, s, out, buffer, sizeof buffer);
                EXPECT_EQ(std::string(buffer, 100), kMedia.substr(s * 100, 100)) << "sample " << s;
            }
        }
    }
}

// A little audio book: an AAC track naming a text track of two chapter
// titles as its chapters, a "chpl" of the same two, tags and a box of user
// data the model does not know.
const std::string kTitles = std::string("\0\3One", 5) + std::string("\0\4Two!", 6);

std::string Chpl(std::initializer_list<std::pair<uint64_t, std::string>> chapters)
{
    std::string s = u8(1) + u32(0) + u32(uint32_t(chapters.size()));
    for (const auto& [start, title] : chapters)
        s += u64(start) + u8(uint8_t(title.size())) + title;
    return box("chpl", s);
}

std::string BookMoov(uint32_t media, const std::string& udta, const std::string& entry_children)
{
    const std::string text = trak(2, mdhd(1000, 2000),
                                  join({stsd({box("text", zeros(8))}), stts({{2, 1000}}), stsz(0, {5, 6}),
                                        stsc({{1, 2, 1}}), stco({media + 400})}));
    const std::string audio =
        trak(1, mdhd(44100, 4096),
             join({stsd({audio_entry("mp4a", 2, 16, 44100, entry_children)}), stts({{4, 1024}}), stsz(100, {}, 4),
                   stsc({{1, 2, 1}}), stco({media, media + 200})}),
             box("tref", box("chap", u32(2))));
    return box("moov", {mvhd(44100, 4096), audio, text, box("udta", udta)});
}

const std::string kEsds = esds(std::string("\x12\x10", 2));

std::string Book(bool moov_first, const std::string& udta, const std::string& entry_children = kEsds)
{
    if (!moov_first)
        return ftyp() + box("mdat", kMedia + kTitles) + BookMoov(uint32_t(ftyp().size() + 8), udta, entry_children);
    const uint32_t media = uint32_t(ftyp().size() + BookMoov(0, udta, entry_children).size() + 8);
    return ftyp() + BookMoov(media, udta, entry_children) + box("mdat", kMedia + kTitles);
}

std::string BookUdta()
{
    const std::string items =
        box("\xA9nam", box("data", u32(1) + u32(0) + "Book")) + box("\xA9" "ART", box("data", u32(1) + u32(0) + "Ann"));
    return box("meta", u32(0) + fullbox("hdlr", 0, 0, u32(0) + "mdirappl" + zeros(9)) + box("ilst", items)) +
           box("name", "kept") + box("tags", "nero") + Chpl({{0, "One"}, {10000000, "Two!"}});
}

// The audio samples as the file's model finds them, "" when unchanged.
std::string AudioSamples(const std::string& bytes)
{
    try {
        auto m = Model(bytes);
        for (uint64_t s = 0; s < 4; s++)
            if (bytes.substr(m->sample_offset(0, s), 100) != kMedia.substr(s * 100, 100))
                return "sample " + std::to_string(s) + " moved";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string WrittenInPlace(mp4file& m, const std::string& bytes, uint32_t flags)
{
    mem_file_rw f(bytes);
    m.write_tags_in_place(f, flags);
    return f.bytes;
}

// Written back as it was read, with or without refilling from the model,
// every item, picture, kept box and chapter reads the same, and a second
// write changes nothing.
TEST(Mp4ModelWriter, WritingBackWhatWasReadKeepsEverything)
{
    std::string pictures;
    for (char p = '1'; p <= '4'; p++)
        pictures += box("data", u32(13) + u32(0) + "\xFF\xD8" + std::string(1, p));
    const std::string items =
        box("\xA9" "ART", {box("data", u32(1) + u32(0) + "Ann"), box("data", u32(1) + u32(0) + "Bob")}) +
        box("trkn", box("data", u32(0) + u32(0) + u16(0) + u16(3) + u16(12) + u16(0))) +
        box("tmpo", box("data", u32(21) + u32(0) + u16(120))) + box("covr", pictures) +
        box("----", {box("mean", u32(0) + "com.apple.iTunes"), box("name", u32(0) + "MOOD"),
                     box("data", u32(1) + u32(0) + "calm")}) +
        box("zzzz", box("data", u32(1) + u32(0) + "unknown"));
    const std::string udta = box("meta", u32(0) + fullbox("hdlr", 0, 0, u32(0) + "mdirappl" + zeros(9)) +
                                             box("ilst", items)) +
                             box("name", "kept") + Chpl({{0, "One"}, {10000000, "Two!"}});
    for (bool moov_first : {true, false}) {
        for (uint32_t flags : {0u, kFileTags}) {
            SCOPED_TRACE(std::to_string(moov_first) + " " + std::to_string(flags));
            const std::string file = Book(moov_first, udta);
            auto before = Model(file);
            auto m = Model(file);
            const std::string once = WrittenInPlace(*m, file, flags);
            EXPECT_EQ(AudioSamples(once), "");
            auto after = Model(once);
            EXPECT_EQ(Items(after->file_tags()), Items(before->file_tags()));
            EXPECT_EQ(Items(after->file_tags()), "track=3;totaltracks=12;tempo=00120 BPM;MOOD=calm;artist=Ann|Bob;");
            ASSERT_EQ(after->cover_art.size(), 4u);
            for (size_t i = 0; i < 4; i++)
                EXPECT_EQ(after->cover_art[i].data, before->cover_art[i].data);
            ASSERT_EQ(after->staged.raw_items.size(), 1u);
            EXPECT_EQ(after->staged.raw_items[0].payload, before->staged.raw_items[0].payload);
            ASSERT_EQ(after->chapter_count(), 2u);
            EXPECT_EQ(*after->chapter_tags(1).find(std::string_view("title"))->second.values[0], "Two!");
            EXPECT_EQ(after->chapter_start(1), 10000000u);
            EXPECT_EQ(after->track(0).chapter_track, 2u);
            const std::string moov = MoovPayload(once);
            EXPECT_NE(moov.find(box("name", "kept")), std::string::npos);
            EXPECT_NE(moov.find(Chpl({{0, "One"}, {10000000, "Two!"}})), std::string::npos);
            EXPECT_NE(moov.find(box("tmpo", box("data", u32(21) + u32(0) + u16(120)))), std::string::npos);
            const std::string twice = WrittenInPlace(*m, once, flags);
            EXPECT_EQ(MoovPayload(twice), moov);
        }
    }
}

TEST(Mp4ModelWriter, NewUserDataAndChapterReferences)
{
    const std::string file = Book(true, BookUdta());
    auto m = Model(file);
    ASSERT_EQ(m->chapter_count(), 2u);
    // Chapter titles edited in the model go into "chpl"; the file tags are
    // the items every chapter shares.
    SetTag(m->chapter_tags(1), "title", {"Second"});
    const std::string once = WrittenInPlace(*m, file, mp4file::edit_refill);
    EXPECT_EQ(AudioSamples(once), "");
    std::string moov = MoovPayload(once);
    // "udta" is the last child: kept boxes, "meta", "chpl"; the Nero tags go.
    const size_t udta = moov.rfind("udta") - 4;
    EXPECT_EQ(load_u32be(reinterpret_cast<const uint8_t*>(&moov[udta])), moov.size() - udta);
    EXPECT_EQ(moov.substr(udta + 8, 12), box("name", "kept"));
    EXPECT_EQ(moov.find("nero"), std::string::npos);
    EXPECT_EQ(moov.substr(moov.size() - Chpl({{0, "One"}, {10000000, "Second"}}).size()),
              Chpl({{0, "One"}, {10000000, "Second"}}));
    auto after = Model(once);
    EXPECT_EQ(Items(after->file_tags()), "artist=Ann;");
    EXPECT_EQ(Items(after->chapter_tags(1)), "track=2;totaltracks=2;title=Second;artist=Ann;");
    EXPECT_EQ(Items(m->file_tags()), "artist=Ann;");
    EXPECT_EQ(after->track(0).chapter_track, 2u);   // the chapter track is still named

    // Emptying the chapter-track chapters drops the reference (and the "tref"
    // it leaves empty); the track and its samples stay.
    m->track_chapters.items.clear();
    const std::string twice = WrittenInPlace(*m, once, mp4file::edit_refill);
    moov = MoovPayload(twice);
    EXPECT_EQ(moov.find("tref"), std::string::npos);
    EXPECT_EQ(moov.find("chap"), std::string::npos);
    auto last = Model(twice);
    EXPECT_EQ(last->track_count(), 2u);
    EXPECT_EQ(last->track(0).chapter_track, 0u);
    EXPECT_EQ(last->chapter_count(), 2u);   // from "chpl"
    EXPECT_NE(twice.find(kTitles), std::string::npos);

    // Without chapters read, none is written: a plain file gets no "chpl".
    // Its one chapter's items are the file's, a track number too.
    const std::string plain = Build({"ftyp", "moov", "mdat"}, Udta("Plain"));
    auto p = Model(plain);
    SetTag(p->chapter_tags(0), "track", {"5"});
    const std::string written = WrittenInPlace(*p, plain, mp4file::edit_refill);
    EXPECT_EQ(MoovPayload(written).find("chpl"), std::string::npos);
    EXPECT_EQ(Items(Model(written)->file_tags()), "track=5;title=Plain;");
}

TEST(Mp4ModelWriter, ChplBox)
{
    auto m = Model(Build({"ftyp", "moov", "mdat"}));
    const std::string long_title = std::string(254, 'a') + "\xC3\xA4" + "b";   // the cut falls inside the "ä"
    m->set_chapter_count(300);
    for (size_t i = 0; i < 300; i++)
        m->set_chapter_start(i, i * 10);
    SetTag(m->chapter_tags(0), "title", {long_title.c_str()});
    SetTag(m->chapter_tags(1), "title", {"a", "b"});   // no single title
    SetTag(m->chapter_tags(2), "title", {"Third"});
    const std::string file = Build({"ftyp", "moov", "mdat"});
    const std::string once = WrittenInPlace(*m, file, kFileTags);
    const std::string moov = MoovPayload(once);
    const size_t at = moov.find("chpl");
    ASSERT_NE(at, std::string::npos);
    // Version 1, four unused bytes, a count of at most 255 (one byte for
    // other readers), then u64 start and a length-prefixed title each.
    const std::string expected_head = u8(1) + u32(0) + u32(255) + u64(0) + u8(254) + std::string(254, 'a') + u64(10) +
                                      u8(0) + u64(20) + u8(5) + "Third" + u64(30) + u8(0);
    EXPECT_EQ(moov.substr(at + 4, expected_head.size()), expected_head);
    EXPECT_EQ(Model(once)->chapter_count(), 255u);
}

TEST(Mp4ModelWriter, SampleEntriesLoseTheirFreeSpace)
{
    const std::string btrt = fullbox("btrt", 0, 0, zeros(8));
    const std::string pad = box("free", "pad"), skip = box("skip", "");
    struct Case {
        const char* what;
        std::string entry;
        bool minimal;
        std::string expected;
    } cases[] = {
        {"free and skip go", audio_entry("mp4a", 2, 16, 44100, kEsds + pad + btrt + skip), false,
         audio_entry("mp4a", 2, 16, 44100, kEsds + btrt)},
        {"minimal keeps the decoder setup", audio_entry("mp4a", 2, 16, 44100, kEsds + pad + btrt), true,
         audio_entry("mp4a", 2, 16, 44100, kEsds)},
        {"minimal keeps a FLAC setup", audio_entry("fLaC", 2, 16, 44100, box("dfLa", zeros(20)) + btrt), true,
         audio_entry("fLaC", 2, 16, 44100, box("dfLa", zeros(20)))},
        {"trailing bytes: copied as it is", audio_entry("mp4a", 2, 16, 44100, kEsds + pad + zeros(4)), false,
         audio_entry("mp4a", 2, 16, 44100, kEsds + pad + zeros(4))},
        {"unknown entry copied", box("Opus", zeros(28) + pad), true, box("Opus", zeros(28) + pad)},
        {"visual entry", box("avc1", zeros(78) + box("avcC", "cfg") + pad), true, box("avc1", zeros(78) + box("avcC", "cfg"))},
    };
    for (const Case& c : cases) {
        const std::string payload = join({tkhd(1), box("mdia", {mdhd(44100, 4096),
                                                                box("minf", box("stbl", {stsd({c.entry}), stts({})}))})});
        mp4file m;
        if (c.minimal)
            m.set_minimal_write();
        stream_reader_mem r(payload.data(), payload.size());
        membuffer out;
        m.tag_write_filter_trak(r, payload.size(), out);
        const std::string expected = box("trak", {tkhd(1), box("mdia", {mdhd(44100, 4096),
                                                                         box("minf", box("stbl", {stsd({c.expected}), stts({})}))})});
        EXPECT_EQ(std::string(out.data.begin(), out.data.begin() + out.used), expected) << c.what;
    }
    // A track that does not parse is copied unchanged.
    const std::string broken = tkhd(1) + u32(3) + "mdia";
    stream_reader_mem r(broken.data(), broken.size());
    membuffer out;
    mp4file().tag_write_filter_trak(r, broken.size(), out);
    EXPECT_EQ(std::string(out.data.begin(), out.data.begin() + out.used), box("trak", broken));
}

TEST(Mp4ModelWriter, MinimalWrite)
{
    const std::string btrt = fullbox("btrt", 0, 0, zeros(8));
    const std::string file = Book(false, BookUdta(), kEsds + btrt);
    auto m = Model(file);
    ASSERT_EQ(m->track_chapters.items.size(), 2u);
    m->set_minimal_write();
    const std::string once = WrittenInPlace(*m, file, kFileTags);
    EXPECT_EQ(AudioSamples(once), "");
    const std::string moov = MoovPayload(once);
    for (const char* gone : {"chpl", "chap", "tref", "kept", "btrt"})
        EXPECT_EQ(moov.find(gone), std::string::npos) << gone;
    EXPECT_NE(moov.find(kEsds), std::string::npos);
    // The titles are zeros where they were; the model and the file show no
    // chapters and keep the tags.
    EXPECT_EQ(once.substr(ftyp().size() + 8 + 400, kTitles.size()), zeros(kTitles.size()));
    EXPECT_EQ(m->chapter_count(), 1u);
    auto after = Model(once);
    EXPECT_EQ(after->chapter_count(), 1u);
    EXPECT_EQ(Items(after->file_tags()), "title=Book;artist=Ann;");

    // The mode lasts for one write, also one that fails.
    auto n = Model(file);
    n->set_minimal_write();
    mem_file_rw other(Build({"ftyp", "moov", "mdat"}));
    EXPECT_THROW(n->write_tags_in_place(other, kFileTags), exception);
    const std::string normal = WrittenInPlace(*n, file, kFileTags);
    EXPECT_NE(MoovPayload(normal).find("chpl"), std::string::npos);
    EXPECT_NE(normal.find(kTitles), std::string::npos);

    // Text samples that lie outside the media or that the audio shares are
    // not cleared.
    const std::string shared = Book(true, BookUdta());
    auto s = Model(shared);
    s->track(1).chunk_offsets[0] = s->track(0).chunk_offsets[0];
    s->set_minimal_write();
    const std::string kept = WrittenInPlace(*s, shared, kFileTags);
    EXPECT_EQ(AudioSamples(kept), "");
    EXPECT_NE(kept.find(kTitles), std::string::npos);
}

TEST(Mp4ModelWriter, MovieTimesTheCallerSet)
{
    const std::string file = Build({"ftyp", "moov", "mdat"}, Udta("T"));
    auto m = Model(file);
    const std::string unchanged = MoovPayload(WrittenInPlace(*m, file, 0));
    EXPECT_EQ(unchanged.substr(0, mvhd(44100, 4096).size()), mvhd(44100, 4096));
    EXPECT_NE(unchanged.find(mdhd(44100, 4096)), std::string::npos);
    m = Model(file);
    m->modification_time = 3000000000u;
    const std::string moov = MoovPayload(WrittenInPlace(*m, file, 0));
    EXPECT_EQ(moov.substr(8, 12), u8(0) + u24(0) + u32(0) + u32(3000000000u));
    const size_t mdhd_at = moov.find("mdhd");
    ASSERT_NE(mdhd_at, std::string::npos);
    EXPECT_EQ(moov.substr(mdhd_at + 4, 12), u8(0) + u24(0) + u32(0) + u32(3000000000u));
    // A time a version-0 header cannot hold leaves it as it was.
    m = Model(file);
    m->creation_time = uint64_t(1) << 33;
    EXPECT_EQ(MoovPayload(WrittenInPlace(*m, file, 0)), unchanged);
}

TEST(Mp4ModelWriter, RefusedWritesLeaveTheFile)
{
    const std::string file = Build({"ftyp", "moov", "mdat"}, Udta("T"));
    const std::string damaged =
        Build({"ftyp", "moov", "mdat"},
              box("meta", u32(0) + box("ilst", box("\xA9wrt", box("mean", "ab")) +
                                                   box("\xA9nam", box("data", u32(1) + u32(0) + "T")))));
    struct Case {
        const char* what;
        std::string opened, written;
        uint32_t mask;
        bool minimal;
        const char* error;
    } cases[] = {
        {"tags read without raw items", file, file, load_everything & ~uint32_t(load_raw_items), false,
         "the tags were not read whole, they cannot be written"},
        {"a damaged item", damaged, damaged, load_everything, false, "the file's tags are damaged, they are not replaced"},
        {"another file", file, Build({"ftyp", "mdat", "moov"}, Udta("T")), load_everything, false,
         "the file changed since it was read"},
        {"minimal without the tables", file, file, load_everything & ~uint32_t(load_tables), true,
         "the chapter track was not read, it cannot be cleared"},
    };
    for (const Case& c : cases) {
        for (bool in_place : {true, false}) {
            auto m = Model(c.opened, c.mask);
            if (c.minimal)
                m->set_minimal_write();
            mem_file_rw f(c.written);
            mem_server server;
            try {
                if (in_place)
                    m->write_tags_in_place(f, kFileTags);
                else
                    m->write_tags_rewrite(f, server, kFileTags);
                ADD_FAILURE() << c.what;
            } catch (const exception& e) {
                EXPECT_STREQ(e.what(), c.error) << c.what;
            }
            EXPECT_EQ(f.bytes, c.written) << c.what;
            EXPECT_FALSE(server.made) << c.what;
        }
    }
}

TEST(Mp4ModelWriter, RelayoutPutsTheSameMoovFirst)
{
    const std::string file = Build({"ftyp", "mdat", "moov"}, Udta("T"));
    for (uint32_t flags : {0u, relayout_optimize}) {
        auto m = Model(file);
        mem_file_rw f(file);
        mem_server server;
        ASSERT_NE(m->relayout(f, server, flags), nullptr);
        const std::string moov_size = std::to_string(MoovSize(file));
        EXPECT_EQ(Layout(server.file.bytes),
                  "ftyp:24 moov:" + moov_size + (flags ? "" : " free:4096") + " mdat:408");
        EXPECT_EQ(Plays(server.file.bytes), "");
        for (uint64_t s = 0; s < 4; s++)
            EXPECT_EQ(server.file.bytes.substr(m->sample_offset(0, s), 100), kMedia.substr(s * 100, 100));
        EXPECT_EQ(f.bytes, file);
        if (flags) {
            // The layout it asks for is there already: nothing to do.
            mem_server again;
            mem_file_rw g(server.file.bytes);
            EXPECT_EQ(m->relayout(g, again, relayout_optimize | 2), nullptr);
            EXPECT_FALSE(again.made);
        }
    }
}

TEST(Mp4ModelWriter, ModelEdits)
{
    mp4file m;
    SetTag(m.tags, "title", {"T"});
    for (const char* single : {"tool", "codec", "iTunSMPB", "iTunNORM", "replaygain_track_gain", "replaygain_album_peak",
                               "replaygain_reference_loudness"}) {
        tag_item item;
        item.values.push_back(make_shared_string("v"));
        m.tags.insert_or_assign(make_shared_string(single), item);
    }
    mp4file n = m;
    m.keep_single_valued_tags();
    EXPECT_EQ(Items(m.tags), "tool=v;replaygain_reference_loudness=v;iTunSMPB=v;codec=v;");
    n.keep_encoder_tags();
    EXPECT_EQ(Items(n.tags), "tool=v;iTunSMPB=v;codec=v;");
}

} // namespace
