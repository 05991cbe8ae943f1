// The Opus module through the decoder host: files opusenc made from 44.1 and
// 48 kHz sources decode like opusdec at the header's rate and at 48 kHz, in
// 16 bits and float, 5.1 in WAVE order; seeks map output frames to 48 kHz
// frames; comments and pictures of opusenc and mutagen read; what we write
// reads back with opusinfo and mutagen with the audio unchanged; a full
// disk, a kill at any moment and a damaged header leave the file as it was.
#include "base/files/tests/KillHarness.h"
#include "codecs/opus/DecoderOpus.h"
#include "codecs/opus/tests/OggTestSupport.h"
#include "decode/host/AudioProperties.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace flactest;
using namespace oggtest;
using containertest::HostDeleteTags;
using containertest::HostWriteTags;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::Shell;
using tagtest::WriteFile;

namespace {

// SetUpTestSuite fills this once and the tests read it through P. The files in it are shared by
// the whole suite, so a test that writes works on a copy in its own scratch folder.
std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

// googletest builds a new fixture object for each test, so env and scratch start fresh every time,
// while the encoded files in gDir are made once for the suite.
class OpusModule : public tagtest::ToolFixture
{
protected:
    // The codec modules are registered here, before a test loads one through the host. The tool
    // commands are chained with &&, so the first one that fails stops the rest.
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        // The script opens back.png by a relative name, so it has to run in the fixture folder and
        // after the ffmpeg call that makes that picture. Type 4 is the back cover, which the
        // reading test expects back by name.
        const std::string mutagen =
            "import sys, base64\nfrom mutagen.oggopus import OggOpus\nfrom mutagen.flac import Picture\n"
            "f = OggOpus(sys.argv[1])\nf['title'] = 'Mutagen Title'\nf['genre'] = ['Jazz', 'Soul']\n"
            "p = Picture()\np.type = 4\np.mime = 'image/png'\np.desc = 'rear'\np.data = open('back.png', 'rb').read()\n"
            "f['metadata_block_picture'] = [base64.b64encode(p.write()).decode()]\nf.save()\n";
        // Every channel of the stereo and 5.1 sources carries its own frequency, so swapped
        // channels cannot pass the comparison with opusdec's output. The reference WAVE files come
        // from opusdec with dither off or in float. r40.wav has 40000 Hz because the converter
        // refuses that rate, which another test needs.
        gDir = tagtest::SharedFixtureDir(
            "opusmodule",
            "ffmpeg -v error -f lavfi -i 'aevalsrc=0.4*sin(2*PI*440*t)+0.03*random(0)|0.3*sin(2*PI*1000*t):s=44100:d=2' "
            "tone44.wav && ffmpeg -v error -f lavfi -i 'aevalsrc=0.4*sin(2*PI*330*t):s=48000:d=1.5' mono48.wav && "
            "ffmpeg -v error -f lavfi -i 'aevalsrc=0.3*sin(2*PI*200*t)|0.3*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|"
            "0.3*sin(2*PI*50*t)|0.3*sin(2*PI*600*t)|0.3*sin(2*PI*700*t):s=48000:d=1:c=5.1' six.wav && "
            "ffmpeg -v error -f lavfi -i color=red:s=64x48 -frames:v 1 cover.jpg && "
            "ffmpeg -v error -f lavfi -i color=blue:s=32x24 -frames:v 1 back.png && "
            "opusenc --quiet tone44.wav a44.opus && opusenc --quiet mono48.wav m48.opus && "
            "opusenc --quiet six.wav six.opus && "
            "ffmpeg -v error -f lavfi -i 'aevalsrc=0.3*sin(2*PI*500*t):s=40000:d=0.5' r40.wav && "
            "opusenc --quiet r40.wav r40.opus && "
            "opusenc --quiet --title 'Enc Title' --artist One --artist Two --comment TRACKNUMBER=3 "
            "--comment TRACKTOTAL=12 --comment RATING=4 --picture cover.jpg mono48.wav tagged.opus && "
            "opusdec --quiet --no-dither --rate 48000 a44.opus a44-48.wav && "
            "opusdec --quiet --no-dither --rate 44100 a44.opus a44-44.wav && "
            "opusdec --quiet --float --rate 48000 m48.opus m48-float.wav && "
            "opusdec --quiet --no-dither six.opus six-dec.wav && "
            "cp m48.opus mutagen.opus && " +
                std::string(tagtest::Python()) + " -c " + Q(mutagen) + " mutagen.opus");
    }

    // Copies a shared fixture into the scratch folder, under its own name when none is given, and
    // returns the full path for the test to write to.
    std::string Copy(const std::string& fixture, const std::string& name = "")
    {
        const std::string path = scratch / (name.empty() ? fixture : name);
        WriteFile(path, ReadFile(P(fixture)));
        return path;
    }

    // The key is a fixed name, whatever path is then given to Decode; missing files and files of
    // plain text go through the same request. Without an argument all four parts are asked for:
    // audio, info, tags and properties.
    static Request Opus(uint32_t flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties)
    {
        Request rq;
        rq.key = L"abc.opus";
        rq.flags = flags;
        return rq;
    }

    // Opens for the tags alone, so no audio is decoded.
    static NTag ReadTags(const std::string& path) { return Decode(path, Opus(kOpenTags)).tags; }

    // Lists the comments through mutagen, a reader independent of the module. Each key gives a
    // line such as tag genre=['Jazz', 'Soul'], with the values as a Python list. Each picture
    // gives type, MIME type, description, width, height and byte count. The tests search this text
    // for parts of lines, so a change of the format here must be made there too.
    static std::string Mutagen(const std::string& path)
    {
        return Shell(std::string(tagtest::Python()) + " -c " +
                     Q("import sys\nfrom mutagen.oggopus import OggOpus\nfrom mutagen.flac import Picture\n"
                       "import base64\nf = OggOpus(sys.argv[1])\nprint('vendor', f.tags.vendor)\n"
                       "for k, v in sorted(f.tags.as_dict().items()):\n"
                       "    if k == 'metadata_block_picture':\n"
                       "        for b in v:\n"
                       "            p = Picture(base64.b64decode(b)); print('picture', p.type, p.mime, repr(p.desc), "
                       "p.width, p.height, len(p.data))\n"
                       "    else: print('tag %s=%r' % (k, v))\n") +
                     " " + Q(path));
    }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;
};

// frameBytes is channels times bytes per sample: 4 fits 16-bit stereo as well as mono float. A
// file without a data chunk counts 0 frames.
uint64_t WavFrames(const std::string& wav, uint32_t frameBytes)
{
    return WavData(ReadFile(wav)).size() / frameBytes;
}

TEST_F(OpusModule, DecodesLikeOpusdecAtTheHeaderRateAndAt48k)
{
    // a44.opus appears twice because its header records 44100 Hz: the first row goes through the
    // resampler, the second asks for 48 kHz and bypasses it. The other two files are at 48 kHz
    // already and are never resampled.
    const struct {
        const char* file;
        uint32_t at48k, asFloat;
        const char* reference;
        uint32_t rate;
        uint16_t channels;
        bool resampled;
    } cases[] = {
        {"a44.opus", 0, 0, "a44-44.wav", 44100, 2, true},
        {"a44.opus", 1, 0, "a44-48.wav", 48000, 2, false},
        {"m48.opus", 0, 1, "m48-float.wav", 48000, 1, false},
        {"six.opus", 0, 0, "six-dec.wav", 48000, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.at48k ? " at 48k" : "") + (c.asFloat ? " float" : ""));
        // Both options are written in every round, zeros included, so that a 1 from one row does
        // not carry over into the next.
        SetCodecOption(kOpusDecode48K, c.at48k);
        SetCodecOption(kOpusDecodeTo, c.asFloat);
        const DecodeRun r = Decode(P(c.file), Opus());
        ASSERT_EQ(r.opened, 1u);
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.info.WFXEx.Format.nSamplesPerSec, c.rate);
        EXPECT_EQ(r.info.WFXEx.Format.nChannels, c.channels);
        // In a WAVE format 3 is IEEE float and 1 is integer PCM. The 5.1 row expects plain 1 as
        // well, not the extensible tag.
        EXPECT_EQ(r.info.WFXEx.Format.wFormatTag, c.asFloat ? 3 : 1);
        EXPECT_EQ(r.format.nSamplesPerSec, c.rate);
        const uint32_t sampleBytes = c.asFloat ? 4 : 2;
        const std::string ref = WavData(ReadFile(P(c.reference)));
        const std::vector<double> ours = c.asFloat ? FloatSamples(r.pcm) : Int16Samples(r.pcm);
        const std::vector<double> theirs = c.asFloat ? FloatSamples(ref) : Int16Samples(ref);
        // Bytes divided by the size of a frame: two seconds of 16-bit stereo at 44100 Hz are
        // 352800 bytes, and 352800 / 4 gives 88200 frames.
        const int64_t frames = int64_t(r.pcm.size() / (sampleBytes * c.channels));
        const int64_t refFrames = int64_t(ref.size() / (sampleBytes * c.channels));
        if (c.resampled) {
            // Two resamplers: the same audio within a small difference.
            EXPECT_NEAR(frames, refFrames, 64);
            // 99 lies outside the -16 to 16 that BestSnrDb tries, so a call that finds no best lag
            // fails the check of the lag below.
            int lag = 99;
            EXPECT_GT(BestSnrDb(theirs, ours, c.channels, &lag), 40.0);
            EXPECT_LE(std::abs(lag), 4);
        } else if (c.asFloat) {
            EXPECT_EQ(frames, refFrames);
            // The limit is a hundredth of a 16-bit step. MaxDiffSteps looks at the common length
            // only, so the equal frame counts above are what rules out a cut end.
            EXPECT_LE(MaxDiffSteps(theirs, ours), 0.01);
        } else {
            // libopusfile's 16-bit output is noise-shaped dither away from
            // opusdec's plain rounding; the channels must not be swapped.
            EXPECT_EQ(frames, refFrames);
            int lag = 99;
            EXPECT_GT(BestSnrDb(theirs, ours, c.channels, &lag), 50.0);
            // With no resampler in the path the frames must line up exactly; a shift of even one
            // frame is an error here.
            EXPECT_EQ(lag, 0);
        }
        // The sample count is libopusfile's, at 48 kHz whatever the output rate.
        const uint64_t frames48 = WavFrames(P(std::string(c.file) == "a44.opus" ? "a44-48.wav" : c.reference),
                                            c.channels * sampleBytes);
        EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(SampleCountText(frames48).UTF8()));
        // Adding 24000, half the divisor, rounds to the nearest millisecond: 72025 frames are
        // 1500.52 ms, and 72049000 / 48000 gives 1501.
        EXPECT_EQ(r.info.Lengthmsec, int64_t(frames48 * 1000 + 24000) / 48000);
    }
}

TEST_F(OpusModule, SeeksMapOutputFramesTo48kFrames)
{
    for (const uint32_t at48k : {0u, 1u}) {
        SCOPED_TRACE(at48k ? "48000 Hz output" : "44100 Hz output");
        SetCodecOption(kOpusDecode48K, at48k);
        // One second counted in output frames. Either value must take the module to frame 48000 of
        // the stream, since SetPosition is given frames at the output rate.
        const uint64_t second = at48k ? 48000 : 44100;
        const DecodeRun full = Decode(P("a44.opus"), Opus());
        Request rq = Opus();
        rq.seek = second;
        const DecodeRun sought = Decode(P("a44.opus"), rq);
        ASSERT_EQ(sought.opened, 1u);
        ASSERT_FALSE(sought.failed);
        ASSERT_FALSE(sought.positions.empty());
        // Positions are in milliseconds, so the first one is 1000 at both output rates.
        EXPECT_EQ(sought.positions.front(), 1000u);
        // The audio from one second on, every frame of it: libopusfile went
        // to 48000 at both output rates (another target would be thousands
        // of frames off).
        const std::vector<double> all = Int16Samples(full.pcm);
        // The samples are interleaved stereo, hence two for each frame: at 44100 Hz the expected
        // remainder starts at sample 88200.
        const std::vector<double> rest(all.begin() + int64_t(second) * 2, all.end());
        const std::vector<double> got = Int16Samples(sought.pcm);
        // BestSnrDb ignores whatever one list has beyond the other, so missing or surplus frames
        // at the end show only in this comparison.
        EXPECT_EQ(got.size(), rest.size());
        int lag = 99;
        EXPECT_GT(BestSnrDb(rest, got, 2, &lag), 30.0);
        EXPECT_EQ(lag, 0);
    }
}

TEST_F(OpusModule, AnswersItsTablesAndRefusesWhatItCannotDo)
{
    // The module is chosen by the name alone; no abc.opus exists, and the tables are asked for
    // before anything is opened.
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"abc.opus", nullptr));
    STDecoderQuery q{};
    ASSERT_EQ(host.Get(L"Decodes", &q), 1u);
    EXPECT_STREQ(XStr(q.Text1).UTF8(), ".opus");
    q = {};
    // The query is cleared before each use because the answers come back in the same structure.
    // Index 1 answering 0 shows that the list of extensions ends after .opus.
    q.Index = 1;
    EXPECT_EQ(host.Get(L"Decodes", &q), 0u);
    q = {};
    q.Index = 1;
    ASSERT_EQ(host.Get(L"Options", &q), 1u);
    EXPECT_STREQ(XStr(q.Text2).UTF8(), "CodecOptions\\OpusDecode48K");
    EXPECT_STREQ(XStr(q.Text3).UTF8(), "Original sample rate");
    for (const wchar_t* key : {L"ID Tag Options", L"Property Elements", L"CanStreamHTTP"}) {
        q = {};
        EXPECT_EQ(host.Get(key, &q), 0u);
    }
    q = {};
    // A range from frame 48000 to the end. Were it taken in spite of the answer 0, a later decode
    // could come out short, which the frame count of m48.opus below would show.
    q.RangeStart = 48000;
    q.RangeEnd = ~uint64_t(0);
    EXPECT_EQ(host.Set(L"Set Decode Range", &q), 0u);
    STDecoderOpen packets{};
    packets.Flags = kOpenExternalPackets;
    EXPECT_EQ(host.Open(&packets), 0u);

    // The range was refused: the whole file decodes.
    const DecodeRun r = Decode(P("m48.opus"), Opus());
    // Both sides count frames of a mono file: two bytes each in our 16-bit output, four in the
    // float reference. For 1.5 seconds at 48 kHz, 144000 and 288000 bytes both give 72000.
    EXPECT_EQ(r.pcm.size() / 2, WavFrames(P("m48-float.wav"), 4));
    const DecodeRun six = Decode(P("six.opus"), Opus(kOpenProperties));
    // Opus stores 5.1 in Vorbis order, with the center second and the sub-woofer last. The
    // property must name the WAVE order in which the samples are delivered.
    EXPECT_EQ(Value(six.props, L"Channel Mapping"), "Left, Right, Center, Sub-woofer, Back Left, Back Right");
    EXPECT_EQ(Value(six.props, L"Gapless"), "Yes");
    EXPECT_NE(Value(six.props, L"Encoder").find("libopus"), std::string::npos);

    // A header rate the converter refuses plays at 48 kHz, with a note, on
    // every open (the answer is worked out once and kept).
    for (const uint32_t flags : {uint32_t(kOpenTags | kOpenProperties | kOpenInfo), uint32_t(Opus().flags)}) {
        CapturedReport note(scratch / "rate.log");
        const DecodeRun r40 = Decode(P("r40.opus"), Opus(flags), &note.report);
        ASSERT_EQ(r40.opened, 1u) << note.Text();
        EXPECT_TRUE(note.Has("Cannot resample to 40000 Hz, decoding at 48000 Hz.")) << note.Text();
        EXPECT_EQ(r40.info.WFXEx.Format.nSamplesPerSec, 48000u);
        // The first round opens without decoding, so the format of decoded audio is there to check
        // in the second round only.
        if (flags & kOpenDecode) {
            EXPECT_EQ(r40.format.nSamplesPerSec, 48000u);
        }
    }

    // Not an Opus stream, and no file at all.
    const std::string text = scratch / "text.opus";
    // The name has the right extension but the bytes hold no Ogg page, so the refusal has to come
    // from the content.
    WriteFile(text, std::string(5000, 't'));
    CapturedReport log(scratch / "open.log");
    EXPECT_EQ(Decode(text, Opus(), &log.report).opened, 0u);
    EXPECT_TRUE(log.Has("*** Error: ")) << log.Text();
    EXPECT_EQ(Decode(scratch / "missing.opus", Opus()).opened, 0u);
}

TEST_F(OpusModule, CommentsAndPicturesOfOpusencAndMutagenRead)
{
    const DecodeRun r = Decode(P("tagged.opus"), Opus(kOpenTags | kOpenProperties));
    ASSERT_EQ(r.opened, 1u);
    EXPECT_EQ(Value(r.tags, L"Title"), "Enc Title");
    // Repeated comments are joined into one value with a carriage return between them, in file
    // order.
    EXPECT_EQ(Value(r.tags, L"Artist"), "One\rTwo");
    // The separate TRACKNUMBER=3 and TRACKTOTAL=12 are read as one element.
    EXPECT_EQ(Value(r.tags, L"Track"), "3/12");
    // The rating doubles on reading: RATING=4 in the file becomes 8. Writing halves it again, so 7
    // is stored as 3.5.
    EXPECT_EQ(Value(r.tags, L"rating"), "8");
    EXPECT_EQ(Value(r.props, L"ID Tag"), "Vorbis Comment");
    const int64_t cover = r.tags.IndexOf(L"_albumart_1_Front Album Cover");
    ASSERT_GE(cover, 0) << containertest::Fields(r.tags);
    std::string jpeg = ReadFile(P("cover.jpg"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.tags.GetAt(cover)->Data.ptr), r.tags.GetAt(cover)->Data.size),
              jpeg);

    const NTag m = ReadTags(P("mutagen.opus"));
    EXPECT_EQ(Value(m, L"title"), "Mutagen Title");
    EXPECT_EQ(Value(m, L"genre"), "Jazz\rSoul");
    // The element name is built from the picture: type 4 gives Back Album Cover, and the
    // description follows the subdesc mark.
    const int64_t rear = m.IndexOf(L"_albumart_1_Back Album Cover<subdesc>rear");
    ASSERT_GE(rear, 0) << containertest::Fields(m);
    EXPECT_EQ(m.GetAt(rear)->Data.size, ReadFile(P("back.png")).size());
}

TEST_F(OpusModule, WritesReadBackWithOpusinfoAndMutagen)
{
    const std::string path = Copy("tagged.opus", "song.opus");
    // Taken before the first write and compared after the writes and after the last deletion; tag
    // changes must leave the audio as it is.
    const std::string audio = tagtest::AudioMd5(path);
    // The set names no artist, yet both artists must still be in the file afterwards: a write
    // changes the elements it is given and keeps the others.
    NTag t;
    t.Add(L"Title", L"Our Title \u00e9\u4e16");
    t.Add(L"Genre", L"Jazz\rSoul");
    t.Add(L"Track", L"5/9");
    t.Add(L"rating", L"7");
    t.Add(L"_crc", L"dropped");
    const std::string png = ReadFile(P("back.png"));
    t.AddBytes(L"_albumart_1_Back Album Cover<subdesc>rear", png.data(), int64_t(png.size()));
    ASSERT_EQ(HostWriteTags(path, t), 1u);

    Shell("opusinfo " + Q(path) + " && oggz-validate " + Q(path));
    EXPECT_EQ(tagtest::AudioMd5(path), audio);
    const std::string m = Mutagen(path);
    // The expected lines show how elements are split on writing: the carriage return makes two
    // genre comments, 5/9 becomes a number and a total, and 7 / 2 gives 3.5. The picture's 32 by
    // 24 are the dimensions of back.png.
    for (const char* line : {"tag title=['Our Title \xc3\xa9\xe4\xb8\x96']", "tag genre=['Jazz', 'Soul']",
                             "tag tracknumber=['5']", "tag tracktotal=['9']", "tag rating=['3.5']",
                             "tag artist=['One', 'Two']", "picture 4 image/png 'rear' 32 24"})
        EXPECT_NE(m.find(line), std::string::npos) << line << "\n" << m;
    EXPECT_EQ(m.find("picture 3"), std::string::npos) << "the new picture replaces the old\n" << m;
    EXPECT_EQ(m.find("crc"), std::string::npos) << m;

    // Our reader reads what we wrote; writing it back changes nothing.
    const NTag back = ReadTags(path);
    EXPECT_EQ(Value(back, L"Title"), "Our Title \xc3\xa9\xe4\xb8\x96");
    EXPECT_EQ(Value(back, L"rating"), "7");
    EXPECT_EQ(Value(back, L"Track"), "5/9");
    const std::string written = ReadFile(path);
    // The set is given back exactly as read, so the file must match byte for byte; a reordered
    // field or a changed rating would show here.
    ASSERT_EQ(HostWriteTags(path, back), 1u);
    EXPECT_TRUE(ReadFile(path) == written);

    // Named comments go (a picture name stands for every picture), then all.
    ASSERT_EQ(HostDeleteTags(path, {L"Genre", L"_albumart_1_Back Album Cover"}), 1u);
    const std::string after = Mutagen(path);
    EXPECT_EQ(after.find("genre"), std::string::npos) << after;
    EXPECT_EQ(after.find("picture"), std::string::npos) << after;
    EXPECT_NE(after.find("tag title="), std::string::npos) << after;
    // An empty list of names deletes every comment. The vendor string is a separate part of the
    // header and stays, which is why the Encoder property below still names libopus.
    ASSERT_EQ(HostDeleteTags(path, {}), 1u);
    const DecodeRun none = Decode(path, Opus(kOpenTags | kOpenProperties));
    EXPECT_EQ(none.tags.Count(), 0);
    // A negative index means the element is absent: with no comments left, the file is no longer
    // reported as tagged.
    EXPECT_LT(none.props.IndexOf(L"ID Tag"), 0);
    EXPECT_NE(Value(none.props, L"Encoder").find("libopus"), std::string::npos);
    Shell("opusinfo " + Q(path) + " && oggz-validate " + Q(path));
    EXPECT_EQ(tagtest::AudioMd5(path), audio);
}

// Comments the tags hold in fewer values than there are (two tables of
// contents, two track numbers, ratings, totals, comments joined into one
// text) come through a write of the title as they were and in their order,
// as opusenc wrote them: the title alone, as a change set, or the set read
// with the title changed.
TEST_F(OpusModule, AWriteOfTheTitleLeavesTheOtherCommentsAsTheyWere)
{
    // WriteTitleToCopies expects the title to be exactly TITLE=Old and the first comment, so the
    // list below has to begin with it.
    const std::string path = scratch / "many.opus";
    std::string make = "opusenc --quiet";
    for (const char* c : {"TITLE=Old", "CDTOC=3+96+2D2B+6256+B327", "RATING=4", "TRACKNUMBER=3", "TRACKTOTAL=12",
                          "CDTOC=2+96+2D2B+6256", "RATING=3", "TRACKNUMBER=4", "TOTALTRACKS=13", "COMMENT=one",
                          "COMMENT=two"})
        make += " --comment " + Q(c);
    Shell(make + " " + Q(P("mono48.wav")) + " " + Q(path));
    const std::string audio = tagtest::AudioMd5(path);
    // The rating of the first RATING comment, scaled once.
    EXPECT_EQ(Value(ReadTags(path), L"rating"), "8");
    // The helper makes the copies beside the file, named for example many.opus.read.opus. In each
    // of them TITLE=Old must go and TITLE=New must stand after the ten other comments, which keep
    // their order.
    const TitleWrites w = WriteTitleToCopies(path, ReadTags(path), "mutagen.oggopus.OggOpus");
    EXPECT_EQ(w.listed, w.expected);
    EXPECT_EQ(tagtest::AudioMd5(path + ".read.opus"), audio);
    Shell("opusinfo " + Q(path + ".read.opus") + " && oggz-validate " + Q(path + ".read.opus"));
}

TEST_F(OpusModule, FailedWritesLeaveTheFileAndSayWhy)
{
    NTag t;
    // 40000 characters are far more than the 4096 bytes of growth allowed in the full disk case
    // below; a shorter text might fit and the write would then succeed.
    t.Add(L"Comment", XStr(std::string(40000, 'k').c_str(), true).p);

    // No file: refused, none made.
    CapturedReport log(scratch / "w.log");
    EXPECT_EQ(HostWriteTags(scratch / "missing.opus", t, &log.report), 0u);
    EXPECT_FALSE(cztest::Exists(scratch / "missing.opus"));
    EXPECT_EQ(HostDeleteTags(scratch / "missing.opus", {}), 0u);
    EXPECT_FALSE(cztest::Exists(scratch / "missing.opus"));
    EXPECT_TRUE(log.Has("*** Error: ")) << log.Text();

    // A damaged comment header (a length past its packet) and no Ogg at all.
    std::string bad = ReadFile(P("m48.opus"));
    // The eight letters are followed by the vendor string's length in four bytes, lowest first.
    // Offset 11 is therefore the highest byte, and 7F there makes the length at least 2130706432,
    // far past the end of the packet.
    const size_t tagsAt = bad.find("OpusTags");
    ASSERT_NE(tagsAt, std::string::npos);
    bad[tagsAt + 11] = '\x7F';
    for (const auto& [name, bytes] : {std::pair{"bad.opus", bad}, std::pair{"text.opus", std::string(9000, 'x')}}) {
        SCOPED_TRACE(name);
        const std::string path = scratch / name;
        WriteFile(path, bytes);
        // Emptied for each file, so the message found below belongs to this write and not to the
        // one before.
        log.Reset();
        EXPECT_EQ(HostWriteTags(path, t, &log.report), 0u);
        EXPECT_TRUE(log.Has("holds no Opus comment header")) << log.Text();
        EXPECT_TRUE(ReadFile(path) == bytes);
    }

    // A full disk: the old file stays, the line says so, nothing is left.
    const std::string path = Copy("tagged.opus", "song.opus");
    // The mode and the attribute are set before the failing writes, so the last part can check
    // that the write that succeeds carries them over. The scratch folder must be on a file system
    // with user attributes, or the test stops here.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(setxattr(path.c_str(), "user.cadenzio", "kept", 4, 0), 0);
    const std::string old = ReadFile(path);
    log.Reset();
    // The new file would need the old content and 40000 more bytes, so it runs into the limit
    // partway through.
    const int status = containertest::RunWithFileSizeLimit(old.size() + 4096, [&] {
        return HostWriteTags(path, t, &log.report) == 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ReadFile(path) == old);
    EXPECT_TRUE(log.Has("disk full?")) << log.Text();
    EXPECT_FALSE(cztest::Exists(scratch / "missing.opus"));

    // Another program holds a lock on the file: refused at once, untouched.
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // flock locks belong to the open file, not to the process, so this one stands in the way
        // of the module even though both run in the same process. A shared lock conflicts only
        // with an exclusive one.
        ASSERT_EQ(flock(fd, LOCK_SH), 0);
        log.Reset();
        EXPECT_EQ(HostWriteTags(path, t, &log.report), 0u);
        EXPECT_EQ(HostDeleteTags(path, {}), 0u);
        EXPECT_TRUE(log.Has("*** Error: ")) << log.Text();
        // Closing the only descriptor releases the lock, which the successful write further down
        // depends on.
        close(fd);
        EXPECT_TRUE(ReadFile(path) == old);
    }

    // The write that fits keeps the file's mode and extended attributes.
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_EQ(cztest::ModeOf(path) & 0777, 0640u);
    char value[16] = {};
    // getxattr returns the length of the value, 4 for the word set above.
    EXPECT_EQ(getxattr(path.c_str(), "user.cadenzio", value, sizeof value), 4);
    // A temporary file left behind by one of the refused writes would show up as a fifth name.
    EXPECT_EQ(fstest::Names(scratch.path).size(), 4u) << "bad.opus, text.opus, song.opus and the log";
}

TEST_F(OpusModule, KilledWritesLeaveTheOldOrTheNewFile)
{
    const std::string path = scratch / "kill.opus";
    WriteFile(path, ReadFile(P("tagged.opus")));
    killtest::Options o;
    o.seed = 45;
    o.replaces = 1;
    // The result is a description of what went wrong, and an empty one means the check passed.
    const std::string error = killtest::CheckKilledWrites(
        path,
        [](const std::string& p) {
            // The tags are built inside the callback and written to the path it is handed, so each
            // call is complete in itself and depends on nothing from an earlier one.
            NTag t;
            t.Add(L"Comment", XStr(std::string(30000, 'k').c_str(), true).p);
            return HostWriteTags(p, t) == 1;
        },
        o);
    EXPECT_EQ(error, "");
}

} // namespace
