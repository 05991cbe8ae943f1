/*
 * Builds MP4 files in memory box by box, opens them as models and checks what the model holds or
 * which error comes out. Boxes are plain strings that nest, so a test damages a file by joining in
 * bad boxes or cutting the end off. Media positions depend on the length of the boxes before the
 * media, so some builders take the position as an argument and are run once with 0 to measure
 * their own length. Tables of cases share one loop that prints the case's text on failure. The
 * last tests need no file and use the tag containers directly.
 */
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/tests/Mp4TestSupport.h"

#include <gtest/gtest.h>

using namespace lib4pm;
using namespace mp4test;

namespace {

// What open throws, or "" when it succeeds.
std::string OpenError(const std::string& bytes, bool seekable = true, uint32_t mask = load_everything)
{
    mem_file f(bytes);
    mp4file m;
    try {
        m.open(f, seekable, mask);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The result has time scale 1000 and duration 93, with the header placed before the children
// given.
std::string Moov(std::initializer_list<std::string> children) { return box("moov", join({mvhd(1000, 93)}) + join(children)); }

// The argument only fills in chunk positions, so the box has the same length for any value and
// SimpleMoov(0) can be used to measure it.
std::string SimpleMoov(uint32_t media_start) { return Moov({aac_trak(1, media_start)}); }

// Enough for the four samples of 100 bytes that aac_trak describes.
const std::string kMedia(400, 'm');

std::string trex(uint32_t id, uint32_t duration, uint32_t size)
{
    // The fields are track ID, sample description index, duration, size and flags, in the order
    // parser_mvex reads them.
    return fullbox("trex", 0, 0, u32(id) + u32(1) + u32(duration) + u32(size) + u32(0));
}

// A fragmented file: an empty track in "moov", then one "moof"/"mdat" pair
// per entry of `runs` (sample sizes), each "trun" carrying the sizes and
// pointing at its "mdat" through default-base-is-moof.
std::string Fragmented(uint32_t trak_id, uint32_t fragment_id, const std::vector<std::vector<uint32_t>>& runs,
                       std::string extra_trak = {})
{
    // The track has a codec but no samples of its own, so whatever samples the model shows came
    // from the fragments.
    std::string empty_stbl = join({stsd({audio_entry("mp4a", 2, 16, 44100, esds(std::string("\x12\x10", 2)))}),
                                   stts({}), stsz(0, {}), stsc({}), stco({})});
    std::string file = ftyp() + box("moov", join({mvhd(1000, 0), trak(trak_id, mdhd(44100, 0), empty_stbl), extra_trak,
                                                  box("mvex", trex(fragment_id, 1024, 0))}));
    for (const auto& sizes : runs) {
        std::string samples;
        uint32_t total = 0;
        for (uint32_t s : sizes) {
            samples += u32(s);
            total += s;
        }
        // Built twice: once with 0 to learn the length of the "moof", then with the real offset,
        // which counts from the "moof" start and skips the 8-byte "mdat" header. Three sizes give
        // a "moof" of 80 bytes and so an offset of 88.
        auto moof = [&](uint32_t data_offset) {
            return box("moof", {fullbox("mfhd", 0, 0, u32(1)),
                                box("traf", {fullbox("tfhd", 0, 0x020000, u32(fragment_id)),
                                             fullbox("trun", 0, 0x000201,
                                                     u32(uint32_t(sizes.size())) + u32(data_offset) + samples)})});
        };
        uint32_t moof_size = uint32_t(moof(0).size());
        file += moof(moof_size + 8) + box("mdat", std::string(total, 'f'));
    }
    return file;
}

} // namespace

TEST(Mp4File, OpensAModelOfTracksAndSampleTables)
{
    std::string bytes = moov_first(SimpleMoov, kMedia);
    mem_file f(bytes);
    mp4file m;
    m.open(f, true, load_everything);
    EXPECT_EQ(m.moov_offset, ftyp().size());
    EXPECT_EQ(m.moov_size, SimpleMoov(0).size());
    EXPECT_EQ(m.scanned_length, bytes.size());
    EXPECT_EQ(m.time_scale, 1000u);
    EXPECT_EQ(m.duration, 93u);
    ASSERT_EQ(m.track_count(), 1u);
    EXPECT_EQ(m.track_codec(0), uint32_t(codec_aac));
    EXPECT_EQ(m.track(0).track_id, 1u);
    // The media follows "ftyp", "moov" and the 8 header bytes of "mdat"; the samples lie in it
    // back to back, 100 bytes apart.
    uint64_t media = ftyp().size() + SimpleMoov(0).size() + 8;
    for (uint64_t s = 0; s < 4; s++)
        EXPECT_EQ(m.sample_offset(0, s), media + 100 * s) << s;
    EXPECT_THROW(m.track(1), exception_out_of_range);
}

TEST(Mp4File, TopLevelLayouts)
{
    // Chunk position 48 need not match where the media lies: these cases look only at whether open
    // succeeds.
    const std::string moov = SimpleMoov(48);
    const std::string mdat = box("mdat", kMedia);
    // The error is compared as exact text, "" meaning success. What matters is the order: once
    // "moov" has been read, a cut in "mdat" or a few stray bytes at the end do no harm, while a
    // stream that meets "mdat" first cannot go back for "moov".
    struct Case {
        const char* what;
        std::string bytes;
        bool seekable;
        const char* error;
    } cases[] = {
        {"moov before mdat, streamed", ftyp() + moov + mdat, false, ""},
        {"moov after mdat", ftyp() + mdat + moov, true, ""},
        {"moov after mdat, streamed", ftyp() + mdat + moov, false, "attempting to stream a non-optimized file"},
        {"cut inside mdat after moov", (ftyp() + moov + mdat).substr(0, ftyp().size() + moov.size() + 100), true, ""},
        {"moov behind the cut", (ftyp() + mdat + moov).substr(0, ftyp().size() + 100), true, "moov box not found"},
        {"no moov", ftyp() + mdat, true, "moov box not found"},
        {"two moov boxes: the first counts", ftyp() + moov + moov + mdat, true, ""},
        {"trailing ID3v1 block", ftyp() + moov + mdat + "TAG" + std::string(125, 'x'), true, ""},
        {"box before mdat runs past the end", ftyp() + moov + box("free", std::string(50, 0)).substr(0, 30), true,
         "invalid or incomplete data"},
        {"trailing bytes too short for a header", ftyp() + moov + mdat + "abc", true, ""},
        {"moov with a broken child header", ftyp() + box("moov", mvhd(1000, 5) + u32(0) + "trak") + mdat, true,
         "invalid box/atom header"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OpenError(c.bytes, c.seekable), c.error) << c.what;
}

TEST(Mp4File, DamagedTracksAreDroppedAndTheFileStillOpens)
{
    // Four ways to ruin a track: no "mdhd" at all, an "mdhd" of version 2, a time scale of zero,
    // and a child box whose size of 3 is less than its own header.
    std::string no_mdhd = box("trak", {tkhd(2), box("mdia", box("minf", ""))});
    std::string bad_version = trak(3, fullbox("mdhd", 2, 0, zeros(24)), "");
    std::string zero_scale = trak(4, mdhd(0, 100), "");
    std::string bad_child = box("trak", tkhd(5) + u32(3) + "mdia");
    std::string bytes =
        moov_first([&](uint32_t at) { return Moov({aac_trak(1, at), no_mdhd, bad_version, zero_scale, bad_child}); },
                   kMedia);
    mem_file f(bytes);
    mp4file m;
    m.open(f, true, load_everything);
    ASSERT_EQ(m.track_count(), 1u);
    EXPECT_EQ(m.track(0).track_id, 1u);
}

TEST(Mp4File, EditListAndChapterReference)
{
    auto elst = [](std::string entries, uint32_t count) {
        // With 12 bytes an entry, the payload is 20 bytes for one entry and 32 for two;
        // parser_trak accepts only 20.
        return box("edts", fullbox("elst", 0, 0, u32(count) + entries));
    };
    std::string one = elst(u32(5000) + u32(2112) + u32(0x10000), 1);
    std::string two = elst(u32(5000) + u32(2112) + u32(0x10000) + u32(100) + u32(0) + u32(0x10000), 2);
    std::string tref = box("tref", box("chap", u32(2) + u32(9)));
    std::string bytes = moov_first([&](uint32_t at) { return Moov({aac_trak(1, at, one + tref), aac_trak(2, at, two)}); },
                                   kMedia);
    mem_file f(bytes);
    mp4file m;
    m.open(f, true, load_everything);
    ASSERT_EQ(m.track_count(), 2u);
    EXPECT_EQ(m.track(0).edit_segment_duration, 5000u);
    EXPECT_EQ(m.track(0).edit_media_time, 2112u);
    EXPECT_EQ(m.track(0).chapter_track, 2u);
    EXPECT_EQ(m.track(1).edit_segment_duration, 0u);
    EXPECT_EQ(m.track(1).edit_media_time, 0u);
}

TEST(Mp4File, LoadMaskSkipsTablesNotAskedFor)
{
    std::string bytes = moov_first(SimpleMoov, kMedia);
    // Samples and rate need load_audio; chunk positions need load_tables as well.
    struct Case {
        uint32_t mask;
        uint32_t samples;
        size_t chunks;
        uint32_t rate;
    } cases[] = {
        {load_everything, 4, 2, 44100},
        {load_audio, 4, 0, 44100},         // sample tables without chunk positions
        {load_tags, 0, 0, 0},              // nothing of the audio track
        {load_tables | load_video, 0, 0, 0},
    };
    for (const Case& c : cases) {
        mem_file f(bytes);
        mp4file m;
        m.open(f, true, c.mask);
        // The track is listed even when its tables are skipped.
        ASSERT_EQ(m.track_count(), 1u);
        EXPECT_EQ(m.track(0).sample_count, c.samples) << std::hex << c.mask;
        EXPECT_EQ(m.track(0).chunk_offsets.size(), c.chunks) << std::hex << c.mask;
        EXPECT_EQ(m.track(0).sample_rate, c.rate) << std::hex << c.mask;
        // The codec is known under each of these masks, since "stsd" must be read to tell which
        // kind of track it is.
        EXPECT_EQ(m.track_codec(0), uint32_t(codec_aac));
    }
}

TEST(Mp4File, FragmentRunsBecomeChunksOfTheirTrack)
{
    std::string bytes = Fragmented(1, 1, {{10, 20, 30}, {40, 40}});
    mem_file f(bytes);
    mp4file m;
    m.open(f, true, load_everything);
    ASSERT_EQ(m.track_count(), 1u);
    const mp4track& t = m.track(0);
    EXPECT_EQ(t.sample_count, 5u);
    // Each of the two runs becomes one chunk with an "stsc" entry of its own.
    EXPECT_EQ(t.chunk_offsets.size(), 2u);
    EXPECT_EQ(t.stsc.size(), 2u);
    // The runs carry no durations, so each sample takes 1024 from "trex".
    EXPECT_EQ(t.duration, 5u * 1024);
    // 5120 ticks at 44100 a second are 116.1 ms, rounded to 116 in the movie's time scale of 1000.
    EXPECT_EQ(m.duration, uint64_t(5 * 1024 * 1000.0 / 44100 + 0.5));
    // Runs and defaults are only held while reading; open empties them once the samples are in the
    // tracks.
    EXPECT_TRUE(m.fragments.empty());
    EXPECT_TRUE(m.defaults.empty());

    // Every sample lies where its "trun" put it: in the "mdat" after its
    // "moof", one after the other.
    size_t first_mdat = bytes.find("mdat") + 4;
    EXPECT_EQ(m.sample_offset(0, 0), first_mdat);
    EXPECT_EQ(m.sample_offset(0, 2), first_mdat + 30);
    // Searching from inside the first payload finds the next "mdat", whose type is followed
    // directly by the data.
    size_t second_mdat = bytes.find("mdat", first_mdat) + 4;
    EXPECT_EQ(m.sample_offset(0, 3), second_mdat);
    EXPECT_EQ(m.sample_offset(0, 4), second_mdat + 40);
    EXPECT_EQ(SampleTableAt(m, 0, 4), 40u);
}

TEST(Mp4File, FragmentRunsFollowTheTrackIdNotThePosition)
{
    // The fragmented track has ID 7 and comes second; the first track has ID
    // 1 and tables of its own that must stay.
    std::string other = aac_trak(1, 100);
    std::string empty_stbl = join({stsd({audio_entry("alac", 2, 16, 44100, "")}), stts({}), stsz(0, {}), stsc({}), stco({})});
    // The "trex" entries are listed against track order, 7 before 1, so only the ID can link a run
    // to its track.
    std::string file = ftyp() + box("moov", join({mvhd(1000, 0), other, trak(7, mdhd(44100, 0), empty_stbl),
                                                  box("mvex", trex(7, 4096, 0) + trex(1, 1024, 0))}));
    auto moof = [&](uint32_t data_offset) {
        return box("moof", box("traf", {fullbox("tfhd", 0, 0x020000, u32(7)),
                                        fullbox("trun", 0, 0x000201, u32(2) + u32(data_offset) + u32(11) + u32(12))}));
    };
    file += moof(uint32_t(moof(0).size()) + 8) + box("mdat", std::string(23, 'a'));
    mem_file f(file);
    mp4file m;
    m.open(f, true, load_everything);
    ASSERT_EQ(m.track_count(), 2u);
    EXPECT_EQ(m.track(0).sample_count, 4u);
    // Chunks at 100 and 300 are those of aac_trak(1, 100), left as they were.
    EXPECT_EQ(m.track(0).chunk_offsets, (std::vector<uint64_t>{100, 300}));
    EXPECT_EQ(m.track(1).sample_count, 2u);
    EXPECT_EQ(m.track(1).duration, 2u * 4096);
    // The data is the last 23 bytes of the file and the second sample begins 11 bytes into it.
    EXPECT_EQ(m.sample_offset(1, 1), file.size() - 23 + 11);

    // Runs of a track ID that no track carries are dropped.
    mem_file g(Fragmented(3, 4, {{10}}, ""));
    // ID 4 has a "trex", so reading its run succeeds and the mismatch with track 3 shows only when
    // runs are given to tracks.
    mp4file n;
    // The one track has no samples, so nothing gives the movie a duration.
    EXPECT_THROW(n.open(g, true, load_everything), exception);
}

TEST(Mp4File, FragmentHeaderBaseOffsets)
{
    // One "traf" of a "moof" at file offset P: tfhd flags decide the base of
    // the "trun" data offset 16.
    struct Case {
        const char* what;
        std::string traf;
        uint64_t first_offset;   // relative to the moof start unless absolute
        bool absolute;
    } cases[] = {
        {"explicit base", join({fullbox("tfhd", 0, 0x000001, u32(1) + u64(5000)),
                                fullbox("trun", 0, 0x000201, u32(1) + u32(16) + u32(4))}),
         5016, true},
        {"base is the moof", join({fullbox("tfhd", 0, 0x020000, u32(1)),
                                   fullbox("trun", 0, 0x000201, u32(1) + u32(16) + u32(4))}),
         16, false},
        {"no base: the moof start in a new traf", join({fullbox("tfhd", 0, 0, u32(1)),
                                                        fullbox("trun", 0, 0x000201, u32(1) + u32(16) + u32(4))}),
         16, false},
        {"no base: the end of the previous run",
         join({fullbox("tfhd", 0, 0x020000, u32(1)), fullbox("trun", 0, 0x000201, u32(1) + u32(16) + u32(4)),
               fullbox("tfhd", 0, 0, u32(1)), fullbox("trun", 0, 0x000200, u32(1) + u32(4))}),
         16, false},
        {"sizes from the tfhd default", join({fullbox("tfhd", 0, 0x020010, u32(1) + u32(4)),
                                              fullbox("trun", 0, 0x000001, u32(1) + u32(16))}),
         16, false},
        {"negative data offset", join({fullbox("tfhd", 0, 0x000001, u32(1) + u64(5000)),
                                       fullbox("trun", 0, 0x000201, u32(1) + u32(uint32_t(-16)) + u32(4))}),
         4984, true},
    };
    for (const Case& c : cases) {
        // A default size of 99 in "trex" would show up if a run failed to use its own size of 4.
        // The "moov" track has no tables, so its chunks can only come from the runs.
        std::string head = ftyp() + box("moov", join({mvhd(1000, 10), trak(1, mdhd(44100, 0), ""),
                                                      box("mvex", trex(1, 1024, 99))}));
        std::string file = head + box("moof", box("traf", c.traf)) + box("mdat", std::string(5100, 'x'));
        mem_file f(file);
        mp4file m;
        m.open(f, true, load_everything);
        ASSERT_EQ(m.track_count(), 1u) << c.what;
        const mp4track& t = m.track(0);
        // The "moof" begins right after head, so relative offsets count from there: the second
        // case expects head.size() + 16.
        uint64_t expected = c.absolute ? c.first_offset : head.size() + c.first_offset;
        ASSERT_FALSE(t.chunk_offsets.empty()) << c.what;
        EXPECT_EQ(t.chunk_offsets.front(), expected) << c.what;
        EXPECT_EQ(t.constant_size, 4u) << c.what;
        if (t.chunk_offsets.size() == 2) {   // the second run starts where the first ended
            EXPECT_EQ(t.chunk_offsets[1], expected + 4) << c.what;
        }
    }
}

TEST(Mp4File, DamagedFragments)
{
    std::string head = ftyp() + box("moov", join({mvhd(1000, 10), trak(1, mdhd(44100, 0), ""),
                                                  box("mvex", trex(1, 1024, 1))}));
    // Only the content of "traf" varies; the file stays far too small to back a count near 2^32.
    auto with = [&](std::string traf) { return head + box("moof", box("traf", traf)) + box("mdat", "xxxx"); };
    // A count of 0xFFFFFFFF with sizes needs 4 bytes a sample in the box, and with defaults one
    // byte a sample in the file. An offset of -20 from base 10 falls before byte 0. The empty run
    // gets through the "trun" reader and makes open fail only later.
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"trun before tfhd", with(fullbox("trun", 0, 0, u32(1))), "Got trun, expected tfhd first"},
        {"track without trex", with(fullbox("tfhd", 0, 0, u32(2))), "Invalid track ID"},
        // Counts the file cannot back: refused before any record is stored.
        {"2^32 samples with sizes in the box",
         with(fullbox("tfhd", 0, 0, u32(1)) + fullbox("trun", 0, 0x000200, u32(0xFFFFFFFF) + u32(5))),
         "invalid or incomplete data"},
        {"2^32 samples taking the defaults",
         with(fullbox("tfhd", 0, 0, u32(1)) + fullbox("trun", 0, 0, u32(0xFFFFFFFF))), "invalid or incomplete data"},
        {"data offset before the file start",
         with(fullbox("tfhd", 0, 0x000001, u32(1) + u64(10)) + fullbox("trun", 0, 0x000001, u32(1) + u32(uint32_t(-20)))),
         "Invalid data"},
        {"empty run", with(fullbox("tfhd", 0, 0, u32(1)) + fullbox("trun", 0, 0, u32(0))), "array access out of range"},
    };
    // Unlike a damaged "trak", which is dropped, a damaged fragment makes open fail as a whole.
    for (const Case& c : cases)
        EXPECT_EQ(OpenError(c.bytes), c.error) << c.what;
}

TEST(Mp4File, HugeDeclaredSizesAllocateNothing)
{
    // A "moov" that claims 2^64 - 1 bytes: its children are read until the
    // data ends, nothing is sized from the claim.
    std::string huge_moov = u32(1) + "moov" + u64(UINT64_MAX) + mvhd(1000, 5);
    // The size field of 1 sends the reader to the 64-bit size after the type. open parses children
    // and stops at the header it cannot read; read_moov_payload wants the whole payload and so
    // reports truncation.
    EXPECT_EQ(OpenError(ftyp() + huge_moov), "invalid box/atom header");
    mem_file f(ftyp() + huge_moov);
    EXPECT_THROW(read_moov_payload(f, true), exception_truncation);

    // Table counts that the box cannot hold: the track is dropped before
    // anything is sized from them, the file still opens.
    std::string huge_stsz = fullbox("stsz", 0, 0, u32(0) + u32(0x3FFFFFFF) + u32(1));
    std::string huge_stco = fullbox("stco", 0, 0, u32(0xFFFFFFFF) + u32(1));
    std::string huge_stts = fullbox("stts", 0, 0, u32(0xFFFFFFFF) + u32(1));
    // One damaged table at a time: each count would need over 4 billion bytes, while the box holds
    // at most one entry.
    for (const std::string& table : {huge_stsz, huge_stco, huge_stts}) {
        std::string bytes = moov_first(
            [&](uint32_t at) {
                return Moov({aac_trak(1, at), trak(2, mdhd(44100, 10), stsd({audio_entry("mp4a", 1, 16, 8000)}) + table)});
            },
            kMedia);
        mem_file g(bytes);
        mp4file m;
        m.open(g, true, load_everything);
        EXPECT_EQ(m.track_count(), 1u);
    }
}

TEST(Mp4File, ExtractUdta)
{
    std::string udta = box("udta", box("meta", fullbox("hdlr", 0, 0, zeros(20))));
    // The result is the payload of "udta" without its 8-byte header, hence substr(8). A missing
    // and an empty "udta" both give an empty result, while two of them are an error and not a
    // choice of the first.
    struct Case {
        const char* what;
        std::string bytes;
        bool seekable;
        std::string result;
        const char* error;
    } cases[] = {
        {"udta present", ftyp() + box("moov", mvhd(1000, 5) + udta) + box("mdat", "x"), true, udta.substr(8), ""},
        {"no udta", ftyp() + box("moov", mvhd(1000, 5)) + box("mdat", "x"), true, "", ""},
        {"empty udta", ftyp() + box("moov", mvhd(1000, 5) + box("udta", "")), true, "", ""},
        {"two udta", ftyp() + box("moov", udta + udta), true, "", "duplicate udta box"},
        {"mdat first, streamed", ftyp() + box("mdat", "x") + box("moov", udta), false, "",
         "attempting to stream a non-optimized file"},
        {"mdat first, seekable", ftyp() + box("mdat", "x") + box("moov", udta), true, udta.substr(8), ""},
        {"no moov", ftyp() + box("mdat", "x"), true, "", "moov box not found"},
    };
    for (const Case& c : cases) {
        mem_file f(c.bytes);
        try {
            // When the call throws, the checks below it are skipped and the catch compares the
            // text; when it returns, the expected error must be "", so a missing exception is
            // noticed.
            std::vector<uint8_t> got = extract_udta(f, c.seekable);
            EXPECT_EQ(std::string(got.begin(), got.end()), c.result) << c.what;
            EXPECT_STREQ("", c.error) << c.what;
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
}

TEST(Mp4File, ReadMoovPayload)
{
    std::string moov = box("moov", mvhd(1000, 5) + box("udta", ""));
    // Each successful case must give the payload of the "moov" above. The second "moov" in one
    // case has duration 7 instead of 5, so picking the wrong one would show.
    struct Case {
        const char* what;
        std::string bytes;
        bool seekable;
        const char* error;
    } cases[] = {
        {"moov first", ftyp() + moov + box("mdat", "x"), true, ""},
        {"moov first, streamed", ftyp() + moov + box("mdat", "x"), false, ""},
        {"moov last", ftyp() + box("mdat", "x") + moov, true, ""},
        {"moov last, streamed", ftyp() + box("mdat", "x") + moov, false, "attempting to stream a non-optimized file"},
        {"two moov: the first", ftyp() + moov + box("moov", mvhd(1000, 7)), true, ""},
        {"no moov", ftyp() + box("free", ""), true, "moov box not found"},
        {"cut after mdat", ftyp() + moov + box("mdat", std::string(100, 'x')).substr(0, 50), true, ""},
        {"cut before mdat", ftyp() + box("free", std::string(100, 'x')).substr(0, 50), true,
         "invalid or incomplete data"},
    };
    for (const Case& c : cases) {
        mem_file f(c.bytes);
        try {
            std::vector<uint8_t> got = read_moov_payload(f, c.seekable);
            EXPECT_EQ(std::string(got.begin(), got.end()), moov.substr(8)) << c.what;
            EXPECT_STREQ("", c.error) << c.what;
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
}

// A file whose "moov" is last and cut by the end of the file (a tag writer
// or a copy stopped short): when only the padding at the end of its user
// data is lost, the tags and tracks are whole and the file opens; a cut that
// may have taken anything else is refused.
TEST(Mp4File, MoovCutOnlyInsideItsTrailingPaddingOpens)
{
    const std::string hdlr = fullbox("hdlr", 0, 0, u32(0) + "mdirappl" + zeros(9));
    // The second name is split after \xA9 because the A of "ART" would be read as another hex
    // digit. Each "data" box starts with type 1 for text and a zero locale.
    const std::string ilst = box("ilst", {box("\xA9nam", box("data", u32(1) + u32(0) + "Title")),
                                         box("\xA9" "ART", box("data", u32(1) + u32(0) + "Artist"))});
    const std::string pad = box("free", zeros(32));   // 40 bytes
    // The same padding sits at the end of "meta", of "udta" and of "moov"; the boxes around it
    // count it in their sizes, so a cut leaves each of them short too.
    const std::string in_meta = box("udta", box("meta", u32(0) + hdlr + ilst + pad));
    const std::string in_udta = box("udta", box("meta", u32(0) + hdlr + ilst) + pad);
    const std::string in_moov = box("udta", box("meta", u32(0) + hdlr + ilst)) + pad;
    auto file = [&](const std::string& tail) {
        // With "mdat" before it, "moov" ends the file and the media starts at the "ftyp" size plus
        // 8, whatever the tail.
        const std::string head = ftyp() + box("mdat", kMedia);
        return head + box("moov", {mvhd(1000, 93), aac_trak(1, uint32_t(ftyp().size() + 8)), tail});
    };
    // The padding is 40 bytes, 8 of them header. A cut of up to 32 leaves the header, which shows
    // that only padding is lost; 36 breaks the header, 40 removes it, and 41 takes the last byte
    // of the items.
    struct Case {
        const char* what;
        std::string tail;
        size_t cut;   // bytes missing at the end
        bool opens;
    } cases[] = {
        {"meta padding, last byte", in_meta, 1, true},
        {"meta padding, half", in_meta, 16, true},
        {"meta padding, only its header left", in_meta, 32, true},
        {"meta padding, inside its header", in_meta, 36, false},
        {"meta padding gone whole", in_meta, 40, false},
        {"into the items", in_meta, 41, false},
        {"udta padding, last byte", in_udta, 1, true},
        {"udta padding, only its header left", in_udta, 32, true},
        {"udta padding gone whole", in_udta, 40, false},
        {"moov padding", in_moov, 10, true},
        {"moov padding gone, into the udta", in_moov, 45, false},
    };
    for (const Case& c : cases) {
        const std::string whole = file(c.tail);
        const std::string bytes = whole.substr(0, whole.size() - c.cut);
        mem_file f(bytes);
        mp4file m;
        try {
            m.open(f, true, load_everything);
        } catch (const exception& e) {
            EXPECT_FALSE(c.opens) << c.what << ": " << e.what();
            // A refused file must say it is cut short, and the raw readers must refuse it the same
            // way.
            EXPECT_TRUE(dynamic_cast<const exception_truncation*>(&e)) << c.what << ": " << e.what();
            mem_file g(bytes);
            EXPECT_THROW(extract_udta(g, true), exception_truncation) << c.what;
            EXPECT_THROW(read_moov_payload(g, true), exception_truncation) << c.what;
            continue;
        }
        EXPECT_TRUE(c.opens) << c.what;
        ASSERT_EQ(m.track_count(), 1u) << c.what;
        EXPECT_EQ(m.sample_offset(0, 3), ftyp().size() + 8 + 300) << c.what;
        // The name item is filed under "title" in the model, and lookups take plain text.
        ASSERT_EQ(m.file_tags().count(std::string_view("title")), 1u) << c.what;
        EXPECT_EQ(*m.file_tags().find(std::string_view("title"))->second.values[0], "Title") << c.what;
        EXPECT_EQ(*m.file_tags().find(std::string_view("artist"))->second.values[0], "Artist") << c.what;
        // The raw readers give what the file holds of the box.
        const size_t moov_at = ftyp().size() + 8 + kMedia.size();
        mem_file g(bytes);
        std::vector<uint8_t> payload = read_moov_payload(g, true);
        EXPECT_EQ(std::string(payload.begin(), payload.end()), bytes.substr(moov_at + 8)) << c.what;
        std::vector<uint8_t> udta = extract_udta(g, true);
        const size_t udta_at = bytes.find("udta", moov_at) + 4;
        EXPECT_EQ(std::string(udta.begin(), udta.end()), bytes.substr(udta_at, udta.size())) << c.what;
        // Bytes left in the file or the declared size less the header, whichever is smaller.
        // Padding after "udta" lies outside it, so in that case the declared size wins.
        EXPECT_EQ(udta.size(), std::min(bytes.size() - udta_at, size_t(load_u32be(
                                   reinterpret_cast<const uint8_t*>(bytes.data() + udta_at - 8)) - 8)))
            << c.what;
    }
}

TEST(Mp4Tags, KeysFoldCaseAndSortDescending)
{
    tag_map map;
    map.emplace(make_shared_string("Title"), single_value_item("a"));
    map.emplace(make_shared_string("album"), single_value_item("b"));
    map.emplace(make_shared_string("TITLE"), single_value_item("c"));   // same key: not inserted
    map.emplace(make_shared_string("Zoo"), single_value_item("d"));
    // Four inserts leave three entries, as "Title" and "TITLE" are one key.
    ASSERT_EQ(map.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : map)
        keys.push_back(*k);
    // Folded, z sorts above t and t above a, and the map runs from high to low.
    EXPECT_EQ(keys, (std::vector<std::string>{"Zoo", "Title", "album"}));
    EXPECT_EQ(*map.find(std::string_view("title"))->second.values[0], "a");

    tag_map other;
    other.emplace(make_shared_string("TITLE"), single_value_item("new"));
    copy_tags(map, other);
    auto it = map.find(std::string_view("title"));
    EXPECT_EQ(*it->first, "Title");   // the key keeps its first spelling
    EXPECT_EQ(*it->second.values[0], "new");

    tag_item a = single_value_item("x");
    tag_item b = single_value_item("x");
    b.mean = make_shared_string("com.apple.iTunes");
    EXPECT_EQ(a, b);   // the namespace is not compared
    // Same value, but a different multi flag is enough to make them unequal.
    b.multi = 0;
    EXPECT_NE(a, b);
}

TEST(Mp4Tags, PictureKinds)
{
    cover_art_list list;
    // Both pictures have number 0, so only the name tells them apart.
    list.push_back({picture_kind("Front Cover", 0), {1}});
    list.push_back({picture_kind(shared_string(), 0), {2}});
    EXPECT_TRUE(has_picture_kind(list, picture_kind("front cover", 0)));
    EXPECT_FALSE(has_picture_kind(list, picture_kind("front cover", 1)));
    ASSERT_NE(find_picture(list, picture_kind("", 0)), nullptr);   // a null name counts as empty
    // The byte 2 shows that the second picture was found, not the one named "Front Cover".
    EXPECT_EQ(find_picture(list, picture_kind("", 0))->data[0], 2u);
}
