// The user interface's file information and tag updates through the decoder
// host. The module under them is a stand-in registered into the "Musepack"
// row (no module of this library takes that row) for the suite: it keeps
// each file's tags in memory (the files themselves exist on disk for their
// times) and records what reaches its entry points.
#include "decode/ui/SNMediaFileInfo.h"

#include "base/files/XPath.h"
#include "base/system/XTime.h"
#include "base/tests/TestSupport.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/riff/tests/RIFFTestSupport.h"
#include "tags/tests/TagsTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the module below saw last. It is global because the host creates the module instances
// itself and the tests never hold one to ask.
struct ModuleLog
{
    uint32_t lastOpenFlags = 0;
    int deleteCalls = 0;
    std::string firstRawName;  // the first name of the last delete request as sent
    bool deletedAll = false;
};
ModuleLog gLog;
std::map<std::string, NTag> gFiles;  // the tags each file holds

// The map key is the UTF-8 form of the path as the module receives it. Tests fill gFiles under the
// path that MakeFile returns, so both spellings must agree for the tags to be found. A null path
// gives the empty key.
std::string Key(const wchar_t* path)
{
    return path ? XStr(path).UTF8() : "";
}

// Keeps no state of its own: the tags are in gFiles and the records in gLog, so what one instance
// writes another one reads, as happens when a file is read by separate hosts.
class StandInModule : public clDecoderInstance
{
public:
    explicit StandInModule(const STNStdReport* r) : clDecoderInstance(r) {}

    uint32_t Get(const wchar_t* key, STDecoderQuery* q) override
    {
        // The second row has no name, which lets the tests see a known extension with an unknown
        // format name. The count passed below must match the number of rows.
        static const STDecoderFileType types[] = {{L".mpc", L"Musepack Audio"}, {L".snd", nullptr}};
        if (XStrEqualExact(key, L"Decodes"))
            return AnswerFileTypes(q, types, 2);
        return 0;
    }
    uint32_t Set(const wchar_t* key, STDecoderQuery* q) override
    {
        NTag changes;
        // Another key, or a query whose tags cannot be unpacked, fails before gFiles is touched.
        if (!XStrEqualExact(key, L"IDTags") || !TagsFromQuery(q, changes))
            return 0;
        // Merged and not assigned, so fields that the change does not mention stay in the file.
        gFiles[Key(q->Text1)].Merge(changes, true);
        return 1;
    }
    uint32_t Open(STDecoderOpen* request) override
    {
        // Noted before the file check, so the flags are on record for a failed open too.
        gLog.lastOpenFlags = request->Flags;
        const std::string path = Key(request->Path);
        // The map cannot tell a missing file from one without tags, as looking a path up with []
        // creates its entry. The disk decides instead, which is what makes "missing.mpc" fail.
        if (access(path.c_str(), R_OK) != 0)
            return 0;
        // The numbers agree with 16-bit stereo: 48000 * 2 * 16 is 1536000 bits a second, or 192000
        // bytes, and 2.5 seconds of that are 480000 bytes.
        request->Info.WFXEx.Format.nChannels = 2;
        request->Info.WFXEx.Format.nSamplesPerSec = 48000;
        request->Info.bps = 1536000;
        request->Info.Lengthmsec = 2500;
        request->Info.FileSize = 480000;
        // The request keeps its zeroed tag and property fields, which sends readAudioInfo down its
        // path to empty objects.
        if (path.find("notags") != std::string::npos)
            return 1;  // hands out nothing
        NTag props;
        props.Add(L"Audio Quality", L"48 kHz");
        HandOutTags(request, &gFiles[path], &props);
        return 1;
    }
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override
    {
        ++gLog.deleteCalls;
        // The names arrive as one block with a 0 after each, and the conversion stops at the first
        // 0. This therefore holds the first name exactly as it was sent, before ParseTagNames
        // interprets it.
        gLog.firstRawName = names ? XStr(names).UTF8() : "";
        XStrList list;
        // Splits the block into the list and tells whether the request means everything, as null
        // names do.
        gLog.deletedAll = ParseTagNames(names, list);
        NTag& tags = gFiles[Key(path)];
        if (gLog.deletedAll)
            tags.Clear();
        for (int64_t i = 0; i < list.Count(); ++i)
            tags.RemoveAll(list[i].p);
        // Succeeds whether or not the file held the names, so deleting an absent field is no
        // error.
        return 1;
    }
};

// A module whose open lets a standard exception out for files named
// "throws..." (the record's own wrapper would catch it).
uint32_t OpenOrThrow(void* instance, STDecoderOpen* request)
{
    if (Key(request->Path).find("throws") != std::string::npos)
        throw std::runtime_error("damaged header");
    // Other paths take the usual route through the wrapper to StandInModule::Open.
    return decoder_detail::Open(instance, request);
}

// Built by a lambda called in place, because Open has to be replaced after MakeDecoderModule has
// filled the record, and the record is constant from then on. With static storage the address
// given to RegisterDecoderModule stays valid for the whole run.
const STDecoderModule kStandIn = [] {
    STDecoderModule m = MakeDecoderModule<StandInModule>(L"Musepack");
    m.Open = &OpenOrThrow;
    return m;
}();
// Must be the row that a record named "Musepack" registers into. The old row is saved by this
// number while the new record is placed without it, so a mismatch would put the wrong module back.
constexpr int kStandInRow = 4;
const STDecoderModule* gSavedRow = nullptr;
std::string gDir;

// Depends on gDir, so it gives a usable URL only once SetUpTestSuite has run.
XURL Url(const std::string& name)
{
    return NSURLFromXStr(XStr(gDir + "/" + name));
}

std::string MakeFile(const std::string& name)
{
    // The content does not matter, as the module never reads it; the file has to exist, be
    // readable and have a modification time. The temporary stream closes at the end of its
    // statement, so the file is complete when the path is returned.
    const std::string path = gDir + "/" + name;
    std::ofstream(path) << "audio";
    return path;
}

class MediaFileInfo : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Saved before the registration; afterwards this would fetch the test's own record and the
        // tear-down would restore nothing.
        gSavedRow = DecoderModuleRow(kStandInRow);
        ASSERT_TRUE(RegisterDecoderModule(&kStandIn));
        // The process number keeps test runs that go on at the same time out of each other's
        // directory.
        gDir = std::string(CZ_BINARY_DIR) + "/fixtures/mediainfo." + std::to_string(getpid());
        std::filesystem::create_directories(gDir);
    }
    static void TearDownTestSuite()
    {
        // Other suites in the same process must find the row as it was.
        RegisterDecoderModule(gSavedRow);
        // With an error code the removal reports a failure there and does not throw out of the
        // tear-down.
        std::error_code ec;
        std::filesystem::remove_all(gDir, ec);
    }
    void SetUp() override
    {
        // Both globals outlive the fixture object, so without this a test would see the tags and
        // counts of the one before it.
        gLog = ModuleLog();
        gFiles.clear();
    }
};

TEST_F(MediaFileInfo, ReadsInformationTagsPropertiesAndTimes)
{
    // The capital extension shows that the module and its format row are found whatever the case.
    const std::string path = MakeFile("Song.MPC");
    // The access and the modification time, both fixed so that the expected file time can be
    // stated exactly.
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    NTag& stored = gFiles[path];
    stored.Add(L"Artist", L"Band");
    stored.Add(L"_cdtoc", L"1+150+2000");
    // With this the file holds one text field, one internal text entry and one internal entry of
    // bytes. The full reading must count 3, and the light one further down must keep Artist alone.
    stored.AddBytes(L"_albumart_1_Front Album Cover", "\xFF\xD8\xFF", 3);

    SNMediaFileInfoRef info = SNMediaFileInfo::readFromFile(Url("Song.MPC"));
    ASSERT_TRUE(info);
    // The information, tags and properties flags together; the tags flag alone is 8, as the update
    // test expects of readBack.
    EXPECT_EQ(gLog.lastOpenFlags, 28u);
    EXPECT_EQ(info->lengthMS(), 2500u);
    EXPECT_EQ(info->bitRate(), 1536);
    EXPECT_EQ(info->AudioInfo()->WFXEx.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(info->formatName().value_or(""), "Musepack Audio");  // .MPC takes the ".mpc" row
    EXPECT_EQ(info->url().spec, Url("Song.MPC").spec);
    // Ticks of 100 ns: 1700000000 seconds are 17000000000000000 ticks, and with the
    // 116444736000000000 between 1601 and 1970 the sum is 133444736000000000.
    EXPECT_EQ(info->lastModified(), kFileTimeUnixEpoch + 1700000000ull * kFileTimeTicksPerSecond);
    EXPECT_FALSE(info->IDTagsReadOnly());
    // Stored as "Artist" and asked for in capitals: the lookup ignores case.
    EXPECT_EQ(info->getIDTagValueOf("ARTIST").value_or(""), "Band");
    EXPECT_EQ(info->IDTags()->tagCount(), 3);
    EXPECT_EQ(info->getAudioPropsValueOf("Audio Quality").value_or(""), "48 kHz");
    // An absent field has no value at all, which differs from a field with empty text.
    EXPECT_FALSE(info->getIDTagValueOf("Title"));

    SNMediaFileInfoRef lite = SNMediaFileInfo::readLiteInfoFromFile(Url("Song.MPC"));
    // Stops the test when the count is wrong, since the next line needs an element at index 0.
    ASSERT_EQ(lite->IDTags()->tagCount(), 1);
    EXPECT_EQ(lite->IDTags()->tagNameAt(0), "Artist");

    // A row without a format name leaves it unknown.
    MakeFile("b.snd");
    SNMediaFileInfoRef snd = SNMediaFileInfo::infoForFile(Url("b.snd"));
    EXPECT_EQ(snd->lengthMS(), 2500u);
    EXPECT_FALSE(snd->formatName());

    // The copy's tag objects are its own.
    SNMediaFileInfoRef c = info->copy();
    // Changed through the copy and then looked up in the source. A shared tag object would show
    // "Changed" in both.
    c->IDTags()->tag()->Set(L"Artist", L"Changed");
    EXPECT_EQ(info->getIDTagValueOf("Artist").value_or(""), "Band");
    EXPECT_EQ(c->lastModified(), info->lastModified());
    EXPECT_EQ(c->formatName(), info->formatName());
    EXPECT_EQ(c->lengthMS(), 2500u);
    // Compares the pointers, so equal contents do not matter: the copy must hold another object.
    EXPECT_NE(c->MediaProps(), info->MediaProps());
}

TEST_F(MediaFileInfo, FilesThatCannotBeReadGiveNullOrEmptyObjects)
{
    MakeFile("x.xyz");
    MakeFile("throws.mpc");
    MakeFile("notags.mpc");
    // Four ways to fail: an extension that no module takes, a file that is not there, an open that
    // throws, and a name without an extension.
    for (const char* name : {"x.xyz", "missing.mpc", "throws.mpc", "noextension"}) {
        // The capture spans all three reads of one name, so a stray message from any of them is
        // caught.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(SNMediaFileInfo::readFromFile(Url(name))) << name;
        // Both calls fall back to empty(), so the same checks hold for both.
        for (SNMediaFileInfoRef e : {SNMediaFileInfo::infoForFile(Url(name)), SNMediaFileInfo::readLiteInfoFromFile(Url(name))}) {
            ASSERT_TRUE(e) << name;
            EXPECT_EQ(e->lengthMS(), 0u);
            EXPECT_EQ(e->IDTags()->tagCount(), 0);
            EXPECT_EQ(e->MediaProps()->tagCount(), 0);
            // The empty object does not carry the URL that failed; a caller who needs it has to
            // keep it.
            EXPECT_TRUE(e->url().spec.empty());
            EXPECT_EQ(e->lastModified(), 0u);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // Only the exception leaves a log line, with its own text at the end. An ordinary failed
        // open is silent.
        if (std::string(name) == "throws.mpc")
            EXPECT_NE(err.find("C++ Exception while opening decoder: damaged header"), std::string::npos) << err;
        else
            EXPECT_EQ(err, "") << name;
    }
    // A module that reports no tags: empty objects, never null.
    SNMediaFileInfoRef none = SNMediaFileInfo::readFromFile(Url("notags.mpc"));
    // The following lines go through the pointers, so a null one has to end the test here.
    ASSERT_TRUE(none);
    ASSERT_TRUE(none->IDTags());
    EXPECT_EQ(none->IDTags()->tagCount(), 0);
    ASSERT_TRUE(none->MediaProps());
}

TEST_F(MediaFileInfo, CompactDiscTracks)
{
    // 75 frames are one second. One frame is 13.33 ms, cut to 13. The last case is a full disc of
    // 74 minutes: 333000 frames, 4440000 ms and 333000 * 2352 = 783216000 bytes.
    struct Case
    {
        uint32_t frames;
        uint64_t ms;
        int64_t bytes;
    } cases[] = {{75, 1000, 176400}, {1, 13, 2352}, {0, 0, 0}, {75 * 60 * 74, 4440000, 783216000}};
    for (const Case& c : cases) {
        SNMediaFileInfoRef info = SNMediaFileInfo::cddaInfoWithLengthFrames(c.frames, nullptr);
        EXPECT_EQ(info->lengthMS(), c.ms) << c.frames;
        EXPECT_EQ(info->AudioInfo()->FileSize, c.bytes) << c.frames;
        // The rate comes from the format and not from the length, so a track of 0 frames has it
        // too: 1411200 bits a second round to 1411.
        EXPECT_EQ(info->bitRate(), 1411);
        EXPECT_EQ(info->getAudioPropsValueOf("codec").value_or(""), "CDDA");
        ASSERT_TRUE(info->IDTags());
        EXPECT_EQ(info->IDTags()->tagCount(), 0);
        EXPECT_FALSE(info->formatName());
        EXPECT_TRUE(info->url().spec.empty());
    }
    SNMediaFileInfoRef one = SNMediaFileInfo::cddaInfoWithLengthFrames(1, nullptr);
    const tWAVEFORMATEXTENSIBLE& w = one->AudioInfo()->WFXEx;
    EXPECT_EQ(w.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(w.Format.nBlockAlign, 4);
    // The extension holds 2 bytes for the valid bits, 4 for the channel mask and 16 for the
    // sub-format.
    EXPECT_EQ(w.Format.cbSize, 22);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 16);
    EXPECT_EQ(w.dwChannelMask, 3u);
    EXPECT_EQ(KnownSubFormatKind(w.SubFormat), 1);

    auto tag = std::make_shared<SNMutableTag>();
    tag->addTag("Title", "Track 1");
    SNMediaFileInfoRef cd = SNMediaFileInfo::cddaInfoWithLengthFrames(75, tag);
    // Changed after the track was made. The track must still say "Track 1", which it would not if
    // it held the caller's object.
    tag->setTagValue("Changed", "Title");
    EXPECT_EQ(cd->getIDTagValueOf("Title").value_or(""), "Track 1");
}

TEST_F(MediaFileInfo, BitRateTimesAndAssembledObjects)
{
    struct Case
    {
        // The first two values lie on either side of the rounding limit. The last one plus 500 no
        // longer fits in 32 bits, so it gives 2147484 only when the sum is made in 64.
        int32_t bps;
        int kbps;
    } cases[] = {{128499, 128}, {128500, 129}, {0, 0}, {1411200, 1411}, {INT32_MAX, 2147484}};
    SNMediaFileInfoRef info = SNMediaFileInfo::empty();
    for (const Case& c : cases) {
        // AudioInfo gives the object's own record and bitRate computes from it at each call, so
        // one object serves all the cases.
        info->AudioInfo()->bps = c.bps;
        EXPECT_EQ(info->bitRate(), c.kbps) << c.bps;
    }

    EXPECT_EQ(SNMediaFileInfo::fileTime1Second(), 10000000u);
    // The clock may move on between the calls, so the tested value is bracketed by a reading
    // before and one after it and not compared with a single one.
    const uint64_t before = uint64_t(time(nullptr));
    const uint64_t now = SNMediaFileInfo::fileTimeNow();
    const uint64_t after = uint64_t(time(nullptr));
    // No remainder after taking off the 1970 offset: the time is in whole seconds.
    EXPECT_EQ((now - 116444736000000000ull) % 10000000u, 0u);
    EXPECT_GE(now, 116444736000000000ull + before * 10000000u);
    EXPECT_LE(now, 116444736000000000ull + after * 10000000u);

    auto tags = std::make_shared<SNTag>();
    auto props = std::make_shared<SNTag>();
    SNMediaFileInfoRef held = SNMediaFileInfo::infoWithIDTag(tags, props, Url("a.mpc"));
    EXPECT_EQ(held->IDTags(), tags);  // the objects themselves
    EXPECT_EQ(held->MediaProps(), props);
    // The form without properties still has to supply an empty object for them.
    SNMediaFileInfoRef two = SNMediaFileInfo::infoWithIDTag(tags, Url("a.mpc"));
    EXPECT_EQ(two->IDTags(), tags);
    ASSERT_TRUE(two->MediaProps());
    EXPECT_EQ(two->MediaProps()->tagCount(), 0);
}

TEST_F(MediaFileInfo, TagUpdateWritesDeletesReadsBackAndCloses)
{
    const std::string path = MakeFile("edit.mpc");
    gFiles[path].Add(L"Artist", L"Old");
    gFiles[path].Add(L"Comment", L"c");
    // No module takes this extension, so the update fails when it is made and not at its first
    // use.
    EXPECT_FALSE(SNTagUpdate::withFile(Url("edit.xyz")));

    SNTagUpdateRef up = SNTagUpdate::withFile(Url("edit.mpc"));
    ASSERT_TRUE(up);
    auto changes = std::make_shared<SNMutableTag>();
    // One field is replaced and the next one added, while Comment is not mentioned and must
    // survive the write.
    changes->addTag("Artist", "New");
    changes->addTag("Title", "T");
    EXPECT_TRUE(up->writeTags(changes));
    SNTagRef back = up->readBack();
    ASSERT_TRUE(back);
    EXPECT_EQ(gLog.lastOpenFlags, 8u);
    EXPECT_EQ(back->getTagString("Artist").value_or(""), "New");
    EXPECT_EQ(back->getTagString("Title").value_or(""), "T");
    EXPECT_EQ(back->getTagString("Comment").value_or(""), "c");

    // No names: true, and the module is not asked.
    EXPECT_TRUE(up->deleteTags({}));
    EXPECT_EQ(gLog.deleteCalls, 0);
    EXPECT_TRUE(up->deleteTags({"Comment", "Title"}));
    EXPECT_EQ(gLog.firstRawName, "Comment");
    EXPECT_FALSE(gLog.deletedAll);
    // Has to be read again: the object from the earlier readBack does not follow the file.
    back = up->readBack();
    EXPECT_FALSE(back->getTagString("Comment"));
    EXPECT_FALSE(back->getTagString("Title"));
    EXPECT_EQ(back->getTagString("Artist").value_or(""), "New");
    // An empty name travels as "[Empty]" and is not taken as "everything".
    EXPECT_TRUE(up->deleteTags({""}));
    EXPECT_EQ(gLog.firstRawName, "[Empty]");
    EXPECT_FALSE(gLog.deletedAll);
    // Artist is the one field left, so the empty name removed nothing.
    EXPECT_EQ(up->readBack()->tagCount(), 1);

    EXPECT_TRUE(up->deleteAllTags());
    EXPECT_TRUE(gLog.deletedAll);
    EXPECT_EQ(up->readBack()->tagCount(), 0);
    // Tested while the module is still loaded, so the failure comes from the null tags and not
    // from a closed update.
    EXPECT_FALSE(up->writeTags(nullptr));

    up->close();
    // From here on the calls that need the module fail, though the update object itself still
    // exists. The empty delete below is the exception, as it returns before reaching the module.
    EXPECT_FALSE(up->writeTags(changes));
    EXPECT_FALSE(up->readBack());
    EXPECT_FALSE(up->deleteTags({"Artist"}));
    EXPECT_FALSE(up->deleteAllTags());
    EXPECT_TRUE(up->deleteTags({}));

    // A module that cannot open the file: nothing to read back.
    SNTagUpdateRef missing = SNTagUpdate::withFile(Url("missing.mpc"));
    // Making the update succeeds although the file does not exist, because loading the module does
    // not open the file. The failure shows at readBack.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->readBack());
}

// The real Wave module under both objects, on files made by ffmpeg and sox
// with LIST-INFO (and bext) chunks; what we read and write is checked with
// exiftool and ffprobe, and the audio with ffmpeg's MD5 of the decoded
// samples.
class MediaFileInfoWave : public tagtest::ToolFixture
{
protected:
    // The fixtures are made once for the suite because running the tools is slow. The tests work
    // on copies in their scratch directory, so what one test writes does not reach the next.
    static std::string dir;

    static std::string F(const std::string& name) { return dir + "/" + name; }
    static XURL U(const std::string& path) { return NSURLFromXStr(XStr(path.c_str(), true)); }

    static void SetUpTestSuite()
    {
        dir = tagtest::FixtureDir("mediainfo-wave");
        const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 ";
        tagtest::SetupShell(sine + "-ac 2 -metadata title=Song -metadata artist=Band -metadata album=Record "
                                   "-metadata comment=Nice -metadata date=2020 -metadata genre=Rock -c:a pcm_s16le " +
                            tagtest::Q(F("ffmpeg.wav")));
        // No channel count is given and the tone is mono, which is why this file's expected rate
        // is 48000 * 24 = 1152000 bits a second. Naming the format makes the output independent of
        // what ffmpeg makes of the ".bwf" extension.
        tagtest::SetupShell(sine + "-ar 48000 -write_bext 1 -metadata description=BextDesc -metadata "
                                   "originator=Cadenzio -metadata title=BwfTitle -c:a pcm_s24le -f wav " +
                            tagtest::Q(F("ffmpeg.bwf")));
        // Stays without tags; the update test needs such a file to see an "id3 " chunk being
        // added.
        tagtest::SetupShell("sox -n -r 44100 -b 16 -c 2 " + tagtest::Q(F("plain.wav")) + " synth 1 sine 550");
        // sox writes no tags: a LIST-INFO chunk (Windows-1252 text) is added
        // after its "data" chunk.
        tagtest::SetupShell("sox -n -r 48000 -b 24 -c 2 " + tagtest::Q(F("sox.wav")) + " synth 1.5 sine 330");
        std::string sox = cztest::ReadFile(F("sox.wav"));
        // Anything shorter than the 12 bytes of the RIFF header is left alone; on an empty string
        // the replace below would throw.
        if (sox.size() > 12) {
            // The explicit lengths count the closing 0, which a plain literal would lose: "Sox
            // Song" has 8 letters and is given 9. The byte E9 before a space is not valid UTF-8,
            // so this text has to be read as Windows-1252.
            sox += rifftest::Chunk("LIST", "INFO" + rifftest::Chunk("INAM", std::string("Sox Song\0", 9)) +
                                               rifftest::Chunk("IART", std::string("Caf\xE9 Band\0", 10)) +
                                               rifftest::Chunk("ICMT", std::string("made by sox\0", 12)));
            // Done after the append, because the size field counts everything behind the first 8
            // bytes, the new chunk included.
            sox.replace(4, 4, rifftest::LE(sox.size() - 8, 4));
            cztest::WriteFile(F("sox.wav"), sox);
        }
    }
    static void TearDownTestSuite() { tagtest::RemoveDir(dir); }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;

    // What exiftool reads of the RIFF chunks (LIST-INFO, bext) and of the
    // "id3 " chunk, by group and tag name ("RIFF:Title", "ID3:Title").
    static std::map<std::string, std::string> Exif(const std::string& file)
    {
        std::map<std::string, std::string> out;
        std::istringstream lines(tagtest::Shell("exiftool -a -s2 -G0 -RIFF:all -ID3:all " + tagtest::Q(file)));
        for (std::string line; std::getline(lines, line);) {
            // In "[RIFF] Title: Song" the bracket is at 5 and the colon at 12, which gives the key
            // "RIFF:Title" and the value "Song". The first colon followed by a space ends the
            // name, so a value may contain another one.
            const size_t close = line.find("] "), colon = line.find(": ");
            // An empty line is harmless here: index 0 of an empty std::string is its closing 0.
            // When a name comes up twice the later value stays.
            if (line[0] == '[' && close != std::string::npos && colon != std::string::npos && colon > close)
                out[line.substr(1, close - 1) + ":" + line.substr(close + 2, colon - close - 2)] = line.substr(colon + 2);
        }
        return out;
    }
    // exiftool's reading of several files in one run, by file.
    static std::map<std::string, std::map<std::string, std::string>> ExifAll(const std::vector<std::string>& files)
    {
        std::string cmd = "exiftool -a -s2 -G0 -RIFF:all -ID3:all";
        for (const std::string& f : files)
            cmd += " " + tagtest::Q(f);
        std::map<std::string, std::map<std::string, std::string>> out;
        // exiftool puts a heading line before each file only when it is given several, so a single
        // file has to be selected beforehand. The pointer stays valid as entries are added,
        // because a std::map does not move its elements.
        std::map<std::string, std::string>* current = files.size() == 1 ? &out[files[0]] : nullptr;
        std::istringstream lines(tagtest::Shell(cmd));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("======== ", 0) == 0) {
                // The heading mark with its space is 9 characters long; the rest of the line is
                // the path as it was passed in.
                current = &out[line.substr(9)];
                continue;
            }
            const size_t close = line.find("] "), colon = line.find(": ");
            if (current && line[0] == '[' && close != std::string::npos && colon != std::string::npos && colon > close)
                (*current)[line.substr(1, close - 1) + ":" + line.substr(close + 2, colon - close - 2)] = line.substr(colon + 2);
        }
        // Gives a file without tags an empty entry too, so that at() in the tests finds each path.
        for (const std::string& f : files)
            out[f];
        return out;
    }
    static std::string Value(const std::map<std::string, std::string>& tags, const std::string& name)
    {
        auto it = tags.find(name);
        // An absent tag and one with empty text both read as "", so comparing with "" is how the
        // tests state that a tag is gone.
        return it == tags.end() ? "" : it->second;
    }
    static std::string Probe(const std::string& file)
    {
        // Gives lines such as "TAG:artist=New Band", which the tests search for the part from the
        // name on.
        return tagtest::Shell("ffprobe -v error -show_entries format_tags -of default=nw=1 " + tagtest::Q(file));
    }
};

std::string MediaFileInfoWave::dir;

// Flags 28 through the host: audio information, tags with the file's other
// chunks as internal elements, the module's property texts, the format name
// of the extension's row and the file's modification time.
TEST_F(MediaFileInfoWave, ReadsInformationTagsPropertiesAndTimes)
{
    // The numbers follow from the formats: 44100 * 2 * 16 is 1411200 bits a second, and 48000 * 24
    // * 2 is 2304000. For sox.wav that makes 288000 bytes a second, so 1.5 seconds are 432000
    // bytes and 72000 samples.
    struct Case
    {
        const char* file;
        uint64_t ms;
        int kbps;
        const char* format;
        int64_t bytes;  // of audio
        std::vector<std::pair<const char*, const char*>> tags;   // ours, with exiftool's name
        std::vector<std::pair<const char*, const char*>> props;
    } cases[] = {
        {"ffmpeg.wav", 1000, 1411, "Wave", 176400,
         {{"Title", "Song"}, {"Artist", "Band"}, {"Album", "Record"}, {"Comment", "Nice"}, {"Year", "2020"},
          {"Genre", "Rock"}},
         {{"Audio Quality", "CD  (Lossless)"}, {"Encoder Settings", "PCM"}, {"Wave Header", "Wave Format PCM"},
          {"Channel Mapping", "Left, Right"}, {"Sample Count", "44,100"}, {"ID Tag", "LIST"},
          {"Contains", "ID Tag [LIST]"}, {"Gapless", "Yes"}}},
        {"ffmpeg.bwf", 1000, 1152, "Broadcast Wave Format", 144000,
         {{"Title", "BwfTitle"}, {"Description", "BextDesc"}, {"Originator", "Cadenzio"}},
         {{"Audio Quality", "DVD  (Lossless)"}, {"Wave Header", "Wave Format Extensible"},
          {"Channel Mapping", "Center"}, {"Sample Count", "48,000"}, {"ID Tag", "LIST & BEXT v1"},
          {"Contains", "ID Tag [LIST & BEXT v1]"}}},
        {"sox.wav", 1500, 2304, "Wave", 432000,
         {{"Title", "Sox Song"}, {"Artist", "Caf\xC3\xA9 Band"}, {"Comment", "made by sox"}},
         {{"Audio Quality", "DVD  (Lossless)"}, {"Wave Header", "Wave Format Extensible"},
          {"Channel Mapping", "Left,  Right"}, {"Sample Count", "72,000"}, {"ID Tag", "LIST"}}},
    };
    // exiftool's names of the fields read above.
    const std::map<std::string, std::string> exifName = {
        {"Title", "RIFF:Title"},     {"Artist", "RIFF:Artist"},         {"Album", "RIFF:Product"},
        {"Comment", "RIFF:Comment"}, {"Year", "RIFF:DateCreated"},      {"Genre", "RIFF:Genre"},
        {"Description", "RIFF:Description"}, {"Originator", "RIFF:Originator"}};
    for (const Case& c : cases) {
        // The copy keeps the file's name because the format name is chosen by the extension:
        // ".bwf" has a row of its own.
        const std::string path = scratch / c.file;
        cztest::WriteFile(path, cztest::ReadFile(F(c.file)));
        const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        // Has to come after the write, which sets the time to now, and before the read, which
        // records it.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        SNMediaFileInfoRef info = SNMediaFileInfo::readFromFile(U(path));
        ASSERT_TRUE(info) << c.file;
        EXPECT_EQ(info->lengthMS(), c.ms) << c.file;
        EXPECT_EQ(info->bitRate(), c.kbps) << c.file;
        EXPECT_EQ(info->formatName().value_or(""), c.format) << c.file;
        EXPECT_EQ(info->lastModified(), kFileTimeUnixEpoch + 1600000000ull * kFileTimeTicksPerSecond) << c.file;
        EXPECT_EQ(info->url().spec, U(path).spec);
        const auto exif = Exif(path);
        for (const auto& [name, value] : c.tags) {
            EXPECT_EQ(info->getIDTagValueOf(name).value_or("<none>"), value) << c.file << " " << name;
            // at() throws for a name that the table above lacks, so a field added to a case needs
            // an entry there as well.
            EXPECT_EQ(Value(exif, exifName.at(name)), value) << c.file << " " << name << ": exiftool reads otherwise";
        }
        for (const auto& [name, value] : c.props)
            EXPECT_EQ(info->getAudioPropsValueOf(name).value_or("<none>"), value) << c.file << " " << name;
        const std::string chunks = info->getAudioPropsValueOf("Riff Chunks").value_or("");
        // The codes are searched for with their quotes and at full length, so "fmt" includes its
        // trailing space.
        EXPECT_NE(chunks.find("'fmt ' "), std::string::npos) << chunks;
        EXPECT_NE(chunks.find("'LIST' "), std::string::npos) << chunks;
        EXPECT_EQ(info->AudioInfo()->FileSize, c.bytes) << c.file;

        // The chunks that are no tags travel as internal elements; the
        // light reading keeps text fields only.
        bool internal = false;
        for (int i = 0; i < info->IDTags()->tagCount(); ++i)
            internal |= info->IDTags()->tagNameAt(i).rfind("_riff_", 0) == 0;
        EXPECT_TRUE(internal) << c.file;
        SNMediaFileInfoRef lite = SNMediaFileInfo::readLiteInfoFromFile(U(path));
        // The full reading has at least one internal element, as just checked, so the light one
        // must hold fewer.
        EXPECT_LT(lite->IDTags()->tagCount(), info->IDTags()->tagCount()) << c.file;
        for (int i = 0; i < lite->IDTags()->tagCount(); ++i)
            EXPECT_NE(lite->IDTags()->tagNameAt(i)[0], '_') << c.file << " " << lite->IDTags()->tagNameAt(i);
        // Compares the optionals, so the title must be present in both or in neither, with the
        // same text.
        EXPECT_EQ(lite->getIDTagValueOf("Title"), info->getIDTagValueOf("Title")) << c.file;
    }
}

// A tag update on real Wave files: written into the LIST and "bext" chunks
// (and, by the default settings, an "id3 " chunk for a file that had no
// tags; a file with a LIST chunk keeps to it), read back, named fields deleted (an empty name among them
// travels as "[Empty]" and neither ends the list nor means "everything"),
// then all deleted; after every step exiftool and ffprobe read what we read
// back and the audio is the same.
TEST_F(MediaFileInfoWave, TagUpdateWritesDeletesAndReadsBack)
{
    // Each file is kept after the write, the delete of some names and the
    // delete of all; exiftool and ffmpeg then read every one of them in a
    // single run each (a run of a tool is slow on a loaded machine).
    struct Stage {
        // A copy of the file as it was after one step, with whether an "id3 " chunk is expected in
        // it; the checks after the loop need that for each copy.
        std::string file;
        bool withId3;
    };
    std::vector<Stage> written, named, cleared;
    // Filled in a fixed order for each file: the original first, then the copies in the order of
    // the keep calls. The comparison at the end counts on this.
    std::vector<containertest::Md5Job> sums;
    // Description goes into the "bext" chunk and the others into LIST, so one write reaches both.
    const std::vector<std::pair<const char*, const char*>> fields = {
        {"Title", "Caf\xC3\xA9 Song"}, {"Artist", "New Band"}, {"Album", "Record"}, {"Comment", "Nice"},
        {"Description", "Broadcast note"}};
    for (const auto& [file, withId3] : {std::pair{"ffmpeg.wav", false}, std::pair{"plain.wav", true}}) {
        SCOPED_TRACE(file);
        // A plain variable for the lambda below, since a structured binding could not be captured
        // before C++20.
        const bool id3 = withId3;
        const std::string path = scratch / file;
        cztest::WriteFile(path, cztest::ReadFile(F(file)));
        sums.push_back({F(file), "s16le", ""});
        // Saves the present state of the file under a new name, because the next step changes the
        // file in place. It adds to the stages and to the sums together.
        const auto keep = [&](std::vector<Stage>& stages, const char* suffix) {
            const std::string copy = path + suffix;
            cztest::WriteFile(copy, cztest::ReadFile(path));
            stages.push_back({copy, id3});
            sums.push_back({copy, "s16le", ""});
        };

        // One update carries all the steps on this file, so each step also shows that the module
        // can be used again after the one before.
        SNTagUpdateRef up = SNTagUpdate::withFile(U(path));
        ASSERT_TRUE(up);
        auto changes = std::make_shared<SNMutableTag>();
        for (const auto& [name, value] : fields)
            changes->addTag(name, value);
        ASSERT_TRUE(up->writeTags(changes));
        SNTagRef back = up->readBack();
        ASSERT_TRUE(back);
        for (const auto& [name, value] : fields)
            EXPECT_EQ(back->getTagString(name).value_or("<none>"), value) << name;
        std::string probe = Probe(path);
        EXPECT_NE(probe.find("artist=New Band"), std::string::npos) << probe;
        EXPECT_NE(probe.find("album=Record"), std::string::npos) << probe;
        keep(written, ".written.wav");

        // The empty name stands between two real ones: if it ended the list, Comment would
        // survive, and if it meant everything, Title would be gone.
        EXPECT_TRUE(up->deleteTags({"Album", "", "Comment"}));
        back = up->readBack();
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->getTagString("Album"));
        EXPECT_FALSE(back->getTagString("Comment"));
        EXPECT_EQ(back->getTagString("Title").value_or(""), "Caf\xC3\xA9 Song");
        EXPECT_EQ(back->getTagString("Artist").value_or(""), "New Band");
        EXPECT_EQ(back->getTagString("Description").value_or(""), "Broadcast note");
        probe = Probe(path);
        // The other program must find no album either, so the field is gone from the file and not
        // merely hidden by our own reading.
        EXPECT_EQ(probe.find("album="), std::string::npos) << probe;
        EXPECT_NE(probe.find("artist=New Band"), std::string::npos) << probe;
        keep(named, ".named.wav");

        // An empty name alone removes nothing.
        EXPECT_TRUE(up->deleteTags({""}));
        EXPECT_EQ(up->readBack()->getTagString("Artist").value_or(""), "New Band");

        EXPECT_TRUE(up->deleteAllTags());
        // A file whose tags are all gone still opens, so this is an empty object and not null.
        back = up->readBack();
        ASSERT_TRUE(back);
        for (const auto& [name, value] : fields)
            EXPECT_FALSE(back->getTagString(name)) << name;
        probe = Probe(path);
        EXPECT_EQ(probe.find("title="), std::string::npos) << probe;
        keep(cleared, ".cleared.wav");

        // Closed only after the last copy was kept, so the failing calls below cannot influence
        // the stages.
        up->close();
        EXPECT_FALSE(up->writeTags(changes));
        EXPECT_FALSE(up->readBack());
    }

    std::vector<std::string> files;
    // The order does not matter here, as the results are looked up by path.
    for (const auto* stages : {&written, &named, &cleared})
        for (const Stage& st : *stages)
            files.push_back(st.file);
    const auto exif = ExifAll(files);
    for (const Stage& st : written) {
        SCOPED_TRACE(st.file);
        const auto& e = exif.at(st.file);
        EXPECT_EQ(Value(e, "RIFF:Title"), "Caf\xC3\xA9 Song");
        EXPECT_EQ(Value(e, "RIFF:Artist"), "New Band");
        EXPECT_EQ(Value(e, "RIFF:Product"), "Record");
        EXPECT_EQ(Value(e, "RIFF:Comment"), "Nice");
        EXPECT_EQ(Value(e, "RIFF:Description"), "Broadcast note");
        // Only the file that began without tags has the fields in both chunks. For the other one
        // the expected "" means that no ID3 value was found.
        EXPECT_EQ(Value(e, "ID3:Title"), st.withId3 ? "Caf\xC3\xA9 Song" : "");
        EXPECT_EQ(Value(e, "ID3:Album"), st.withId3 ? "Record" : "");
        EXPECT_EQ(Value(e, "ID3:Description"), "") << "bext fields stay out of the id3 chunk";
    }
    for (const Stage& st : named) {
        SCOPED_TRACE(st.file);
        const auto& e = exif.at(st.file);
        // Both groups are checked, as a delete that reached just one chunk would leave the old
        // value in the other.
        for (const char* gone : {"RIFF:Product", "RIFF:Comment", "ID3:Album", "ID3:Comment"})
            EXPECT_EQ(Value(e, gone), "") << gone;
        EXPECT_EQ(Value(e, "RIFF:Artist"), "New Band");
        EXPECT_EQ(Value(e, "ID3:Artist"), st.withId3 ? "New Band" : "");
        EXPECT_EQ(Value(e, "RIFF:Description"), "Broadcast note");
    }
    for (const Stage& st : cleared) {
        SCOPED_TRACE(st.file);
        const auto& e = exif.at(st.file);
        // Description is in the list because deleting everything has to clear the "bext" text as
        // well as LIST and ID3.
        for (const char* gone : {"RIFF:Title", "RIFF:Artist", "RIFF:Description", "ID3:Title", "ID3:Artist"})
            EXPECT_EQ(Value(e, gone), "") << gone;
    }
    // The audio of every kept file is its original's (sums: the original,
    // then its three stages).
    const std::vector<std::string> md5 = containertest::FfmpegMd5s(sums, scratch / "md5.");
    // Two files with four states each. Checked before the loop, which uses the same index for the
    // sums.
    ASSERT_EQ(md5.size(), 8u);
    for (size_t i = 0; i < md5.size(); ++i) {
        // Two failed runs could give equal text and pass the comparison below; the prefix shows
        // that a sum was really made.
        EXPECT_EQ(md5[i].rfind("MD5=", 0), 0u) << sums[i].file << ": " << md5[i];
        // Rounds the index down to the original of its group of four: 6 / 4 * 4 is 4, the second
        // file as it was before the writes.
        EXPECT_EQ(md5[i], md5[i / 4 * 4]) << sums[i].file;
    }
}

} // namespace
