// The walk over the top-level boxes before a tag write: its messages for
// files built by hand and for an ffmpeg-made file with bytes appended, cut
// off or a box size falsified, and the cut of a trailing ID3v1 block.
#include <gtest/gtest.h>

#include <map>

#include "codecs/m4a/MP4StructureCheck.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "tags/tests/TagsTestSupport.h"

using namespace mp4test;

namespace {

// The tests compare these texts whole and in order with what the walk reports, so a changed word
// or a swapped order of messages in the checker fails here.
const std::string kGarbage = "File is corrupted, garbage found at the end.";
const std::string kNoMoov = "No MOOV boxes found, the file is unplayable.";
const std::string kTwoMoov = "Invalid file, multiple MOOV boxes found.";
const std::string kNoMdat = "No MDAT box found, the file does not contain valid media data to play.";
const std::string kNoFtyp = "No FTYP atom found, the file is invalid.";
const std::string kId3 = "File is corrupted, apparent ID3 tag found at the end.";
const std::string kMdatCut = "Media data is truncated, the file may not be playable completely.";

std::string BadHeader(uint64_t at)
{
    return "Invalid box header found at " + std::to_string(at) + " bytes, giving up.";
}

std::string Truncated(const char* type, uint64_t at)
{
    return std::string("Object \"") + type + "\" at " + std::to_string(at) + " bytes is truncated.";
}

using Messages = std::vector<std::string>;

struct Walk {
    Messages messages;
    // Starts at the all-ones value the cases expect when there is nothing to cut. Zero would not
    // do as a mark, being a valid offset.
    uint64_t truncateAt = ~uint64_t(0);
};

// Runs the walk over bytes held in memory and hands back both results together, so a case can
// check the messages and the cut position of one run.
Walk Check(const std::string& bytes)
{
    mem_file f(bytes);
    Walk w;
    CheckMP4Structure(f, w.truncateAt, w.messages);
    return w;
}

// The sample boxes are built at start-up in the order they are written here, so kGood must stay
// below the three parts it joins.
const std::string kFtyp = ftyp();
const std::string kMoov = box("moov", box("mvhd", zeros(100)));
const std::string kMdat = box("mdat", std::string(300, 'a'));
const std::string kGood = kFtyp + kMoov + kMdat;
// 3 + 125 = 128 bytes, the fixed length of an ID3v1 block. The length matters: 200 bytes that also
// begin with "TAG" are expected to be walked as a box.
const std::string kTag = "TAG" + std::string(125, 't');

struct Case {
    const char* name;
    std::string bytes;
    Messages messages;
    // True in the cases whose messages include a bad header or a truncated box. Stray bytes, a tag
    // at the end, or a missing or doubled box are reported but do not count as damage by
    // themselves.
    bool damaged;
};

TEST(MP4StructureCheck, MessagesOfBuiltFiles)
{
    // Where appended bytes begin, and so the offset expected in messages about them.
    const uint64_t end = kGood.size();
    // A remainder too short for a header is garbage: 3 bytes, or 11 bytes when the size field of 1
    // calls for a 16-byte header. A full header with an impossible size is a bad header, and a
    // possible size past the end is a truncated box. The walk stops at either, so boxes behind
    // that point are reported as missing although their bytes are there.
    const Case cases[] = {
        {"well formed", kGood, {}, false},
        {"moov last", kFtyp + kMdat + kMoov, {}, false},
        {"empty file", "", {kNoMoov, kNoMdat, kNoFtyp}, false},
        {"three stray bytes", kGood + "abc", {kGarbage}, false},
        {"ID3v1 block", kGood + kTag, {kId3}, false},
        // 200 bytes from "TAG": its header is read as a box ("TAGt" is
        // printable, its size runs far past the end).
        {"longer TAG block", kGood + "TAG" + std::string(197, 't'), {Truncated("tttt", end)}, true},
        {"TAG block with a control byte as type", kGood + "TAGt\x01" + std::string(195, 't'), {BadHeader(end)}, true},
        {"box of size 0 last", kGood + u32(0) + "free", {BadHeader(end)}, true},
        {"size below the header", kFtyp + u32(4) + "moov" + kMdat, {BadHeader(kFtyp.size()), kNoMoov, kNoMdat}, true},
        {"mdat past the end", kFtyp + kMoov + u32(5000) + "mdat" + std::string(20, 'a'),
         {Truncated("mdat", kFtyp.size() + kMoov.size()), kMdatCut},
         true},
        {"walk ends before moov", kFtyp + u32(9000) + "free" + kMoov + kMdat,
         {Truncated("free", kFtyp.size()), kNoMoov, kNoMdat},
         true},
        {"two moov boxes", kGood + kMoov, {kTwoMoov}, false},
        {"no ftyp", kMoov + kMdat, {kNoFtyp}, false},
        {"64-bit size skipped by it", kFtyp + kMoov + box64("mdat", std::string(40, 'b')) + box("free", "x"), {},
         false},
        {"64-bit size cut short", kGood + u32(1) + "mdat" + "abc", {kGarbage}, false},
        {"64-bit size that overflows", kGood + u32(1) + "free" + u64(~uint64_t(0)), {BadHeader(end)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walk w = Check(c.bytes);
        EXPECT_EQ(w.messages, c.messages);
        EXPECT_EQ(MP4StructureIsDamaged(w.messages), c.damaged);
        // Only the exact 128-byte block gives a cut position, which is its own start. Plain
        // garbage must leave the all-ones value, or a caller could cut bytes of unknown meaning.
        EXPECT_EQ(w.truncateAt, c.bytes == kGood + kTag ? end : ~uint64_t(0));
    }
}

TEST(MP4StructureCheck, RemovesOnlyATrailingID3v1Block)
{
    {
        mem_file_rw f(kGood + kTag);
        Messages m;
        std::string removed;
        // The cut bytes come back through the last argument, which the calls further down leave
        // out.
        EXPECT_TRUE(RemoveMP4TrailingGarbage(f, m, &removed));
        EXPECT_EQ(f.bytes, kGood);
        EXPECT_EQ(removed, kTag);
        EXPECT_EQ(m, (Messages{kId3, "Removed 128 bytes of trailing garbage."}));
    }
    // False means that nothing was cut, which covers unknown trailing bytes as well as a file that
    // needs no repair. The bytes are compared too, since a refusal must not alter the file.
    for (const std::string& bytes : {kGood + "abc", kGood + "TAG" + std::string(197, 't'), kGood}) {
        mem_file_rw f(bytes);
        Messages m;
        EXPECT_FALSE(RemoveMP4TrailingGarbage(f, m));
        EXPECT_EQ(f.bytes, bytes);
    }
    // CheckMP4File reports the same and cuts nothing.
    mem_file f(kGood + kTag);
    Messages m;
    CheckMP4File(f, m);
    EXPECT_EQ(m, Messages{kId3});
}

class MP4StructureCheckFiles : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        // The cases depend on faststart placing "moov" before "mdat": cutting the end then hits
        // the media, and a wrong "moov" size hides the "mdat" behind it.
        dir = tagtest::SharedFixtureDir(
            "m4astructure", "ffmpeg -v error -f lavfi -i sine=f=440:d=1 -c:a aac -b:a 64k -movflags +faststart a.m4a");
    }
    static std::string dir;
};
std::string MP4StructureCheckFiles::dir;

uint32_t U32At(const std::string& b, size_t at)
{
    // Big-endian, as box sizes are stored: 00 00 01 2C gives 300. Each byte goes through uint8_t
    // first, because a negative char would spread its sign over the higher bits.
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

// Offsets of the top-level boxes by type (32-bit sizes: ffmpeg's boxes).
std::map<std::string, size_t> TopBoxes(const std::string& b)
{
    std::map<std::string, size_t> at;
    // A size below 8 ends the loop, which also keeps a size of 0 from repeating the same offset
    // for ever. When a type occurs twice, emplace keeps the first offset.
    for (size_t p = 0; p + 8 <= b.size() && U32At(b, p) >= 8; p += U32At(b, p))
        at.emplace(b.substr(p + 4, 4), p);
    return at;
}

TEST_F(MP4StructureCheckFiles, FfmpegFileAppendedCutOrFalsified)
{
    const std::string file = tagtest::ReadFile(dir + "/a.m4a");
    auto boxes = TopBoxes(file);
    ASSERT_TRUE(boxes.count("ftyp") && boxes.count("moov") && boxes.count("mdat"));
    const size_t mdat = boxes["mdat"], moov = boxes["moov"];
    std::string moovLarger = file;
    // One second at 64 kbit/s is about 8 KB, so a million bytes more puts the end of the box far
    // beyond the file.
    const std::string bigger = u32(U32At(file, moov) + 1000000);
    moovLarger.replace(moov, 4, bigger);
    std::string moovZero = file;
    moovZero.replace(moov, 4, u32(3));

    // In the header cut, "moov" has been passed already, so only "mdat" is missing and the 5 bytes
    // left over are garbage. With "moov" enlarged, its type was still read, so it is reported as
    // truncated and not as missing; a size of 3 is refused before the box counts as found.
    const Case cases[] = {
        {"as made", file, {}, false},
        {"ID3v1 appended", file + kTag, {kId3}, false},
        {"seven bytes appended", file + "1234567", {kGarbage}, false},
        {"media cut", file.substr(0, file.size() - 100), {Truncated("mdat", mdat), kMdatCut}, true},
        {"cut inside the mdat header", file.substr(0, mdat + 5), {kGarbage, kNoMdat}, false},
        // The walk ends before any mdat: that is reported too.
        {"moov size falsified upwards", moovLarger, {Truncated("moov", moov), kNoMdat}, true},
        {"moov size below a header", moovZero, {BadHeader(moov), kNoMoov, kNoMdat}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walk w = Check(c.bytes);
        EXPECT_EQ(w.messages, c.messages);
        EXPECT_EQ(MP4StructureIsDamaged(w.messages), c.damaged);
    }
}

} // namespace
