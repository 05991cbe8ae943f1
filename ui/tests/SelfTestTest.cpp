// The self test against the vector set the build makes and the program
// ships (ui/selftest/vectors), served by a scripted HTTP server on
// 127.0.0.1 or read from its folder: the whole table, fetching (".bin"
// fallback, missing and cut transfers, the shipped vectors), manifests, the
// decode checks' limits, the private temporary copies and the start-up
// markers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/files/XPath.h"
#include "base/process/CommandLine.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "base/process/XEvent.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/DecoderModule.h"
#include "kz/tests/WebPeers.h"
#include "tags/model/NTag.h"
#include "ui/selftest/SelfTest.h"

namespace {

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The self test's own temporary copies left in a folder.
std::vector<std::string> CopiesIn(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind("cz-selftest-", 0) == 0)
            out.push_back(e.path().filename().string());
    return out;
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string Replace(std::string s, const std::string& key, const std::string& value)
{
    for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size())
        s.replace(at, key.size(), value);
    return s;
}

// The build's vector set (ui/selftest/vectors), as it ships with the
// program: every vector and manifest by name.
struct Vectors {
    std::map<std::string, std::string> path;      // vector or picture name -> file
    std::map<std::string, std::string> manifest;  // manifest name -> text

    Vectors()
    {
        for (const std::string& name : FilesIn(CZ_SELFTEST_VECTORS)) {
            if (name == "PROVENANCE")
                continue;
            const std::string file = std::string(CZ_SELFTEST_VECTORS "/") + name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
                manifest[name] = ReadWholeFile(file);
            else
                path[name] = file;
        }
    }
};

Vectors* gVectors = nullptr;

std::string Json(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The server's table: every vector and manifest under /v/, with changes.
struct Table {
    std::map<std::string, std::string> entries;  // path -> JSON reply list

    Table()
    {
        for (const auto& [name, file] : gVectors->path)
            serveFile(name, file);
        for (const auto& [name, text] : gVectors->manifest)
            serveText(name, text);
        entries["*"] = R"([{"status": 404, "body": "not here"}])";
    }
    void serveFile(const std::string& name, const std::string& file)
    {
        entries["/v/" + name] = R"([{"status": 200, "body_file": )" + Json(file) + "}]";
    }
    void serveText(const std::string& name, const std::string& text)
    {
        entries["/v/" + name] = R"([{"status": 200, "body": )" + Json(text) + "}]";
    }
    void remove(const std::string& name) { entries.erase("/v/" + name); }
    std::string json() const
    {
        std::string out = "{";
        for (const auto& [path, reply] : entries)
            out += (out.size() > 1 ? "," : "") + Json(path) + ": " + reply;
        return out + "}";
    }
};

class SelfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        if (!gVectors)
            gVectors = new Vectors;
    }
    void SetUp() override
    {
        // Every file of the table but HE-AAC's, each with its manifest, and
        // the two pictures.
        ASSERT_EQ(gVectors->path.size(), 21u) << "the vector set of the build, " CZ_SELFTEST_VECTORS;
        ASSERT_EQ(gVectors->manifest.size(), 19u);
        ::mkdir(tmp.c_str(), 0700);
    }
    SelfTestSources Sources(const ScriptPeer& server) const
    {
        SelfTestSources s;
        s.store = dir / "store";
        s.base = server.Url("/v/");
        return s;
    }

    cztest::ScratchDir dir;
    // Temporary copies go to $TMPDIR: here, where the test sees what is left.
    std::string tmp = dir / "tmp";
    cztest::EnvScope tmpdir{"TMPDIR", tmp};
};

// The whole table in order, every line as the window shows it: passes on
// every vector there is, a missing vector, a ".bin" fallback, a wrong
// manifest and one whose MD5 follows "md5: " with a space.
TEST_F(SelfTest, TheTableRunsOnServedVectors)
{
    Table table;
    // Only "<name>.bin" is there.
    table.remove("FLAC.flac");
    table.serveFile("FLAC.flac.bin", gVectors->path["FLAC.flac"]);
    // A wrong length, and a space that keeps the MD5 from matching.
    table.serveText("Wave64.txt", "numSamples:17641\nlenMS:400\n");
    const std::string cafManifest = gVectors->manifest["CAF.txt"];
    table.serveText("CAF.txt", Replace(cafManifest, "md5:", "md5: "));
    ScriptPeer server;
    ASSERT_TRUE(server.Start(table.json()));
    const SelfTestSources sources = Sources(server);

    std::vector<std::string> lines;
    const bool passed = RunSelfTests(sources, [&](const std::vector<std::string>& l) {
        lines.insert(lines.end(), l.begin(), l.end());
    });
    EXPECT_FALSE(passed);

    const std::string cafMd5 = cafManifest.substr(cafManifest.find("md5:") + 4, 32);
    std::string cafUpper = cafMd5;
    for (char& c : cafUpper)
        c = char(toupper(c));
    const std::string wave64Mismatch = "Decoded length mismatch: expected 17641 samples, got 17640";
    const std::string cafMismatch = "Decoded data mismatch: expected MD5 of  " + cafMd5 + ", got " + cafUpper;
    const std::vector<std::string> expected = {
        "Decode Wave: OK",
        "Decode Wave64: FAIL", wave64Mismatch,
        "Decode AIFF: OK",
        "Decode WavPack: OK",
        "Decode FLAC: OK",
        "Decode ALAC: OK",
        "Decode MP3: OK",
        "Decode Vorbis: OK",
        "Decode Opus: OK",
        "Decode AAC (M4A): OK",
        "Decode HE-AAC (M4A): FAIL", "Could not read manifest",
        "Decode AAC (ADTS): OK",
        "Decode Musepack SV7: OK",
        "Decode Musepack SV8: OK",
        "Decode APE (1): OK",
        "Decode APE (2): OK",
        "Decode APE (3): OK",
        "Decode DSD: OK",
        "Decode DSD512: OK",
        "Decode CAF: FAIL", cafMismatch,
        "Tag M4A: OK",
        "Tag Wave: OK",
        "Tag Wave64: FAIL", wave64Mismatch,
        "Tag FLAC: OK",
        "Tag Vorbis: OK",
        "Tag Opus: OK",
        "Tag WavPack: OK",
        "Tag AIFF: OK",
        "Tag APE: OK",
        "Tag MP3: OK",
        "Tag DSD: OK",
        "Tag CAF: FAIL", cafMismatch,
        "",
        "There were errors.",
    };
    EXPECT_EQ(lines, expected);

    // The tags went to copies: every vector kept is the server's, byte for
    // byte, and no copy is left behind.
    for (const auto& [name, file] : gVectors->path) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadWholeFile(sources.store + "/" + name), ReadWholeFile(file));
    }
    EXPECT_EQ(CopiesIn(tmp), std::vector<std::string>{});
    for (const std::string& f : FilesIn(sources.store))
        EXPECT_EQ(f.find(".temp"), std::string::npos) << f;
}

TEST_F(SelfTest, AllVectorsThereAndRightIsAllOK)
{
    // Only the tests whose vectors exist; the table's text is the same.
    Table table;
    ScriptPeer server;
    ASSERT_TRUE(server.Start(table.json()));
    const SelfTestSources sources = Sources(server);
    for (const char* name : {"FLAC.flac", "MP3.mp3", "Opus.opus"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SelfTestDecodeVector(sources, name), "");
        EXPECT_EQ(SelfTestTagVector(sources, name), "");
    }
}

// A vector is kept only when it arrived whole; anything else leaves no
// vector and no temporary behind, so the next run fetches it again.  (A
// body without a length ends where the connection does: a cut there looks
// like the end.)
TEST_F(SelfTest, FetchKeepsOnlyCompleteTransfers)
{
    const std::string flac = gVectors->path["FLAC.flac"];
    const std::string whole = ReadWholeFile(flac);
    const struct {
        const char* what;
        std::string reply;  // for /v/FLAC.flac
        bool kept;
    } cases[] = {
        {"whole", R"([{"status": 200, "body_file": )" + Json(flac) + "}]", true},
        {"cut after the head and 100 bytes",
         R"([{"status": 200, "body_file": )" + Json(flac) + R"(, "fault": "cut", "cut_body": 100}])", false},
        {"not found", R"([{"status": 404, "body": "no"}])", false},
        {"server error", R"([{"status": 500, "body": "no"}])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptPeer server;
        ASSERT_TRUE(server.Start("{\"/v/FLAC.flac\": " + c.reply + R"(, "*": [{"status": 404}]})"));
        SelfTestSources sources = Sources(server);
        sources.store = dir / (std::string("store-") + std::to_string(&c - cases));
        const std::string got = FetchTestVector(sources, "FLAC.flac");
        EXPECT_EQ(got.empty(), !c.kept);
        if (c.kept)
            EXPECT_EQ(ReadWholeFile(got), whole);
        const std::vector<std::string> expected =
            c.kept ? std::vector<std::string>{"FLAC.flac"} : std::vector<std::string>{};
        EXPECT_EQ(FilesIn(sources.store), expected);
    }
}

TEST_F(SelfTest, VectorsComeFromTheSettingOrWithTheProgram)
{
    cztest::EnvScope registry{"VORODO_XREGISTRY_LOCATION", dir / "XRegistry"};
    XRegistry::SetString(L"", SelfTestSources::kBaseSetting);
    // No setting: the set the build made, found from this program's folder
    // as an installed program finds <prefix>/share/cadenzio/TestVectors.
    const std::string shipped = SelfTestSources::Current().base;
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(shipped.back(), '/');
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(shipped, CZ_SELFTEST_VECTORS, ec)) << shipped;
    XRegistry::SetString(L"http://127.0.0.1:9/vectors/", SelfTestSources::kBaseSetting);
    EXPECT_EQ(SelfTestSources::Current().base, "http://127.0.0.1:9/vectors/");
    XRegistry::SetString(L"http://127.0.0.1:9/vectors", SelfTestSources::kBaseSetting);
    EXPECT_EQ(SelfTestSources::Current().base, "http://127.0.0.1:9/vectors/");

    // A folder of vectors serves as a source as an address does; a vector
    // already in the store is used as it is, even a damaged one.
    const std::string local = dir / "shipped";
    ::mkdir(local.c_str(), 0700);
    for (const char* name : {"Wave.wav", "Wave.txt"}) {
        const std::string n = name;
        WriteFile(local + "/" + n, n == "Wave.txt" ? gVectors->manifest["Wave.txt"]
                                                   : ReadWholeFile(gVectors->path["Wave.wav"]));
    }
    SelfTestSources sources;
    sources.store = dir / "store";
    sources.base = local + "/";
    EXPECT_EQ(SelfTestDecodeVector(sources, "Wave.wav"), "");
    EXPECT_EQ(ReadWholeFile(sources.store + "/Wave.wav"), ReadWholeFile(gVectors->path["Wave.wav"]));
    WriteFile(sources.store + "/Wave.wav", "RIFF");
    EXPECT_EQ(SelfTestDecodeVector(sources, "Wave.wav"),
              "Could not open file for decoding: '" + sources.store + "/Wave.wav'");
    sources.base.clear();
    EXPECT_EQ(FetchTestVector(sources, "FLAC.flac"), "") << "nowhere to fetch from";
}

TEST_F(SelfTest, ManifestsAreReadAsWritten)
{
    const struct {
        const char* text;
        bool read;
        int64_t numSamples, lenMS;
        const char* md5;
    } cases[] = {
        {"numSamples:100\nlenMS:5\nmd5:abc\n", true, 100, 5, "abc"},
        {"numSamples:100\r\nlenMS:5\r\nmd5:abc\r\n", true, 100, 5, "abc"},
        // Only when the text holds CR LF somewhere is it the separator.
        {"numSamples:100\r\nmd5:abc\nlenMS:5", true, 100, 0, "abc\nlenMS:5"},
        {"  numSamples: 42  \nmd5: abc", true, 42, 0, " abc"},
        {"numSamples:1\nnumSamples:7\nNumSamples:9\nnote\nlenMS:x", true, 7, 0, ""},
        {"lenMS:250", true, 0, 250, ""},
        {"numSamples:0\nlenMS:0\nmd5:abc", false, 0, 0, "abc"},
        {"md5:abc", false, 0, 0, "abc"},
        {"numSamples:-5", false, -5, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TestManifest m;
        EXPECT_EQ(ParseTestManifest(c.text, m), c.read);
        EXPECT_EQ(m.numSamples, c.numSamples);
        EXPECT_EQ(m.lenMS, c.lenMS);
        EXPECT_EQ(m.md5, c.md5);
    }
    // Only the first 1023 bytes count.
    TestManifest m;
    EXPECT_FALSE(ParseTestManifest(std::string(1020, '\n') + "lenMS:5", m));
    EXPECT_TRUE(ParseTestManifest(std::string(1000, '\n') + "lenMS:5", m));
}

TEST_F(SelfTest, DecodeChecksAndTheirLimits)
{
    const std::string wav = gVectors->path["Wave.wav"];
    const std::string md5 = gVectors->manifest["Wave.txt"].substr(gVectors->manifest["Wave.txt"].find("md5:") + 4, 32);
    std::string upper = md5;
    for (char& c : upper)
        c = char(toupper(c));
    const struct {
        int64_t numSamples, lenMS;
        std::string md5;
        std::string error;
    } cases[] = {
        {17640, 0, md5, ""},
        {17640, 0, upper, ""},
        {0, 500, "", ""},   // 100 ms off passes
        {0, 300, "", ""},
        {0, 501, "", "Decoded length mismatch: expected 501 ms, got 400"},
        {0, 299, "", "Decoded length mismatch: expected 299 ms, got 400"},
        {17641, 400, "", "Decoded length mismatch: expected 17641 samples, got 17640"},
        {17640, 999, "", "Decoded length mismatch: expected 999 ms, got 400"},
        {0, 400, "00", "Decoded data mismatch: expected MD5 of 00, got " + upper},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numSamples + c.lenMS);
        TestManifest m;
        m.numSamples = c.numSamples;
        m.lenMS = c.lenMS;
        m.md5 = c.md5;
        EXPECT_EQ(SelfTestVerifyDecode(wav, wav, m), c.error);
    }
    DecodeDigest d;
    EXPECT_EQ(SelfTestDecodeFile(wav, "x.nosuchformat", d), "Codec not found for '" + wav + "'");
    // The module is chosen by the name; the file opened may be named otherwise.
    const std::string copy = dir / "copy.bin";
    WriteFile(copy, ReadWholeFile(wav));
    EXPECT_EQ(SelfTestDecodeFile(copy, "Wave.wav", d), "");
    EXPECT_EQ(d.samples, 17640u);
    EXPECT_EQ(d.md5, upper);
}

// The tag test writes only to its own copies, made in $TMPDIR: where none
// can be made, it fails without touching the vector.
TEST_F(SelfTest, TagTestWorksOnCopiesInTheTemporaryFolder)
{
    Table table;
    ScriptPeer server;
    ASSERT_TRUE(server.Start(table.json()));
    const SelfTestSources sources = Sources(server);
    ASSERT_EQ(SelfTestTagVector(sources, "FLAC.flac"), "");
    const std::string before = ReadWholeFile(sources.store + "/FLAC.flac");
    EXPECT_EQ(before, ReadWholeFile(gVectors->path["FLAC.flac"]));
    EXPECT_EQ(CopiesIn(tmp), std::vector<std::string>{});
    {
        cztest::EnvScope missing{"TMPDIR", dir / "no-such-folder"};
        EXPECT_EQ(SelfTestTagVector(sources, "FLAC.flac"), "Could not copy test vector to temp");
    }
    EXPECT_EQ(ReadWholeFile(sources.store + "/FLAC.flac"), before);
}

namespace {

// What the stand-in module below was asked, and where it sets the run's
// stop itself: in the middle of a decode or of a tag test, where a quit
// comes.
struct StopProbe {
    XEvent* stop = nullptr;
    int stopAtBlock = 0;  // 0: never
    int stopAtWrite = 0;
    int blocks = 0, writes = 0;
    NTag stored;          // what the last write wrote, read back as the file's tags
};
StopProbe gProbe;

// A module of ".mpc" files whose decode takes 1000 blocks of silence (far
// more than a stop lets through) and whose tag writes only keep the tags.
class EndlessModule : public clDecoderInstance {
public:
    static constexpr int kBlocks = 1000;
    static constexpr uint32_t kFrames = 1024;

    using clDecoderInstance::clDecoderInstance;
    uint32_t Get(const wchar_t* key, STDecoderQuery* q) override
    {
        static const STDecoderFileType types[] = {{L".mpc", L"Musepack Audio"}};
        return XStrEqualExact(key, L"Decodes") ? AnswerFileTypes(q, types, 1) : 0;
    }
    uint32_t Set(const wchar_t* key, STDecoderQuery* q) override
    {
        NTag tags;
        if (!XStrEqualExact(key, L"IDTags") || !TagsFromQuery(q, tags))
            return 0;
        gProbe.stored = tags;
        if (++gProbe.writes == gProbe.stopAtWrite)
            gProbe.stop->Set();
        return 1;
    }
    uint32_t Open(STDecoderOpen* r) override
    {
        Format(r->Info.WFXEx);
        const NTag none;
        HandOutTags(r, &gProbe.stored, &none);
        return 1;
    }
    uint32_t DecodeBlock(STDecodeBlock* b) override
    {
        if (++gProbe.blocks == gProbe.stopAtBlock)
            gProbe.stop->Set();
        b->Data = mPcm.data();
        b->Size = uint32_t(mPcm.size());
        Format(b->WFXEx);
        b->EndOfStream = ++mDecoded >= kBlocks;
        return 1;
    }

private:
    static void Format(tWAVEFORMATEXTENSIBLE& f)
    {
        f.Format.nChannels = 2;
        f.Format.nSamplesPerSec = 44100;
        f.Format.wBitsPerSample = 16;
        f.Format.nBlockAlign = 4;
        f.Format.nAvgBytesPerSec = 44100 * 4;
    }
    std::vector<uint8_t> mPcm = std::vector<uint8_t>(kFrames * 4);
    int mDecoded = 0;
};
const STDecoderModule kEndless = MakeDecoderModule<EndlessModule>(L"Musepack");

// The stand-in in the "Musepack" row for each test, the build's modules
// around it; a vector store with "Stand.mpc", the Musepack SV7 vector of
// the table, their manifests and the two pictures.
class SelfTestStop : public SelfTest {
protected:
    void SetUp() override
    {
        SelfTest::SetUp();
        if (HasFatalFailure())
            return;
        for (int i = 0; i < DecoderModuleCount(); ++i)
            if (XStrEqualExact(DecoderModuleRow(i)->Name, L"Musepack"))
                mSaved = DecoderModuleRow(i);
        ASSERT_NE(mSaved, nullptr);
        ASSERT_TRUE(RegisterDecoderModule(&kEndless));
        StopAt(0, 0);
        ::mkdir(sources.store.c_str(), 0700);
        const std::string manifest = "numSamples:" + std::to_string(EndlessModule::kBlocks * EndlessModule::kFrames) + "\n";
        for (const char* name : {"Stand", "Musepack-SV7"}) {
            WriteFile(sources.store + "/" + name + ".mpc", "stand-in");
            WriteFile(sources.store + "/" + name + ".txt", manifest);
        }
        for (const char* picture : {"JPEG.jpeg", "PNG.png"})
            WriteFile(sources.store + "/" + picture, ReadWholeFile(gVectors->path[picture]));
        sources.stop = &stop;
    }
    void TearDown() override
    {
        if (mSaved)
            RegisterDecoderModule(mSaved);
    }
    // The stand-in's count begun anew, the run's stop set at that block of
    // a decode or that tag write (0: never).
    void StopAt(int block, int write)
    {
        stop.Reset();
        gProbe = StopProbe();
        gProbe.stop = &stop;
        gProbe.stopAtBlock = block;
        gProbe.stopAtWrite = write;
    }

    XEvent stop;
    SelfTestSources sources{dir / "store", ""};
    const STDecoderModule* mSaved = nullptr;
};

}  // namespace

// A stop in the middle of a test ends it there: a decode at the next block,
// a tag test after the tag write under way (each write is whole, on a copy
// that goes with the test), and the run without a line for that test.
TEST_F(SelfTestStop, TheTestUnderWayEnds)
{
    // Unstopped, the stand-in passes both kinds of test.
    EXPECT_EQ(SelfTestDecodeVector(sources, "Stand.mpc"), "");
    EXPECT_EQ(gProbe.blocks, EndlessModule::kBlocks);
    EXPECT_EQ(SelfTestTagVector(sources, "Stand.mpc"), "");
    EXPECT_EQ(gProbe.writes, 12) << "six tag sets on each of two copies";

    StopAt(3, 0);
    EXPECT_NE(SelfTestDecodeVector(sources, "Stand.mpc"), "");
    EXPECT_EQ(gProbe.blocks, 3) << "no block after the stop";

    StopAt(0, 2);
    EXPECT_NE(SelfTestTagVector(sources, "Stand.mpc"), "");
    EXPECT_EQ(gProbe.writes, 2) << "no write after the stop";
    EXPECT_EQ(gProbe.blocks, 0) << "no decode of the copy after the stop";
    EXPECT_EQ(CopiesIn(tmp), std::vector<std::string>{});

    // The run: the tests before Musepack find no vectors; the stop comes in
    // the decode of its vector, and nothing is told of it or after it.
    StopAt(3, 0);
    std::vector<std::string> lines;
    EXPECT_FALSE(RunSelfTests(sources, [&](const std::vector<std::string>& l) {
        lines.insert(lines.end(), l.begin(), l.end());
    }));
    EXPECT_EQ(gProbe.blocks, 3);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Decode AAC (ADTS): FAIL");
    EXPECT_EQ(lines.back(), "Could not read manifest");
}

// Whether the test runs at start-up, by the markers and the stamp.
TEST(SelfTestMarkers, DecideTheStartUpRun)
{
    const struct {
        const char* what;
        std::vector<const char*> markers;
        const char* stamp;    // null: none
        const char* running;  // the version of this start
        bool first, second;   // two starts in a row
    } cases[] = {
        {"nothing", {}, nullptr, "1.2.3", false, false},
        {"once", {"once"}, nullptr, "1.2.3", true, false},
        {"once over an up-to-date auto", {"once", "auto"}, "1.2.3", "1.2.3", true, false},
        {"once and force", {"once", "force"}, nullptr, "1.2.3", true, true},
        {"force", {"force"}, "1.2.3", "1.2.3", true, true},
        {"auto, same version", {"auto"}, "1.2.3", "1.2.3", false, false},
        {"auto, other version", {"auto"}, "1.2.2", "1.2.3", true, true},
        {"auto, no stamp", {"auto"}, nullptr, "1.2.3", true, true},
        {"auto, stamp with a line end", {"auto"}, "1.2.3\n", "1.2.3", false, false},
        {"auto, version differs in case", {"auto"}, "1.2.3-RC", "1.2.3-rc", true, true},
        {"stamp alone", {}, "1.2.2", "1.2.3", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cztest::ScratchDir profile;
        for (const char* m : c.markers)
            WriteFile(profile / (std::string("selftest.") + m), "");
        if (c.stamp)
            WriteFile(profile / "selftest.auto.version-Cadenzio.txt", c.stamp);
        EXPECT_EQ(SelfTestShouldShow(profile.path, "selftest", "Cadenzio", c.running), c.first);
        EXPECT_EQ(SelfTestShouldShow(profile.path, "selftest", "Cadenzio", c.running), c.second);
        EXPECT_FALSE(Exists(profile / "selftest.once")) << "a once marker is consumed";
    }
    // A passed run stamps the version: the auto marker rests until the next
    // version.  The stamp carries the program's name.
    cztest::ScratchDir profile;
    WriteFile(profile / "selftest.auto", "");
    EXPECT_TRUE(SelfTestShouldShow(profile.path, "selftest", "Cadenzio", "2.0"));
    ASSERT_TRUE(SelfTestStampVersion(profile.path, "selftest", "Cadenzio", "2.0"));
    EXPECT_EQ(ReadWholeFile(profile / "selftest.auto.version-Cadenzio.txt"), "2.0");
    EXPECT_FALSE(SelfTestShouldShow(profile.path, "selftest", "Cadenzio", "2.0"));
    EXPECT_TRUE(SelfTestShouldShow(profile.path, "selftest", "Cadenzio Beta", "2.0"));
    EXPECT_TRUE(SelfTestShouldShow(profile.path, "selftest", "Cadenzio", "2.1"));
    ASSERT_TRUE(SelfTestStampVersion(profile.path, "selftest", "Cadenzio", "2.1"));
    EXPECT_EQ(ReadWholeFile(profile / "selftest.auto.version-Cadenzio.txt"), "2.1");
    EXPECT_FALSE(SelfTestStampVersion(profile / "missing", "selftest", "Cadenzio", "2.1"));
}

}  // namespace
