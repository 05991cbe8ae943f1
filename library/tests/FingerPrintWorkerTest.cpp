/*
 * Checks how a track is analysed for a scan, both by direct calls inside the test process and
 * through a worker process started with command-line arguments. Analyse joins the fingerprint and
 * the body into result bytes and parses them back, and the tests compare the parts with values
 * worked out separately. The process test then takes that same output as the reference for what
 * the worker wrote. A worker is driven by named events: instructions must be on disk before the
 * new-file event is set, the processed event answers, and the quit event ends it. Audio and
 * pictures are made on the spot, partly with command-line tools such as sox and convert.
 */
#include "library/scan/FingerPrintWorker.h"

#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/text/DisplayText.h"
#include "base/tests/ForkAlone.h"
#include "decode/ui/SNMediaFileInfo.h"
#include "library/scan/ResultFile.h"
#include "library/tests/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using scantest::Q;

// One analysis as the tests see it. When ok is false only fingerPrint may have been touched;
// result and bytes keep their empty defaults, so callers check ok before reading them.
struct Analysis {
    bool ok = false;
    FingerPrint4InOne fingerPrint{};
    ScanResult result;
    std::string bytes;  // the result file the worker would write
};

// Runs AnalyseFile in this process and rebuilds the worker's result bytes from its two outputs.
// With wantFingerPrint false the cover, tags and properties are still filled in, which lets the
// cover tests skip the fingerprint.
Analysis Analyse(const std::string& path, bool wantFingerPrint)
{
    Analysis a;
    XMem samples, body;
    clSnDecoder host;
    a.ok = AnalyseFile(samples, PathFromBytes(path.c_str()), a.fingerPrint, host, nullptr, true, wantFingerPrint,
                       body, XStr());
    if (!a.ok)
        return a;
    // The order is fixed: the fingerprint struct comes first as raw memory, then the first
    // dataLength bytes of body. ParseResultBytes reads this layout, and the process test compares
    // it byte for byte with the worker's record.
    a.bytes.assign(reinterpret_cast<const char*>(&a.fingerPrint), sizeof a.fingerPrint);
    a.bytes.append(reinterpret_cast<const char*>(body.ptr), size_t(body.dataLength));
    EXPECT_EQ(ParseResultBytes(a.bytes.data(), a.bytes.size(), a.result), ResultStatus::Ok);
    return a;
}

// Parses the raw tag block anew on each call and gives the named value as UTF-8. The cover test
// expects an empty string for a name that was not written, so "" serves as the check for absence.
std::string Value(XMem& raw, const wchar_t* name)
{
    NTag tag;
    tag.FromRaw(raw.ptr, int64_t(raw.size));
    return tag.GetValue(name).UTF8();
}

// Collects the values of repeated elements in tag order, matching names exactly, case included.
// Value yields a single string, so the number of "_embedart" entries has to be counted here.
std::vector<std::string> Values(XMem& raw, const wchar_t* name)
{
    NTag tag;
    tag.FromRaw(raw.ptr, int64_t(raw.size));
    std::vector<std::string> out;
    for (int64_t i = 0; i < tag.Count(); ++i)
        if (XStrEqualExact(tag.GetAt(i)->Name.p, name))
            out.push_back(tag.GetAt(i)->Value.UTF8());
    return out;
}

// The fingerprint the calculator gives for the samples from `from` on.
FingerPrint4InOne Expected(const std::vector<float>& samples, size_t from, int rate, int64_t lengthMs, bool* ok)
{
    // Zeroed first, because callers compare the whole struct with memcmp and bytes the calculator
    // leaves alone must not differ.
    FingerPrint4InOne fp{};
    // The 1 is the channel count: the samples passed in are mono. The && chain stops at the first
    // failure, so nothing is fed to a state that could not be created. The length is cut to whole
    // seconds before it is multiplied: 35,999 ms gives 35 * 100 = 3500, not 3599.
    FingerPrintState* st = FingerPrintCreate(rate, 1);
    *ok = st && FingerPrintFeed(st, samples.data() + from, int32_t(samples.size() - from)) >= 0 &&
          FingerPrintFinish(st, int32_t(lengthMs / 1000 * 100), &fp) == 0;
    FingerPrintDestroy(st);
    return fp;
}

class Worker : public scantest::ScanFixture {};

// Where collection starts: at the first sample of music that starts at
// once; after 30 s when quiet noise (not digital silence) lasts longer; and
// a track too short for a fingerprint is still decoded and counted. A track
// longer than the collection is fingerprinted while the rest is decoded:
// the same fingerprint, the whole track counted, and a track damaged past
// the collection fails as a whole.
TEST_F(Worker, CollectionStartsWhereTheMusicDoes)
{
    // A low rate keeps the files small and the sums simple: 30 s is 240,000 samples, and the 130 s
    // track has 1,040,000.
    const int rate = 8000;
    const std::string dir = profile.dir.path + "/onset";
    const std::string music = dir + "/music.wav", noise = dir + "/noise.wav", late = dir + "/late.wav",
                      shortTrack = dir + "/short.wav", longTrack = dir + "/long.flac", damaged = dir + "/damaged.flac";
    ASSERT_TRUE(scantest::Chord(music, 35, rate, 1, "-b 16"));
    ASSERT_TRUE(scantest::Chord(longTrack, 130, rate, 1, "-b 16"));
    // Audio bytes changed near the end: the stream's checks fail there.
    std::string bytes = cztest::ReadFile(longTrack);
    // Also keeps the subtraction below from wrapping round, and leaves the damage in the last
    // fifth of the file at the most.
    ASSERT_GT(bytes.size(), 20000u);
    // XOR with a value other than zero changes every byte it touches, so all 1000 bytes in the
    // range really differ from the original.
    for (size_t i = bytes.size() - 4000; i < bytes.size() - 3000; ++i)
        bytes[i] = char(bytes[i] ^ 0x5A);
    cztest::WriteFile(damaged, bytes);
    ASSERT_TRUE(scantest::Chord(shortTrack, 20, rate, 1, "-b 16"));
    // 40 s of noise at low gain, to be put before the 35 s of music, makes a track of 75 s.
    // Collection is expected at 30 s, so it begins while the noise still runs and not at the
    // music's own start at 40 s. The -R option makes sox's random noise repeatable from run to
    // run.
    ASSERT_TRUE(libtest::Run("sox -q -R -n -r 8000 -c 1 -b 16 " + Q(noise) + " synth 40 whitenoise gain -70"));
    ASSERT_TRUE(libtest::Run("sox -q " + Q(noise) + " " + Q(music) + " " + Q(late)));

    struct Case {
        std::string file;
        size_t from;       // first sample collected, or npos for no fingerprint
        uint64_t frames;
    } cases[] = {
        {music, 0, 35 * rate},
        {late, size_t(30 * rate), 75 * rate},
        {shortTrack, std::string::npos, 20 * rate},
        {longTrack, 0, 130 * rate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Analysis a = Analyse(c.file, true);
        ASSERT_TRUE(a.ok);
        // Frames are counted over the whole file, wherever collection began: the late track must
        // report 75 * 8000 = 600,000 although its first 240,000 samples are not fingerprinted. The
        // property is text, so the expected number goes through the same integer formatter.
        EXPECT_EQ(Value(a.result.Props, L"Sample Count"), std::string(FormatInteger(int64_t(c.frames)).UTF8()));
        if (c.from == std::string::npos) {
            // The unary plus hands EXPECT_EQ, which takes its arguments by reference, a temporary
            // value instead of the struct's own field. A status of -1 stands for no fingerprint, 0
            // for a finished one.
            EXPECT_EQ(+a.fingerPrint.Status, -1);
            continue;
        }
        const std::vector<float> samples = libtest::ReadFloats(Q(c.file));
        ASSERT_EQ(samples.size(), c.frames);
        bool ok = false;
        // The length passed on is that of the whole track as the analysis reported it, not of the
        // samples after c.from. For the late track that is 75 s, not 45 s.
        const FingerPrint4InOne want = Expected(samples, c.from, rate, a.result.AudioInfo.Lengthmsec, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(+a.fingerPrint.Status, 0);
        EXPECT_EQ(std::memcmp(&a.fingerPrint, &want, sizeof want), 0) << "collection did not start at " << c.from;
    }
    EXPECT_FALSE(Analyse(damaged, true).ok);
    // Tags only: nothing decoded, no fingerprint.
    Analysis tagsOnly = Analyse(music, false);
    ASSERT_TRUE(tagsOnly.ok);
    EXPECT_EQ(+tagsOnly.fingerPrint.Status, -1);
}

// Feeds hand-made PCM blocks to AppendMonoSamples and checks the average over the channels, scaled
// to -1..1, along with the three counters the call moves. The bytes are little-endian. For 16
// bits, 00 40 is 0x4000 / 32768 = 0.5 and 00 20 is 0.25, so the mix is 0.375. For 8 bits the
// middle is 128: 192 gives 0.5 and 64 gives -0.5, which cancel out.
TEST_F(Worker, MonoMixOfEverySampleKind)
{
    struct Case {
        const char* what;
        uint16_t bits;
        bool isFloat;
        std::vector<uint8_t> frame;  // one stereo frame
        float mono;
    } cases[] = {
        {"8-bit unsigned", 8, false, {192, 64}, 0.0f},
        {"8-bit unsigned, both up", 8, false, {192, 192}, 0.5f},
        {"16-bit", 16, false, {0x00, 0x40, 0x00, 0x20}, 0.375f},
        {"24-bit packed", 24, false, {0x00, 0x00, 0xC0, 0x00, 0x00, 0x40}, 0.0f},
        {"24-bit negative", 24, false, {0x00, 0x00, 0xC0, 0x00, 0x00, 0xC0}, -0.5f},
        {"32-bit integer", 32, false, {0, 0, 0, 0x40, 0, 0, 0, 0x40}, 0.5f},
        {"32-bit float", 32, true, {0, 0, 0x80, 0x3F, 0, 0, 0, 0}, 0.5f},
        {"64-bit float", 64, true, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 0, 0, 0, 0, 0, 0, 0xE0, 0xBF}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WaveFormatDesc format(2, 44100, c.bits);
        if (c.isFloat)
            format.SetSampleKind(kWaveFormatIEEEFloat);
        // Three frames offered, room for two: the third is not taken.
        std::vector<uint8_t> block;
        for (int i = 0; i < 3; ++i)
            block.insert(block.end(), c.frame.begin(), c.frame.end());
        XMem samples;
        // Eight bytes hold exactly two floats, matching the two frames in remaining.
        ASSERT_TRUE(samples.SetSize(8));
        samples.dataLength = 0;
        uint32_t remaining = 2, at = 0;
        float* mono = reinterpret_cast<float*>(samples.ptr);
        // remaining counts the frames still wanted, at is the index of the next float to write,
        // and dataLength is the same position in bytes. Two frames taken move them from 2, 0 and 0
        // to 0, 2 and 8, and the three must stay in step because the next block continues from
        // them.
        AppendMonoSamples(samples, block.data(), uint32_t(block.size()), format, remaining, mono, at);
        EXPECT_EQ(remaining, 0u);
        EXPECT_EQ(at, 2u);
        EXPECT_EQ(samples.dataLength, 8u);
        EXPECT_FLOAT_EQ(mono[0], c.mono);
        EXPECT_FLOAT_EQ(mono[1], c.mono);
        // Nothing more once full.
        AppendMonoSamples(samples, block.data(), uint32_t(block.size()), format, remaining, mono, at);
        EXPECT_EQ(at, 2u);
    }
    // Other channel counts, appended after what is there.
    struct Layout {
        uint16_t channels, bits;
        std::vector<uint8_t> frame;
        float mono;
    } layouts[] = {
        {1, 16, {0x00, 0x40}, 0.5f},
        {3, 16, {0x00, 0x40, 0x00, 0x20, 0x00, 0xC0}, float(0.25 / 3)},
        {6, 16, {0x00, 0x40, 0x00, 0x20, 0x00, 0xC0, 0x00, 0x40, 0x00, 0x20, 0x00, 0xC0}, float(0.5 / 6)},
        {3, 24, {0x00, 0x00, 0x40, 0x00, 0x00, 0x20, 0x00, 0x00, 0xC0}, float(0.25 / 3)},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(testing::Message() << l.channels << " channels of " << l.bits << " bits");
        WaveFormatDesc format(l.channels, 44100, l.bits);
        std::vector<uint8_t> block;
        for (int i = 0; i < 5; ++i)
            block.insert(block.end(), l.frame.begin(), l.frame.end());
        XMem samples;
        ASSERT_TRUE(samples.SetSize(4 * 7));
        // Starts as if an earlier block had left two floats: 8 bytes used, at = 2, and room for
        // five more in the 28 bytes. The 9.0 lies outside the range of a sample, so an overwritten
        // entry would show.
        samples.dataLength = 8;
        float* mono = reinterpret_cast<float*>(samples.ptr);
        mono[0] = mono[1] = 9.0f;
        uint32_t remaining = 5, at = 2;
        AppendMonoSamples(samples, block.data(), uint32_t(block.size()), format, remaining, mono, at);
        EXPECT_EQ(at, 7u);
        EXPECT_EQ(samples.dataLength, 28u);
        EXPECT_EQ(mono[1], 9.0f);
        for (int i = 2; i < 7; ++i)
            EXPECT_FLOAT_EQ(mono[i], l.mono) << i;
    }
}

// Which picture becomes the cover, what the properties say about it, and
// the thumbnail kept for the library.
TEST_F(Worker, CoverChoiceAndThumbnail)
{
    // The source pictures are kept apart from the album folders, so a cover is found only where a
    // case embeds it or copies it. The plain colours let the mean colour of the stored cover tell
    // which picture was chosen; lime is full green, 0 1 0.
    const std::string pics = profile.dir.path + "/pics";
    ASSERT_TRUE(scantest::Picture(pics + "/red600.png", 600, 600, "red"));
    ASSERT_TRUE(scantest::Picture(pics + "/blue200.png", 200, 200, "blue"));
    ASSERT_TRUE(libtest::Run("convert -size 400x400 plasma:fractal " + Q(pics + "/plasma400.png")));
    ASSERT_TRUE(scantest::Picture(pics + "/green300.jpg", 300, 300, "lime"));
    ASSERT_TRUE(scantest::Picture(pics + "/yellow500.png", 500, 500, "yellow"));
    ASSERT_TRUE(scantest::Picture(pics + "/small.png", 100, 80, "white"));
    // The album art module's export name, read from the settings.
    ASSERT_TRUE(XRegistry::SetString(L"../outside.jpg", L"Art-Export"));

    // One album: the pictures in the track's tags, the files beside the track, and what the
    // analysis must make of them. Pictures are named relative to pics. Larger covers are stored as
    // JPEG at 250 pixels wide, while the 100 x 80 one keeps its PNG form.
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> embedded;  // (type, picture)
        std::vector<std::pair<std::string, std::string>> beside;  // (name, picture or "16" for 16 bytes)
        const char* colour;       // of the stored cover, "" for none
        const char* format;       // as identify reads the stored cover
        size_t embedDescriptions;
        const char* external;     // start of "_externart", "" for none
        const char* mainArt;      // start of "_mainart"
    } cases[] = {
        // The tag writer puts the smaller picture first.
        {"back then front", {{4, "blue200.png"}, {3, "red600.png"}}, {}, "1.00 0.00 0.00", "JPEG 250x250", 2, "",
         "600 x 600, "},
        {"front then back", {{3, "red600.png"}, {4, "plasma400.png"}}, {}, "1.00 0.00 0.00", "JPEG 250x250", 1, "",
         "600 x 600, "},
        {"embedded beats the folder", {{3, "green300.jpg"}}, {{"folder.png", "yellow500.png"}}, "0.00 1.00 0.00",
         "JPEG 250x250", 1, "folder.png 500 x 500, ", "300 x 300, "},
        {"folder.png before cover.jpg", {}, {{"cover.jpg", "green300.jpg"}, {"folder.png", "yellow500.png"}},
         "1.00 1.00 0.00", "JPEG 250x250", 0, "folder.png 500 x 500, ", "500 x 500, "},
        {"names match without regard to case", {}, {{"Folder.PNG", "yellow500.png"}}, "1.00 1.00 0.00",
         "JPEG 250x250", 0, "Folder.PNG 500 x 500, ", "500 x 500, "},
        {"a 16-byte file is no cover", {}, {{"folder.jpg", "16"}, {"track.jpg", "green300.jpg"}}, "0.00 1.00 0.00",
         "JPEG 250x250", 0, "track.jpg 300 x 300, ", "300 x 300, "},
        {"a small picture keeps its bytes", {}, {{"cover.png", "small.png"}}, "1.00 1.00 1.00", "PNG 100x80", 0,
         "cover.png 100 x 80, 1KB", "100 x 80, 1KB"},
        {"the export setting leads nowhere else", {}, {}, "", "", 0, "", ""},
    };
    // What the setting names lies beside the album folders, not inside them.
    ASSERT_TRUE(scantest::Picture(profile.dir.path + "/covers/outside.jpg", 300, 300, "lime"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, since the files beside a track take part in the choice and
        // pictures from an earlier case would change it.
        const std::string folder = profile.dir.path + "/covers/album" + std::to_string(n++);
        const std::string track = folder + "/track.wav";
        ASSERT_TRUE(scantest::Chord(track, 2, 8000, 1, "-b 16"));
        std::vector<std::pair<int, std::string>> embedded;
        for (const auto& [type, pic] : c.embedded)
            embedded.push_back({type, pics + "/" + pic});
        if (!embedded.empty()) {
            ASSERT_TRUE(scantest::EmbedTags(track, "T", embedded));
        }
        for (const auto& [name, pic] : c.beside) {
            if (pic == "16") {
                cztest::WriteFile(folder + "/" + name, std::string(16, 'x'));
            } else {
                ASSERT_TRUE(libtest::Run("cp " + Q(pics + "/" + pic) + " " + Q(folder + "/" + name)));
            }
        }
        Analysis a = Analyse(track, false);
        ASSERT_TRUE(a.ok);
        // An empty colour marks the case without a cover. "../outside.jpg" seen from covers/albumN
        // would be covers/outside.jpg, a file that does exist, so empty art and empty properties
        // here show that the setting was not followed out of the folder.
        if (!*c.colour) {
            EXPECT_EQ(a.result.Art.size, 0u);
            EXPECT_EQ(Value(a.result.Props, L"_mainart"), "");
            EXPECT_EQ(Value(a.result.Props, L"_externart"), "");
            continue;
        }
        EXPECT_EQ(scantest::Identify(a.result.Art, profile.dir.path), c.format);
        EXPECT_EQ(scantest::MeanColour(a.result.Art, profile.dir.path), c.colour);
        EXPECT_EQ(Values(a.result.Props, L"_embedart").size(), c.embedDescriptions);
        // rfind with position 0 can only match at the start, so this is a test for a prefix. It
        // pins the file name and the dimensions and leaves the rest of the text open; an empty
        // prefix matches any text.
        EXPECT_EQ(Value(a.result.Props, L"_externart").rfind(c.external, 0), 0u)
            << Value(a.result.Props, L"_externart");
        EXPECT_EQ(Value(a.result.Props, L"_mainart").rfind(c.mainArt, 0), 0u) << Value(a.result.Props, L"_mainart");
        // No picture or other binary element travels in the tags.
        NTag tags;
        ASSERT_TRUE(tags.FromRaw(a.result.Tags.ptr, int64_t(a.result.Tags.size)));
        for (int64_t i = 0; i < tags.Count(); ++i) {
            EXPECT_EQ(tags.GetAt(i)->Data.size, 0u) << tags.GetAt(i)->Name.UTF8();
        }
    }

    // A folder read while it held no picture, given one afterwards: the
    // export name (any type) and then a picture name are found.
    const std::string folder = profile.dir.path + "/covers/later";
    const std::string track = folder + "/track.wav";
    ASSERT_TRUE(scantest::Chord(track, 2, 8000, 1, "-b 16"));
    ASSERT_TRUE(XRegistry::SetString(L"album art.gif", L"Art-Export"));
    // Analyses the same track again on each call and returns the description of the picture beside
    // it, so the steps below see how a change to the folder is picked up within one process.
    const auto external = [&] {
        Analysis a = Analyse(track, false);
        EXPECT_TRUE(a.ok);
        return Value(a.result.Props, L"_externart");
    };
    EXPECT_EQ(external(), "");
    // Sets the folder's access and modification times to a given second. Two steps that follow
    // each other quickly could otherwise leave the same folder time, and the change would not show
    // in it. A failed ASSERT leaves only this lambda, not the test.
    const auto stepFolderTime = [&](time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    };
    // The bytes are PNG under a GIF name, and the name differs in case from the setting's "album
    // art.gif". The picture must still be found, and be described by its name on disk.
    ASSERT_TRUE(libtest::Run("cp " + Q(pics + "/yellow500.png") + " " + Q(folder + "/Album Art.GIF")));
    stepFolderTime(1000000000);
    EXPECT_EQ(external().rfind("Album Art.GIF 500 x 500, ", 0), 0u);
    // With the export picture gone, although the setting still names it, the search has to reach
    // the picture that shares the track's own name.
    ASSERT_TRUE(libtest::Run("rm " + Q(folder + "/Album Art.GIF") + " && cp " + Q(pics + "/red600.png") + " " +
                             Q(folder + "/track.png")));
    stepFolderTime(1000000001);
    EXPECT_EQ(external().rfind("track.png 600 x 600, ", 0), 0u);
}

// Looks at the list of names to try beside a track. Eight names are there whatever the setting
// says, some built from the track's name without its extension. The setting adds a ninth, at index
// 8, only if it is a plain file name not yet listed: "..jpg" passes, while "..", a path with a
// slash or a name with a line break adds nothing.
TEST_F(Worker, ExportSettingIsAPlainNameOrNothing)
{
    const XStr track = PathFromBytes("/m/Album/03 Song.wav");
    struct Case {
        const wchar_t* setting;
        const wchar_t* added;  // the tenth candidate, null for none
    } cases[] = {
        {L"Album Art.jpg", L"Album Art.jpg"},
        {L"..jpg", L"..jpg"},
        {L"FOLDER.JPG", nullptr},  // listed already
        {L"", nullptr},
        {L"..", nullptr},
        {L".", nullptr},
        {L"../cover.jpg", nullptr},
        {L"sub/cover.jpg", nullptr},
        {L"/etc/passwd", nullptr},
        {L"a\nb.jpg", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.setting).UTF8());
        XStrList list = ExternalCoverCandidates(track, XStr(c.setting));
        // Stops the test before list[5] and list[7] could be read from a shorter list.
        ASSERT_GE(list.Count(), 8);
        EXPECT_STREQ(list[5].UTF8(), "03 Song.png");
        EXPECT_STREQ(list[7].UTF8(), "03 Song.jpeg");
        if (c.added) {
            ASSERT_EQ(list.Count(), 9);
            EXPECT_TRUE(XStrEqualExact(list[8].p, c.added));
        } else {
            EXPECT_EQ(list.Count(), 8);
        }
    }
}

// The program started as the scan worker writes the result the analysis
// gives, byte for byte, in both modes; it runs under caps on its address
// space and processor time, and ends with status 0 when told to quit.
TEST_F(Worker, WorkerProcessWritesTheResultFile)
{
    // 31 s is long enough for a fingerprint, which the first round below expects with status 0.
    const std::string track = music + "/Album/01 Track.wav";
    ASSERT_TRUE(scantest::Chord(track, 31, 11025, 2, "-b 16"));
    ASSERT_TRUE(scantest::Picture(music + "/Album/cover.png", 400, 300, "orange"));
    ASSERT_TRUE(scantest::EmbedTags(track, "Worker Title", {}));

    // The test owns the four events and the worker opens them by the names passed as arguments.
    // The order here must match the order of the names in the argument string.
    XEvent events[4];
    XStr names[4];
    for (int i = 0; i < 4; ++i) {
        names[i] = events[i].CreateUnique(L"evt-");
        ASSERT_FALSE(names[i].IsEmpty());
    }
    XEvent &newFile = events[0], &processed = events[1], &heartbeat = events[2], &quit = events[3];
    const std::string instructions = profile.dir.path + "/instructions", log = profile.dir.path + "/decode.log";
    XStr args = XStrFormat(L" --EventNewFile=\"%s\" --EventProcessedFile=\"%s\" --EventWeAreProcessing=\"%s\" "
                           L"--EventQuit=\"%s\" --TmpInstructionsFile=",
                           names[0].p, names[1].p, names[2].p, names[3].p);
    args.Append(PathFromBytes(instructions.c_str()).ToCommandLineArg().p);
    args.Append(L" --DecodeErrorLogFile=");
    args.Append(PathFromBytes(log.c_str()).ToCommandLineArg().p);
    // The worker compares this with its parent process, so it has to be the pid of the process
    // that starts it, here the test itself.
    args.Append(XStrFormat(L" --ScannerPid=%d", int(getpid())).p);
    int pidfd = -1;
    const pid_t pid = StartOwnedWorkerProcess(kFingerPrintWorkerType, args.p, &pidfd);
    ASSERT_NE(pid, 0);

    // Both rounds go to the same running worker, which shows that it waits for more work after an
    // answer. Each round has its own result file, because the worker appends to what is there.
    for (const bool onlyTags : {false, true}) {
        SCOPED_TRACE(onlyTags ? "OnlyTags" : "WantTags");
        const std::string resultPath = profile.dir.path + "/result" + std::to_string(onlyTags);
        cztest::WriteFile(resultPath, "");  // the slot makes it, the worker appends
        std::string text;
        ASSERT_TRUE(AppendInstructions(text, PathFromBytes(track.c_str()).p, PathFromBytes(resultPath.c_str()).p,
                                       onlyTags ? kModeOnlyTags : kModeWantTags));
        ASSERT_TRUE(WriteInstructionsFile(PathFromBytes(instructions.c_str()).p, text));
        // Cleared before the worker is woken: a signal left from the previous round would end the
        // wait early, and clearing it after newFile is set could wipe out the new answer.
        processed.Reset();
        newFile.Set();
        ASSERT_TRUE(processed.Wait(120000)) << "the worker did not answer";
        if (!onlyTags) {
            EXPECT_TRUE(heartbeat.IsSet());
        }
        // The result is one record: its length, then the result's bytes.
        const std::string record = cztest::ReadFile(resultPath);
        ASSERT_GE(record.size(), kResultRecordHeader);
        uint32_t length = 0;
        std::memcpy(&length, record.data(), sizeof length);
        EXPECT_EQ(length, record.size() - kResultRecordHeader);
        const std::string written = record.substr(kResultRecordHeader);
        // The same track analysed here, in the same mode, is the reference for the worker's bytes.
        Analysis a = Analyse(track, !onlyTags);
        ASSERT_TRUE(a.ok);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary
        // contents.
        EXPECT_TRUE(written == a.bytes) << "result files differ: " << written.size() << " and " << a.bytes.size();
        // The layout: magic and sizes after the fingerprint, the parts after the information.
        ASSERT_GE(written.size(), kResultFixedSize);
        // Four 32-bit words follow the 449 bytes of the fingerprint: the magic, then three part
        // sizes, the last being the cover's. They are copied out with memcpy because offset 449 is
        // not aligned for a uint32_t. The fixed size plus the three parts must account for the
        // whole result, with no byte left over.
        uint32_t head[4];
        std::memcpy(head, written.data() + 449, sizeof head);
        EXPECT_EQ(head[0], kResultMagic);
        EXPECT_EQ(kResultFixedSize + head[1] + head[2] + head[3], written.size());
        EXPECT_EQ(Value(a.result.Tags, L"title"), "Worker Title");
        EXPECT_EQ(+a.fingerPrint.Status, onlyTags ? -1 : 0);
        EXPECT_EQ(a.result.Art.size, head[3]);
        // The 400 x 300 cover is scaled to a width of 250; 250 * 300 / 400 = 187.5 is cut to 187.
        EXPECT_EQ(scantest::Identify(a.result.Art, profile.dir.path), "JPEG 250x187");
        // The information is what the user interface reads of the file.
        SNMediaFileInfoRef info = SNMediaFileInfo::withFile(XURL{"file://" + track});
        ASSERT_TRUE(info);
        uint8_t mine[68], theirs[68];
        a.result.AudioInfo.ToBytes(mine);
        info->AudioInfo()->ToBytes(theirs);
        EXPECT_EQ(std::memcmp(mine, theirs, 68), 0);
        EXPECT_EQ(cztest::ReadFile(log), "") << "a clean file leaves no decoder lines";
    }

    // Records that pass the round's limit end the list before its next file,
    // and the decoder log says so (the slot hands the rest out again): three
    // records of 3 MB (a cover that is no picture travels whole) of four.
    {
        const std::string big = music + "/Big/01 Track.wav";
        ASSERT_TRUE(scantest::Chord(big, 12, 8000, 1, "-b 16"));
        const std::string cover = scantest::NoPicture(music + "/Big/folder.jpg", 3u << 20);
        const std::string resultPath = profile.dir.path + "/result-big";
        cztest::WriteFile(resultPath, "");
        std::string text;
        // The same track is listed four times with one result path, so the records follow each
        // other in a single file and can be counted. Each carries the 3u << 20 = 3,145,728 bytes
        // of the cover.
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(AppendInstructions(text, PathFromBytes(big.c_str()).p, PathFromBytes(resultPath.c_str()).p,
                                           kModeOnlyTags));
        ASSERT_TRUE(WriteInstructionsFile(PathFromBytes(instructions.c_str()).p, text));
        processed.Reset();
        newFile.Set();
        ASSERT_TRUE(processed.Wait(120000)) << "the worker did not answer";
        const std::string records = cztest::ReadFile(resultPath);
        size_t at = 0, count = 0;
        // Walks the file record by record: a length, then that many bytes. The checks on length
        // come before the header is read, so a cut-off record stops the test and not the read past
        // its end. Afterwards at must equal the file size, which rules out a partial fourth
        // record.
        while (at + kResultRecordHeader <= records.size()) {
            uint32_t length = 0, head[4];
            std::memcpy(&length, records.data() + at, sizeof length);
            ASSERT_LE(at + kResultRecordHeader + length, records.size());
            ASSERT_GE(length, kResultFixedSize);
            std::memcpy(head, records.data() + at + kResultRecordHeader + 449, sizeof head);
            EXPECT_EQ(head[3], cover.size());
            at += kResultRecordHeader + length;
            ++count;
        }
        EXPECT_EQ(at, records.size());
        EXPECT_EQ(count, 3u);
        // The whole log is this one line, which also relies on the earlier rounds having left it
        // empty.
        EXPECT_EQ(cztest::ReadFile(log), std::string(XStr(kRoundFullLine).UTF8()) + "\n");
    }

    // Has to be read while the worker still runs, since the /proc entry goes away with the
    // process.
    const std::string limits = cztest::ReadFile("/proc/" + std::to_string(pid) + "/limits");
    for (const char* cap : {"Max address space", "Max cpu time"}) {
        const size_t at = limits.find(cap);
        ASSERT_NE(at, std::string::npos) << limits;
        // A line of this file gives the name, the soft limit and the hard limit in padded columns,
        // so the spaces in the search text matter. The check fails only when both limits read
        // unlimited; one finite value is enough.
        EXPECT_EQ(limits.substr(at, limits.find('\n', at) - at).find("unlimited            unlimited"),
                  std::string::npos)
            << limits.substr(at, limits.find('\n', at) - at);
    }

    quit.Set();
    int status = -1;
    // The pidfd turns readable when the process ends. Waiting on it first puts a bound of 60 s on
    // the step, where waitpid alone would block for as long as the worker stayed.
    ASSERT_EQ(WaitReadable(pidfd, 60000), 1) << "the worker did not quit";
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pidfd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const XStr& name : names)
        XEvent::DeleteNamed(name.p);
}

// A worker ends at once when its slot's events are gone, when its argument
// list is incomplete, and when its parent is not the scanner that the
// arguments name (a scanner that died before the worker could tie its own
// end to it: the worker now belongs to another process), even though its
// slot's events are there.
TEST_F(Worker, WorkerWithoutItsSlotEnds)
{
    XEvent events[4];
    XStr eventNames[4];
    // A set of event arguments that is valid in itself. The cases built on it differ only in the
    // scanner pid, so an early end there cannot be put down to missing events.
    std::string live;
    const char* arguments[4] = {"EventNewFile", "EventProcessedFile", "EventWeAreProcessing", "EventQuit"};
    for (int i = 0; i < 4; ++i) {
        eventNames[i] = events[i].CreateUnique(L"evt-");
        ASSERT_FALSE(eventNames[i].IsEmpty());
        live += std::string(" --") + arguments[i] + "=\"" + eventNames[i].UTF8() + "\"";
    }
    live += " --TmpInstructionsFile=\"/nonexistent\"";
    const pid_t gone = cztest::DeadPid();
    ASSERT_GT(gone, 0);
    const std::string self = std::to_string(getpid());

    // The first two cases lack usable events, the third has no scanner pid, and the others name a
    // wrong one. If the test's pid were 1234, the last three would be 12340, 1234x and -1234: a
    // value that merely begins with the right digits, or has the right digits after a sign, must
    // not pass for the parent.
    const std::string argTexts[] = {
        " --EventNewFile=\"evt-gone1\" --EventProcessedFile=\"evt-gone2\" --EventWeAreProcessing=\"evt-gone3\" "
        "--EventQuit=\"evt-gone4\" --TmpInstructionsFile=\"/nonexistent\" --ScannerPid=" + self,
        " --EventNewFile=\"evt-x\" --TmpInstructionsFile=\"/nonexistent\" --ScannerPid=" + self,
        live,
        live + " --ScannerPid=" + std::to_string(gone),
        live + " --ScannerPid=1",
        live + " --ScannerPid=" + self + "0",
        live + " --ScannerPid=" + self + "x",
        live + " --ScannerPid=-" + self,
    };
    for (const std::string& text : argTexts) {
        SCOPED_TRACE(text);
        int pidfd = -1;
        const pid_t pid = StartOwnedWorkerProcess(kFingerPrintWorkerType, XStr::FromUTF8(text.c_str()).p, &pidfd);
        ASSERT_NE(pid, 0);
        // The result is kept and not asserted at once, so that a worker that stayed can be told to
        // quit and be reaped before the failure is reported. Without that, waitpid would hang.
        const bool ended = WaitReadable(pidfd, 60000) == 1;
        if (!ended)
            events[3].Set();  // a worker that stayed is told to quit
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(pidfd);
        EXPECT_TRUE(ended) << "the worker stayed";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // A worker that refuses to start must not have signalled the slot either. The quit event
        // is then cleared, or the next worker would find it set and end for the wrong reason.
        EXPECT_FALSE(events[0].IsSet() || events[1].IsSet() || events[2].IsSet());
        events[3].Reset();
    }
    // No FIFO of those names was left behind.
    EXPECT_EQ(scantest::Output("ls " + Q(profile.TempFolder()) + " 2>/dev/null | grep -c gone"), "0\n");
    for (const XStr& name : eventNames)
        XEvent::DeleteNamed(name.p);
}

// Covers the two helpers that write bare fingerprints: one takes a folder and names each output
// after the track with .bin in place of its extension, the other writes one file to exactly the
// path given. An output is the 449 bytes of the fingerprint struct alone, without the record
// length or the other result parts.
TEST_F(Worker, FingerprintTools)
{
    const std::string in = profile.dir.path + "/tools/in", out = profile.dir.path + "/tools/out";
    ASSERT_TRUE(scantest::Chord(in + "/a.wav", 30, 8000, 1, "-b 16"));
    ASSERT_TRUE(scantest::Chord(in + "/b.aif", 30, 8000, 1, "-b 16"));
    // Not audio, and its name would map to old.bin in the output folder, so the absence of that
    // file shows that nothing was written for it.
    cztest::WriteFile(in + "/old.BIN", "not music");
    ASSERT_TRUE(libtest::Run("mkdir -p " + Q(out)));
    FingerprintFolderToBins(in.c_str(), out.c_str());
    for (const char* name : {"a", "b"}) {
        const std::string bin = cztest::ReadFile(out + "/" + name + ".bin");
        ASSERT_EQ(bin.size(), 449u) << name;
        Analysis a = Analyse(in + "/" + name + (name[0] == 'a' ? ".wav" : ".aif"), true);
        EXPECT_EQ(std::memcmp(bin.data(), &a.fingerPrint, 449), 0) << name;
    }
    EXPECT_FALSE(cztest::Exists(out + "/old.bin"));
    // One file; nothing is written for a file that cannot be analysed.
    EXPECT_TRUE(FingerprintFileToBin(PathFromBytes((in + "/a.wav").c_str()), PathFromBytes((out + "/one").c_str())));
    EXPECT_EQ(cztest::ReadFile(out + "/one").size(), 449u);
    EXPECT_FALSE(FingerprintFileToBin(PathFromBytes((in + "/old.BIN").c_str()), PathFromBytes((out + "/two").c_str())));
    EXPECT_FALSE(cztest::Exists(out + "/two"));
}

} // namespace
