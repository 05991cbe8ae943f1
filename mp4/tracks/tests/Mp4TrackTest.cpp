/*
 * Builds small MP4 files in memory, box by box, and checks what the track code makes of them. Most
 * tests pass the children of "stbl" to OpenTrack, which wraps them in a one-track movie and opens
 * it, then compare tables, parameters, sample positions or the iterator's steps with values worked
 * out by hand. Damaged boxes go through TrackError, which checks both the message and that the
 * track is dropped. Reading media bytes needs a reader that outlives the opening, so that test
 * builds its own file, and the merging of fragment runs is tested on bare tracks.
 */
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/tests/Mp4TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace lib4pm;
using namespace mp4test;

namespace {

const std::string kAsc("\x12\x10", 2);   // AAC LC, 44100 Hz, 2 channels

// A file of one track built from its "stbl" children (the movie has a
// duration of its own, so a dropped track still lets the file open).
std::unique_ptr<mp4file> OpenTrack(const std::string& stbl, const std::string& media = std::string(64, 'm'),
                                   uint32_t mask = load_everything, std::string mdhd_box = mdhd(44100, 0))
{
    // Static, so the bytes outlive the call, but each call replaces them. The reader below ends
    // with the call, which is why tests using this helper ask only for what was parsed at opening.
    static std::string keep;
    // The media is filler. Chunk offsets in the tests that use this helper are free numbers and
    // need not point into it.
    keep = ftyp() + box("moov", join({mvhd(1000, 10), trak(1, mdhd_box, stbl)})) + box("mdat", media);
    mem_file f(keep);
    auto m = std::make_unique<mp4file>();
    m->open(f, true, mask);
    return m;
}

// The error that drops the track, or "" when the track was kept.
std::string TrackError(const std::string& stbl)
{
    // The same track parsed on its own shows the message that dropped it.
    std::string payload = stbl;
    // Without the file around it nothing catches the exception, so its text can be compared. This
    // path does not run fix_up_track.
    mem_file f(payload);
    mp4track t;
    try {
        walk_boxes([&](stream_reader& r, uint32_t type, uint64_t size) { read_sample_table_box(t, r, type, size, load_everything); },
                   f, payload.size());
    } catch (const std::exception& e) {
        // Opens the same boxes as a whole file: the error must cost the track but not the file,
        // which still opens with no tracks.
        EXPECT_EQ(OpenTrack(stbl)->track_count(), 0u) << "a failing track must be dropped";
        return e.what();
    }
    return "";
}

std::string AacEntry(const std::string& children = esds(kAsc)) { return audio_entry("mp4a", 2, 16, 44100, children); }

} // namespace

// Where the decoder configuration must win, the entry carries another rate on purpose: 8000 in the
// entry against 44100 or 48000 expected. Where the entry must win, its own 32000 is expected back.
TEST(Mp4Track, SampleEntryKindsAndParameters)
{
    struct Case {
        const char* what;
        std::string entries;
        uint32_t kind;
        uint32_t rate;
        uint32_t channels;
    } cases[] = {
        {"AAC from its AudioSpecificConfig", AacEntry(), codec_aac, 44100, 2},
        {"AAC explicit rate", audio_entry("mp4a", 1, 16, 8000, esds(std::string("\x17\x80\x56\x22\x08", 5))), codec_aac,
         44100, 1},
        {"AAC escaped object type", audio_entry("mp4a", 1, 16, 8000, esds(std::string("\xF8\x06\x20", 3))), codec_aac,
         48000, 1},
        {"AAC index 13 keeps the entry's rate", audio_entry("mp4a", 6, 16, 32000, esds(std::string("\x16\x98", 2))),
         codec_aac, 32000, 3},
        {"AAC channel configuration 7", audio_entry("mp4a", 2, 16, 48000, esds(std::string("\x11\xB8", 2))), codec_aac,
         48000, 8},
        {"ALAC rate from the cookie", audio_entry("alac", 2, 16, 0, box("alac", zeros(24) + u32(96000))), codec_alac,
         96000, 2},
        {"FLAC", audio_entry("fLaC", 2, 24, 48000, box("dfLa", zeros(4) + "\x80" + u24(34) + zeros(34))), codec_flac,
         48000, 2},
        {"AMR narrow band", box("samr", zeros(6) + u16(1) + zeros(16) + u16(8000) + zeros(2) + box("damr", zeros(9))),
         codec_amr_nb, 8000, 1},
        {"mp4a then sawp", AacEntry() + box("sawp", ""), codec_amr_wb, 16000, 1},
        {"unknown entry after mp4a keeps the kind", AacEntry() + box("zzzz", ""), codec_aac, 44100, 2},
        {"PCM", audio_entry(std::string("\x01\0\0\0", 4), 0, 16, 44100), codec_pcm, 44100, 0},
        {"twos", audio_entry("twos", 2, 16, 22050), codec_twos, 22050, 2},
    };
    for (const Case& c : cases) {
        // The entry count has to match the entries, as a count beyond them is an error of its own.
        // Only the cases with a "sawp" or "zzzz" box hold two.
        std::string entries_box = fullbox("stsd", 0, 0, u32(c.entries.find("sawp") != std::string::npos ||
                                                                     c.entries.find("zzzz") != std::string::npos
                                                                 ? 2
                                                                 : 1) +
                                                             c.entries);
        // There is no "stsz" here, so constant_size stays 0 and fix_up_track cannot derive
        // channels; the PCM case therefore keeps the 0 of its entry.
        auto m = OpenTrack(entries_box + stts({{1, 1024}}));
        // Stops the test at a dropped track, since the calls below would throw for index 0.
        ASSERT_EQ(m->track_count(), 1u) << c.what;
        EXPECT_EQ(m->track_codec(0), c.kind) << c.what;
        audio_info info = m->track_audio_info(0);
        EXPECT_EQ(info.sample_rate, c.rate) << c.what;
        EXPECT_EQ(info.channels, c.channels) << c.what;
    }
}

TEST(Mp4Track, DecoderConfigurations)
{
    auto aac = OpenTrack(stsd({AacEntry()}) + stts({{1, 1024}}));
    std::vector<uint8_t> config;
    aac->get_decoder_config(0, config);
    EXPECT_EQ(std::string(config.begin(), config.end()), kAsc);
    EXPECT_EQ(aac->track_object_type(0), 0x40u);
    EXPECT_EQ(aac->track(0).max_bitrate, 128000u);
    EXPECT_EQ(aac->track(0).avg_bitrate, 96000u);
    // The stored payload lacks the 8-byte box header and the 4 bytes of version and flags, 12 in
    // all.
    EXPECT_EQ(aac->track(0).esds.size(), esds(kAsc).size() - 12);

    std::string cookie = zeros(4) + u32(4096) + zeros(16) + u32(44100);
    auto alac = OpenTrack(stsd({audio_entry("alac", 2, 16, 44100, box("alac", cookie))}) + stts({{1, 4096}}));
    alac->get_decoder_config(0, config);
    EXPECT_EQ(std::string(config.begin(), config.end()), cookie);   // version and flags included

    std::string streaminfo = "\x80" + u24(34) + std::string(34, 's');
    auto flac = OpenTrack(stsd({audio_entry("fLaC", 2, 16, 44100, box("dfLa", u32(0) + streaminfo))}) + stts({{1, 4096}}));
    flac->get_decoder_config(0, config);
    // The marker "fLaC" stands where the box had its version and flags; the metadata block follows
    // unchanged.
    EXPECT_EQ(std::string(config.begin(), config.end()), "fLaC" + streaminfo);

    // MP3 in MP4: a decoder configuration without decoder-specific info.
    std::string dcd = u8(4) + u8(13) + u8(0x6B) + u8(0x15) + u24(0) + u32(320000) + u32(320000);
    // The length covers 3 bytes of ES number and flags, the 15 bytes of dcd and a closing
    // descriptor of 3 bytes: 21. That last descriptor has tag 6, so no decoder-specific info (tag
    // 5) is present.
    std::string es = u8(3) + u8(uint8_t(3 + dcd.size() + 3)) + u16(1) + u8(0) + dcd + u8(6) + u8(1) + u8(2);
    auto mp3 = OpenTrack(stsd({audio_entry("mp4a", 2, 16, 44100, fullbox("esds", 0, 0, es))}) + stts({{1, 1152}}));
    mp3->get_decoder_config(0, config);
    // config still held the FLAC header from above, so this also shows that the call replaces the
    // old content.
    EXPECT_TRUE(config.empty());
    EXPECT_EQ(mp3->track_object_type(0), 0x6Bu);
}

// Each case breaks one thing and names the message expected for it. The numbered "esds" messages
// tell apart the stage at which parsing gave up.
TEST(Mp4Track, DamagedSampleDescriptionsDropTheTrack)
{
    // Puts raw descriptor bytes into an otherwise valid AAC entry, so the failure can only come
    // from them.
    auto esds_of = [](std::string es) { return AacEntry(fullbox("esds", 0, 0, es)); };
    // States a length of 12, one less than the 13 bytes that follow it and that a decoder
    // configuration needs.
    std::string dcd12 = u8(4) + u8(12) + u8(0x40) + u8(0x15) + u24(0) + u32(1) + u32(1);
    struct Case {
        const char* what;
        std::string stbl;
        const char* error;
    } cases[] = {
        {"esds ES descriptor too short", stsd({esds_of(u8(3) + u8(19) + zeros(40))}), "invalid esds atom (1)"},
        {"esds without decoder config", stsd({esds_of(u8(3) + u8(20) + u16(1) + u8(0) + u8(5) + zeros(30))}),
         "invalid esds atom (2)"},
        {"decoder config length 12", stsd({esds_of(u8(3) + u8(30) + u16(1) + u8(0) + dcd12 + zeros(10))}),
         "invalid esds atom (3)"},
        {"esds payload of 4 bytes", stsd({AacEntry(fullbox("esds", 0, 0, ""))}), "invalid esds atom (4)"},
        {"decoder-specific info runs past the box", stsd({esds_of(u8(3) + u8(30) + u16(1) + u8(0) + u8(4) + u8(20) +
                                                                  zeros(13) + u8(5) + u8(40) + "ab")}),
         "invalid or incomplete data"},
        {"config cut short", stsd({AacEntry(esds(std::string("\x12", 1)))}), "Malformed file"},
        {"esds in alac", stsd({audio_entry("alac", 2, 16, 44100, esds(kAsc))}), "esds not expected here"},
        {"alac in mp4a", stsd({AacEntry(box("alac", zeros(28)))}), "alac atom not expected here"},
        {"dfLa in mp4a", stsd({AacEntry(box("dfLa", zeros(8)))}), "dfLa not expected here"},
        {"dfLa too short", stsd({audio_entry("fLaC", 2, 16, 44100, box("dfLa", "abc"))}), "Malformed FLAC decoder setup"},
        {"AMR without damr", stsd({box("samr", zeros(6) + u16(1) + zeros(16) + u16(8000) + zeros(2) + box("xxxx", zeros(9)))}),
         "expected damr header"},
        {"AMR rate 0", stsd({box("samr", zeros(6) + u16(1) + zeros(16) + u16(0) + zeros(2) + box("damr", zeros(9)))}),
         "invalid time scale value"},
        {"entry count beyond the entries", fullbox("stsd", 0, 0, u32(2) + AacEntry()), "invalid box/atom header"},
        {"duplicate stts", stts({{1, 1}}) + stts({{1, 1}}), "duplicate stts data"},
        {"duplicate ctts", fullbox("ctts", 0, 0, u32(1) + u32(1) + u32(0)) + fullbox("ctts", 0, 0, u32(1) + u32(1) + u32(0)),
         "duplicate ctts data"},
        {"repeated sync sample", fullbox("stss", 0, 0, u32(3) + u32(1) + u32(5) + u32(5)), "invalid stss data"},
        {"sync sample 0", fullbox("stss", 0, 0, u32(1) + u32(0)), "invalid stss data"},
        {"stz2 field size 0", fullbox("stz2", 0, 0, u24(0) + u8(0) + u32(1) + u32(0)), "Invalid data"},
    };
    // TrackError returns an empty string for a track that parses, so a case that wrongly succeeds
    // fails the comparison too.
    for (const Case& c : cases)
        EXPECT_EQ(TrackError(c.stbl), c.error) << c.what;
    // Three bytes cannot even hold version and flags.
    EXPECT_EQ(TrackError(box("stsd", "abc")), "invalid stsd atom");

    // An ALAC cookie over 1 MiB is refused.
    std::string big = u32(8 + 0x100001) + "alac" + std::string(0x100001, 'c');
    // The cookie is 0x100001 bytes, a single byte over the limit, and its box header is written by
    // hand.
    EXPECT_EQ(TrackError(stsd({audio_entry("alac", 2, 16, 44100, big)})), "Malformed ALAC decoder setup");
}

// Checks the tables as stored, including the two changes made on reading: sync samples become
// 0-based and chunk offsets 64-bit.
TEST(Mp4Track, TablesAsRead)
{
    std::string stbl = join({stsd({AacEntry()}), stts({{2, 1024}, {1, 512}}),
                             fullbox("ctts", 0, 0, u32(2) + u32(1) + u32(10) + u32(2) + u32(20)),
                             fullbox("stss", 0, 0, u32(3) + u32(1) + u32(5) + u32(9)), stsz(0, {5, 6, 7}),
                             stsc({{1, 2, 1}, {2, 1, 1}}), stco({100, 200})});
    auto m = OpenTrack(stbl);
    const mp4track& t = m->track(0);
    // 2 + 1 from the counts in "stts". The sync samples 5 and 9 lie beyond these three samples and
    // are still kept, as only their order is checked.
    EXPECT_EQ(t.sample_count, 3u);
    EXPECT_EQ(t.sync_samples, (std::vector<uint32_t>{0, 4, 8}));
    EXPECT_EQ(t.sample_sizes, (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_EQ(t.ctts.size(), 2u);
    EXPECT_EQ(t.duration, 2u * 1024 + 512);   // from the tables when "mdhd" gave 0
    EXPECT_EQ(t.total_bytes(), 18u);

    // Packed sizes of "stz2" and 64-bit chunk offsets of "co64".
    auto packed = OpenTrack(join({stsd({AacEntry()}), stts({{3, 1024}}),
                                  fullbox("stz2", 0, 0, u24(0) + u8(4) + u32(3) + "\x12\x30"), stsc({{1, 3, 1}}),
                                  fullbox("co64", 0, 0, u32(1) + u64(0x123456789ull))}));
    // Four bits per size, high half of the byte first; the last half byte is padding, as the count
    // is 3.
    EXPECT_EQ(packed->track(0).sample_sizes, (std::vector<uint32_t>{1, 2, 3}));
    // The single chunk holds all three samples, so sample 2 starts after 1 + 2 bytes. The offset
    // does not fit 32 bits, so any narrowing would show.
    EXPECT_EQ(packed->sample_offset(0, 2), 0x123456789ull + 3);

    // Composition offsets of a video track need the table bit, those of an
    // audio track do not.
    std::string video = join({stsd({box("avc1", zeros(24) + u16(640) + u16(480) + zeros(50))}), stts({{1, 1}}),
                              fullbox("ctts", 0, 0, u32(1) + u32(1) + u32(5))});
    // Without load_tables the "ctts" box is passed over, but the sample description is still read,
    // so width and height are there.
    auto v = OpenTrack(video, "x", load_video);
    EXPECT_TRUE(v->track(0).ctts.empty());
    EXPECT_EQ(v->track_audio_info(0).width, 640u);
    EXPECT_EQ(v->track_audio_info(0).height, 480u);
    auto v2 = OpenTrack(video, "x", load_video | load_tables);
    EXPECT_EQ(v2->track(0).ctts.size(), 1u);
}

TEST(Mp4Track, SampleLocation)
{
    // Chunks of 2, 2, then 1 sample each; sizes 10, 11, 12 ...
    std::string stbl = join({stsd({AacEntry()}), stts({{7, 1024}}), stsz(0, {10, 11, 12, 13, 14, 15, 16}),
                             stsc({{1, 2, 1}, {3, 1, 1}}), stco({1000, 2000, 3000, 4000, 5000})});
    auto m = OpenTrack(stbl);
    // Sample 3 is the second of chunk 2, so it lies 12 bytes, the size of sample 2, after 2000.
    // From sample 4 on each sample opens a chunk of its own.
    uint64_t expected[] = {1000, 1010, 2000, 2012, 3000, 4000, 5000};
    for (uint64_t s = 0; s < 7; s++) {
        EXPECT_EQ(m->sample_offset(0, s), expected[s]) << s;
        EXPECT_EQ(SampleTableAt(*m, 0, s), 10 + s);
    }
    // The 7 comes from "stts"; the last valid sample number is 6.
    EXPECT_THROW(m->sample_offset(0, 7), exception_out_of_range);
    EXPECT_THROW(SampleTableAt(*m, 0, 7), exception_out_of_range);

    // The iterator reaches the same places without repeating the walk.
    sample_iterator it = m->sample_iterator_at(0, 0);
    uint64_t n = 0;
    // The body runs before next_sample, so the first sample is covered, and the false returned at
    // the last one ends the loop after 7 passes.
    do {
        frame_info f = m->frame_info(it);
        EXPECT_EQ(f.offset, expected[n]) << n;
        EXPECT_EQ(f.size, 10 + n);
        EXPECT_EQ(f.presentation_time, n * 1024);
        EXPECT_EQ(f.duration, 1024u);
        n++;
    } while (m->next_sample(it));
    EXPECT_EQ(n, 7u);
    // Starting in the middle of a chunk, the iterator must work out the 12 bytes before it and the
    // decode time by itself.
    it = m->sample_iterator_at(0, 3);
    EXPECT_EQ(m->frame_info(it).offset, 2012u);
    EXPECT_EQ(m->frame_info(it).presentation_time, 3u * 1024);
}

TEST(Mp4Track, SampleLocationFaults)
{
    // A chunk number beyond the offset table is an error, not the last chunk.
    auto short_table = OpenTrack(join({stsd({AacEntry()}), stts({{4, 1024}}), stsz(10, {}, 4), stsc({{1, 1, 1}}),
                                       stco({1000, 2000})}));
    // Chunk 2 is the last one listed, so this sample is still found; the next one needs chunk 3.
    EXPECT_EQ(short_table->sample_offset(0, 1), 2000u);
    EXPECT_THROW(short_table->sample_offset(0, 2), exception_out_of_range);
    // The iterator is refused when it is made, before any frame is asked for.
    EXPECT_THROW(short_table->sample_iterator_at(0, 3), exception_out_of_range);

    // 65536 chunks of 65536 samples: the second entry starts at sample 2^32,
    // which a 32-bit product would take for sample 0.
    auto wide = OpenTrack(join({stsd({AacEntry()}), stts({{6, 1024}}), stsz(10, {}, 6),
                                stsc({{1, 65536, 1}, {65537, 1, 1}}), stco({1000})}));
    // Sample 5 stays in the first entry and in chunk 1: 1000 + 5 * 10. Had the second entry seemed
    // to start at sample 0, chunk 65542 would have been looked up and the call would throw.
    EXPECT_EQ(wide->sample_offset(0, 5), 1050u);

    // No chunk-offset table (not loaded or missing): every chunk at 8.
    auto none = OpenTrack(join({stsd({AacEntry()}), stts({{3, 1024}}), stsz(10, {}, 3), stsc({{1, 3, 1}})}));
    // 8 + 2 * 10.
    EXPECT_EQ(none->sample_offset(0, 2), 28u);

    // First chunk 0 in "stsc".
    auto zero = OpenTrack(join({stsd({AacEntry()}), stts({{3, 1024}}), stsz(10, {}, 3), stsc({{0, 3, 1}}), stco({9})}));
    // Chunk numbers count from 1, so a chunk 0 has no place in the offset table.
    EXPECT_THROW(zero->sample_offset(0, 0), exception_out_of_range);

    // No sizes at all.
    auto empty = OpenTrack(join({stsd({AacEntry()}), stts({{3, 1024}}), stsz(0, {}), stsc({{1, 3, 1}}), stco({9})}));
    try {
        // Sample 0 has no samples before it, yet the missing sizes are reported rather than an
        // offset of 9.
        empty->sample_offset(0, 0);
        ADD_FAILURE() << "no error";
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "Track contains no readable frames");
    }

    // Fewer sizes than samples.
    auto few = OpenTrack(join({stsd({AacEntry()}), stts({{3, 1024}}), stsz(0, {4, 5}), stsc({{1, 3, 1}}), stco({9})}));
    // Only the sizes before the sample are needed: 9 + 4 + 5. Its own size is missing, so asking
    // for that throws.
    EXPECT_EQ(few->sample_offset(0, 2), 18u);
    EXPECT_THROW(SampleTableAt(*few, 0, 2), exception_out_of_range);
}

TEST(Mp4Track, ReadingSamples)
{
    std::string media = "AAAABBBBBBCC";
    std::string bytes = moov_first(
        [&](uint32_t at) {
            // The sizes 4, 6 and 2 use up the 12 media bytes; the 50 of the last sample runs past
            // the end on purpose. The chunk offset is the position handed in, so here it has to be
            // the real one.
            return box("moov", join({mvhd(1000, 10), trak(1, mdhd(44100, 0),
                                                          join({stsd({AacEntry()}), stts({{4, 1024}}), stsz(0, {4, 6, 2, 50}),
                                                                stsc({{1, 4, 1}}), stco({at})}))}));
        },
        media);
    mem_file f(bytes);
    mp4file m;
    m.open(f, true, load_everything);
    char buf[8];
    EXPECT_EQ(SampleTableAt5(m, 0, 1, f, buf, sizeof buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "BBBBBB");
    // The capacity equals the sample's size, which is the smallest that is accepted.
    EXPECT_EQ(SampleTableAt5(m, 0, 2, f, buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "CC");
    try {
        // One byte less than the 6 of sample 1, although buf itself is larger: the stated capacity
        // decides.
        SampleTableAt5(m, 0, 1, f, buf, 5);
        ADD_FAILURE();
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "passed buffer too small");
    }
    std::vector<char> big(64);
    try {
        // The buffer is large enough for 50 bytes, so the failure comes from the short read and
        // not from the capacity.
        SampleTableAt5(m, 0, 3, f, big.data(), big.size());
        ADD_FAILURE();
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "frame data incomplete");
    }
    // The file has a single track, so index 1 is already outside.
    EXPECT_THROW(SampleTableAt5(m, 1, 0, f, buf, 8), exception_out_of_range);
}

TEST(Mp4Track, TimeToSample)
{
    // The middle entry holds two samples of no duration. Time 3072, the end of the first entry,
    // therefore belongs to sample 5, and no time leads to samples 3 or 4.
    auto m = OpenTrack(join({stsd({AacEntry()}), stts({{3, 1024}, {2, 0}, {1, 512}})}));
    struct Case {
        uint64_t time;
        uint32_t sample;
        uint64_t remainder;
    } cases[] = {{0, 0, 0}, {2048, 2, 0}, {1500, 1, 476}, {3071, 2, 1023}, {3072, 5, 0}, {3583, 5, 511}};
    for (const Case& c : cases) {
        // Set to a value no case expects, so a remainder that was not written would show.
        uint64_t r = 99;
        EXPECT_EQ(m->time_to_sample(0, c.time, r), c.sample) << c.time;
        EXPECT_EQ(r, c.remainder) << c.time;
    }
    uint64_t r;
    EXPECT_THROW(m->time_to_sample(0, 5000, r), exception_out_of_range);
    // 3 * 1024 + 512 = 3584 is the first time past the end; 3583 is still the last tick of sample
    // 5.
    EXPECT_THROW(m->time_to_sample(0, 3584, r), exception_out_of_range);
}

TEST(Mp4Track, IteratorFollowsCompositionOffsetsAndRuns)
{
    // The "stts" and "ctts" entries change at different samples, after 2 and after 3, so the two
    // cursors must move independently. Decode times are 0, 100, 200 and 250; adding 7, 7, 7 and
    // 1000 gives the expected presentation times.
    auto m = OpenTrack(join({stsd({AacEntry()}), stts({{2, 100}, {2, 50}}),
                             fullbox("ctts", 0, 0, u32(2) + u32(3) + u32(7) + u32(1) + u32(1000)), stsz(1, {}, 4),
                             stsc({{1, 1, 1}}), stco({10, 20, 30, 40})}));
    struct Expect {
        uint64_t pts;
        uint32_t duration;
        uint64_t offset;
    } expected[] = {{7, 100, 10}, {107, 100, 20}, {207, 50, 30}, {1250, 50, 40}};
    sample_iterator it = m->sample_iterator_at(0, 0);
    for (const Expect& e : expected) {
        frame_info f = m->frame_info(it);
        EXPECT_EQ(f.presentation_time, e.pts);
        EXPECT_EQ(f.duration, e.duration);
        EXPECT_EQ(f.offset, e.offset);
        EXPECT_EQ(f.time_scale, 44100u);
        // On the last pass this returns false and leaves the iterator at sample 3, so the call
        // after the loop returns false again.
        m->next_sample(it);
    }
    EXPECT_FALSE(m->next_sample(it));
    it = m->sample_iterator_at(0, 2);
    EXPECT_EQ(m->frame_info(it).presentation_time, 207u);
}

TEST(Mp4Track, AudioInformation)
{
    // 10 samples of 441 bytes over one second: 35280 bits per second.
    auto m = OpenTrack(join({stsd({AacEntry()}), stts({{10, 4410}}), stsz(441, {}, 10)}));
    audio_info info = m->track_audio_info(0);
    EXPECT_EQ(info.avg_bitrate, 35280u);
    EXPECT_EQ(info.sample_count, 10u);
    EXPECT_EQ(info.duration, 44100u);
    EXPECT_EQ(info.time_scale, 44100u);
    EXPECT_EQ(info.max_bitrate, 128000u);

    // An unknown duration: the "esds" figure.
    auto unknown = OpenTrack(join({stsd({AacEntry()}), stts({{10, 4410}}), stsz(441, {}, 10)}), "x", load_everything,
                             mdhd(44100, 0xFFFFFFFF));
    // The 32-bit all-ones value of the media header has to arrive as the 64-bit unknown_time, or
    // it would be taken for a real duration and give a tiny bit rate.
    EXPECT_EQ(unknown->track(0).duration, unknown_time);
    EXPECT_EQ(unknown->track_audio_info(0).avg_bitrate, 96000u);

    // PCM: channels from the sample size and the bit depth.
    auto pcm = OpenTrack(join({stsd({audio_entry(std::string("\x01\0\0\0", 4), 1, 24, 48000)}), stts({{10, 1}}),
                               stsz(6, {}, 10)}));
    // The entry says 1 channel, but samples of 6 bytes at 24 bits hold 6 / 3 = 2, and the derived
    // count replaces it.
    EXPECT_EQ(pcm->track_audio_info(0).channels, 2u);

    // 9 is no valid index here, so the 0 expected below must have been written by find_track.
    size_t index = 9;
    EXPECT_TRUE(m->find_track(codec_aac, index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(m->find_track(codec_alac, index));
}

TEST(Mp4Track, FragmentMerge)
{
    mp4track t;
    t.ctts = {{1, 5}};
    // Two runs of two samples, sizes alike throughout, the last with duration 0. This one input
    // exercises the constant size, the dropped closing group and one chunk per run.
    merge_fragment_runs(t, {{{100, 10, 1024}, {110, 10, 1024}}, {{500, 10, 1024}, {510, 10, 0}}});
    EXPECT_EQ(t.sample_count, 4u);
    EXPECT_EQ(t.constant_size, 10u);
    EXPECT_TRUE(t.sample_sizes.empty());
    ASSERT_EQ(t.stts.size(), 1u);   // the closing zero-duration group is not stored
    // Three samples share an entry although they come from two runs, as grouping carries on across
    // run borders.
    EXPECT_EQ(t.stts[0].count, 3u);
    EXPECT_EQ(t.chunk_offsets, (std::vector<uint64_t>{100, 500}));
    ASSERT_EQ(t.stsc.size(), 2u);
    // Chunks are numbered from 1 in the order of the runs, so the second run is chunk 2.
    EXPECT_EQ(t.stsc[1].first_chunk, 2u);
    EXPECT_EQ(t.stsc[1].samples_per_chunk, 2u);
    EXPECT_EQ(t.duration, 3u * 1024);
    EXPECT_EQ(t.ctts.size(), 1u);   // composition offsets stay

    mp4track u;
    merge_fragment_runs(u, {{{0, 3, 10}, {3, 4, 10}, {7, 4, 20}}});
    // The first size differs from the others, so the constant stays 0 and the list is filled.
    EXPECT_EQ(u.constant_size, 0u);
    EXPECT_EQ(u.sample_sizes, (std::vector<uint32_t>{3, 4, 4}));
    ASSERT_EQ(u.stts.size(), 2u);
    EXPECT_EQ(u.stts[1].delta, 20u);
    // Worked out from the chunk's start and the sizes, 0 + 3 + 4, which agrees with the offset
    // given for this sample in the run.
    EXPECT_EQ(sample_offset(u, 2), 7u);
}
