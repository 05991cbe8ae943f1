// MP3 tags through the decoder host: what mutagen, eyeD3 and the id3v2 tool
// wrote reads back; our writes follow the tag-kind rules, read back with
// mutagen and eyeD3, keep text that Windows-1252 cannot hold, use the ID3v2
// padding when the change fits, and never touch the audio; a full disk, a
// kill at any moment or a header that lies leaves the file as it was.
#include "base/files/tests/KillHarness.h"
#include "codecs/mp3/tests/Mp3TestSupport.h"
#include "decode/host/ModuleFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

using namespace mp3test;
using containertest::CapturedReport;
using containertest::Fields;
using containertest::HostDeleteTags;
using containertest::HostWriteTags;
using containertest::Value;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

// The parts of an MP3 file: the ID3v2 tags in front, the audio, an APE tag
// and an ID3v1 block at the end.
struct Mp3Parts {
    std::string id3v2, audio, ape, id3v1;
};

Mp3Parts Split(const std::string& file)
{
    Mp3Parts p;
    size_t at = 0;
    while (file.size() >= at + 10 && file.compare(at, 3, "ID3") == 0) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(file.data() + at);
        at += 10 + (uint32_t(h[6]) << 21 | uint32_t(h[7]) << 14 | uint32_t(h[8]) << 7 | h[9]) + ((h[5] & 0x10) ? 10 : 0);
    }
    at = std::min(at, file.size());
    size_t end = file.size();
    if (end >= at + 128 && file.compare(end - 128, 3, "TAG") == 0)
        end -= 128;
    size_t apeStart = end;
    if (end >= at + 32 && file.compare(end - 32, 8, "APETAGEX") == 0) {
        const uint32_t size = uint32_t(uint8_t(file[end - 20])) | uint32_t(uint8_t(file[end - 19])) << 8 |
                              uint32_t(uint8_t(file[end - 18])) << 16 | uint32_t(uint8_t(file[end - 17])) << 24;
        const bool header = uint8_t(file[end - 9]) & 0x80;
        apeStart = end - std::min<size_t>(end - at, size + (header ? 32 : 0));
    }
    p.id3v2 = file.substr(0, at);
    p.audio = file.substr(at, apeStart - at);
    p.ape = file.substr(apeStart, end - apeStart);
    p.id3v1 = file.substr(end);
    return p;
}

// The tag kinds a file holds, as "APEv2,ID3v2.3,ID3v1" (in that order).
std::string Kinds(const std::string& path)
{
    const Mp3Parts p = Split(ReadFile(path));
    std::string k;
    auto add = [&k](const std::string& s) { k += (k.empty() ? "" : ",") + s; };
    if (!p.ape.empty())
        add("APEv2");
    if (!p.id3v2.empty())
        add("ID3v2." + std::to_string(int(p.id3v2[3])));
    if (!p.id3v1.empty())
        add("ID3v1");
    return k;
}

class Mp3Tags : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        const std::string mutagenScript =
            "import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1, TALB, TPE2, TRCK, TDRC, TCON, COMM, TXXX, APIC\n"
            "t = ID3()\nt.add(TIT2(encoding=3, text='Mutagen T\\u00eftle'))\n"
            "t.add(TPE1(encoding=3, text=['One', 'Two']))\nt.add(TALB(encoding=3, text='Mutagen Album'))\n"
            "t.add(TPE2(encoding=3, text='Band'))\nt.add(TRCK(encoding=3, text='3/12'))\n"
            "t.add(TDRC(encoding=3, text='2001'))\nt.add(TCON(encoding=3, text='Jazz'))\n"
            "t.add(COMM(encoding=3, lang='eng', desc='', text='A comment'))\n"
            "t.add(TXXX(encoding=3, desc='replaygain_track_gain', text='-6.50 dB'))\n"
            "t.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='', data=open('cover.jpg', 'rb').read()))\n"
            "t.save(sys.argv[1])\n";
        const std::string apeScript =
            "import sys\nfrom mutagen.apev2 import APEv2\nt = APEv2()\nt['Title'] = 'Ape Title'\n"
            "t['Artist'] = 'Ape Artist'\nt.save(sys.argv[1])\n";
        const std::string py = tagtest::Python();
        gDir = tagtest::SharedFixtureDir(
            "mp3tags",
            "cp " + Q(Encoded("cbr.mp3")) + " plain.mp3 && "
            "ffmpeg -v error -f lavfi -i color=red:s=64x48 -frames:v 1 cover.jpg && "
            "cp plain.mp3 mutagen.mp3 && " + py + " -c " + Q(mutagenScript) + " mutagen.mp3 && "
            "cp plain.mp3 eyed3.mp3 && eyeD3 -Q --to-v2.3 -t 'Eye Title' -a 'Eye Artist' -A 'Eye Album' -n 4 -N 9 "
            "-Y 1999 --add-image cover.jpg:FRONT_COVER eyed3.mp3 >/dev/null && "
            "cp plain.mp3 tool.mp3 && id3v2 -t 'Tool Title' -a 'Tool Artist' -A 'Tool Album' -T 5/7 -y 1998 -g 17 "
            "tool.mp3 && "
            "cp plain.mp3 v1only.mp3 && id3v2 -1 -t 'V1 Title' -a 'V1 Artist' -g 17 v1only.mp3 && "
            // An APE tag followed by an ID3v1 block.
            "cp plain.mp3 ape.mp3 && " + py + " -c " + Q(apeScript) + " ape.mp3 && "
            "id3v2 -1 -t 'V1 Title' -a 'V1 Artist' -g 17 ape.mp3 && "
            // LAME's file for no audio: its Info frame and one frame, bare,
            // with the ID3v2 and ID3v1 tags of its own options, and with
            // an APE tag, alone and before an ID3v1 block.
            "sox -n -r 44100 -c 2 -b 16 empty.wav trim 0 0 && lame --quiet empty.wav silent.mp3 && "
            "lame --quiet --tt 'Lame Title' --ta 'Lame Artist' --tl 'Lame Album' --tn 2/3 --tv TPOS=1/1 empty.wav "
            "silent-lame.mp3 && "
            "cp silent.mp3 silent-v1.mp3 && id3v2 -1 -t 'V1 Title' -a 'V1 Artist' silent-v1.mp3 && "
            "cp silent.mp3 silent-ape.mp3 && " + py + " -c " + Q(apeScript) + " silent-ape.mp3 && "
            "cp silent-ape.mp3 silent-ape-v1.mp3 && id3v2 -1 -t 'V1 Title' -a 'V1 Artist' silent-ape-v1.mp3");
    }

    std::string Copy(const std::string& fixture, const std::string& name = "")
    {
        const std::string path = scratch / (name.empty() ? fixture : name);
        WriteFile(path, ReadFile(P(fixture)));
        return path;
    }

    static NTag ReadTags(const std::string& path, NTag* props = nullptr)
    {
        const DecodeRun r = Decode(path, Mp3Request(kOpenTags | kOpenProperties));
        if (props)
            *props = r.props;
        return r.tags;
    }

    // What mutagen reads: the ID3v2 version and frames, the APE items.
    static std::string Mutagen(const std::string& path)
    {
        return Shell(std::string(tagtest::Python()) + " -c " +
                     Q("import sys, hashlib\nfrom mutagen.id3 import ID3\nfrom mutagen.apev2 import APEv2\n"
                       "try:\n  t = ID3(sys.argv[1], load_v1=False)\n  print('version', t.version)\n"
                       "  for f in sorted(t.values(), key=lambda x: x.HashKey):\n"
                       "    if f.FrameID == 'APIC': print('APIC', int(f.type), f.mime, hashlib.md5(f.data).hexdigest())\n"
                       "    else: print(f.HashKey, repr(getattr(f, 'text', None)), int(getattr(f, 'encoding', -1)))\n"
                       "except Exception as e: print('no id3v2', type(e).__name__)\n"
                       "try:\n  a = APEv2(sys.argv[1])\n"
                       "  for k in sorted(a.keys()): print('ape', k, str(a[k]))\n"
                       "except Exception: print('no ape')\n") +
                     " " + Q(path));
    }

    // What eyeD3 reads.
    static std::string EyeD3(const std::string& path)
    {
        return Shell(std::string(tagtest::Python()) + " -c " +
                     Q("import sys, eyed3, logging\nlogging.disable(logging.CRITICAL)\na = eyed3.load(sys.argv[1])\n"
                       "t = a.tag\nprint('version', t.version)\nprint('title', t.title)\nprint('artist', t.artist)\n"
                       "print('album', t.album)\nprint('track', tuple(t.track_num))\n"
                       "print('images', [(i.picture_type, len(i.image_data)) for i in t.images])\n") +
                     " " + Q(path));
    }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;
};

TEST_F(Mp3Tags, ReadsTagsOtherToolsWrote)
{
    const std::string cover = ReadFile(P("cover.jpg"));
    const struct {
        const char* file;
        const char* idTag;
        std::vector<std::pair<const wchar_t*, std::string>> fields;
        bool picture;
    } cases[] = {
        {"mutagen.mp3", "ID3v2.4",
         {{L"Title", "Mutagen T\u00eftle"}, {L"Artist", "One\rTwo"}, {L"Album", "Mutagen Album"},
          {L"Album Artist", "Band"}, {L"Track", "3/12"}, {L"Year", "2001"}, {L"Genre", "Jazz"},
          {L"Comment", "A comment"}, {L"replaygain_track_gain", "-6.50 dB"}},
         true},
        {"eyed3.mp3", "ID3v2.3",
         {{L"Title", "Eye Title"}, {L"Artist", "Eye Artist"}, {L"Album", "Eye Album"}, {L"Track", "04/09"}},
         true},
        {"tool.mp3", "ID3v2.3 & ID3v1.1",
         {{L"Title", "Tool Title"}, {L"Artist", "Tool Artist"}, {L"Album", "Tool Album"}, {L"Track", "5/7"},
          {L"Year", "1998"}},
         false},
        {"v1only.mp3", "ID3v1.0", {{L"Title", "V1 Title"}, {L"Artist", "V1 Artist"}, {L"Genre", "Rock"}}, false},
        {"ape.mp3", "APEv2 & ID3v1.0", {{L"Title", "Ape Title"}, {L"Artist", "Ape Artist"}, {L"Genre", "Rock"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        NTag props;
        const NTag t = ReadTags(P(c.file), &props);
        for (const auto& [name, value] : c.fields)
            EXPECT_EQ(Value(t, name), value) << XStr(name).UTF8() << "\n" << Fields(t, "_albumart_");
        EXPECT_EQ(Value(props, L"ID Tag"), c.idTag);
        const int64_t art = t.IndexOf(L"_albumart_1_Front Album Cover");
        EXPECT_EQ(art >= 0, c.picture) << Fields(t, "_albumart_");
        if (art >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.GetAt(art)->Data.ptr), size_t(t.GetAt(art)->Data.size)),
                      cover);
            EXPECT_NE(Value(props, L"Contains").find("Album Art"), std::string::npos);
        }
    }
}

// Which kinds a write creates: an untagged file gets those of "Mp3TagDefault";
// a file with ID3v1 alone gets a second kind when the set does not fit into
// ID3v1 (and the setting names one); otherwise the kinds present are written.
TEST_F(Mp3Tags, TagKindRules)
{
    const std::string longTitle(31, 't');
    const struct {
        const char* name;
        const char* fixture;
        uint32_t d;
        std::wstring title;
        const char* kinds;
    } cases[] = {
        {"untagged 0", "plain.mp3", 0, L"Short", "APEv2,ID3v1"},
        {"untagged 1", "plain.mp3", 1, L"Short", "APEv2"},
        {"untagged 2 long title", "plain.mp3", 2, std::wstring(31, L't'), "ID3v1"},
        {"untagged 3", "plain.mp3", 3, L"Short", "ID3v2.3"},
        {"untagged 4", "plain.mp3", 4, L"Short", "ID3v2.3,ID3v1"},
        {"untagged 5", "plain.mp3", 5, L"Short", ""},
        {"v1 fits", "v1only.mp3", 0, L"Short", "ID3v1"},
        {"v1 long title, 0", "v1only.mp3", 0, std::wstring(31, L't'), "APEv2,ID3v1"},
        {"v1 long title, 1", "v1only.mp3", 1, std::wstring(31, L't'), "APEv2,ID3v1"},
        {"v1 long title, 2", "v1only.mp3", 2, std::wstring(31, L't'), "ID3v1"},
        {"v1 long title, 3", "v1only.mp3", 3, std::wstring(31, L't'), "ID3v2.3,ID3v1"},
        {"v1 unicode, 4", "v1only.mp3", 4, L"\u65e5\u672c", "ID3v2.3,ID3v1"},
        {"id3v2.4 only", "mutagen.mp3", 0, L"Short", "ID3v2.4"},
        {"ape and v1", "ape.mp3", 3, std::wstring(40, L't'), "APEv2,ID3v1"},
        {"id3v2 and v1", "tool.mp3", 1, L"Short", "ID3v2.3,ID3v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetTaggingOption(L"Mp3TagDefault", c.d);
        const std::string path = Copy(c.fixture, "kinds.mp3");
        const std::string before = ReadFile(path);
        NTag t;
        t.Add(L"Title", c.title.c_str());
        ASSERT_EQ(HostWriteTags(path, t), 1u);
        EXPECT_EQ(Kinds(path), c.kinds);
        const std::string after = ReadFile(path);
        EXPECT_TRUE(Split(after).audio == Split(before).audio) << "the audio moved or changed";
        if (std::string(c.kinds).empty()) {
            EXPECT_TRUE(after == before);
            continue;
        }
        // The title reads back (as far as ID3v1 alone can hold it).
        const std::string title = Value(ReadTags(path), L"Title");
        if (std::string(c.kinds) == "ID3v1")
            EXPECT_EQ(title, std::string(XStr(c.title.c_str()).UTF8()).substr(0, 30));
        else
            EXPECT_EQ(title, std::string(XStr(c.title.c_str()).UTF8()));
    }
    SetTaggingOption(L"Mp3TagDefault", 0);
}

TEST_F(Mp3Tags, Id3v1LimitsOfATagSet)
{
    const struct {
        std::vector<std::pair<const wchar_t*, std::wstring>> fields;
        bool v10, exceeds;
    } cases[] = {
        {{{L"title", std::wstring(30, L'x')}, {L"ARTIST", L"A"}, {L"Album", L"B"}, {L"Year", L"1999"}, {L"Track", L"3"}},
         false, false},
        {{{L"Title", std::wstring(31, L'x')}}, false, true},
        {{{L"Comment", std::wstring(28, L'x')}}, false, false},
        {{{L"Comment", std::wstring(29, L'x')}}, false, true},
        {{{L"Comment", std::wstring(30, L'x')}}, true, false},
        {{{L"Genre", L"grunge"}}, false, false},
        {{{L"Genre", L"Shoegaze Revival"}}, false, true},
        {{{L"Genre", L""}}, false, false},
        {{{L"Title", L"Caf\u00e9"}}, false, false},
        {{{L"Title", L"\u0141\u00f3d\u017a"}}, false, true},
        {{{L"Composer", L"x"}}, false, true},
        {{{L"_cdtoc", L""}}, false, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        NTag t;
        for (const auto& [name, value] : cases[i].fields)
            t.Add(name, value.c_str());
        EXPECT_EQ(clDecoder_MP3::TagsExceedID3v1(t, cases[i].v10), cases[i].exceeds) << i;
    }
}

// What we write reads back with mutagen and eyeD3 in both ID3v2 versions;
// text Windows-1252 cannot hold keeps its characters whatever the encoding
// setting says; the audio stays as it was.
TEST_F(Mp3Tags, WritesReadBackWithMutagenAndEyeD3)
{
    const std::string cover = ReadFile(P("cover.jpg"));
    const std::string audioMd5 = tagtest::AudioMd5(P("plain.mp3"));
    const struct {
        uint32_t version, encoding;
        const char* id3;
        const char* titleEncoding;  // mutagen's number for the title frame
    } cases[] = {
        {0, 0, "(2, 3, 0)", "1"},   // v2.3, ANSI: the Japanese title goes UTF-16
        {3, 0, "(2, 4, 0)", "1"},   // v2.4, ANSI: UTF-16 as well
        {0, 1, "(2, 3, 0)", "1"},
        {3, 2, "(2, 4, 0)", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.encoding));
        SetTaggingOption(L"Mp3TagDefault", 3);
        SetTaggingOption(L"Mp3ID3v2Version", c.version);
        SetTaggingOption(L"Mp3ID3v2UnicodeEncode", c.encoding);
        const std::string path = Copy("plain.mp3", "write.mp3");
        NTag t;
        t.Add(L"Title", L"\u65e5\u672c\u306e\u6b4c");
        t.Add(L"Artist", L"Caf\u00e9 Band");
        t.Add(L"Album", L"Plain Album");
        t.Add(L"Track", L"3/12");
        t.Add(L"Year", L"2004");
        t.Add(L"Genre", L"Rock");
        t.Add(L"Comment", L"Some words");
        t.Add(L"Album Artist", L"\u0141\u00f3d\u017a");
        t.AddBytes(L"_albumart_1_Front Album Cover", cover.data(), int64_t(cover.size()));
        t.Add(L"_riff_1", L"dropped");
        CapturedReport log(scratch / "write.log");
        ASSERT_EQ(HostWriteTags(path, t, &log.report), 1u) << log.Text();
        EXPECT_TRUE(log.Has("' for write access: Opened")) << log.Text();

        const std::string m = Mutagen(path);
        EXPECT_NE(m.find("version " + std::string(c.id3)), std::string::npos) << m;
        EXPECT_NE(m.find("TIT2 ['\u65e5\u672c\u306e\u6b4c'] " + std::string(c.titleEncoding)), std::string::npos) << m;
        EXPECT_NE(m.find("TPE1 ['Caf\u00e9 Band']"), std::string::npos) << m;
        EXPECT_NE(m.find("TPE2 ['\u0141\u00f3d\u017a']"), std::string::npos) << m;
        EXPECT_NE(m.find("TRCK ['3/12']"), std::string::npos) << m;
        EXPECT_NE(m.find("APIC 3 image/jpeg " + flactest::Md5Hex(cover)), std::string::npos) << m;
        EXPECT_NE(m.find("no ape"), std::string::npos) << m;
        const std::string e = EyeD3(path);
        EXPECT_NE(e.find("title \u65e5\u672c\u306e\u6b4c\n"), std::string::npos) << e;
        EXPECT_NE(e.find("artist Caf\u00e9 Band\n"), std::string::npos) << e;
        EXPECT_NE(e.find("track (3, 12)\n"), std::string::npos) << e;
        EXPECT_NE(e.find("images [(3, " + std::to_string(cover.size()) + ")]"), std::string::npos) << e;
        EXPECT_EQ(tagtest::AudioMd5(path), audioMd5);

        const NTag back = ReadTags(path);
        EXPECT_EQ(Value(back, L"Title"), "\u65e5\u672c\u306e\u6b4c");
        EXPECT_EQ(Value(back, L"Album Artist"), "\u0141\u00f3d\u017a");
        EXPECT_LT(back.IndexOf(L"_riff_1"), 0);

        // Writing back what was read changes nothing (with ANSI text the
        // ID3v2 writer makes a Latin-1 frame beyond ASCII anew, which moves
        // it to the front: the frames stay the same).
        const std::string written = ReadFile(path);
        const std::string framesBefore = Mutagen(path);
        NTag again = back;
        for (int64_t i = again.Count() - 1; i >= 0; --i)
            if (XStrEqualNoCase(again.GetAt(i)->Name.p, L"replaygain_track_gain"))
                again.RemoveAt(i);
        ASSERT_EQ(HostWriteTags(path, again), 1u);
        if (c.encoding != 0) {
            EXPECT_TRUE(ReadFile(path) == written) << "a write of what was read changed the file";
        }
        EXPECT_EQ(Mutagen(path), framesBefore);
        EXPECT_EQ(ReadFile(path).size(), written.size());
    }
    SetTaggingOption(L"Mp3ID3v2Version", 0);
    SetTaggingOption(L"Mp3ID3v2UnicodeEncode", 0);
}

// Frames a tag holds more than once (ratings of two players, comments and
// lyrics in two languages, user texts whose names differ in case, private
// frames of two owners) all come through a write of another field, whether
// the write names that field alone, as a change set or is the set read with
// it changed, and a removal of another field, as mutagen reads them. A
// write of the rating replaces both ratings.
TEST_F(Mp3Tags, FramesGivenMoreThanOnceSurviveAWriteOfAnotherField)
{
    const std::string path = Copy("plain.mp3", "twice.mp3");
    Shell(std::string(tagtest::Python()) + " -c " +
          Q("import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1, POPM, COMM, USLT, TXXX, PRIV\n"
            "t = ID3()\nt.add(TIT2(encoding=3, text='Old'))\nt.add(TPE1(encoding=3, text='Artist'))\n"
            "t.add(POPM(email='a@example.org', rating=64, count=3))\n"
            "t.add(POPM(email='b@example.org', rating=255))\n"
            "t.add(COMM(encoding=3, lang='eng', desc='', text='english'))\n"
            "t.add(COMM(encoding=3, lang='deu', desc='', text='deutsch'))\n"
            "t.add(USLT(encoding=3, lang='eng', desc='', text='la'))\n"
            "t.add(USLT(encoding=3, lang='deu', desc='', text='lo'))\n"
            "t.add(TXXX(encoding=3, desc='MOOD', text='calm'))\n"
            "t.add(TXXX(encoding=3, desc='mood', text='happy'))\n"
            "t.add(PRIV(owner='one', data=b'1'))\nt.add(PRIV(owner='two', data=b'2'))\n"
            "t.save(sys.argv[1])\n") +
          " " + Q(path));
    NTag readWithTitle = ReadTags(path);
    readWithTitle.Find(L"Title")->Value = L"New";
    // (What the LAME header gives is no frame of the tag.)
    readWithTitle.RemoveAll(L"replaygain_track_gain");
    NTag title, rating;
    title.Add(L"Title", L"New");
    rating.Add(L"Rating", L"6");
    STTagEdit edit;
    edit.set.Add(L"Title", L"New");
    const std::string comments = "COMM::deu ['deutsch'] None None\nCOMM::eng ['english'] None None\n";
    const std::string ratings = "POPM:a@example.org None 64 3\nPOPM:b@example.org None 255 None\n";
    const std::string others = "PRIV:one:1 None None None\nPRIV:two:2 None None None\n";
    const std::string rest = "TXXX:MOOD ['calm'] None None\nTXXX:mood ['happy'] None None\n"
                             "USLT::deu lo None None\nUSLT::eng la None None\n";
    const std::string artist = "TPE1 ['Artist'] None None\n";
    const std::string newTitle = "TIT2 ['New'] None None\n", oldTitle = "TIT2 ['Old'] None None\n";
    const struct Case {
        const char* name;
        std::function<bool(const std::string&)> write;
        std::string frames;
    } cases[] = {
        {"title alone", [&](const std::string& f) { return HostWriteTags(f, title) == 1u; },
         comments + ratings + others + newTitle + artist + rest},
        {"title as a change set", [&](const std::string& f) { return containertest::ModuleEdit(f, edit); },
         comments + ratings + others + newTitle + artist + rest},
        {"the set read, title changed", [&](const std::string& f) { return HostWriteTags(f, readWithTitle) == 1u; },
         comments + ratings + others + newTitle + artist + rest},
        {"artist removed", [&](const std::string& f) { return HostDeleteTags(f, {L"Artist"}) == 1u; },
         comments + ratings + others + oldTitle + rest},
        {"rating set", [&](const std::string& f) { return HostWriteTags(f, rating) == 1u; },
         comments + "POPM:Windows Media Player 9 Series None 128 0\n" + others + oldTitle + artist + rest},
    };
    std::string expected, args;
    for (const Case& c : cases) {
        const std::string copy = scratch / ("case" + std::to_string(&c - cases) + ".mp3");
        WriteFile(copy, ReadFile(path));
        EXPECT_TRUE(c.write(copy)) << c.name;
        expected += std::string("== ") + c.name + "\n" + c.frames;
        args += " " + Q(copy) + " " + Q(c.name);
    }
    // mutagen's frames of every copy, sorted: text, rating and count.
    const std::string script = "import sys\nfrom mutagen.id3 import ID3\n"
                               "for n, what in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                               "    print('== ' + what)\n"
                               "    for f in sorted(ID3(n).values(), key=lambda x: x.HashKey):\n"
                               "        print(f.HashKey, getattr(f, 'text', None), getattr(f, 'rating', None), "
                               "getattr(f, 'count', None))\n";
    EXPECT_EQ(Shell(std::string(tagtest::Python()) + " -c " + Q(script) + args), expected);
    EXPECT_EQ(tagtest::AudioMd5(scratch / "case0.mp3"), tagtest::AudioMd5(path));
}

// The ID3v2 tag keeps padding ("Mp3TagPadding", 1024 bytes when not set): a
// change that fits is written in place, the audio staying where it is; one
// that does not replaces the file, the audio unchanged.
TEST_F(Mp3Tags, PaddingTakesChangesThatFit)
{
    auto inode = [](const std::string& path) {
        struct stat st{};
        stat(path.c_str(), &st);
        return st.st_ino;
    };
    SetTaggingOption(L"Mp3TagDefault", 3);
    const std::string path = Copy("plain.mp3", "pad.mp3");
    const std::string audio = Split(ReadFile(path)).audio;
    NTag t;
    t.Add(L"Title", L"First");
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    const std::string first = ReadFile(path);
    const size_t tagSize = Split(first).id3v2.size();
    EXPECT_GE(tagSize, 1024u);
    const auto ino = inode(path);
    t.Clear();
    t.Add(L"Title", L"A somewhat longer title than before");
    t.Add(L"Comment", std::wstring(500, L'c').c_str());
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_EQ(inode(path), ino) << "the change fitted the padding";
    EXPECT_EQ(ReadFile(path).size(), first.size());
    EXPECT_EQ(Split(ReadFile(path)).audio, audio);
    // More than the padding: the file is replaced.
    t.Clear();
    t.Add(L"Comment", std::wstring(5000, L'c').c_str());
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_NE(inode(path), ino);
    EXPECT_EQ(Split(ReadFile(path)).audio, audio);
    EXPECT_EQ(Value(ReadTags(path), L"Title"), "A somewhat longer title than before");
    // The setting names the padding.
    SetTaggingOption(L"Mp3TagPadding", 0);
    const std::string bare = Copy("plain.mp3", "bare.mp3");
    t.Clear();
    t.Add(L"Title", L"First");
    ASSERT_EQ(HostWriteTags(bare, t), 1u);
    EXPECT_LT(Split(ReadFile(bare)).id3v2.size(), 100u);
    SetTaggingOption(L"Mp3TagPadding", 1024);
    SetTaggingOption(L"Mp3TagDefault", 0);
}

TEST_F(Mp3Tags, DeleteRemovesNamedFieldsOrEveryTag)
{
    const struct {
        const char* fixture;
        std::vector<std::wstring> names;
        const char* kinds;
        std::vector<std::pair<const wchar_t*, std::string>> left;
    } cases[] = {
        {"tool.mp3", {}, "", {}},
        {"ape.mp3", {}, "", {}},
        {"mutagen.mp3", {}, "", {}},
        {"tool.mp3", {L"Title"}, "ID3v2.3,ID3v1", {{L"Title", ""}, {L"Artist", "Tool Artist"}}},
        {"ape.mp3", {L"Title", L"Artist"}, "ID3v1", {{L"Title", ""}, {L"Artist", ""}, {L"Genre", "Rock"}}},
        // An APE tag whose every item goes is removed.
        {"mutagen.mp3", {L"_albumart_1_Front Album Cover", L"Album"}, "ID3v2.4",
         {{L"Album", ""}, {L"Title", "Mutagen T\u00eftle"}}},
        {"mutagen.mp3", {L"NotThere"}, "ID3v2.4", {{L"Title", "Mutagen T\u00eftle"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.names.size()));
        const std::string path = Copy(c.fixture, "delete.mp3");
        const std::string audio = Split(ReadFile(path)).audio;
        ASSERT_EQ(HostDeleteTags(path, c.names), 1u);
        EXPECT_EQ(Kinds(path), c.kinds);
        EXPECT_EQ(Split(ReadFile(path)).audio, audio);
        const NTag back = ReadTags(path);
        for (const auto& [name, value] : c.left)
            EXPECT_EQ(Value(back, name), value) << Fields(back, "_albumart_");
        if (c.names.size() == 2 && std::string(c.fixture) == "mutagen.mp3") {
            EXPECT_LT(back.IndexOf(L"_albumart_1_Front Album Cover"), 0);
        }
    }
    // A missing file is refused and not created.
    EXPECT_EQ(HostDeleteTags(scratch / "missing.mp3", {}), 0u);
    EXPECT_FALSE(cztest::Exists(scratch / "missing.mp3"));
    NTag t;
    t.Add(L"Title", L"x");
    EXPECT_EQ(HostWriteTags(scratch / "missing.mp3", t), 0u);
    EXPECT_FALSE(cztest::Exists(scratch / "missing.mp3"));
}

// A file the decoder plays is one the writers take, wherever its first
// frame lies: after more than a read block of zeros or rubbish (behind an
// ID3v2 tag or not). What is written reads back with mutagen and ffprobe,
// and the audio is left as it was.
TEST_F(Mp3Tags, WritesFilesThatPlayWhateverLiesBeforeTheirFrames)
{
    std::mt19937 rng(11);
    std::string rubbish(100000, '\0');
    for (char& c : rubbish)
        c = char(rng());
    const std::string audio = ReadFile(P("plain.mp3"));
    const std::string reference = ReadFile(Encoded("cbr.mp3.s16"));
    const std::string id3v2 = ReadFile(P("tool.mp3")).substr(0, Split(ReadFile(P("tool.mp3"))).id3v2.size());
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"100 KB of zeros", std::string(100000, '\0') + audio},
        {"100 KB of rubbish", rubbish + audio},
        {"an ID3v2 tag and 70 KB of zeros", id3v2 + std::string(70000, '\0') + audio},
    };
    SetTaggingOption(L"Mp3TagDefault", 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / "junk.mp3";
        WriteFile(path, c.bytes);
        ASSERT_TRUE(Decode(path, Mp3Request(kOpenDecode)).pcm == reference) << "the audio does not play whole";
        const std::string md5 = tagtest::AudioMd5(path);
        NTag t;
        t.Add(L"Title", L"Written Title");
        t.Add(L"Artist", L"Written Artist");
        CapturedReport log(scratch / "junk.log");
        ASSERT_EQ(HostWriteTags(path, t, &log.report), 1u) << log.Text();
        const std::string m = Mutagen(path);
        EXPECT_NE(m.find("TIT2 ['Written Title']"), std::string::npos) << m;
        EXPECT_NE(m.find("TPE1 ['Written Artist']"), std::string::npos) << m;
        const std::string probe = Shell("ffprobe -v error -show_entries format_tags=title,artist -of default=nw=1 " + Q(path));
        EXPECT_NE(probe.find("TAG:title=Written Title"), std::string::npos) << probe;
        EXPECT_NE(probe.find("TAG:artist=Written Artist"), std::string::npos) << probe;
        EXPECT_EQ(tagtest::AudioMd5(path), md5);
        EXPECT_TRUE(Split(ReadFile(path)).audio == Split(c.bytes).audio) << "the audio moved or changed";
        EXPECT_TRUE(Decode(path, Mp3Request(kOpenDecode)).pcm == reference);
        ASSERT_EQ(HostDeleteTags(path, {}), 1u);
        EXPECT_EQ(Kinds(path), "");
        EXPECT_TRUE(Split(ReadFile(path)).audio == Split(c.bytes).audio);
    }
    SetTaggingOption(L"Mp3TagDefault", 0);
}

// A file the decoder refuses is refused by the writers too, byte for byte
// as it was: an ID3v2 header that claims more than the file holds, and a
// file without MPEG audio. A full disk fails the write with the old file.
TEST_F(Mp3Tags, RefusalsAndAFullDiskLeaveTheFile)
{
    NTag t;
    t.Add(L"Title", L"New");
    t.Add(L"Comment", std::wstring(20000, L'c').c_str());

    std::string lying = ReadFile(P("tool.mp3"));
    lying[6] = 0x7F;  // the size field claims about 256 MiB
    const std::string lyingPath = scratch / "lying.mp3";
    WriteFile(lyingPath, lying);
    CapturedReport log(scratch / "refused.log");
    EXPECT_EQ(HostWriteTags(lyingPath, t, &log.report), 0u);
    EXPECT_TRUE(log.Has("claims more bytes than the file holds")) << log.Text();
    EXPECT_TRUE(ReadFile(lyingPath) == lying);
    EXPECT_EQ(HostDeleteTags(lyingPath, {}), 0u);
    EXPECT_TRUE(ReadFile(lyingPath) == lying);

    const std::string text = scratch / "text.mp3";
    WriteFile(text, std::string(10000, 'x'));
    log.Reset();
    EXPECT_EQ(HostWriteTags(text, t, &log.report), 0u);
    EXPECT_TRUE(log.Has("holds no MPEG audio")) << log.Text();
    EXPECT_EQ(ReadFile(text), std::string(10000, 'x'));

    // A file another process holds locked is neither written nor changed.
    {
        const std::string path = Copy("tool.mp3", "locked.mp3");
        const std::string old = ReadFile(path);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_SH), 0);
        EXPECT_EQ(HostWriteTags(path, t), 0u);
        EXPECT_EQ(HostDeleteTags(path, {}), 0u);
        EXPECT_TRUE(ReadFile(path) == old);
        close(fd);
        std::filesystem::remove(path);
    }

    for (const char* fixture : {"tool.mp3", "ape.mp3", "plain.mp3"}) {
        SCOPED_TRACE(fixture);
        SetTaggingOption(L"Mp3TagDefault", 4);
        const std::string path = Copy(fixture, "full.mp3");
        const std::string old = ReadFile(path);
        CapturedReport full(scratch / "full.log");
        const int status = containertest::RunWithFileSizeLimit(old.size() + 4096, [&] {
            return HostWriteTags(path, t, &full.report) == 1;
        });
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(ReadFile(path) == old);
        EXPECT_TRUE(full.Has("disk full?")) << full.Text();
        EXPECT_EQ(fstest::Names(scratch.path).size(), 5u) << "nothing left beside the files";
    }
    SetTaggingOption(L"Mp3TagDefault", 0);
}

// A file of no audio as LAME makes it (its Info frame and one frame) is
// one the decoder reads whatever tags follow its frames, so the writers
// take it too: a change to an album reaches such a track as well, which
// otherwise keeps its old tags and is listed as an album of its own.
TEST_F(Mp3Tags, WritesAFileOfNoAudioWhateverTagsFollowItsFrames)
{
    const struct {
        const char* fixture;
        const char* kinds;     // after the write
        const char* oldTitle;  // before it
    } cases[] = {
        {"silent.mp3", "APEv2,ID3v1", ""},
        {"silent-lame.mp3", "ID3v2.3,ID3v1", "Lame Title"},
        {"silent-v1.mp3", "APEv2,ID3v1", "V1 Title"},
        {"silent-ape.mp3", "APEv2", "Ape Title"},
        {"silent-ape-v1.mp3", "APEv2,ID3v1", "Ape Title"},
    };
    NTag t;
    t.Add(L"Title", L"New");
    t.Add(L"Disc", L"2/2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string path = Copy(c.fixture, "silent.mp3");
        const std::string audio = Split(ReadFile(path)).audio;
        ASSERT_FALSE(audio.empty());
        EXPECT_EQ(Value(ReadTags(path), L"Title"), c.oldTitle);
        CapturedReport log(scratch / "silent.log");
        ASSERT_EQ(HostWriteTags(path, t, &log.report), 1u) << log.Text();
        EXPECT_EQ(Kinds(path), c.kinds);
        EXPECT_TRUE(Split(ReadFile(path)).audio == audio);
        const NTag back = ReadTags(path);
        EXPECT_EQ(Value(back, L"Title"), "New");
        EXPECT_EQ(Value(back, L"Disc"), "2/2");
        const std::string other = Mutagen(path);
        EXPECT_TRUE(other.find("TIT2 ['New']") != std::string::npos || other.find("ape Title New") != std::string::npos)
            << other;
    }
}

// A kill at any moment of a write or a deletion leaves each tag old or new
// and the audio as it was (a write into two tag kinds may be killed between
// them); a write into one kind leaves the old or the new file.
struct KillCase {
    const char* name;
    const char* fixture;
    uint32_t d;
    int length;       // of a comment of 'k's; 0: delete every tag
    int replaces;     // as killtest::Options::replaces
    bool oneKind;     // a single tag is written: old or new file only
    bool prepare = false;  // an ID3v2 tag with padding written first (unkilled)
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class Mp3TagKill : public Mp3Tags, public testing::WithParamInterface<KillCase>
{
};

TEST_P(Mp3TagKill, LeavesEachTagOldOrNew)
{
    const KillCase& c = GetParam();
    SetTaggingOption(L"Mp3TagDefault", c.d);
    const std::string path = scratch / "kill.mp3";
    WriteFile(path, ReadFile(P(c.fixture)));
    if (c.prepare) {
        NTag t;
        t.Add(L"Title", L"Prepared");
        ASSERT_EQ(HostWriteTags(path, t), 1u);
    }
    const Mp3Parts old = Split(ReadFile(path));
    killtest::Options o;
    o.seed = unsigned(std::hash<std::string>()(c.name));
    o.replaces = c.replaces;
    auto write = [&c](const std::string& p) {
        if (c.length == 0)
            return HostDeleteTags(p, {}) == 1;
        NTag t;
        t.Add(L"Comment", std::wstring(size_t(c.length), L'k').c_str());
        return HostWriteTags(p, t) == 1;
    };
    if (!c.oneKind) {
        // The new parts, from an unkilled write on a copy.
        const std::string copy = scratch / "copy" ;
        ::mkdir(copy.c_str(), 0700);
        WriteFile(copy + "/kill.mp3", ReadFile(path));
        ASSERT_TRUE(write(copy + "/kill.mp3"));
        const Mp3Parts fresh = Split(ReadFile(copy + "/kill.mp3"));
        std::filesystem::remove_all(copy);
        o.between = [old, fresh](const std::string& p) -> std::string {
            const Mp3Parts now = Split(ReadFile(p));
            if (now.audio != old.audio)
                return "the audio changed";
            if (now.id3v2 != old.id3v2 && now.id3v2 != fresh.id3v2)
                return "an ID3v2 tag that is neither";
            if (now.ape != old.ape && now.ape != fresh.ape)
                return "an APE tag that is neither";
            if (now.id3v1 != old.id3v1 && now.id3v1 != fresh.id3v1)
                return "an ID3v1 block that is neither";
            return "";
        };
    }
    EXPECT_EQ(killtest::CheckKilledWrites(path, write, o), "");
}

INSTANTIATE_TEST_SUITE_P(
    Mp3, Mp3TagKill,
    testing::Values(KillCase{"Id3v2Grows", "mutagen.mp3", 0, 20000, 1, true},
                    KillCase{"Id3v2InPadding", "plain.mp3", 3, 100, 0, true, true},
                    KillCase{"NewId3v2", "plain.mp3", 3, 100, 1, true},
                    KillCase{"ApeGrowsAndId3v1", "ape.mp3", 0, 5000, -1, false},
                    KillCase{"Id3v2AndId3v1", "tool.mp3", 0, 20000, -1, false},
                    KillCase{"DeleteEveryTag", "tool.mp3", 0, 0, -1, false}),
    [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

} // namespace
