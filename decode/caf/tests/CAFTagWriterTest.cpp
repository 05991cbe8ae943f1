// The info-chunk tag writer on files made by ffmpeg and libsndfile, read back
// by ffprobe and libsndfile, with the audio checked unchanged; refusals, a
// full disk and kills.
#include "base/tests/ForkAlone.h"
#include "base/files/tests/KillHarness.h"
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "decode/caf/CAFHandler.h"
#include "decode/caf/CAFTagWriter.h"
#include "decode/caf/tests/CAFTestSupport.h"
#include "decode/format/ChunkBytes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

using namespace caftest;
using namespace tagtest;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }
XStr W(const std::string& path) { return XStr(path.c_str(), true); }

std::string Copy(const std::string& from, const std::string& to)
{
    WriteFile(P(to), ReadFile(P(from)));
    return P(to);
}

void Settings(uint32_t position, uint32_t padding)
{
    XStr key;
    SettingsFamilyKey(key, L"\\Tagging");
    ASSERT_TRUE(XRegistry::SetDWORD(position, kCAFInfoPosSetting, SettingsRootHKCU(), key.p));
    ASSERT_TRUE(XRegistry::SetDWORD(padding, kCAFInfoPaddingSetting, SettingsRootHKCU(), key.p));
}

// "type:size " per chunk, and the tags, as our scan sees the file.
struct Scanned {
    std::string layout, tags;
    bool ok = false;
};

Scanned ScanFile(const std::string& path)
{
    Scanned s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    clCAFHandler h;
    STNStdReport none{0, 0, 0};
    s.ok = h.Initialize(&none, fd, true);
    for (int64_t i = 0; i < h.chunks.Count(); ++i)
        s.layout += std::string(FourCCToXStr(h.chunks.GetAt(i)->type).UTF8()) + ":" +
                    std::to_string(h.chunks.GetAt(i)->size) + " ";
    for (int64_t i = 0; i < h.infoTags.Count(); ++i)
        s.tags += std::string(h.infoTags.GetAt(i)->Name.UTF8()) + "=" + h.infoTags.GetAt(i)->Value.UTF8() + ";";
    h.Close();
    close(fd);
    return s;
}

std::string FfprobeTags(const std::string& file)
{
    return Shell("ffprobe -v error -show_entries format_tags=title,artist,album -of compact=p=0:nk=0 " + Q(file));
}

std::string SndfileTags(const std::string& file)
{
    std::string all = Shell("sndfile-metadata-get --str-title --str-artist --str-album " + Q(file));
    return all;
}

bool Write(const std::string& file, NTag& tags, const STNStdReport* report = nullptr)
{
    XMem raw;
    EXPECT_TRUE(tags.ToRaw(raw));
    STNStdReport none{0, 0, 0};
    return CAFWriteIDTags(W(file).p, raw.ptr, raw.size, report ? report : &none);
}

NTag Sample(int titleLength = 8)
{
    NTag t;
    t.Add(L"Title", XStr(std::string(size_t(titleLength), 't')).p);
    t.Add(L"Artist", L"Some Artist");
    t.Add(L"Artist Sort", L"Artist, Some");
    t.Add(L"Album", L"\u00c9t\u00e9");
    return t;
}

class CAFTagWriterTest : public ToolFixture {
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("caftags");
        setenv("VORODO_XREGISTRY_LOCATION", (gDir + "/XRegistry").c_str(), 1);
        SetupShell("cd " + Q(gDir) +
                   " && ffmpeg -v error -f lavfi -i sine=f=440:d=0.3 -ac 2 -c:a pcm_s24le src.wav"
                   " && ffmpeg -v error -i src.wav -c:a pcm_s16be ff16.caf"
                   " && ffmpeg -v error -i src.wav -c:a pcm_s16le -f caf - > pipe.caf"
                   " && ffmpeg -v error -i src.wav -c:a pcm_s16be -fflags +bitexact -map_metadata -1 -f caf - > pipeplain.caf"
                   " && sndfile-convert -alac16 src.wav sfalac.caf"
                   " && ffmpeg -v error -i src.wav -c:a pcm_s16be -fflags +bitexact -map_metadata -1 plain.caf"
                   " && sndfile-convert -pcm24 src.wav sf24.caf");
    }
    static void TearDownTestSuite()
    {
        if (!getenv("KEEP"))
            RemoveDir(gDir);
    }
};

// ffmpeg: info before "data"; pipe: "data" runs to the end of the file (with
// and without info before it); libsndfile: info first, then a free chunk
// before "data" (and a packet table for Apple Lossless).
class CAFTagWriterReaders : public CAFTagWriterTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Files, CAFTagWriterReaders, ::testing::Values("ff16.caf", "pipe.caf", "pipeplain.caf", "sfalac.caf", "sf24.caf"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, std::string(info.param).size() - 4);
                         });

TEST_P(CAFTagWriterReaders, WritesWhatFfprobeAndLibsndfileRead)
{
    const std::string fixture = GetParam();
    const std::string audio = AudioMd5(P(fixture));
    for (uint32_t position : {0u, 1u}) {
        Settings(position, 2);
        const std::string what = fixture + " position " + std::to_string(position);
        const std::string f = Copy(fixture, "w" + std::to_string(position) + fixture);
        NTag tags = Sample();
        ASSERT_TRUE(Write(f, tags)) << what;
        EXPECT_EQ(FfprobeTags(f), "tag:title=tttttttt|tag:artist=Some Artist|tag:album=\xC3\x89t\xC3\xA9\n") << what;
        // libsndfile refuses a "data" chunk that runs to the end of the file;
        // appended info gives it its size.
        if (fixture.rfind("pipe", 0) != 0 || (fixture == "pipeplain.caf" && position == 0)) {
            const std::string sf = SndfileTags(f);
            EXPECT_NE(sf.find("Some Artist"), std::string::npos) << what << sf;
            EXPECT_NE(sf.find("tttttttt"), std::string::npos) << what << sf;
        }
        Scanned s = ScanFile(f);
        EXPECT_TRUE(s.ok);
        // Our fields come first, the ones the file had stay.
        EXPECT_EQ(s.tags.rfind("Title=tttttttt;Artist=Some Artist;Artist Sort=Artist, Some;Album=\xC3\x89t\xC3\xA9;", 0),
                  0u)
            << what << " " << s.tags;
        if (fixture != "pipeplain.caf") {
            EXPECT_NE(s.tags.find(fixture.rfind("sf", 0) == 0 ? "Software=" : "Encoder="), std::string::npos)
                << what << " " << s.tags;
        }

        // A longer write (ffmpeg reads values of up to 1023 bytes), then
        // removing one field and all of them.
        NTag more = Sample(1000);
        ASSERT_TRUE(Write(f, more));
        EXPECT_NE(FfprobeTags(f).find(std::string(1000, 't')), std::string::npos) << what;
        XStrList names;
        names.Add(L"Artist");
        STNStdReport none{0, 0, 0};
        ASSERT_TRUE(CAFDeleteATag(W(f).p, names, false, &none));
        s = ScanFile(f);
        EXPECT_EQ(s.tags.find("Artist="), std::string::npos) << s.tags;
        EXPECT_NE(s.tags.find("Artist Sort="), std::string::npos) << s.tags;
        EXPECT_EQ(AudioMd5(f), audio) << what;
        ASSERT_TRUE(CAFDeleteATag(W(f).p, XStrList(), true, &none));
        EXPECT_EQ(ScanFile(f).layout.find("info"), std::string::npos) << what;
        EXPECT_EQ(FfprobeTags(f), "\n") << what;
        EXPECT_EQ(AudioMd5(f), audio) << what;
    }
}

TEST_F(CAFTagWriterTest, PositionAndPaddingSettings)
{
    // No info chunk to begin with.
    const std::string plain = Copy("plain.caf", "settings.caf");
    ASSERT_EQ(ScanFile(plain).layout.find("info"), std::string::npos) << ScanFile(plain).layout;
    const std::string audio = AudioMd5(plain);

    // An empty set leaves the file alone.
    const std::string before = ReadFile(plain);
    NTag empty;
    XMem raw;
    empty.ToRaw(raw);
    STNStdReport none{0, 0, 0};
    EXPECT_TRUE(CAFWriteIDTags(W(plain).p, raw.ptr, raw.size, &none));
    EXPECT_EQ(ReadFile(plain), before);

    // Position 1, padding 2: before "data", 2048 zeros after the entries.
    Settings(1, 2);
    NTag t;
    t.Add(L"Title", L"Short");
    ASSERT_TRUE(Write(plain, t));
    XMem payload;
    ASSERT_TRUE(TagsToCAFInfo(t, payload));
    Scanned s = ScanFile(plain);
    const std::string infoAt = "info:" + std::to_string(payload.size + 2048) + " data:";
    EXPECT_NE(s.layout.find(infoAt), std::string::npos) << s.layout;
    const std::string bytes = ReadFile(plain);
    const size_t entries = bytes.find(std::string("title\0Short\0", 12));
    ASSERT_NE(entries, std::string::npos);
    EXPECT_EQ(bytes.substr(entries + 12, 2048), std::string(2048, '\0'));

    // A shorter write keeps the size; a longer one grows and pads again.
    NTag shorter;
    shorter.Add(L"Title", L"S");
    ASSERT_TRUE(Write(plain, shorter));
    EXPECT_EQ(ScanFile(plain).layout, s.layout);
    NTag longer;
    longer.Add(L"Title", XStr(std::string(3000, 'L')).p);
    ASSERT_TRUE(Write(plain, longer));
    ASSERT_TRUE(TagsToCAFInfo(longer, payload));
    EXPECT_NE(ScanFile(plain).layout.find("info:" + std::to_string(payload.size + 2048) + " data:"),
              std::string::npos)
        << ScanFile(plain).layout;
    EXPECT_EQ(AudioMd5(plain), audio);

    // Position 0: appended after "data", without padding.
    Settings(0, 5);
    const std::string appended = Copy("plain.caf", "appended.caf");
    ASSERT_TRUE(Write(appended, t));
    ASSERT_TRUE(TagsToCAFInfo(t, payload));
    s = ScanFile(appended);
    EXPECT_EQ(s.layout.substr(s.layout.size() - (6 + std::to_string(payload.size).size())),
              "info:" + std::to_string(payload.size) + " ")
        << s.layout;
    EXPECT_EQ(s.tags, "Title=Short;");
}

TEST_F(CAFTagWriterTest, RefusesWhatItCannotWriteSafely)
{
    STNStdReport none{0, 0, 0};
    NTag t = Sample();
    // A missing file is not created.
    EXPECT_FALSE(Write(P("missing.caf"), t));
    EXPECT_FALSE(cztest::Exists(P("missing.caf")));
    // Neither an empty file nor one that is not CAF is written.
    WriteFile(P("empty.caf"), "");
    EXPECT_FALSE(Write(P("empty.caf"), t));
    EXPECT_EQ(ReadFile(P("empty.caf")), "");
    const std::string wav = ReadFile(P("src.wav"));
    WriteFile(P("wave.caf"), wav);
    EXPECT_FALSE(Write(P("wave.caf"), t));
    EXPECT_EQ(ReadFile(P("wave.caf")), wav);
    // A raw form that does not parse.
    EXPECT_FALSE(CAFWriteIDTags(W(P("ff16.caf")).p, "\x05\0\0\0junk", 8, &none));

    // An info chunk too large to read is not replaced by the new fields alone.
    const std::string huge = Header() + Lpcm16Stereo() +
                             Chunk("info", InfoPayload({{"comment", std::string(kCAFMaxInfoSize, 'c')}})) +
                             Chunk("data", std::string(40, '\0'));
    WriteFile(P("huge.caf"), huge);
    EXPECT_FALSE(Write(P("huge.caf"), t));
    EXPECT_EQ(ReadFile(P("huge.caf")), huge);

    // Someone else holds the file: no write.
    const std::string f = Copy("ff16.caf", "locked.caf");
    const std::string old = ReadFile(f);
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_FALSE(Write(f, t));
    close(fd);
    EXPECT_EQ(ReadFile(f), old);
}

// The info chunk holds texts only, and a CAF file has no other tag: a
// picture, alone or beside fields, used to be dropped while the write
// answered success. The write now fails naming it and leaves the file,
// through the "IDTags" write and the tag editor's change sets alike; a
// change set that removes a picture still writes.
TEST_F(CAFTagWriterTest, PicturesFailTheWriteNamingThem)
{
    Settings(1, 1);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
    XMem picture;
    picture.Set(png.data(), png.size());
    const XStr cover = NTag::MakeArtworkName(1, XStr(L"Front Album Cover"), XStr());
    const std::string f = Copy("ff16.caf", "picture.caf");
    const std::string before = ReadFile(f);
    const struct Case {
        const char* name;
        bool title;       // a title beside the picture
        bool changeSet;   // a change set (else the "IDTags" write)
        bool removeAll;   // the change set replaces every field
    } cases[] = {
        {"picture alone", false, false, false},
        {"beside a title", true, false, false},
        {"change set", true, true, false},
        {"change set replacing every field", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NTag set;
        if (c.title)
            set.Add(L"Title", L"New");
        set.AddData(cover.p, picture);
        CapturedReport r(P("report.txt"));
        if (c.changeSet) {
            STTagEdit edit;
            edit.removeAll = c.removeAll;
            edit.set = set;
            EXPECT_FALSE(CAFTagEditWriter(W(f).p, edit, &r.report));
        } else {
            EXPECT_FALSE(Write(f, set, &r.report));
        }
        EXPECT_TRUE(r.Has("Error the info chunk of a CAF file cannot hold the picture 'Front Album Cover', tags not "
                          "written."))
            << r.Text();
        EXPECT_TRUE(ReadFile(f) == before);
    }

    // A picture removed beside a title set: the title is written, read
    // back by us and ffprobe, the fields the file had stay, the audio is
    // as it was.
    const std::string audio = AudioMd5(f);
    STTagEdit removal;
    removal.removals.Add(cover.p);
    removal.set.Add(L"Title", L"New");
    STNStdReport none{0, 0, 0};
    ASSERT_TRUE(CAFTagEditWriter(W(f).p, removal, &none));
    const Scanned s = ScanFile(f);
    EXPECT_EQ(s.tags.rfind("Title=New;", 0), 0u) << s.tags;
    EXPECT_NE(s.tags.find("Encoder="), std::string::npos) << s.tags;
    EXPECT_EQ(FfprobeTags(f), "tag:title=New\n");
    EXPECT_EQ(AudioMd5(f), audio);
}

// An info key given twice (two artists) keeps both entries through a write
// of another field, whether the write names that field alone, as a change
// set or is the set read with it changed, and a removal of another field,
// for us and ffprobe (which keeps the last of two artists, the one a write
// lost). A write of the artist replaces both.
TEST_F(CAFTagWriterTest, EveryEntryOfAKeyGivenTwiceSurvivesAWriteOfAnother)
{
    Settings(1, 0);
    // ffmpeg's file with the info chunk put in front of "data".
    const std::string plain = ReadFile(P("plain.caf"));
    size_t at = 8;
    while (at + 12 <= plain.size() && plain.compare(at, 4, "data") != 0)
        at += 12 + size_t(ReadBigEndian64(reinterpret_cast<const uint8_t*>(plain.data()) + at + 4));
    ASSERT_LT(at, plain.size());
    const std::string file =
        plain.substr(0, at) +
        Chunk("info", InfoPayload({{"title", "Old"}, {"artist", "One"}, {"comment", "c"}, {"artist", "Two"}})) +
        plain.substr(at);
    const std::string f = P("twice.caf");
    WriteFile(f, file);
    const std::string audio = AudioMd5(f);
    ASSERT_EQ(ScanFile(f).tags, "Title=Old;Artist=One;Comment=c;Artist=Two;");
    NTag readWithTitle;
    {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        clCAFHandler h;
        STNStdReport none{0, 0, 0};
        ASSERT_TRUE(h.Initialize(&none, fd, true));
        readWithTitle = h.infoTags;
        h.Close();
        close(fd);
    }
    readWithTitle.Find(L"Title")->Value = L"New";
    NTag newTitle, artist;
    newTitle.Add(L"Title", L"New");
    artist.Add(L"Artist", L"Solo");
    STTagEdit edit;
    edit.set.Add(L"Title", L"New");
    STNStdReport none{0, 0, 0};
    XStrList title;
    title.Add(L"Title");
    const struct Case {
        const char* name;
        std::function<bool(const std::string&)> write;
        std::string tags, probe;
    } cases[] = {
        {"title alone", [&](const std::string& p) { return Write(p, newTitle); },
         "Title=New;Artist=One;Comment=c;Artist=Two;", "tag:title=New|tag:comment=c|tag:artist=Two\n"},
        {"title as a change set", [&](const std::string& p) { return CAFTagEditWriter(W(p).p, edit, &none); },
         "Title=New;Artist=One;Comment=c;Artist=Two;", "tag:title=New|tag:comment=c|tag:artist=Two\n"},
        {"the set read, title changed", [&](const std::string& p) { return Write(p, readWithTitle); },
         "Title=New;Artist=One;Comment=c;Artist=Two;", "tag:title=New|tag:comment=c|tag:artist=Two\n"},
        {"title removed", [&](const std::string& p) { return CAFDeleteATag(W(p).p, title, false, &none); },
         "Artist=One;Comment=c;Artist=Two;", "tag:comment=c|tag:artist=Two\n"},
        {"artist set", [&](const std::string& p) { return Write(p, artist); }, "Artist=Solo;Title=Old;Comment=c;",
         "tag:artist=Solo|tag:title=Old|tag:comment=c\n"},
    };
    for (const Case& c : cases) {
        const std::string copy = P(std::string("twice-") + std::to_string(&c - cases) + ".caf");
        WriteFile(copy, file);
        EXPECT_TRUE(c.write(copy)) << c.name;
        EXPECT_EQ(ScanFile(copy).tags, c.tags) << c.name;
        EXPECT_EQ(Shell("ffprobe -v error -show_entries format_tags -of compact=p=0 " + Q(copy)), c.probe) << c.name;
        EXPECT_EQ(AudioMd5(copy), audio) << c.name;
    }
}

TEST_F(CAFTagWriterTest, LyingHeadersAreMendedNotFollowed)
{
    Settings(0, 0);
    // "data" claims more than the file holds (a cut file): appending writes
    // its real size first, so the new chunk is not read as audio.
    const std::string audio(4000, 'a');
    const std::string cut = Header() + Lpcm16Stereo() + Chunk("data", std::string(4, '\0') + audio, 1 << 30);
    WriteFile(P("cut.caf"), cut);
    NTag t;
    t.Add(L"Title", L"T");
    ASSERT_TRUE(Write(P("cut.caf"), t));
    Scanned s = ScanFile(P("cut.caf"));
    EXPECT_EQ(s.layout, "desc:32 data:4004 info:" + std::to_string(ReadFile(P("cut.caf")).size() - 8 - 44 - 4016 - 12) + " ");
    EXPECT_EQ(s.tags, "Title=T;");
    EXPECT_EQ(ReadFile(P("cut.caf")).substr(8 + 44 + 16, 4000), audio);
    // ffprobe sees the title and the audio as before.
    EXPECT_EQ(FfprobeTags(P("cut.caf")), "tag:title=T\n");
}

struct FaultCase {
    const char* name;
    const char* fixture;
    uint32_t position;
    int titleLength;
    bool kills;   // the edit moves no audio
    bool appends = false;  // the info chunk goes after the last chunk
};

class CAFTagWriterFaults : public CAFTagWriterTest, public ::testing::WithParamInterface<FaultCase> {};

INSTANTIATE_TEST_SUITE_P(Edits, CAFTagWriterFaults,
                         ::testing::Values(FaultCase{"Append", "plain.caf", 0, 200000, true, true},
                                           FaultCase{"AppendAfterOpenData", "pipeplain.caf", 0, 200000, true, true},
                                           FaultCase{"GrowIntoFree", "sf24.caf", 1, 1000, true},
                                           FaultCase{"InsertBeforeData", "plain.caf", 1, 200000, false},
                                           FaultCase{"GrowPastFree", "sf24.caf", 1, 200000, false}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The audio bytes of the file's "data" chunk.
std::string DataBytes(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    clCAFHandler h;
    STNStdReport none{0, 0, 0};
    int64_t offset = 0, size = 0;
    std::string out = "<unreadable>";
    if (h.Initialize(&none, fd, true) && h.GetDataChunkRange(offset, size) >= 0)
        out = ReadFile(path).substr(size_t(offset), size_t(size));
    h.Close();
    close(fd);
    return out;
}

TEST_P(CAFTagWriterFaults, FullDiskAndKillsLeaveTheAudio)
{
    const FaultCase& c = GetParam();
    Settings(c.position, 1);
    const std::string f = P(std::string("fault-") + c.name + ".caf");
    const std::string old = ReadFile(P(c.fixture));
    const std::string audio = DataBytes(P(c.fixture));
    ASSERT_GT(audio.size(), 1000u);
    const NTag big = Sample(c.titleLength);
    WriteFile(f, old);

    // A file-size limit just above the file: the write fails, the file is as it was.
    pid_t pid = cztest::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{old.size() + 600, old.size() + 600};
        setrlimit(RLIMIT_FSIZE, &lim);
        NTag copy(big);
        _exit(Write(f, copy) ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(ReadFile(f), old);

    // Killed before every step of the write (and, for an append, in the
    // middle of every write call): the file is the old one or the new one,
    // or one that our reader and ffprobe read as one of them, with the
    // audio as it was. An append goes through a replacement of the file,
    // so only the edits in place leave files between the two.
    if (!c.kills)
        return;
    cztest::ScratchDir scratch;
    const std::string k = scratch / "k.caf";
    WriteFile(k, old);
    const Scanned oldScan = ScanFile(k);
    const std::string oldProbe = FfprobeTags(k);
    {
        NTag copy(big);
        ASSERT_TRUE(Write(k, copy));
    }
    const Scanned newScan = ScanFile(k);
    const std::string newProbe = FfprobeTags(k), md5 = AudioMd5(P(c.fixture));
    WriteFile(k, old);
    killtest::Options o;
    o.seed = c.position + 7;
    o.cutWritesShort = c.appends;
    o.replaces = c.appends ? 1 : -1;
    o.between = [&](const std::string& path) -> std::string {
        const Scanned now = ScanFile(path);
        if (!now.ok || DataBytes(path) != audio)
            return "our reader does not find the audio as it was";
        if (now.tags != oldScan.tags && now.tags != newScan.tags)
            return "our reader reads other tags: " + now.tags;
        const std::string probe = FfprobeTags(path);
        if (probe != oldProbe && probe != newProbe)
            return "ffprobe reads other tags: " + probe;
        return AudioMd5(path) == md5 ? "" : "ffmpeg decodes other audio";
    };
    EXPECT_EQ(killtest::CheckKilledWrites(k,
                                          [&](const std::string& path) {
                                              NTag copy(big);
                                              return Write(path, copy);
                                          },
                                          o),
              "");
    // ffmpeg decodes the last state as before.
    EXPECT_EQ(AudioMd5(f), AudioMd5(P(c.fixture)));
}

}  // namespace
