#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace lib4pm;
using namespace mp4test;

namespace {

const std::string kAsc("\x12\x10", 2);

std::string Title(const mp4file& m, size_t n)
{
    const tag_map& tags = m.chapter_tags(n);
    auto it = tags.find(std::string_view("title"));
    return it == tags.end() ? "<none>" : *it->second.values.at(0);
}

std::string Value(const tag_map& tags, const char* key)
{
    auto it = tags.find(std::string_view(key));
    return it == tags.end() ? "<none>" : *it->second.values.at(0);
}

// A movie of an AAC track (ID 1) and, when `samples` is not empty, a text
// track with one chapter per sample, one second each, referenced from the
// AAC track as `reference`.  `text_id` is the text track's ID; with
// `text_first` it comes before the audio track.
struct ChapterMovie {
    std::vector<std::string> samples;
    uint32_t text_id = 2;
    uint32_t reference = 2;
    bool text_first = false;
    std::string udta;
    uint32_t movie_scale = 1000;
    uint32_t movie_duration = 3000;
    std::string audio_mdhd = mdhd(44100, 132300);
    std::string audio_extra;

    std::string Build() const
    {
        std::string media(400, 'a');
        for (const std::string& s : samples)
            media += s;
        return moov_first(
            [&](uint32_t at) {
                std::string sizes;
                std::string offsets;
                uint32_t pos = at + 400;
                for (const std::string& s : samples) {
                    sizes += u32(uint32_t(s.size()));
                    offsets += u32(pos);
                    pos += uint32_t(s.size());
                }
                uint32_t n = uint32_t(samples.size());
                std::string text = trak(text_id, mdhd(1000, n * 1000),
                                        join({stsd({box("text", zeros(6) + u16(1) + zeros(40))}), stts({{n, 1000}}),
                                              fullbox("stsz", 0, 0, u32(0) + u32(n) + sizes), stsc({{1, 1, 1}}),
                                              fullbox("stco", 0, 0, u32(n) + offsets)}));
                std::string tref = samples.empty() ? "" : box("tref", box("chap", u32(reference)));
                std::string audio =
                    trak(1, audio_mdhd,
                         join({stsd({audio_entry("mp4a", 2, 16, 44100, esds(kAsc))}), stts({{4, 1024}}),
                               stsz(100, {}, 4), stsc({{1, 4, 1}}), stco({at})}),
                         tref + audio_extra);
                std::string tracks = samples.empty() ? audio : text_first ? text + audio : audio + text;
                return box("moov", mvhd(movie_scale, movie_duration) + tracks + udta);
            },
            media);
    }
};

std::unique_ptr<mp4file> Open(const std::string& bytes, bool seekable = true)
{
    mem_file f(bytes);
    auto m = std::make_unique<mp4file>();
    m->open(f, seekable, load_everything);
    return m;
}

std::string Sample(const std::string& text) { return u16(uint16_t(text.size())) + text; }

std::string Chpl(uint8_t version, std::vector<std::pair<uint64_t, std::string>> chapters, uint32_t count = 0)
{
    std::string s = u8(version) + u32(0) + u32(count ? count : uint32_t(chapters.size()));
    for (const auto& [start, title] : chapters)
        s += (version == 1 ? u64(start) : u32(uint32_t(start))) + u8(uint8_t(title.size())) + title;
    return box("chpl", s);
}

void SetGapless(mp4file& m, const char* value)
{
    m.staged.read = true;
    m.staged.tags.insert_or_assign(make_shared_string("iTunSMPB"), single_value_item(value));
}

} // namespace

TEST(Mp4Chapters, ChapterTrackTextsInEveryEncoding)
{
    ChapterMovie movie;
    movie.samples = {Sample("Intro"), Sample(std::string("\xFE\xFF\x00\x41\x00\x42", 6)),
                     Sample(std::string("\xFF\xFE\x43\x00\xE9\x00", 6)), Sample("") + box("encd", u32(0x100))};
    auto m = Open(movie.Build());
    ASSERT_EQ(m->chapter_count(), 4u);
    EXPECT_EQ(Title(*m, 0), "Intro");
    EXPECT_EQ(Title(*m, 1), "AB");
    EXPECT_EQ(Title(*m, 2), "C\xC3\xA9");
    EXPECT_EQ(Title(*m, 3), "<none>");
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(m->chapter_start(i), i * ticks_per_second);
        EXPECT_EQ(Value(m->chapter_tags(i), "track"), std::to_string(i + 1));
        EXPECT_EQ(Value(m->chapter_tags(i), "totaltracks"), "4");
    }
    EXPECT_EQ(m->chapter_end(0), ticks_per_second);
    EXPECT_EQ(m->chapter_end(3), ticks(132300, 44100));   // the audio track's end
    EXPECT_EQ(m->track_chapters.items.size(), 4u);

    // A stream gets no chapter-track chapters.
    auto streamed = Open(movie.Build(), false);
    EXPECT_EQ(streamed->chapter_count(), 1u);
}

TEST(Mp4Chapters, BrokenChapterTracksCountAsAbsent)
{
    struct Case {
        const char* what;
        std::vector<std::string> samples;
    } cases[] = {
        {"zero-size sample", {Sample("One"), ""}},
        {"text longer than its sample", {Sample("One"), u16(40) + "short"}},
        {"sample without a length", {Sample("One"), "x"}},
        // A title sample of more than 64 KiB is refused rather than read whole.
        {"huge sample", {Sample("One"), Sample("Two") + std::string(70000, ' ')}},
    };
    for (const Case& c : cases) {
        ChapterMovie movie;
        movie.samples = c.samples;
        auto m = Open(movie.Build());
        EXPECT_TRUE(m->track_chapters.items.empty()) << c.what;
        EXPECT_EQ(m->chapter_count(), 1u) << c.what;
    }
}

TEST(Mp4Chapters, ChapterReferenceNamesATrackId)
{
    // The text track (ID 5) comes first: by position the reference 5 would
    // name no track at all.
    ChapterMovie by_id;
    by_id.samples = {Sample("A"), Sample("B")};
    by_id.text_id = 5;
    by_id.reference = 5;
    by_id.text_first = true;
    auto m = Open(by_id.Build());
    ASSERT_EQ(m->chapter_count(), 2u);
    EXPECT_EQ(Title(*m, 1), "B");

    // A reference that matches no ID is taken as a position (1-based).
    ChapterMovie by_position = by_id;
    by_position.text_first = false;
    by_position.text_id = 9;
    by_position.reference = 2;
    auto p = Open(by_position.Build());
    ASSERT_EQ(p->chapter_count(), 2u);
    EXPECT_EQ(Title(*p, 0), "A");

    // A reference to nothing.
    ChapterMovie dangling = by_id;
    dangling.reference = 7;
    EXPECT_EQ(Open(dangling.Build())->chapter_count(), 1u);
}

TEST(Mp4Chapters, NeroChapters)
{
    ChapterMovie movie;
    movie.udta = box("udta", Chpl(1, {{0, "First"}, {15000000, ""}}));
    auto m = Open(movie.Build());
    ASSERT_EQ(m->chapter_count(), 2u);
    EXPECT_EQ(Title(*m, 0), "First");
    EXPECT_EQ(Title(*m, 1), "<none>");
    EXPECT_DOUBLE_EQ(m->chapter_start_seconds(1), 1.5);
    EXPECT_EQ(Value(m->chapter_tags(1), "track"), "2");
    EXPECT_EQ(Value(m->chapter_tags(0), "totaltracks"), "2");

    // File tags come along; the chapter's keys win, "track" only when the
    // chapter has none.
    m->tags.insert_or_assign(make_shared_string("Album"), single_value_item("Book"));
    m->tags.insert_or_assign(make_shared_string("Title"), single_value_item("Whole"));
    m->tags.insert_or_assign(make_shared_string("TRACK"), single_value_item("7"));
    m->build_chapter_list();
    EXPECT_EQ(Value(m->chapter_tags(0), "album"), "Book");
    EXPECT_EQ(Title(*m, 0), "First");
    EXPECT_EQ(Title(*m, 1), "Whole");
    EXPECT_EQ(Value(m->chapter_tags(1), "track"), "7");
    EXPECT_EQ(Value(m->chapter_tags(1), "totaltracks"), "2");

    // "chpl" wins over a chapter track; version 0 stores 32-bit starts.
    movie.samples = {Sample("Track chapter")};
    movie.udta = box("udta", Chpl(0, {{0, "Zero"}, {20000000, "Two"}, {30000000, "Three"}}));
    auto both = Open(movie.Build());
    ASSERT_EQ(both->chapter_count(), 3u);
    EXPECT_EQ(Title(*both, 2), "Three");
    EXPECT_EQ(both->chapter_start(2), 30000000u);
    EXPECT_EQ(both->track_chapters.items.size(), 1u);

    movie.samples.clear();
    movie.udta = box("udta", Chpl(2, {{0, "Ignored"}}));
    EXPECT_EQ(Open(movie.Build())->chpl_chapters.items.size(), 0u);

    movie.udta = box("udta", Chpl(1, {{0, "x"}}, 1025));
    try {
        Open(movie.Build());
        ADD_FAILURE() << "opened";
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "invalid chapter count");
    }
    movie.udta = box("udta", Chpl(1, {}, 0));
    EXPECT_EQ(Open(movie.Build())->chapter_count(), 1u);
}

TEST(Mp4Chapters, PlayableRange)
{
    const char* smpb = " 00000000 00000840 000001CA 0000000000A4C400 00000000 00000000";
    const uint64_t valid = 0xA4C400;
    auto elst = [](uint32_t duration, uint32_t media) {
        return box("edts", fullbox("elst", 0, 0, u32(1) + u32(duration) + u32(media) + u32(0x10000)));
    };
    // The AAC track's configuration says 44100 Hz.
    struct Case {
        const char* what;
        const char* gapless;
        std::string audio_mdhd;
        uint32_t movie_scale;
        std::string extra;
        std::string udta;
        uint64_t start;
        uint64_t end;
        size_t chapters;
    } cases[] = {
        {"gapless item", smpb, mdhd(44100, 132300), 1000, "", "", ticks(2112, 44100), ticks(2112 + valid, 44100), 1},
        {"gapless item, SBR", smpb, mdhd(22050, 66150), 1000, "", "", ticks(2112 + 481, 22050),
         ticks(2112 + valid + 481, 22050), 1},
        {"no valid samples: the edit list decides", " 0 840 1CA 0", mdhd(44100, 132300), 44100, elst(88200, 2112), "",
         ticks(2112, 44100), ticks(2112, 44100) + ticks(88200, 44100), 1},
        {"edit list at another rate is not used", nullptr, mdhd(44100, 132300), 48000, elst(88200, 2112), "", 0,
         ticks(132300, 44100), 1},
        {"track duration", nullptr, mdhd(44100, 132300), 1000, "", "", 0, ticks(132300, 44100), 1},
        // An unknown media duration says nothing: the movie's decides.
        {"unknown track duration", nullptr, mdhd(44100, 0xFFFFFFFF), 1000, "", "", 0, ticks(3000, 1000), 1},
        {"gapless with one chapter has none", smpb, mdhd(44100, 132300), 1000, "",
         box("udta", Chpl(1, {{5000000, "Only"}})), ticks(2112, 44100), ticks(2112 + valid, 44100), 1},
        {"gapless with two chapters", smpb, mdhd(44100, 132300), 1000, "",
         box("udta", Chpl(1, {{0, "A"}, {5000000, "B"}})), 0, ticks(2112 + valid, 44100), 2},
    };
    for (const Case& c : cases) {
        ChapterMovie movie;
        movie.audio_mdhd = c.audio_mdhd;
        movie.movie_scale = c.movie_scale;
        movie.audio_extra = c.extra;
        movie.udta = c.udta;
        auto m = Open(movie.Build());
        if (c.gapless) {
            SetGapless(*m, c.gapless);
            m->build_chapter_list();
        }
        ASSERT_EQ(m->chapter_count(), c.chapters) << c.what;
        EXPECT_EQ(m->chapter_start(0), c.start) << c.what;
        EXPECT_EQ(m->chapters.end, c.end) << c.what;
        if (c.chapters == 1) {
            EXPECT_EQ(Title(*m, 0), "<none>") << c.what;
        }
    }
}

TEST(Mp4Chapters, MovieDuration)
{
    auto audio = [](std::string mdhd_box) {
        return trak(1, mdhd_box, join({stsd({audio_entry("mp4a", 2, 16, 44100, esds(kAsc))}), stts({{2, 1024}})}));
    };
    struct Case {
        const char* what;
        std::string moov;
        uint64_t duration;
        const char* error;
    } cases[] = {
        {"from the movie header", box("moov", mvhd(600, 77) + audio(mdhd(44100, 88200))), 77, ""},
        {"from the first track", box("moov", mvhd(600, 0) + audio(mdhd(44100, 88200))), 1200, ""},
        {"from the track's tables", box("moov", mvhd(44100, 0) + audio(mdhd(44100, 0))), 2048, ""},
        {"version 1 header", box("moov", fullbox("mvhd", 1, 0, u64(1) + u64(2) + u32(1000) + u64(0x123456789ull)) +
                                             audio(mdhd(44100, 0))),
         0x123456789ull, ""},
        {"no movie header", box("moov", audio(mdhd(44100, 88200))), 0, "invalid or missing mvhd data"},
        {"movie header version 2", box("moov", fullbox("mvhd", 2, 0, zeros(96)) + audio(mdhd(44100, 88200))), 0,
         "unknown mvhd version"},
        {"nothing gives a duration", box("moov", mvhd(600, 0) + trak(1, mdhd(44100, 0), "")), 0,
         "could not determine file duration"},
    };
    for (const Case& c : cases) {
        mem_file f(ftyp() + c.moov + box("mdat", "x"));
        mp4file m;
        try {
            m.open(f, true, load_everything);
            EXPECT_EQ(m.duration, c.duration) << c.what;
            EXPECT_STREQ("", c.error) << c.what;
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }

    // A version-1 media header with its 64-bit duration.
    mem_file f(ftyp() + box("moov", mvhd(1000, 5) + trak(1, fullbox("mdhd", 1, 0, u64(0) + u64(0) + u32(48000) +
                                                                                    u64(0x100000000ull) + u32(0)),
                                                           "")));
    mp4file m;
    m.open(f, true, load_everything);
    EXPECT_EQ(m.track(0).duration, 0x100000000ull);
    EXPECT_EQ(m.track(0).time_scale, 48000u);
}

TEST(Mp4Chapters, Accessors)
{
    mp4file m;
    EXPECT_THROW(m.chapter_start(0), exception_out_of_range);
    m.set_chapter_count(2);
    m.set_chapter_start(1, 20000000);
    EXPECT_EQ(m.chapter_end(0), 20000000u);
    try {
        m.chapter_end(1);
        ADD_FAILURE();
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "Incomplete chapter information");
    }
    m.chapters.end = 30000000;
    double start, end;
    m.chapter_range(1, start, end);
    EXPECT_DOUBLE_EQ(start, 2.0);
    EXPECT_DOUBLE_EQ(end, 3.0);
    m.chapters_range(start, end);
    EXPECT_DOUBLE_EQ(start, 0.0);
    EXPECT_DOUBLE_EQ(end, 3.0);

    m.set_chapter_start_seconds(0, 1.23456789);
    EXPECT_EQ(m.chapter_start(0), 12345679u);
    m.set_chapter_start_seconds(0, -4);
    EXPECT_EQ(m.chapter_start(0), 0u);

    tag_map t;
    t.emplace(make_shared_string("title"), single_value_item("Set"));
    m.set_chapter_tags(1, t);
    EXPECT_EQ(Value(m.chapter_tags(1), "TITLE"), "Set");
    EXPECT_THROW(m.set_chapter_tags(2, t), exception_out_of_range);
    EXPECT_THROW(m.chapter_tags(2), exception_out_of_range);

    m.set_chapter_count(3);
    EXPECT_EQ(m.chapter_start(2), 0u);
    EXPECT_TRUE(m.chapter_tags(2).empty());

    EXPECT_EQ(ticks(1, 3), 3333333u);
    EXPECT_EQ(ticks(2, 3), 6666667u);
    EXPECT_EQ(ticks(UINT64_MAX, 1), unknown_time - 1);
    EXPECT_THROW(ticks(1, 0), exception_invalid_timescale);

    ChapterMovie movie;
    movie.audio_extra = box("edts", fullbox("elst", 0, 0, u32(1) + u32(88200) + u32(2112) + u32(0x10000)));
    auto opened = Open(movie.Build());
    opened->track_edit_range(0, start, end);
    EXPECT_DOUBLE_EQ(start, 2112.0 / 44100);
    EXPECT_DOUBLE_EQ(end, (2112.0 + 88200) / 44100);
    EXPECT_THROW(opened->track_edit_range(1, start, end), exception_out_of_range);
}

TEST(Mp4Chapters, AnOpenForTagsAndPropertiesReadsNoTableAndNoChapter)
{
    ChapterMovie movie;
    movie.samples = {Sample("Intro"), Sample("Middle")};
    movie.udta = box("udta", Chpl(1, {{0, "First"}, {15000000, "Second"}}));
    const std::string bytes = movie.Build();

    // A scan: the audio track's description and duration, no sample table,
    // no chapter of either kind.
    mem_file f(bytes);
    mp4file scan;
    scan.open(f, true, load_tags_and_properties);
    ASSERT_EQ(scan.track_count(), 2u);
    const audio_info info = scan.track_audio_info(0);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.duration, 132300u);
    EXPECT_EQ(scan.track(0).sample_count, 0u);
    EXPECT_TRUE(scan.track(0).chunk_offsets.empty());
    EXPECT_TRUE(scan.track(1).chunk_offsets.empty()) << "the chapter track's table";
    EXPECT_TRUE(scan.track_chapters.items.empty());
    EXPECT_TRUE(scan.chpl_chapters.items.empty());
    // Chapters that were not read are not written back as none.
    mem_file_rw w(bytes);
    EXPECT_THROW(scan.write_tags_in_place(w, mp4file::edit_refill | mp4file::edit_file_tags), exception);

    // Decoding: every table and both chapter lists.
    auto all = Open(bytes);
    EXPECT_EQ(all->track(0).sample_count, 4u);
    EXPECT_EQ(all->track(0).chunk_offsets.size(), 1u);
    EXPECT_EQ(all->track_audio_info(0).duration, 132300u);
    EXPECT_EQ(all->track_chapters.items.size(), 2u);
    EXPECT_EQ(all->chpl_chapters.items.size(), 2u);

    // A media header without a duration: the scan sums the time-to-sample
    // table (and only that one).
    movie.audio_mdhd = mdhd(44100, 0);
    mem_file g(movie.Build());
    mp4file no_duration;
    no_duration.open(g, true, load_tags_and_properties);
    EXPECT_EQ(no_duration.track_audio_info(0).duration, 4096u);
    EXPECT_TRUE(no_duration.track(0).chunk_offsets.empty());
}
