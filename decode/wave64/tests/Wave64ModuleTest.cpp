// The Wave64 module through the decoder host: ffmpeg- and sox-made files
// decode to ffmpeg's samples, information and property texts, failures of
// Open, decode ranges, and the SUMMARYLIST tag writer read back by ffprobe,
// with its settings, refusals and a full disk.
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/host/ModuleFile.h"
#include "decode/wave64/Wave64Module.h"

#include <cstring>
#include <functional>

using namespace containertest;
using namespace tagtest;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }
XStr W(const std::string& s) { return XStr(s.c_str(), true); }

void Setting(const wchar_t* name, uint32_t value)
{
    XStr key;
    SettingsFamilyKey(key, L"\\Tagging");
    ASSERT_TRUE(XRegistry::SetDWORD(value, name, SettingsRootHKCU(), key.p));
}

void DefaultSettings()
{
    for (const wchar_t* n : {kWave64TagDefaultSetting, kWave64ListPosSetting, kWave64ListAlbumSetting,
                             kWave64ListTrackSetting, kWave64ListPaddingSetting, kWave64ListPaddingSizeSetting})
        Setting(n, 0);
}

std::string Copy(const std::string& from, const std::string& to)
{
    WriteFile(P(to), ReadFile(P(from)));
    return P(to);
}

// The tags a file hands out, its other chunks left out.
std::string TagFields(const NTag& t)
{
    return Fields(t, "_riff_");
}

std::string Ffprobe(const std::string& file)
{
    return Shell("ffprobe -v error -show_entries format_tags -of compact=p=0 " + Q(file));
}

std::string Layout(const std::string& path)
{
    Fd f(path, false);
    clWave64Handler h;
    h.Initialize(f.fd, nullptr);
    std::string s;
    for (int64_t i = 0; i < h.chunks.Count(); ++i) {
        const STWave64Chunk* c = h.chunks.GetAt(i);
        s += (c->id == Wave64ChunkGUID(kWave64SummaryListCode) ? std::string("SUMMARY")
                                                                : std::string(Wave64GUIDText(c->id).Ansi())) +
             " ";
    }
    return s;
}

class Wave64ModuleTest : public ToolFixture {
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("w64module");
        setenv("VORODO_XREGISTRY_LOCATION", (gDir + "/XRegistry").c_str(), 1);
        SetupShell("cd " + Q(gDir) +
                   " && ffmpeg -v error -f lavfi -i sine=f=440:d=0.5:sample_rate=44100,aformat=channel_layouts=stereo"
                   " -fflags +bitexact"
                   " ff16.w64 -c:a pcm_s24le -ar 48000 ff24.w64 -c:a pcm_s32le ff32.w64 -c:a pcm_f32le fff32.w64"
                   " -c:a pcm_f64le fff64.w64 -c:a pcm_u8 ffu8.w64"
                   " -af aformat=channel_layouts=5.1 -c:a pcm_s16le ff51.w64"
                   " && sox ff16.w64 sx.w64 && sox ff16.w64 -b 24 sx24.w64");
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
    void SetUp() override
    {
        ToolFixture::SetUp();
        DefaultSettings();
    }
};

TEST_F(Wave64ModuleTest, DecodesToffmpegSamples)
{
    struct Case {
        const char* file;
        const char* format;   // ffmpeg's raw format of the same samples
        uint16_t bits, channels;
        uint32_t rate;
        const char* quality;
        const char* encoding;
        const char* samples;
    };
    const Case cases[] = {
        {"ff16.w64", "s16le", 16, 2, 44100, "CD  (Lossless)", "PCM", "22,050"},
        {"ff24.w64", "s24le", 24, 2, 48000, "DVD  (Lossless)", "PCM", "24,000"},
        {"ff32.w64", "s32le", 32, 2, 44100, "Perfect  (Lossless)", "PCM", "22,050"},
        {"fff32.w64", "f32le", 32, 2, 44100, "Perfect  (Lossless)", "IEEE Float", "22,050"},
        {"fff64.w64", "f64le", 64, 2, 44100, "Perfect  (Lossless)", "IEEE Float", "22,050"},
        // ffmpeg pads the 8-bit data chunk to a multiple of 8 bytes.
        {"ffu8.w64", "u8", 8, 2, 44100, "Perfect  (Lossless)", "PCM", "22,052"},
        {"ff51.w64", "s16le", 16, 6, 44100, "CD  (Lossless)", "PCM", "22,050"},
        {"sx.w64", "s16le", 16, 2, 44100, "CD  (Lossless)", "PCM", "22,050"},
        {"sx24.w64", "s24le", 24, 2, 44100, "Perfect  (Lossless)", "PCM", "22,050"},
    };
    std::vector<Md5Job> jobs;
    for (const Case& c : cases)
        jobs.push_back({P(c.file), c.format, ""});
    const std::vector<std::string> sums = FfmpegMd5s(jobs, P("md5."));
    size_t n = 0;
    for (const Case& c : cases) {
        Decoded d = DecodeFile(P(c.file), 1 | 4 | 8 | 16, nullptr);
        ASSERT_TRUE(d.opened) << c.file;
        EXPECT_TRUE(d.decodedToEnd) << c.file;
        EXPECT_EQ(d.md5, sums[n++]) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.wBitsPerSample, c.bits) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.nChannels, c.channels) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.nSamplesPerSec, c.rate) << c.file;
        EXPECT_EQ(d.info.Lengthmsec, 500) << c.file;
        EXPECT_EQ(uint64_t(d.info.FileSize), d.bytes) << c.file;
        EXPECT_EQ(d.blockFormat.Format.wBitsPerSample, c.bits) << c.file;
        EXPECT_EQ(Value(d.props, L"Audio Quality"), c.quality) << c.file;
        EXPECT_EQ(Value(d.props, L"Encoder Settings"), c.encoding) << c.file;
        EXPECT_EQ(Value(d.props, L"Sample Count"), c.samples) << c.file;
        EXPECT_EQ(Value(d.props, L"Gapless"), "Yes") << c.file;
        EXPECT_NE(Value(d.props, L"Riff Chunks").find("'data' "), std::string::npos) << c.file;
    }
    Decoded six = DecodeFile(P("ff51.w64"), 16, nullptr);
    EXPECT_EQ(Value(six.props, L"Wave Header"), "Wave Format Extensible");
    EXPECT_EQ(Value(six.props, L"Channel Mapping"), "Left,  Right,  Center,  Sub-woofer,  Back Left,  Back Right");
}

TEST_F(Wave64ModuleTest, RangesAndSeeking)
{
    // Frames 11025 to 22050 of 22050; an end beyond the data is clamped.
    Decoded half = DecodeFile(P("ff16.w64"), 1 | 4, nullptr, 11025, 1000000);
    ASSERT_TRUE(half.opened);
    EXPECT_EQ(half.bytes, 11025u * 4);
    EXPECT_EQ(half.info.Lengthmsec, 250);
    EXPECT_EQ(half.md5, FfmpegMd5(P("ff16.w64"), "s16le", "-af atrim=start_sample=11025"));
    // Seeking to frame 20000 leaves 2050 frames.
    Decoded seek = DecodeFile(P("ff16.w64"), 1, nullptr, 0, UINT64_MAX, 20000);
    EXPECT_EQ(seek.bytes, 2050u * 4);
    ASSERT_FALSE(seek.positions.empty());
    EXPECT_EQ(seek.positions[0], 453u);
}

TEST_F(Wave64ModuleTest, OpenFailures)
{
    const std::string ff = ReadFile(P("ff16.w64"));
    Fd fd(P("ff16.w64"), false);
    clWave64Handler h;
    ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
    const STWave64Chunk* fmt = h.GetChunk("fmt ");
    const std::string riff = ff.substr(0, 40);
    const std::string head = ff.substr(size_t(fmt->chunkPosition), 16);
    const std::string data = ff.substr(size_t(h.GetChunk("data")->chunkPosition));
    auto withFmt = [&](const std::string& body) {
        std::string chunk = head + LE(body.size() + 24, 8) + body;
        while (chunk.size() % 8)
            chunk += '\0';
        std::string file = riff + chunk + data;
        std::memcpy(file.data() + 16, LE(file.size(), 8).data(), 8);
        return file;
    };
    std::string pcm = ff.substr(size_t(fmt->dataPosition), 16);
    std::string adpcm = pcm;
    adpcm[0] = 2;
    std::string mp3 = pcm;
    mp3[0] = 0x55;
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t flags;
        bool opens;
        const char* error;
    };
    const Case cases[] = {
        {"fmt of 13 bytes", withFmt(pcm.substr(0, 13)), 4, false, "Error 'fmt ' chunk is a bad size."},
        {"fmt of 128001 bytes", withFmt(pcm + std::string(128001 - 16, '\0')), 4, false,
         "Error 'fmt ' chunk is a bad size."},
        {"ADPCM", withFmt(adpcm), 1 | 16, false, "Error Cannot Create Wave Decoder (Unknown ACM ID: 2)?"},
        {"ADPCM information", withFmt(adpcm), 4 | 16, true, nullptr},
        {"MPEG without the MP3 module", withFmt(mp3), 1, false, "Error loading MP3 Sub-Decoder"},
        {"no data", riff.substr(0, 16) + LE(80, 8) + riff.substr(24) + ff.substr(size_t(fmt->chunkPosition), 40), 4,
         false, "Error cannot find 'data' chunk."},
        {"24 bits in 16", [&] {
             std::string b = pcm;
             b[14] = 24;
             return withFmt(b);
         }(),
         1, true, nullptr},
    };
    for (const Case& c : cases) {
        WriteFile(P("bad.w64"), c.bytes);
        CapturedReport r(P("report.txt"));
        Decoded d = DecodeFile(P("bad.w64"), c.flags, &r.report);
        EXPECT_EQ(d.opened, c.opens) << c.what << "\n" << r.Text();
        if (c.error) {
            EXPECT_TRUE(r.Has(c.error)) << c.what << "\n" << r.Text();
        }
        if (std::string(c.what) == "ADPCM information") {
            EXPECT_EQ(Value(d.props, L"Gapless"), "Yes");
            EXPECT_EQ(Value(d.props, L"Encoder Settings"), "Unknown ACM ID: 2");
        }
    }
    CapturedReport r(P("report.txt"));
    EXPECT_FALSE(DecodeFile(P("missing.w64"), 4, &r.report).opened);
}

TEST_F(Wave64ModuleTest, TagsWrittenAreReadByffprobeAndUs)
{
    const std::string f = Copy("ff16.w64", "tags.w64");
    const std::string audio = AudioMd5(f);
    NTag t;
    t.Add(L"Title", L"Le Titre \u00e9");
    t.Add(L"Artist", L"Someone");
    t.Add(L"Album", L"An Album \U0001F600");   // beyond 16 bits: a UTF-16 surrogate pair
    t.Add(L"Track", L"3");
    t.Add(L"Comment", L"c");
    ASSERT_EQ(HostWriteTags(f, t), 1u);
    EXPECT_EQ(Layout(f), "fmt  data SUMMARY ");
    const std::string probe = Ffprobe(f);
    for (const char* s : {"tag:title=Le Titre \xC3\xA9", "tag:artist=Someone", "tag:album=An Album \xF0\x9F\x98\x80",
                          "tag:track=3", "tag:comment=c"})
        EXPECT_NE(probe.find(s), std::string::npos) << s << "\n" << probe;
    EXPECT_EQ(AudioMd5(f), audio);

    Decoded d = DecodeFile(f, 8 | 16, nullptr);
    EXPECT_EQ(TagFields(d.tags),
              "Title=Le Titre \xC3\xA9;Artist=Someone;Album=An Album \xF0\x9F\x98\x80;Track=3;Comment=c;");
    EXPECT_EQ(Value(d.props, L"ID Tag"), "SUMMARYLIST");
    EXPECT_EQ(Value(d.props, L"Contains"), "ID Tag [SUMMARYLIST]");
    // The other chunks as internal entries: fmt and data by their letters.
    EXPECT_EQ(d.tags.GetValue(L"_riff_1").Length(), 0);
    STInternalTag* first = d.tags.Find(L"_riff_1");
    ASSERT_NE(first, nullptr);

    // Changing one field keeps the others; deleting one field; deleting all.
    NTag change;
    change.Add(L"Artist", L"Another");
    ASSERT_EQ(HostWriteTags(f, change), 1u);
    EXPECT_EQ(TagFields(DecodeFile(f, 8, nullptr).tags),
              "Artist=Another;Title=Le Titre \xC3\xA9;Album=An Album \xF0\x9F\x98\x80;Track=3;Comment=c;");
    // Writing back what was read changes nothing.
    const std::string changed = ReadFile(f);
    NTag read = DecodeFile(f, 8, nullptr).tags;
    ASSERT_EQ(HostWriteTags(f, read), 1u);
    EXPECT_TRUE(ReadFile(f) == changed);
    ASSERT_EQ(HostDeleteTags(f, {L"Comment", L"Track"}), 1u);
    EXPECT_EQ(TagFields(DecodeFile(f, 8, nullptr).tags),
              "Artist=Another;Title=Le Titre \xC3\xA9;Album=An Album \xF0\x9F\x98\x80;");
    ASSERT_EQ(HostDeleteTags(f, {}), 1u);
    EXPECT_EQ(TagFields(DecodeFile(f, 8, nullptr).tags), "");
    // The last chunk is cut off: the file is as ffmpeg made it.
    EXPECT_TRUE(ReadFile(f) == ReadFile(P("ff16.w64")));
    // Before the audio, deleting all leaves a JUNK chunk that takes the
    // next tag without moving anything.
    Setting(kWave64ListPosSetting, 1);
    ASSERT_EQ(HostWriteTags(f, t), 1u);
    ASSERT_EQ(HostDeleteTags(f, {}), 1u);
    EXPECT_EQ(Layout(f), "fmt  junk data ");
    const size_t size = ReadFile(f).size();
    ASSERT_EQ(HostWriteTags(f, t), 1u);
    EXPECT_EQ(ReadFile(f).size(), size);
    EXPECT_EQ(Layout(f), "fmt  SUMMARY junk data ");
    EXPECT_EQ(AudioMd5(f), audio);
}

TEST_F(Wave64ModuleTest, TagSettings)
{
    NTag t;
    t.Add(L"Album", L"Alb");
    t.Add(L"Track", L"5");
    // Before the audio, album in ISRC, track as TRCK, PAD padding of 1 KB.
    Setting(kWave64ListPosSetting, 1);
    Setting(kWave64ListAlbumSetting, 1);
    Setting(kWave64ListTrackSetting, 1);
    Setting(kWave64ListPaddingSetting, 1);
    Setting(kWave64ListPaddingSizeSetting, 1);
    const std::string f = Copy("ff16.w64", "settings.w64");
    const std::string audio = AudioMd5(f);
    ASSERT_EQ(HostWriteTags(f, t), 1u);
    EXPECT_EQ(Layout(f), "fmt  SUMMARY pad  data ");
    const std::string probe = Ffprobe(f);
    EXPECT_NE(probe.find("ISRC=Alb"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TRCK=5"), std::string::npos) << probe;
    EXPECT_EQ(TagFields(DecodeFile(f, 8, nullptr).tags), "Album=Alb;Track=5;");
    EXPECT_EQ(AudioMd5(f), audio);
    {
        Fd fd(f, false);
        clWave64Handler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        EXPECT_EQ(clWave64Handler::Footprint(h.chunks.GetAt(2)->dataSize), 1024);
    }

    // A JUNK chunk after fmt takes a new chunk in its place.
    DefaultSettings();
    Setting(kWave64ListPosSetting, 1);
    const std::string j = P("junkfirst.w64");
    {
        const std::string ff = ReadFile(P("ff16.w64"));
        GUID junk = Wave64ChunkGUID(MakeFourCC("junk"));
        std::string chunk(reinterpret_cast<const char*>(&junk), 16);
        chunk += LE(24 + 4000, 8) + std::string(4000, '\0');
        std::string file = ff.substr(0, 80) + chunk + ff.substr(80);
        std::memcpy(file.data() + 16, LE(file.size(), 8).data(), 8);
        WriteFile(j, file);
    }
    const size_t size = ReadFile(j).size();
    ASSERT_EQ(HostWriteTags(j, t), 1u);
    EXPECT_EQ(Layout(j), "fmt  SUMMARY junk data ");
    EXPECT_EQ(ReadFile(j).size(), size);

    // No chunk is made with "(none)", nor for fields without a code (a
    // write of those fails: the fields would be lost).
    DefaultSettings();
    Setting(kWave64TagDefaultSetting, 2);
    const std::string n = Copy("ff16.w64", "none.w64");
    const std::string before = ReadFile(n);
    ASSERT_EQ(HostWriteTags(n, t), 1u);
    EXPECT_TRUE(ReadFile(n) == before);
    Setting(kWave64TagDefaultSetting, 0);
    NTag unmapped;
    unmapped.Add(L"Custom Field", L"x");
    ASSERT_EQ(HostWriteTags(n, unmapped), 0u);
    EXPECT_TRUE(ReadFile(n) == before);
    ASSERT_EQ(HostDeleteTags(n, {}), 1u);
    EXPECT_TRUE(ReadFile(n) == before);
}

// Two SUMMARYLIST chunks: both are read; a write rewrites the last.
TEST_F(Wave64ModuleTest, TwoSummaryChunks)
{
    const std::string ff = ReadFile(P("ff16.w64"));
    auto chunk = [](const NTag& t) {
        XMem body;
        clWave64Handler::TagsToLIST(body, t, nullptr, false, false);
        GUID g = Wave64ChunkGUID(kWave64SummaryListCode);
        std::string c(reinterpret_cast<const char*>(&g), 16);
        c += LE(body.size + 24, 8) + std::string(reinterpret_cast<const char*>(body.ptr), body.size);
        while (c.size() % 8)
            c += '\0';
        return c;
    };
    NTag a, b;
    a.Add(L"Title", L"first");
    a.Add(L"Artist", L"A");
    b.Add(L"Title", L"second");
    std::string file = ff + chunk(a) + chunk(b);
    std::memcpy(file.data() + 16, LE(file.size(), 8).data(), 8);
    const std::string f = P("two.w64");
    WriteFile(f, file);
    EXPECT_EQ(TagFields(DecodeFile(f, 8, nullptr).tags), "Title=first;Artist=A;");
    NTag c;
    c.Add(L"Genre", L"Jazz");
    ASSERT_EQ(HostWriteTags(f, c), 1u);
    Fd fd(f, false);
    clWave64Handler h;
    ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
    ASSERT_EQ(h.chunks.Count(), 4);
    XMem body;
    body.SetSize(uint64_t(h.chunks.GetAt(3)->dataSize));
    ASSERT_EQ(pread(fd.fd, body.ptr, body.size, h.chunks.GetAt(3)->dataPosition), ssize_t(body.size));
    NTag last;
    clWave64Handler::InitFrom(body.ptr, body.size, last, nullptr, false);
    EXPECT_EQ(TagFields(last), "Genre=Jazz;Title=first;Artist=A;");
}

// The body of a file's last SUMMARYLIST chunk.
std::string SummaryBody(const std::string& path)
{
    Fd fd(path, false);
    clWave64Handler h;
    if (!h.Initialize(fd.fd, nullptr))
        return "-";
    for (int64_t i = h.chunks.Count() - 1; i >= 0; --i) {
        const STWave64Chunk* c = h.chunks.GetAt(i);
        if (c->id != Wave64ChunkGUID(kWave64SummaryListCode))
            continue;
        std::string body(size_t(c->dataSize), '\0');
        if (pread(fd.fd, body.data(), body.size(), c->dataPosition) != ssize_t(body.size()))
            return "-";
        return body;
    }
    return "";
}

// A file of ff16.w64's audio and one SUMMARYLIST chunk of that body.
std::string WithSummary(const std::string& audio, const std::string& body)
{
    std::string file = audio;
    GUID g = Wave64ChunkGUID(kWave64SummaryListCode);
    file += std::string(reinterpret_cast<const char*>(&g), 16) + LE(body.size() + 24, 8) + body;
    while (file.size() % 8)
        file += '\0';
    std::memcpy(file.data() + 16, LE(file.size(), 8).data(), 8);
    return file;
}

// A SUMMARYLIST entry of an ASCII text, in UTF-16 with its terminator.
std::string Entry(const char* code, const std::string& ascii)
{
    std::string text;
    for (char c : ascii)
        text += std::string(1, c) + '\0';
    text += std::string(2, '\0');
    return code + LE(text.size(), 4) + text;
}

// Entries of codes the program has no field for (a table of contents, bytes
// that are no text) come through a write of other fields byte for byte, in
// their place among the entries kept, for ffprobe and for us; a write that
// replaces every tag, and a removal of all, take them with the rest.
TEST_F(Wave64ModuleTest, EntriesWithoutAFieldSurviveAWrite)
{
    const std::string title = Entry("INAM", "Old Title");
    const std::string toc = Entry("ITOC", "3+96+3F34+6E21+A6F7");
    const std::string artist = Entry("IART", "Art");
    const std::string odd = "ZZZZ" + LE(3, 4) + std::string("\x01\x02\x03", 3);
    const std::string file = WithSummary(ReadFile(P("ff16.w64")), LE(4, 4) + title + toc + artist + odd);
    const std::string f = P("unknown.w64");
    WriteFile(f, file);
    const std::string audio = AudioMd5(f);

    ModuleFile m;
    ASSERT_TRUE(m.Load(W(f).p));
    STTagEdit edit;
    edit.set.Add(L"Genre", L"Folk");
    ASSERT_TRUE(m.Edit(edit));
    EXPECT_EQ(SummaryBody(f), LE(5, 4) + Entry("IGNR", "Folk") + title + toc + artist + odd);
    const std::string probe = Ffprobe(f);
    for (const char* s : {"tag:ITOC=3+96+3F34+6E21+A6F7", "tag:title=Old Title", "tag:artist=Art", "tag:genre=Folk"})
        EXPECT_NE(probe.find(s), std::string::npos) << s << "\n" << probe;
    EXPECT_EQ(AudioMd5(f), audio);
    NTag read;
    ASSERT_TRUE(m.ReadTags(read));
    EXPECT_EQ(TagFields(read), "Genre=Folk;Title=Old Title;Artist=Art;");

    // Through "IDTags" and DeleteATag alike; writing back what was read
    // changes nothing.
    NTag change;
    change.Add(L"Artist", L"New");
    ASSERT_EQ(HostWriteTags(f, change), 1u);
    ASSERT_EQ(HostDeleteTags(f, {L"Title"}), 1u);
    EXPECT_EQ(SummaryBody(f), LE(4, 4) + Entry("IART", "New") + Entry("IGNR", "Folk") + toc + odd);
    const std::string written = ReadFile(f);
    ASSERT_TRUE(m.ReadTags(read));
    ASSERT_EQ(HostWriteTags(f, read), 1u);
    EXPECT_TRUE(ReadFile(f) == written);
    EXPECT_EQ(AudioMd5(f), audio);

    STTagEdit replace;
    replace.removeAll = true;
    replace.set.Add(L"Title", L"Only");
    ASSERT_TRUE(m.Edit(replace));
    EXPECT_EQ(SummaryBody(f), LE(1, 4) + Entry("INAM", "Only"));
    ASSERT_EQ(HostDeleteTags(f, {}), 1u);
    EXPECT_EQ(SummaryBody(f), "");
    EXPECT_EQ(AudioMd5(f), audio);
}

// Two entries of one code (two artists) both come through a write of
// another field, whether the write names that field alone, as a change set
// or is the set read with it changed, and a removal of another field; ffprobe
// keeps the last of two artists, which the write must not have lost. A write
// of the artist replaces both.
TEST_F(Wave64ModuleTest, EveryEntryOfACodeGivenTwiceSurvivesAWriteOfAnother)
{
    const std::string title = Entry("INAM", "Old"), one = Entry("IART", "One"), comment = Entry("ICMT", "c"),
                      two = Entry("IART", "Two");
    const std::string file = WithSummary(ReadFile(P("ff16.w64")), LE(4, 4) + title + one + comment + two);
    const std::string f = P("twice.w64");
    WriteFile(f, file);
    NTag read;
    {
        ModuleFile m;
        ASSERT_TRUE(m.Load(W(f).p));
        ASSERT_TRUE(m.ReadTags(read));
    }
    EXPECT_EQ(TagFields(read), "Title=Old;Artist=One;Comment=c;Artist=Two;");
    NTag readWithTitle(read);
    readWithTitle.Find(L"Title")->Value = L"New";
    NTag newTitle, artist;
    newTitle.Add(L"Title", L"New");
    artist.Add(L"Artist", L"Solo");
    STTagEdit edit;
    edit.set.Add(L"Title", L"New");
    const struct Case {
        const char* name;
        std::function<bool(const std::string&)> write;
        std::string body, probe;
    } cases[] = {
        {"title alone", [&](const std::string& p) { return HostWriteTags(p, newTitle) == 1u; },
         LE(4, 4) + Entry("INAM", "New") + one + comment + two, "tag:title=New|tag:comment=c|tag:artist=Two\n"},
        {"title as a change set", [&](const std::string& p) { return ModuleEdit(p, edit); },
         LE(4, 4) + Entry("INAM", "New") + one + comment + two, "tag:title=New|tag:comment=c|tag:artist=Two\n"},
        {"the set read, title changed", [&](const std::string& p) { return HostWriteTags(p, readWithTitle) == 1u; },
         LE(4, 4) + Entry("INAM", "New") + one + comment + two, "tag:title=New|tag:comment=c|tag:artist=Two\n"},
        {"title removed", [&](const std::string& p) { return HostDeleteTags(p, {L"Title"}) == 1u; },
         LE(3, 4) + one + comment + two, "tag:comment=c|tag:artist=Two\n"},
        {"artist set", [&](const std::string& p) { return HostWriteTags(p, artist) == 1u; },
         LE(3, 4) + Entry("IART", "Solo") + title + comment, "tag:artist=Solo|tag:title=Old|tag:comment=c\n"},
    };
    for (const Case& c : cases) {
        const std::string copy = P(std::string("twice-") + std::to_string(&c - cases) + ".w64");
        WriteFile(copy, file);
        EXPECT_TRUE(c.write(copy)) << c.name;
        EXPECT_EQ(SummaryBody(copy), c.body) << c.name;
        EXPECT_EQ(Ffprobe(copy), c.probe) << c.name;
    }
}

// Entries of known codes that hold no text (a terminator alone, two of
// them, a track number under the code the settings do not write) read as
// empty values and come through a write of another field byte for byte, whether the write names that field alone, as a change set or
// is the set read with it changed; a removal of their field, a write of it
// and a write that replaces every tag take them.
TEST_F(Wave64ModuleTest, EntriesWithoutTextSurviveAWriteOfAnotherField)
{
    const std::string title = Entry("INAM", "Old"), genre = Entry("IGNR", ""),
                      comment = "ICMT" + LE(4, 4) + std::string(4, '\0'), track = Entry("TRCK", ""),
                      artist = Entry("IART", "A");
    const std::string empty = genre + comment + track;
    const std::string file = WithSummary(ReadFile(P("ff16.w64")), LE(5, 4) + title + empty + artist);
    const std::string f = P("empty-entries.w64");
    WriteFile(f, file);
    NTag read;
    {
        ModuleFile m;
        ASSERT_TRUE(m.Load(W(f).p));
        ASSERT_TRUE(m.ReadTags(read));
    }
    EXPECT_EQ(TagFields(read), "Title=Old;Genre=;Comment=;Track=;Artist=A;");
    NTag readWithTitle(read);
    readWithTitle.Find(L"Title")->Value = L"New";
    NTag newTitle, newGenre;
    newTitle.Add(L"Title", L"New");
    newGenre.Add(L"Genre", L"Folk");
    STTagEdit edit, genreRemoved, replaceAll;
    edit.set.Add(L"Title", L"New");
    genreRemoved.removals.Add(L"Genre");
    replaceAll.removeAll = true;
    replaceAll.set.Add(L"Title", L"New");
    const std::string renamed = Entry("INAM", "New");
    const struct Case {
        const char* name;
        std::function<bool(const std::string&)> write;
        std::string body;
    } cases[] = {
        {"title alone", [&](const std::string& p) { return HostWriteTags(p, newTitle) == 1u; },
         LE(5, 4) + renamed + empty + artist},
        {"title as a change set", [&](const std::string& p) { return ModuleEdit(p, edit); },
         LE(5, 4) + renamed + empty + artist},
        {"the set read, title changed", [&](const std::string& p) { return HostWriteTags(p, readWithTitle) == 1u; },
         LE(5, 4) + renamed + empty + artist},
        {"genre removed", [&](const std::string& p) { return HostDeleteTags(p, {L"Genre"}) == 1u; },
         LE(4, 4) + title + comment + track + artist},
        {"genre removed in a change set", [&](const std::string& p) { return ModuleEdit(p, genreRemoved); },
         LE(4, 4) + title + comment + track + artist},
        {"genre set", [&](const std::string& p) { return HostWriteTags(p, newGenre) == 1u; },
         LE(5, 4) + Entry("IGNR", "Folk") + title + comment + track + artist},
        {"every tag replaced", [&](const std::string& p) { return ModuleEdit(p, replaceAll); }, LE(1, 4) + renamed},
    };
    for (const Case& c : cases) {
        const std::string copy = P(std::string("empty-") + std::to_string(&c - cases) + ".w64");
        WriteFile(copy, file);
        EXPECT_TRUE(c.write(copy)) << c.name;
        EXPECT_EQ(SummaryBody(copy), c.body) << c.name;
    }
    EXPECT_EQ(Ffprobe(P("empty-0.w64")), "tag:title=New|tag:genre=|tag:comment=|tag:TRCK=|tag:artist=A\n");
}

// A file whose chunks do not describe it, a damaged request and a full disk:
// nothing is written and the writer says so.
TEST_F(Wave64ModuleTest, RefusalsAndFullDisk)
{
    NTag t;
    t.Add(L"Title", std::wstring(3000, L't').c_str());
    const std::string ff = ReadFile(P("ff16.w64"));
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string lying = ff;
    std::memcpy(lying.data() + 16, LE(ff.size() + 4096, 8).data(), 8);
    std::string cut = ff.substr(0, ff.size() - 100);
    const Case cases[] = {
        {"bytes after the last chunk", ff + std::string(100, 'x')},
        {"data chunk cut short", cut},
        {"header total past the file with a cut chunk", lying.substr(0, ff.size() - 8)},
    };
    for (const Case& c : cases) {
        WriteFile(P("refused.w64"), c.bytes);
        CapturedReport r(P("report.txt"));
        EXPECT_EQ(HostWriteTags(P("refused.w64"), t, &r.report), 0u) << c.what;
        EXPECT_TRUE(r.Has("Error the chunks do not match the file, tags not written.")) << c.what << r.Text();
        EXPECT_TRUE(ReadFile(P("refused.w64")) == c.bytes) << c.what;
    }
    // A file that does not scan as Wave64 at all: the tags were not written,
    // and the writer says so instead of answering success.
    {
        const std::string junk = "not a Wave64 file" + std::string(200, '\0');
        WriteFile(P("junk.w64"), junk);
        CapturedReport r(P("report.txt"));
        EXPECT_EQ(HostWriteTags(P("junk.w64"), t, &r.report), 0u);
        EXPECT_TRUE(r.Has("Error the file could not be read, tags not written.")) << r.Text();
        EXPECT_TRUE(ReadFile(P("junk.w64")) == junk);
    }
    // A SUMMARYLIST chunk too large to read is neither read nor replaced.
    {
        const uint64_t huge = (17u << 20) + 24;
        GUID g = Wave64ChunkGUID(kWave64SummaryListCode);
        std::string file = ff + std::string(reinterpret_cast<const char*>(&g), 16) + LE(huge, 8);
        std::memcpy(file.data() + 16, LE(ff.size() + huge, 8).data(), 8);
        WriteFile(P("hugesummary.w64"), file);
        ASSERT_EQ(truncate(P("hugesummary.w64").c_str(), off_t(ff.size() + huge)), 0);
        CapturedReport r(P("report.txt"));
        Decoded d = DecodeFile(P("hugesummary.w64"), 8, &r.report);
        EXPECT_TRUE(d.opened);
        EXPECT_EQ(TagFields(d.tags), "");
        EXPECT_TRUE(r.Has("Error chunk too large to read into memory.")) << r.Text();
        r.Reset();
        EXPECT_EQ(HostWriteTags(P("hugesummary.w64"), t, &r.report), 0u);
        EXPECT_TRUE(r.Has("Error the SUMMARYLIST chunk is too large, tags not written.")) << r.Text();
        EXPECT_EQ(ReadFile(P("hugesummary.w64")).substr(0, file.size()), file);
    }
    // A header total that lies about a whole file is rewritten.
    WriteFile(P("lying.w64"), lying);
    EXPECT_EQ(HostWriteTags(P("lying.w64"), t), 1u);
    EXPECT_EQ(ReadFile(P("lying.w64")).substr(16, 8), LE(ReadFile(P("lying.w64")).size(), 8));

    const std::string f = Copy("ff16.w64", "full.w64");
    Setting(kWave64ListPosSetting, 1);
    const std::string before = ReadFile(f);
    XMem raw;
    t.ToRaw(raw);
    const std::string path = f;
    const int status = RunWithFileSizeLimit(before.size() + 500, [&] {
        return Wave64WriteIDTags(W(path).p, raw.ptr, raw.size, nullptr);
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ReadFile(f) == before);
}

// The SUMMARYLIST chunk has codes for a few fields only, and a Wave64 file
// has no other tag: a change set with a field it cannot hold, or a picture,
// used to answer success with that dropped (nothing at all written when it
// was the only one). It now fails, names what is left out and leaves the
// file, through the tag editor's change sets and the "IDTags" write alike;
// fields it holds, and writing back what was read, still succeed.
TEST_F(Wave64ModuleTest, FieldsTheSummaryCannotHoldFailTheWrite)
{
    const struct Case {
        const char* name;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> set;
        bool picture;          // a front cover with the set
        const char* refused;   // what the error names; null: written
    } cases[] = {
        {"album artist alone", {{L"Album Artist", L"The Band"}}, false, "'Album Artist'"},
        {"beside fields it holds", {{L"Title", L"New"}, {L"Disc", L"2"}, {L"Composer", L"C"}}, false,
         "'Disc', 'Composer'"},
        {"picture beside a field it holds", {{L"Title", L"New"}}, true, "the picture 'Front Album Cover'"},
        {"fields it holds", {{L"Title", L"New"}, {L"Year", L"2001"}, {L"Genre", L"Folk"}}, false, nullptr},
    };
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
    XMem picture;
    picture.Set(png.data(), png.size());
    const XStr cover = NTag::MakeArtworkName(1, XStr(L"Front Album Cover"), XStr());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = Copy("sx.w64", "fields.w64");
        const std::string audio = AudioMd5(f);
        ModuleFile m;
        ASSERT_TRUE(m.Load(W(f).p));
        STTagEdit edit;
        edit.set.Add(L"Artist", L"Before");
        ASSERT_TRUE(m.Edit(edit));
        const std::string before = ReadFile(f);
        edit.set.Clear();
        NTag t;
        for (const auto& [name, value] : c.set) {
            edit.set.Add(name, value);
            t.Add(name, value);
        }
        if (c.picture) {
            edit.set.AddData(cover.p, picture);
            t.AddData(cover.p, picture);
        }
        EXPECT_EQ(m.Edit(edit), c.refused == nullptr);
        NTag read;
        ASSERT_TRUE(m.ReadTags(read));
        if (c.refused) {
            EXPECT_TRUE(ReadFile(f) == before);
            CapturedReport r(P("report.txt"));
            EXPECT_EQ(HostWriteTags(f, t, &r.report), 0u);
            EXPECT_TRUE(r.Has(std::string("Error the SUMMARYLIST chunk of a Wave64 file cannot hold ") + c.refused +
                              ", tags not written."))
                << r.Text();
            EXPECT_TRUE(ReadFile(f) == before);
            EXPECT_EQ(TagFields(read), "Artist=Before;");
            continue;
        }
        for (const auto& [name, value] : c.set)
            EXPECT_EQ(std::string(read.GetValue(name).UTF8()), std::string(XStr(value).UTF8()));
        const std::string probe = Ffprobe(f);
        EXPECT_NE(probe.find("tag:title=New"), std::string::npos) << probe;
        EXPECT_NE(probe.find("tag:artist=Before"), std::string::npos) << probe;
        EXPECT_EQ(AudioMd5(f), audio);
        // Writing back what was read (the file's other chunks included)
        // changes nothing.
        const std::string after = ReadFile(f);
        STTagEdit same;
        same.set = read;
        ASSERT_TRUE(m.Edit(same));
        EXPECT_TRUE(ReadFile(f) == after);
    }
}

TEST_F(Wave64ModuleTest, Queries)
{
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"x.W64", nullptr));
    STDecoderQuery q{};
    ASSERT_EQ(host.Get(L"Decodes", &q), 1u);
    EXPECT_STREQ(q.Text1, L".w64");
    EXPECT_STREQ(q.Text2, L"Wave64");
    q = STDecoderQuery{};
    q.Index = 5;
    q.Number = 4;
    ASSERT_EQ(host.Get(L"ID Tag Options", &q), 1u);
    EXPECT_STREQ(q.Text1, L"LIST Padding Size");
    EXPECT_STREQ(q.Text2, L"Tagging\\Wave64LISTPaddingSize");
    EXPECT_STREQ(q.Text3, L"16 KB");
    q = STDecoderQuery{};
    q.Index = 6;
    EXPECT_EQ(host.Get(L"ID Tag Options", &q), 0u);
    EXPECT_EQ(host.Get(L"StreamingDecodes", &q), 0u);
    EXPECT_EQ(host.Get(L"decodes", &q), 0u);
    ASSERT_EQ(host.Get(L"Default Property Elements", &q), 1u);
    EXPECT_STREQ(q.Text1, L"Audio Quality\rEncoder Settings\rContains");
}

} // namespace
