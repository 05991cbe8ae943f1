// The user interface's file information and tag updates through the decoder
// host. The module under them is a stand-in registered into the "Musepack"
// row (no module of this library takes that row) for the suite: it keeps
// each file's tags in memory (the files themselves exist on disk for their
// times) and records what reaches its entry points.
#include "decode/ui/SNMediaFileInfo.h"

#include "base/files/XPath.h"
#include "base/system/XTime.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ModuleLog
{
    uint32_t lastOpenFlags = 0;
    int deleteCalls = 0;
    std::string firstRawName;  // the first name of the last delete request as sent
    bool deletedAll = false;
};
ModuleLog gLog;
std::map<std::string, NTag> gFiles;  // the tags each file holds

std::string Key(const wchar_t* path)
{
    return path ? XStr(path).UTF8() : "";
}

class StandInModule : public clDecoderInstance
{
public:
    explicit StandInModule(const STNStdReport* r) : clDecoderInstance(r) {}

    uint32_t Get(const wchar_t* key, STDecoderQuery* q) override
    {
        static const STDecoderFileType types[] = {{L".mpc", L"Musepack Audio"}, {L".snd", nullptr}};
        if (XStrEqualExact(key, L"Decodes"))
            return AnswerFileTypes(q, types, 2);
        return 0;
    }
    uint32_t Set(const wchar_t* key, STDecoderQuery* q) override
    {
        NTag changes;
        if (!XStrEqualExact(key, L"IDTags") || !TagsFromQuery(q, changes))
            return 0;
        gFiles[Key(q->Text1)].Merge(changes, true);
        return 1;
    }
    uint32_t Open(STDecoderOpen* request) override
    {
        gLog.lastOpenFlags = request->Flags;
        const std::string path = Key(request->Path);
        if (access(path.c_str(), R_OK) != 0)
            return 0;
        request->Info.WFXEx.Format.nChannels = 2;
        request->Info.WFXEx.Format.nSamplesPerSec = 48000;
        request->Info.bps = 1536000;
        request->Info.Lengthmsec = 2500;
        request->Info.FileSize = 480000;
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
        gLog.firstRawName = names ? XStr(names).UTF8() : "";
        XStrList list;
        gLog.deletedAll = ParseTagNames(names, list);
        NTag& tags = gFiles[Key(path)];
        if (gLog.deletedAll)
            tags.Clear();
        for (int64_t i = 0; i < list.Count(); ++i)
            tags.RemoveAll(list[i].p);
        return 1;
    }
};

// A module whose open lets a standard exception out for files named
// "throws..." (the record's own wrapper would catch it).
uint32_t OpenOrThrow(void* instance, STDecoderOpen* request)
{
    if (Key(request->Path).find("throws") != std::string::npos)
        throw std::runtime_error("damaged header");
    return decoder_detail::Open(instance, request);
}

const STDecoderModule kStandIn = [] {
    STDecoderModule m = MakeDecoderModule<StandInModule>(L"Musepack");
    m.Open = &OpenOrThrow;
    return m;
}();
constexpr int kStandInRow = 4;
const STDecoderModule* gSavedRow = nullptr;
std::string gDir;

XURL Url(const std::string& name)
{
    return NSURLFromXStr(XStr(gDir + "/" + name));
}

std::string MakeFile(const std::string& name)
{
    const std::string path = gDir + "/" + name;
    std::ofstream(path) << "audio";
    return path;
}

class MediaFileInfo : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        gSavedRow = DecoderModuleRow(kStandInRow);
        ASSERT_TRUE(RegisterDecoderModule(&kStandIn));
        gDir = std::string(CZ_BINARY_DIR) + "/fixtures/mediainfo." + std::to_string(getpid());
        std::filesystem::create_directories(gDir);
    }
    static void TearDownTestSuite()
    {
        RegisterDecoderModule(gSavedRow);
        std::error_code ec;
        std::filesystem::remove_all(gDir, ec);
    }
    void SetUp() override
    {
        gLog = ModuleLog();
        gFiles.clear();
    }
};

TEST_F(MediaFileInfo, ReadsInformationTagsPropertiesAndTimes)
{
    const std::string path = MakeFile("Song.MPC");
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    NTag& stored = gFiles[path];
    stored.Add(L"Artist", L"Band");
    stored.Add(L"_cdtoc", L"1+150+2000");
    stored.AddBytes(L"_albumart_1_Front Album Cover", "\xFF\xD8\xFF", 3);

    SNMediaFileInfoRef info = SNMediaFileInfo::readFromFile(Url("Song.MPC"));
    ASSERT_TRUE(info);
    EXPECT_EQ(gLog.lastOpenFlags, 28u);
    EXPECT_EQ(info->lengthMS(), 2500u);
    EXPECT_EQ(info->bitRate(), 1536);
    EXPECT_EQ(info->AudioInfo()->WFXEx.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(info->formatName().value_or(""), "Musepack Audio");  // .MPC takes the ".mpc" row
    EXPECT_EQ(info->url().spec, Url("Song.MPC").spec);
    EXPECT_EQ(info->lastModified(), kFileTimeUnixEpoch + 1700000000ull * kFileTimeTicksPerSecond);
    EXPECT_FALSE(info->IDTagsReadOnly());
    EXPECT_EQ(info->getIDTagValueOf("ARTIST").value_or(""), "Band");
    EXPECT_EQ(info->IDTags()->tagCount(), 3);
    EXPECT_EQ(info->getAudioPropsValueOf("Audio Quality").value_or(""), "48 kHz");
    EXPECT_FALSE(info->getIDTagValueOf("Title"));

    SNMediaFileInfoRef lite = SNMediaFileInfo::readLiteInfoFromFile(Url("Song.MPC"));
    ASSERT_EQ(lite->IDTags()->tagCount(), 1);
    EXPECT_EQ(lite->IDTags()->tagNameAt(0), "Artist");

    // A row without a format name leaves it unknown.
    MakeFile("b.snd");
    SNMediaFileInfoRef snd = SNMediaFileInfo::infoForFile(Url("b.snd"));
    EXPECT_EQ(snd->lengthMS(), 2500u);
    EXPECT_FALSE(snd->formatName());

    // The copy's tag objects are its own.
    SNMediaFileInfoRef c = info->copy();
    c->IDTags()->tag()->Set(L"Artist", L"Changed");
    EXPECT_EQ(info->getIDTagValueOf("Artist").value_or(""), "Band");
    EXPECT_EQ(c->lastModified(), info->lastModified());
    EXPECT_EQ(c->formatName(), info->formatName());
    EXPECT_EQ(c->lengthMS(), 2500u);
    EXPECT_NE(c->MediaProps(), info->MediaProps());
}

TEST_F(MediaFileInfo, FilesThatCannotBeReadGiveNullOrEmptyObjects)
{
    MakeFile("x.xyz");
    MakeFile("throws.mpc");
    MakeFile("notags.mpc");
    for (const char* name : {"x.xyz", "missing.mpc", "throws.mpc", "noextension"}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(SNMediaFileInfo::readFromFile(Url(name))) << name;
        for (SNMediaFileInfoRef e : {SNMediaFileInfo::infoForFile(Url(name)), SNMediaFileInfo::readLiteInfoFromFile(Url(name))}) {
            ASSERT_TRUE(e) << name;
            EXPECT_EQ(e->lengthMS(), 0u);
            EXPECT_EQ(e->IDTags()->tagCount(), 0);
            EXPECT_EQ(e->MediaProps()->tagCount(), 0);
            EXPECT_TRUE(e->url().spec.empty());
            EXPECT_EQ(e->lastModified(), 0u);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (std::string(name) == "throws.mpc")
            EXPECT_NE(err.find("C++ Exception while opening decoder: damaged header"), std::string::npos) << err;
        else
            EXPECT_EQ(err, "") << name;
    }
    // A module that reports no tags: empty objects, never null.
    SNMediaFileInfoRef none = SNMediaFileInfo::readFromFile(Url("notags.mpc"));
    ASSERT_TRUE(none);
    ASSERT_TRUE(none->IDTags());
    EXPECT_EQ(none->IDTags()->tagCount(), 0);
    ASSERT_TRUE(none->MediaProps());
}

TEST_F(MediaFileInfo, CompactDiscTracks)
{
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
    EXPECT_EQ(w.Format.cbSize, 22);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 16);
    EXPECT_EQ(w.dwChannelMask, 3u);
    EXPECT_EQ(KnownSubFormatKind(w.SubFormat), 1);

    auto tag = std::make_shared<SNMutableTag>();
    tag->addTag("Title", "Track 1");
    SNMediaFileInfoRef cd = SNMediaFileInfo::cddaInfoWithLengthFrames(75, tag);
    tag->setTagValue("Changed", "Title");
    EXPECT_EQ(cd->getIDTagValueOf("Title").value_or(""), "Track 1");
}

TEST_F(MediaFileInfo, BitRateTimesAndAssembledObjects)
{
    struct Case
    {
        int32_t bps;
        int kbps;
    } cases[] = {{128499, 128}, {128500, 129}, {0, 0}, {1411200, 1411}, {INT32_MAX, 2147484}};
    SNMediaFileInfoRef info = SNMediaFileInfo::empty();
    for (const Case& c : cases) {
        info->AudioInfo()->bps = c.bps;
        EXPECT_EQ(info->bitRate(), c.kbps) << c.bps;
    }

    EXPECT_EQ(SNMediaFileInfo::fileTime1Second(), 10000000u);
    const uint64_t before = uint64_t(time(nullptr));
    const uint64_t now = SNMediaFileInfo::fileTimeNow();
    const uint64_t after = uint64_t(time(nullptr));
    EXPECT_EQ((now - 116444736000000000ull) % 10000000u, 0u);
    EXPECT_GE(now, 116444736000000000ull + before * 10000000u);
    EXPECT_LE(now, 116444736000000000ull + after * 10000000u);

    auto tags = std::make_shared<SNTag>();
    auto props = std::make_shared<SNTag>();
    SNMediaFileInfoRef held = SNMediaFileInfo::infoWithIDTag(tags, props, Url("a.mpc"));
    EXPECT_EQ(held->IDTags(), tags);  // the objects themselves
    EXPECT_EQ(held->MediaProps(), props);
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
    EXPECT_FALSE(SNTagUpdate::withFile(Url("edit.xyz")));

    SNTagUpdateRef up = SNTagUpdate::withFile(Url("edit.mpc"));
    ASSERT_TRUE(up);
    auto changes = std::make_shared<SNMutableTag>();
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
    back = up->readBack();
    EXPECT_FALSE(back->getTagString("Comment"));
    EXPECT_FALSE(back->getTagString("Title"));
    EXPECT_EQ(back->getTagString("Artist").value_or(""), "New");
    // An empty name travels as "[Empty]" and is not taken as "everything".
    EXPECT_TRUE(up->deleteTags({""}));
    EXPECT_EQ(gLog.firstRawName, "[Empty]");
    EXPECT_FALSE(gLog.deletedAll);
    EXPECT_EQ(up->readBack()->tagCount(), 1);

    EXPECT_TRUE(up->deleteAllTags());
    EXPECT_TRUE(gLog.deletedAll);
    EXPECT_EQ(up->readBack()->tagCount(), 0);
    EXPECT_FALSE(up->writeTags(nullptr));

    up->close();
    EXPECT_FALSE(up->writeTags(changes));
    EXPECT_FALSE(up->readBack());
    EXPECT_FALSE(up->deleteTags({"Artist"}));
    EXPECT_FALSE(up->deleteAllTags());
    EXPECT_TRUE(up->deleteTags({}));

    // A module that cannot open the file: nothing to read back.
    SNTagUpdateRef missing = SNTagUpdate::withFile(Url("missing.mpc"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->readBack());
}

// The real Wave module under both objects: an ffmpeg file read with its
// information, tags and properties, and a tag update written into its LIST
// and bext chunks, read back and removed.
TEST(MediaFileInfoWave, ReadsAndUpdatesARealWaveFile)
{
    cztest::IsolatedEnv env;
    const std::string dir = std::string(CZ_BINARY_DIR) + "/fixtures/mediainfo-wave." + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/song.wav";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2 -ac 2 -metadata "
                            "title=Song -metadata artist=Band -c:a pcm_s16le '" + path + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const XURL url = NSURLFromXStr(XStr(path.c_str(), true));

    SNMediaFileInfoRef info = SNMediaFileInfo::readFromFile(url);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->lengthMS(), 2000u);
    EXPECT_EQ(info->bitRate(), 1411);
    EXPECT_EQ(info->formatName().value_or(""), "Wave");
    EXPECT_EQ(info->getIDTagValueOf("Title").value_or(""), "Song");
    EXPECT_EQ(info->getIDTagValueOf("Artist").value_or(""), "Band");
    EXPECT_EQ(info->getAudioPropsValueOf("Audio Quality").value_or(""), "CD  (Lossless)");
    EXPECT_EQ(info->getAudioPropsValueOf("Sample Count").value_or(""), "88,200");

    SNTagUpdateRef up = SNTagUpdate::withFile(url);
    ASSERT_TRUE(up);
    auto changes = std::make_shared<SNMutableTag>();
    changes->addTag("Title", "Other Song");
    changes->addTag("Description", "Broadcast");
    EXPECT_TRUE(up->writeTags(changes));
    SNTagRef back = up->readBack();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getTagString("Title").value_or(""), "Other Song");
    EXPECT_EQ(back->getTagString("Artist").value_or(""), "Band");
    EXPECT_EQ(back->getTagString("Description").value_or(""), "Broadcast");
    EXPECT_TRUE(up->deleteTags({"Artist"}));
    back = up->readBack();
    EXPECT_FALSE(back->getTagString("Artist"));
    EXPECT_EQ(back->getTagString("Title").value_or(""), "Other Song");
    EXPECT_TRUE(up->deleteAllTags());
    back = up->readBack();
    EXPECT_FALSE(back->getTagString("Title"));
    EXPECT_FALSE(back->getTagString("Description"));
    up->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
