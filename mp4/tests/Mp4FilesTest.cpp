// Files made by ffmpeg in every layout it writes (movie first, movie last,
// fragmented), read by the model and compared with what ffprobe reports.
#include "base/process/ChildProcess.h"
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "mp4/tests/Mp4ToolSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/file.h>

using namespace lib4pm;
using namespace mp4test;

namespace {

// The times are in milliseconds and cover the three seconds of the generated tone. The chapters
// have unequal lengths, so a start or end taken from the wrong entry shows, and one title holds a
// character outside ASCII.
const char* const kChapters = ";FFMETADATA1\n"
                              "title=Test Book\n"
                              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Intro\n"
                              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2250\ntitle=Middle \xC3\xA4\n"
                              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2250\nEND=3000\ntitle=End\n";

// One file to be made by ffmpeg. With chapters set, the chapter text becomes a second input and
// supplies the metadata.
struct Fixture {
    const char* name;
    std::vector<std::string> options;   // after the inputs
    bool chapters;
};

// Found by gtest through its argument type; failure messages then show the file name instead of
// the raw bytes of the struct.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// The list is built on first use and kept for the life of the process, so the test parameters do
// not depend on the order in which globals are initialised. The same list drives both making the
// files and testing them.
const std::vector<Fixture>& Fixtures()
{
    static const std::vector<std::string> frag = {"-movflags", "frag_keyframe+empty_moov", "-frag_duration", "1000000"};
    static const std::vector<Fixture> list = {
        {"aac_first.m4a", {"-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart"}, true},
        {"aac_last.m4a", {"-c:a", "aac", "-movflags", "+disable_chpl"}, true},
        {"alac_first.m4a", {"-c:a", "alac", "-movflags", "+faststart"}, false},
        {"alac_last.m4a", {"-c:a", "alac"}, false},
        {"flac_first.mp4", {"-c:a", "flac", "-strict", "-2", "-movflags", "+faststart"}, false},
        {"flac_last.mp4", {"-c:a", "flac", "-strict", "-2"}, false},
        // Fragmented: explicit base offsets and a track ID of 7; base-is-moof.
        {"aac_frag.m4a",
         {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", "-frag_duration", "1000000",
          "-use_stream_ids_as_track_ids", "1", "-streamid", "0:7"},
         false},
        {"alac_frag.m4a",
         {"-c:a", "alac", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000"},
         false},
        {"flac_frag.mp4", {"-c:a", "flac", "-strict", "-2", "-movflags", "frag_keyframe+empty_moov", "-frag_duration",
                           "700000"},
         false},
    };
    return list;
}

// Made once for all test processes: the first one makes them under a lock
// while the others wait, in a private folder renamed into place at the end.
std::string FixtureFolder()
{
    // Set only after success, so a failed attempt is tried again by the next call in this process.
    static std::string folder;
    if (!folder.empty())
        return folder;
    std::string final_dir = std::string(CZ_BINARY_DIR) + "/mp4-fixtures-1";
    // The lock file lies beside the folder and not in it, because the folder is deleted and
    // replaced while the lock is held. Close-on-exec keeps child programs from inheriting the
    // descriptor, which would hold the lock beyond this process's own close.
    int lock = ::open((final_dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock the fixture folder";
        return "";
    }
    // Closing the descriptor gives up the lock on every way out below, including the early
    // returns.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    // Must be looked up under the lock: a process that waited finds the marker left by the one
    // before it and makes nothing.
    if (std::filesystem::exists(final_dir + "/complete")) {
        folder = final_dir;
        return folder;
    }
    std::string work = final_dir + ".tmp" + std::to_string(getpid());
    std::filesystem::remove_all(work);
    // A folder without the marker is a leftover. It has to go, since rename can't replace a
    // directory that still has entries.
    std::filesystem::remove_all(final_dir);
    std::filesystem::create_directories(work);
    WriteWhole(work + "/chapters.txt", kChapters);
    for (const Fixture& f : Fixtures()) {
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=3:sample_rate=44100"};
        if (f.chapters) {
            // Input 0 is the tone and input 1 the chapter text, so audio is mapped from 0 and
            // metadata and chapters from 1.
            args.insert(args.end(), {"-i", work + "/chapters.txt", "-map", "0:a", "-map_metadata", "1", "-map_chapters", "1"});
        }
        args.insert(args.end(), {"-ac", "2"});
        // ffmpeg applies options to the next file named, so these must stand after the inputs and
        // before the output path.
        args.insert(args.end(), f.options.begin(), f.options.end());
        args.push_back(work + "/" + f.name);
        Run(args, work);
        // A fatal gtest failure leaves only the function it occurs in, so this loop has to ask for
        // it and stop by itself.
        if (testing::Test::HasFatalFailure())
            return "";
    }
    // Two tracks, fragmented together: AAC (ID 1) and ALAC (ID 2).
    Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=44100",
         "-map", "0:a", "-map", "0:a", "-ac", "2", "-c:a:0", "aac", "-c:a:1", "alac", "-movflags",
         "frag_keyframe+empty_moov", "-frag_duration", "1000000", work + "/two_frag.mp4"},
        work);
    if (testing::Test::HasFatalFailure())
        return "";
    // Written last, so its presence means that the files before it were made.
    WriteWhole(work + "/complete", "");
    // Both names share a parent folder, so the move is a single step and the final name does not
    // appear with half its content.
    if (rename(work.c_str(), final_dir.c_str()) != 0) {
        ADD_FAILURE() << "cannot move the fixtures into place";
        return "";
    }
    folder = final_dir;
    return folder;
}

// Where ffprobe places a packet: byte offset from the start of the file, and length in bytes.
struct Packet {
    uint64_t pos;
    uint32_t size;
};

// Times in seconds.
struct Chapter {
    double start, end;
    std::string title;
};

// Splits a row such as "pos=44|size=300" into two entries. The cut is at the first "=", so a value
// may contain more of them; a part without one is dropped, and of two equal keys the later wins.
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> f;
    std::stringstream s(line);
    std::string part;
    while (std::getline(s, part, '|')) {
        size_t eq = part.find('=');
        if (eq != std::string::npos)
            f[part.substr(0, eq)] = part.substr(eq + 1);
    }
    return f;
}

std::vector<std::map<std::string, std::string>> Probe(const std::string& path, std::vector<std::string> what)
{
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    args.insert(args.end(), what.begin(), what.end());
    // With p=0 the rows come without the name of their section, so a caller must recognise them by
    // the keys they hold.
    args.insert(args.end(), {"-of", "compact=p=0", path});
    std::string out;
    Run(args, std::filesystem::path(path).parent_path().parent_path().string(), &out);
    std::vector<std::map<std::string, std::string>> rows;
    std::stringstream s(out);
    std::string line;
    while (std::getline(s, line)) {
        auto f = Fields(line);
        if (!f.empty())
            rows.push_back(f);
    }
    return rows;
}

// One ffprobe run: the stream's parameters, its packets and the chapters.
struct ProbeResult {
    std::map<std::string, std::string> stream;
    std::vector<Packet> packets;
    std::vector<Chapter> chapters;
};

ProbeResult ProbeFile(const std::string& path, const char* stream = "a:0")
{
    ProbeResult r;
    // One run returns three kinds of rows mixed: "pos" marks a packet, "codec_name" the stream and
    // "start_time" a chapter. Packets keep the order of the output, which lets their index serve
    // as sample number. A chapter without a title gets an empty one from the map lookup.
    for (auto& f : Probe(path, {"-select_streams", stream, "-show_chapters", "-show_entries",
                                "stream=codec_name,sample_rate,channels:packet=pos,size"})) {
        if (f.count("pos"))
            r.packets.push_back({std::stoull(f["pos"]), uint32_t(std::stoul(f["size"]))});
        else if (f.count("codec_name"))
            r.stream = f;
        else if (f.count("start_time"))
            r.chapters.push_back({std::stod(f["start_time"]), std::stod(f["end_time"]), f["tag:title"]});
    }
    return r;
}

size_t FirstAudioTrack(const mp4file& m)
{
    // The chapter text may be a track of its own, so the audio is searched for by codec and not
    // assumed to be first. When none is found the failure is recorded and 0 returned, and the
    // caller runs on.
    for (size_t i = 0; i < m.track_count(); i++)
        if (is_audio_kind(m.track_codec(i)))
            return i;
    ADD_FAILURE() << "no audio track";
    return 0;
}

// Every sample of a track where ffprobe found its packet, through the
// random-access lookup, the iterator and the sample reader.
void ExpectSamples(const mp4file& m, size_t track, const std::string& path, const std::vector<Packet>& packets)
{
    // The loop uses one index for both lists, so unequal counts must end the function here. At
    // least one packet is required, because the final read uses packets.size() - 1.
    ASSERT_EQ(m.track(track).sample_count, packets.size()) << path;
    fd_file reader(path);
    std::vector<uint8_t> buffer(1 << 20);
    sample_iterator it = m.sample_iterator_at(track, 0);
    for (size_t i = 0; i < packets.size(); i++) {
        EXPECT_EQ(m.sample_offset(track, i), packets[i].pos) << path << " sample " << i;
        EXPECT_EQ(SampleTableAt(m, track, i), packets[i].size) << path << " sample " << i;
        // Taken before next_sample moves the iterator, so that it describes sample i, like the two
        // lookups above.
        frame_info f = m.frame_info(it);
        EXPECT_EQ(f.offset, packets[i].pos) << path << " sample " << i;
        EXPECT_EQ(f.size, packets[i].size) << path << " sample " << i;
        // Moving on must succeed for every sample but the last, where the iterator reports the
        // end.
        EXPECT_EQ(m.next_sample(it), i + 1 < packets.size());
        // Stops at the first mismatch; one wrong offset tends to shift the samples after it and
        // would flood the output. A failure recorded earlier in the same test ends the loop as
        // well.
        if (testing::Test::HasFailure())
            return;
    }
    // Only the last sample is really read, into a buffer of 1 MiB, and its length compared.
    uint32_t last = SampleTableAt5(m, track, packets.size() - 1, reader, buffer.data(), buffer.size());
    EXPECT_EQ(last, packets.back().size);
}

// Replaces every "stco" of a "moov"-last file by a "co64" with the same
// offsets, growing the parent boxes to match.
std::string StcoToCo64(const std::string& payload)
{
    std::string out;
    size_t pos = 0;
    while (pos + 8 <= payload.size()) {
        // The size covers the 8-byte header, hence size - 8 for the body and pos += size for the
        // next box.
        uint32_t size = load_u32be(reinterpret_cast<const uint8_t*>(payload.data() + pos));
        std::string type = payload.substr(pos + 4, 4);
        std::string body = payload.substr(pos + 8, size - 8);
        // The containers on the way down to "stco". They are rebuilt from their converted body,
        // which gives them their new size; other boxes are copied unchanged.
        if (type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
            out += box(type, StcoToCo64(body));
        } else if (type == "stco") {
            // The body starts with 4 bytes of version and flags and a 4-byte count, and the
            // offsets follow from byte 8. With three offsets the box grows from 8 + 8 + 12 = 28
            // bytes to 8 + 8 + 24 = 40. The offsets stay right because the sample data lies in
            // front of the box that grows.
            uint32_t count = load_u32be(reinterpret_cast<const uint8_t*>(body.data() + 4));
            std::string table = body.substr(0, 8);
            for (uint32_t i = 0; i < count; i++)
                table += u64(load_u32be(reinterpret_cast<const uint8_t*>(body.data() + 8 + 4 * i)));
            out += box("co64", table);
        } else {
            out += payload.substr(pos, size);
        }
        pos += size;
    }
    return out;
}

class Mp4Files : public testing::Test {
protected:
    // Does the slow work before the first test of the suite; the call in SetUp then normally
    // returns the remembered path.
    static void SetUpTestSuite() { FixtureFolder(); }
    void SetUp() override
    {
        dir = FixtureFolder();
        // A fatal failure in SetUp keeps the test body from running with an empty path.
        ASSERT_FALSE(dir.empty()) << "the ffmpeg fixtures could not be made";
    }
    std::string dir;
};

} // namespace

class Mp4FileLayouts : public Mp4Files, public testing::WithParamInterface<Fixture> {};

TEST_P(Mp4FileLayouts, EverySampleLiesWhereFfprobeFindsIt)
{
    // Translates ffprobe's codec names into the model's codec values.
    std::map<std::string, uint32_t> kinds = {{"aac", codec_aac}, {"alac", codec_alac}, {"flac", codec_flac}};
    std::string path = dir + "/" + GetParam().name;
    ProbeResult probe = ProbeFile(path);
    ASSERT_FALSE(probe.stream.empty()) << path;
    fd_file reader(path);
    mp4file m;
    m.open(reader, true, load_everything);
    size_t track = FirstAudioTrack(m);
    EXPECT_EQ(m.track_codec(track), kinds[probe.stream["codec_name"]]);
    audio_info info = m.track_audio_info(track);
    EXPECT_EQ(info.sample_rate, std::stoul(probe.stream["sample_rate"]));
    EXPECT_EQ(info.channels, std::stoul(probe.stream["channels"]));
    EXPECT_EQ(info.time_scale, 44100u);
    EXPECT_GT(info.avg_bitrate, 0u);
    // Compared loosely, as an encoder may pad the audio to whole frames; 0.1 seconds is 4410
    // samples at this rate.
    EXPECT_NEAR(double(m.duration) / m.time_scale, 3.0, 0.1);
    ExpectSamples(m, track, path, probe.packets);

    std::vector<uint8_t> config;
    m.get_decoder_config(track, config);
    switch (m.track_codec(track)) {
    case codec_aac:
        ASSERT_GE(config.size(), 2u);
        // The top five bits of the first byte are the audio object type, 2 for LC: 0x12 >> 3 is 2.
        EXPECT_EQ(config[0] >> 3, 2) << "AAC LC";
        EXPECT_EQ(m.track_object_type(track), 0x40u);
        break;
    case codec_alac:
        ASSERT_EQ(config.size(), 28u);   // version and flags, then the 24-byte setup
        // The sample rate is the last 4 bytes of the setup: 4 bytes of version and flags plus 20
        // give offset 24.
        EXPECT_EQ(load_u32be(config.data() + 24), 44100u);
        break;
    default:
        // 4 bytes of "fLaC", a 4-byte block header and 34 bytes of stream information make 42.
        ASSERT_GE(config.size(), 42u);
        EXPECT_EQ(std::string(config.begin(), config.begin() + 4), "fLaC");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Mp4FileLayouts, testing::ValuesIn(Fixtures()),
                         [](const testing::TestParamInfo<Fixture>& info) {
                             std::string n = info.param.name;
                             // gtest allows only letters, digits and underscores in a test name,
                             // so "aac_first.m4a" becomes "aac_first_m4a".
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST_F(Mp4Files, ChaptersMatchFfprobe)
{
    // With a "chpl" box and a chapter track, and with the chapter track alone.
    for (const char* name : {"aac_first.m4a", "aac_last.m4a"}) {
        std::string path = dir + "/" + name;
        std::vector<Chapter> expected = ProbeFile(path).chapters;
        ASSERT_EQ(expected.size(), 3u) << name;
        fd_file reader(path);
        mp4file m;
        m.open(reader, true, load_everything);
        // The second file was made with that box disabled, so its list must be empty and the first
        // file's must not be.
        EXPECT_EQ(m.chpl_chapters.items.empty(), std::string(name) == "aac_last.m4a");
        EXPECT_EQ(m.track_chapters.items.size(), 3u) << name;
        // In the first file both sources hold the chapters; the count must still be 3 and not 6,
        // so the two lists are not added together.
        ASSERT_EQ(m.chapter_count(), expected.size()) << name;
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_NEAR(m.chapter_start_seconds(i), expected[i].start, 1e-6) << name << " " << i;
            // The last chapter ends with the audio, which ffmpeg rounds to
            // whole frames.
            EXPECT_NEAR(m.chapter_end_seconds(i), expected[i].end, i + 1 < expected.size() ? 1e-6 : 0.05) << name;
            auto title = m.chapter_tags(i).find(std::string_view("title"));
            // Fatal, because the next line dereferences the iterator.
            ASSERT_NE(title, m.chapter_tags(i).end());
            EXPECT_EQ(*title->second.values[0], expected[i].title) << name;
        }
    }
}

TEST_F(Mp4Files, StreamingNeedsTheMovieFirst)
{
    for (const char* name : {"aac_first.m4a", "alac_first.m4a", "flac_first.mp4"}) {
        std::string path = dir + "/" + name;
        fd_file reader(path);
        mp4file m;
        // With false as second argument the file has to be readable front to back; the files with
        // the movie at the end are refused below for this reason.
        m.open(reader, false, load_everything);
        size_t track = FirstAudioTrack(m);
        ExpectSamples(m, track, path, ProbeFile(path).packets);
        // A file without chapters still counts as one chapter.
        EXPECT_EQ(m.chapter_count(), std::string(name) == "aac_first.m4a" ? 3u : 1u);   // "chpl" only
    }
    for (const char* name : {"aac_last.m4a", "alac_last.m4a"}) {
        fd_file reader(dir + "/" + name);
        mp4file m;
        try {
            m.open(reader, false, load_everything);
            ADD_FAILURE() << name << " opened";
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), "attempting to stream a non-optimized file");
        }
    }
}

TEST_F(Mp4Files, SixtyFourBitChunkOffsets)
{
    std::string original = dir + "/alac_last.m4a";
    std::string bytes = ReadWhole(original);
    // Searches from the end because the movie is the last box here, and the same four letters
    // could turn up by chance in the audio before it. The size field lies 4 bytes in front of the
    // name.
    size_t moov = bytes.rfind("moov") - 4;
    std::string crafted = bytes.substr(0, moov) + box("moov", StcoToCo64(bytes.substr(moov + 8)));
    ASSERT_EQ(crafted.find("stco"), std::string::npos);
    ASSERT_NE(crafted.find("co64"), std::string::npos);
    // Written next to the shared folder, which other test processes use too; the process ID keeps
    // parallel runs apart.
    std::string path = dir + "/../alac_co64-" + std::to_string(getpid()) + ".m4a";
    WriteWhole(path, crafted);
    fd_file reader(path);
    mp4file m;
    m.open(reader, true, load_everything);
    // The packets are probed in the original file: the audio comes before the changed box, so no
    // sample has moved.
    ExpectSamples(m, FirstAudioTrack(m), path, ProbeFile(original).packets);
    unlink(path.c_str());
}

TEST_F(Mp4Files, FragmentRunsFollowTrackIds)
{
    std::string original = dir + "/two_frag.mp4";
    std::vector<Packet> aac = ProbeFile(original, "a:0").packets;
    std::vector<Packet> alac = ProbeFile(original, "a:1").packets;
    {
        fd_file reader(original);
        mp4file m;
        m.open(reader, true, load_everything);
        ASSERT_EQ(m.track_count(), 2u);
        ExpectSamples(m, 0, original, aac);
        ExpectSamples(m, 1, original, alac);
    }
    // Without its media header the first track is dropped: the ALAC track
    // (ID 2) is now the first, and must still get the runs of ID 2.
    std::string bytes = ReadWhole(original);
    // The first match belongs to the first track, the AAC one.
    size_t mdhd = bytes.find("mdhd");
    ASSERT_NE(mdhd, std::string::npos);
    // Turns the name into "mdhX", a box the model does not know. The length stays the same, so the
    // packet positions probed from the original still hold.
    bytes[mdhd + 3] = 'X';
    std::string path = dir + "/../two_frag_dropped-" + std::to_string(getpid()) + ".mp4";
    WriteWhole(path, bytes);
    fd_file reader(path);
    mp4file m;
    m.open(reader, true, load_everything);
    ASSERT_EQ(m.track_count(), 1u);
    // The track now has index 0 but keeps ID 2; runs assigned by index would give it the AAC
    // samples, which the sample check below would reveal.
    EXPECT_EQ(m.track(0).track_id, 2u);
    EXPECT_EQ(m.track_codec(0), uint32_t(codec_alac));
    ExpectSamples(m, 0, path, alac);
    unlink(path.c_str());
}

TEST_F(Mp4Files, ExtractUdtaAndMoovPayload)
{
    for (const char* name : {"aac_first.m4a", "aac_last.m4a"}) {
        std::string path = dir + "/" + name;
        std::string bytes = ReadWhole(path);
        fd_file reader(path);
        std::vector<uint8_t> moov = read_moov_payload(reader, true);
        size_t at = bytes.find("moov");
        ASSERT_NE(at, std::string::npos);
        // The payload begins right behind the four letters of the name, without the box header.
        EXPECT_EQ(std::string(moov.begin(), moov.end()), bytes.substr(at + 4, moov.size())) << name;
        std::vector<uint8_t> udta = extract_udta(reader, true);
        // Searched from the movie on, so that equal bytes in front of it are not taken for the
        // box.
        size_t u = bytes.find("udta", at);
        ASSERT_NE(u, std::string::npos);
        // The size field precedes the name and includes the 8-byte header, so the payload compared
        // is size - 8 bytes long.
        uint32_t size = load_u32be(reinterpret_cast<const uint8_t*>(bytes.data() + u - 4));
        EXPECT_EQ(std::string(udta.begin(), udta.end()), bytes.substr(u + 4, size - 8)) << name;
    }
}
