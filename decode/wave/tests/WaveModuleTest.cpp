// The Wave module through the decoder host, over files made by ffmpeg and
// sox, checked against ffmpeg's decode and ffprobe's and exiftool's reading
// of what we write.
#include "decode/wave/WaveModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/text/Md5.h"
#include "decode/host/ModuleFile.h"
#include "decode/host/SnDecoder.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/riff/tests/RIFFTestSupport.h"
#include "kz/tests/WebPeers.h"

using namespace rifftest;
using containertest::FfmpegMd5s;
using containertest::Md5Job;
using tagtest::Q;

namespace {

std::string U8(const XStr& s)
{
    return s.UTF8();
}

// The XStr is returned by value, so W(x).p is good until the end of the full expression that makes
// it. Passing it straight into a call works; a pointer that must last longer needs a named XStr
// behind it, as pathText and p in Host do.
XStr W(const std::string& s)
{
    return XStr(s.c_str(), true);
}

// Unpacks a raw tag block into a map from name to bytes. A null block, or one FromRaw refuses,
// gives an empty map, and of two elements with one name the later stays. The map owns its strings,
// so it outlives the decoder's buffers. Looking up a missing name with [] adds it as an empty
// string, so absence has to be tested with count() before that.
std::map<std::string, std::string> Elements(const uint8_t* raw, uint32_t size)
{
    std::map<std::string, std::string> out;
    NTag t;
    if (raw && t.FromRaw(raw, size))
        for (int64_t i = 0; i < t.Count(); ++i)
            out[t.GetAt(i)->Name.UTF8()] = t.GetAt(i)->Data.size && t.GetAt(i)->Value.IsEmpty()
                                                ? std::string(reinterpret_cast<char*>(t.GetAt(i)->Data.ptr),
                                                              t.GetAt(i)->Data.size)
                                                : std::string(t.GetAt(i)->Value.UTF8());
    return out;
}

// The fixture keeps two places apart: the tool-made files under dir, reached through F() and read
// by the tests, and scratch, where Copy() puts what a test changes. A write to an F() path would
// change the input of whatever runs later in the same process.
class WaveModule : public tagtest::ToolFixture {
protected:
    // Static because SetUpTestSuite fills it before a fixture object exists, and F() builds paths
    // from it there.
    static std::string dir;

    static std::string F(const std::string& name) { return dir + "/" + name; }

    // The tool-made files are made once for every test process of the build
    // (a run of each tool is slow on a loaded machine) and copied into this
    // process's folder, where tests write.
    static void SetUpTestSuite()
    {
        // The common front of the ffmpeg commands. The sine source runs at 44100 Hz by default, so
        // an output without -ar holds 44,100 samples for its one second, and one with -ar 48000
        // holds 48,000; the property checks rely on both counts.
        const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 ";
        // The commands are joined with && so that the first failing tool stops the chain. For
        // riff0.wav, seek=4 puts the four zero bytes over the RIFF size field, and conv=notrunc is
        // needed because dd would otherwise cut the file off after them.
        const std::string make =
            sine + "-ac 2 -metadata title=ListTitle -metadata artist=ListArtist -c:a pcm_s16le pcm16.wav" +
            // A RIFF size of 0, as a writer leaves it that never came back to fill it in.
            " && cp pcm16.wav riff0.wav && printf '\\0\\0\\0\\0' | dd of=riff0.wav bs=1 seek=4 conv=notrunc status=none" +
            " && " + sine + "-af aformat=channel_layouts=5.1 -c:a pcm_s24le ext24.wav" +
            " && " + sine + "-ac 1 -ar 48000 -c:a pcm_f32le float.wav" +
            " && " + sine + "-ac 2 -ar 48000 -c:a pcm_s16le -rf64 always rf64.wav" +
            " && " + sine +
            "-ac 2 -write_bext 1 -metadata description=BextDescription -metadata originator=Cadenzio -metadata "
            "time_reference=4800 -c:a pcm_s16le bwf.wav" +
            " && " + sine + "-ac 1 -ar 8000 -c:a pcm_alaw alaw.wav" +
            " && " + sine + "-ac 2 -b:a 128k -c:a libmp3lame mp3.wav" +
            " && sox -n -r 44100 -b 16 -c 2 sox.wav synth 1 sine 440";
        const std::string shared = tagtest::SharedFixtureDir("wavemodule", make);
        dir = tagtest::FixtureDir("wave");
        // The overload with an error code does not throw, so a failed copy ends up as text in
        // SetupError() along with the failures of the tools.
        std::error_code ec;
        std::filesystem::copy(shared, dir,
                              std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive, ec);
        if (ec)
            tagtest::SetupError() += "cannot copy the fixtures of " + shared + "\n";
        cztest::WriteFile(F("mutagen_write.py"), kMutagenWrite);
        cztest::WriteFile(F("mutagen_dump.py"), kMutagenDump);
    }

    // ID3 chunks of other writers: mutagen's (2.3 and 2.4, the latter beside
    // ffmpeg's LIST chunk), a tag of ffmpeg's MP3 muxer, and a picture; made
    // by the tests that use them (each test runs in a process of its own).
    static void MakeId3Fixtures()
    {
        static bool made = false;
        if (made)
            return;
        // Set before the tools run, so the files are made at most once in a process, whatever the
        // outcome.
        made = true;
        tagtest::SetupShell("ffmpeg -v error -y -f lavfi -i color=red:s=16x16 -frames:v 1 " + Q(F("pic.jpg")));
        for (const char* v : {"3", "4"}) {
            // The two inputs differ on purpose: sox.wav has no LIST chunk, so mutagen23.wav
            // carries ID3 alone, while pcm16.wav brings ffmpeg's LIST chunk into mutagen24.wav.
            // The expected "ID3" and "LIST & ID3" properties depend on this. mutagen edits in
            // place, hence the copy first.
            const std::string to = F(std::string("mutagen2") + v + ".wav");
            cztest::WriteFile(to, cztest::ReadFile(F(*v == '3' ? "sox.wav" : "pcm16.wav")));
            tagtest::SetupShell(std::string(tagtest::Python()) + " " + Q(F("mutagen_write.py")) + " " + Q(to) +
                                " 'Mutagen 2." + v + "' " + v + " " + Q(F("pic.jpg")));
        }
        // The MP3 file serves as a source for its leading ID3v2.4 tag, which LeadingId3Tag cuts
        // out and a test puts into a WAVE chunk.
        tagtest::SetupShell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -ac 1 -c:a libmp3lame "
                            "-id3v2_version 4 -metadata title='Ffmpeg Title' -metadata album='Ffmpeg Album' " +
                            Q(F("tagged.mp3")));
        // A failing ASSERT leaves this function but not the test that called it, which is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(tagtest::SetupError().empty()) << tagtest::SetupError();
    }

    // mutagen: argv file, title, ID3 version, picture file.
    static constexpr const char* kMutagenWrite = R"(import sys
from mutagen.wave import WAVE
from mutagen.id3 import TIT2, TPE1, TPE2, TALB, TRCK, APIC, PRIV
w = WAVE(sys.argv[1])
w.add_tags()
w.tags.add(TIT2(encoding=3, text=sys.argv[2]))
w.tags.add(TPE1(encoding=1, text='Id3 Artist'))
w.tags.add(TALB(encoding=0, text='Id3 Album'))
w.tags.add(TPE2(encoding=0, text='Id3 Band'))
w.tags.add(TRCK(encoding=0, text='7'))
w.tags.add(PRIV(owner='cadenzio.test', data=b'private bytes'))
w.tags.add(APIC(encoding=0, mime='image/jpeg', type=3, desc='', data=open(sys.argv[4], 'rb').read()))
w.save(v2_version=int(sys.argv[3]))
)";
    // The ID3 chunk as mutagen reads it: "version 2.x" and a line per frame.
    static constexpr const char* kMutagenDump = R"(import sys
from mutagen.wave import WAVE
for f in sys.argv[1:]:
    print('== ' + f)
    t = WAVE(f).tags
    if t is None:
        print('no tag')
    else:
        print('version 2.%d' % t.version[1])
        for k in sorted(t.keys()):
            print(t[k].pprint())
)";

    // What mutagen reads of each file, in the order given (one run).
    static std::vector<std::string> Mutagen(const std::vector<std::string>& files)
    {
        // One Python process dumps all the files, and the output is then cut apart at the "==
        // path" lines the script prints. The result has one entry per input, at the same index, so
        // callers can pair it with their own case tables.
        std::string cmd = std::string(tagtest::Python()) + " " + Q(F("mutagen_dump.py"));
        for (const std::string& f : files)
            cmd += " " + Q(f);
        const std::string out = tagtest::Shell(cmd);
        std::vector<std::string> each;
        for (const std::string& f : files) {
            // The own header is searched without a leading newline because the first one starts
            // the output; the next header is searched with it, from one character further on. A
            // file whose header is missing gives an empty string, and the last file's part runs to
            // the end of the output.
            const size_t at = out.find("== " + f + "\n");
            const size_t next = at == std::string::npos ? at : out.find("\n== ", at + 1);
            each.push_back(at == std::string::npos ? std::string() : out.substr(at, next == std::string::npos ? next : next - at));
        }
        return each;
    }
    static std::string Mutagen(const std::string& file) { return Mutagen(std::vector<std::string>{file})[0]; }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;

    // A copy to write to.
    std::string Copy(const std::string& name)
    {
        std::string to = scratch / name;
        cztest::WriteFile(to, cztest::ReadFile(F(name)));
        return to;
    }

    // Stores a number under the Tagging settings key. The module reads these at each write, so a
    // Host that is already loaded follows the change. A value stays until it is set again: later
    // blocks of a test inherit what earlier ones stored, so a test that loops over settings must
    // set every value it depends on.
    static void Setting(const wchar_t* name, uint32_t value)
    {
        XStr key;
        SettingsFamilyKey(key, L"\\Tagging");
        ASSERT_TRUE(XRegistry::SetDWORD(value, name, SettingsRootHKCU(), key.p));
    }
};

std::string WaveModule::dir;

// A host with the Wave module loaded for a path, reporting into a file.
struct Host {
    // Declared before dec, so it is built first and destroyed last. The decoder is given a pointer
    // to log.report, which must be valid for as long as the decoder can write to it.
    CapturedReport log;
    clSnDecoder dec;
    explicit Host(const std::string& logPath) : log(logPath)
    {
        // The path serves to pick the module by its extension; the name check then makes sure that
        // the Wave module answered and not another that takes the same files.
        EXPECT_TRUE(dec.LoadFor(L"x.wav", &log.report));
        EXPECT_STREQ(XStr(dec.GetName()).UTF8(), "Wave");
    }
    // Clears the request before filling it, so nothing from an earlier open is left in it. The
    // request holds a bare pointer to the path, so the text is kept in pathText until the next
    // Open. Returns the decoder's own answer, 1 on success.
    uint32_t Open(const std::string& path, uint32_t flags, STDecoderOpen& request)
    {
        request = STDecoderOpen{};
        pathText = W(path);
        request.Path = pathText.p;
        request.Flags = flags;
        return dec.Open(&request);
    }
    // Every decoded byte; the block formats must all be `format`.
    std::string DecodeAll()
    {
        std::string out;
        // The bound turns a decoder that does not report its end into a failed comparison instead
        // of a hanging test. A failing block appends a marker, so a partial decode cannot equal
        // the expected bytes.
        for (int guard = 0; guard < 100000; ++guard) {
            STDecodeBlock b{};
            if (!dec.DecodeBlock(&b))
                return out + "<failed>";
            // The data is taken before the end flag is looked at, because the last block may carry
            // both.
            if (b.Data && b.Size)
                out.append(reinterpret_cast<char*>(b.Data), b.Size);
            if (b.EndOfStream)
                break;
        }
        return out;
    }
    // Sends the tags the way a host does: flattened into one raw block, with the path in Text1 and
    // the byte count in Number. The query points into raw and p, so both must stay alive until Set
    // returns.
    bool WriteTags(const std::string& path, const NTag& tags)
    {
        XMem raw;
        tags.ToRaw(raw);
        STDecoderQuery q{};
        XStr p = W(path);
        q.Text1 = p.p;
        q.Data = raw.ptr;
        q.Number = uint32_t(raw.size);
        return dec.Set(L"IDTags", &q) == 1;
    }
    XStr pathText;
};

// Gives the digest as lower-case hex, high nibble first (byte 0x3A becomes "3a"), which is the
// form md5sum prints, so the two strings can be compared directly.
std::string Md5(const std::string& bytes)
{
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, bytes.data(), bytes.size());
    unsigned char d[16];
    Md5Final(d, &ctx);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

// Digest of the first audio stream as ffmpeg decodes it to headerless samples, so it covers the
// same bytes as DecodeAll. md5sum prints the file name after the digest; the first 32 characters
// are the digest itself.
std::string FfmpegRaw(const std::string& file, const std::string& format)
{
    return tagtest::Shell("ffmpeg -v error -i " + Q(file) + " -map 0:a -f " + format + " - | md5sum").substr(0, 32);
}

} // namespace

TEST_F(WaveModule, OpensWithInformationPropertiesAndTags)
{
    // One file with its expected format and a selection of properties; properties that are not
    // listed are not compared. bps is in bits per second: for the 5.1 file, 6 channels of 3 bytes
    // make 18 bytes a frame, so 44100 * 18 * 8. For the compressed files it is the rate of the
    // payload, 128000 for the MP3 one.
    struct Case {
        const char* file;
        int channels, rate, bits;
        int64_t bps;
        int64_t lengthMs;
        std::map<std::string, std::string> props;
    };
    const Case cases[] = {
        {"pcm16.wav", 2, 44100, 16, 44100 * 4 * 8, 1000,
         {{"Audio Quality", "CD  (Lossless)"},
          {"Encoder Settings", "PCM"},
          {"Wave Header", "Wave Format PCM"},
          {"Channel Mapping", "Left, Right"},
          {"Sample Count", "44,100"},
          {"Gapless", "Yes"},
          {"ID Tag", "LIST"},
          {"Contains", "ID Tag [LIST]"}}},
        {"ext24.wav", 6, 44100, 24, 44100 * 18 * 8, 1000,
         {{"Audio Quality", "Perfect  (Lossless)"},
          {"Wave Header", "Wave Format Extensible"},
          {"Channel Mapping", "Left,  Right,  Center,  Sub-woofer,  Back Left,  Back Right"}}},
        {"float.wav", 1, 48000, 32, 48000 * 4 * 8, 1000,
         {{"Encoder Settings", "IEEE Float"}, {"Channel Mapping", "Center"}, {"Audio Quality", "DVD  (Lossless)"}}},
        {"rf64.wav", 2, 48000, 16, 48000 * 4 * 8, 1000, {{"Audio Quality", "DAT  (Lossless)"}, {"Sample Count", "48,000"}}},
        {"bwf.wav", 2, 44100, 16, 44100 * 4 * 8, 1000, {{"ID Tag", "LIST & BEXT v1"}, {"Contains", "ID Tag [LIST & BEXT v1]"}}},
        {"alaw.wav", 1, 8000, 8, 8000 * 8, 1000,
         {{"Encoder Settings", "Unknown ACM ID: 6"}, {"Audio Quality", "Low  (Lossy)"}, {"Gapless", "No"}}},
        {"mp3.wav", 2, 44100, 16, 128000, 1000, {{"Encoder Settings", "MPEG-1 Layer 3"}, {"Audio Quality", "Medium  (Lossy)"}}},
        {"sox.wav", 2, 44100, 16, 44100 * 4 * 8, 1000, {{"Audio Quality", "CD  (Lossless)"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Host h(scratch / "log");
        STDecoderOpen r;
        ASSERT_EQ(h.Open(F(c.file), kOpenInfo | kOpenTags | kOpenProperties, r), 1u) << h.log.Text();
        EXPECT_EQ(r.Info.WFXEx.Format.nChannels, c.channels);
        EXPECT_EQ(int(r.Info.WFXEx.Format.nSamplesPerSec), c.rate);
        EXPECT_EQ(r.Info.WFXEx.Format.wBitsPerSample, c.bits);
        EXPECT_EQ(r.Info.bps, c.bps);
        // The tolerance is a little more than one MP3 frame: 1152 samples at 44100 Hz last about
        // 26 ms.
        EXPECT_NEAR(double(r.Info.Lengthmsec), double(c.lengthMs), 30);
        auto props = Elements(r.PropData, r.PropSize);
        for (const auto& [name, value] : c.props)
            EXPECT_EQ(props[name], value) << name;
        auto tags = Elements(r.TagData, r.TagSize);
        // The numbering of the internal chunk elements starts at "fmt " for every file here,
        // including the RF64 one, where the format puts a "ds64" chunk ahead of it.
        EXPECT_EQ(tags["_riff_1"], "fmt ");
        h.dec.Close(nullptr);
    }
    Host h(scratch / "log");
    STDecoderOpen r;
    ASSERT_EQ(h.Open(F("pcm16.wav"), kOpenTags, r), 1u);
    auto tags = Elements(r.TagData, r.TagSize);
    EXPECT_EQ(tags["Title"], "ListTitle");
    EXPECT_EQ(tags["Artist"], "ListArtist");
    // ffmpeg's LIST chunk lies between "fmt " and "data" in this file, yet "data" is number 2: the
    // tag chunk is read as tags and takes no number.
    EXPECT_EQ(tags["_riff_2"], "data");
    ASSERT_EQ(h.Open(F("bwf.wav"), kOpenTags, r), 1u);
    tags = Elements(r.TagData, r.TagSize);
    EXPECT_EQ(tags["Description"], "BextDescription");
    EXPECT_EQ(tags["Originator"], "Cadenzio");
    EXPECT_EQ(tags["TimeReference"], "4800");
}

TEST_F(WaveModule, DecodesLikeFfmpegAndSeeksToTheFrame)
{
    // blockAlign is the size of one frame in bytes, channels times bytes per sample, and turns
    // frame numbers into offsets in the decoded bytes. riff0.wav has the same audio as pcm16.wav
    // under a RIFF size of 0 and must decode in full all the same.
    const struct {
        const char* file;
        const char* ffmpegFormat;
        uint32_t blockAlign;
    } cases[] = {
        {"pcm16.wav", "s16le", 4}, {"ext24.wav", "s24le", 18}, {"float.wav", "f32le", 4},
        {"rf64.wav", "s16le", 4},  {"sox.wav", "s16le", 4},   {"riff0.wav", "s16le", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A new Host for each file, so the decode range set at the end of one round cannot reach
        // the first open of the next.
        Host h(scratch / "log");
        STDecoderOpen r;
        ASSERT_EQ(h.Open(F(c.file), kOpenDecode, r), 1u) << h.log.Text();
        const std::string all = h.DecodeAll();
        EXPECT_EQ(Md5(all), FfmpegRaw(F(c.file), c.ffmpegFormat));
        // A seek lands on the frame's bytes.
        const uint64_t frame = 12345;
        // Positions are given in frames. For pcm16.wav frame 12345 starts at byte 12345 * 4 =
        // 49380 of the decoded data and at about 279.9 ms. The frame is well inside the one-second
        // files, and 64 bytes are enough to show an offset that is wrong by a frame or a sample.
        ASSERT_EQ(h.dec.SetPosition(frame), 1u);
        STDecodeBlock b{};
        ASSERT_EQ(h.dec.DecodeBlock(&b), 1u);
        ASSERT_GE(b.Size, 64u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Data), 64), all.substr(frame * c.blockAlign, 64));
        EXPECT_NEAR(double(b.PositionMsec), 12345.0 * 1000 / r.Info.WFXEx.Format.nSamplesPerSec, 1);
        // A decode range: the frames from 1000 to 3000.
        STDecoderQuery q{};
        // The end is exclusive: 1000 to 3000 gives 2000 frames. The range is set first and takes
        // effect at the open that follows. For pcm16.wav that is 8000 bytes starting at byte 4000,
        // and FileSize then tells the size of the range instead of that of the file.
        q.RangeStart = 1000;
        q.RangeEnd = 3000;
        ASSERT_EQ(h.dec.Set(L"Set Decode Range", &q), 1u);
        ASSERT_EQ(h.Open(F(c.file), kOpenDecode, r), 1u);
        EXPECT_EQ(r.Info.FileSize, int64_t(2000 * c.blockAlign));
        EXPECT_EQ(h.DecodeAll(), all.substr(1000 * c.blockAlign, 2000 * c.blockAlign));
    }
}

TEST_F(WaveModule, CompressedPayloads)
{
    // A-law: information and tags, but no decoder.
    Host h(scratch / "log");
    STDecoderOpen r;
    ASSERT_EQ(h.Open(F("alaw.wav"), kOpenInfo | kOpenTags | kOpenProperties, r), 1u);
    EXPECT_EQ(h.Open(F("alaw.wav"), kOpenDecode, r), 0u);
    EXPECT_NE(h.log.Text().find("*** Error: Error Cannot Create Wave Decoder (Unknown ACM ID: 6)?"), std::string::npos);

    // MPEG: the length comes from the fact chunk, the audio from the MP3 module.
    Host m(scratch / "log2");
    ASSERT_EQ(m.Open(F("mp3.wav"), kOpenInfo, r), 1u);
    // The information describes what a decode would deliver, 16-bit PCM, and not the MPEG format
    // in the file's own header.
    EXPECT_EQ(r.Info.WFXEx.Format.wFormatTag, kWaveFormatPCM);
    EXPECT_EQ(r.Info.WFXEx.Format.wBitsPerSample, 16);
    const std::string probe = tagtest::Shell("ffprobe -v error -show_entries stream=duration -of csv=p=0 " + Q(F("mp3.wav")));
    EXPECT_NEAR(double(r.Info.Lengthmsec), std::stod(probe) * 1000, 30);
    const uint32_t opened = m.Open(F("mp3.wav"), kOpenDecode, r);
    // The MP3 module may be missing from a build or unable to load. The test asks the module table
    // which is the case and then demands the matching result: a first block with audio in it, or a
    // refused open with its message in the log.
    bool mp3Module = false;
    for (int i = 0; i < DecoderModuleCount(); ++i)
        if (XStrEqualExact(DecoderModuleRow(i)->Name, L"MP3-mpeg123"))
            mp3Module = DecoderModuleAvailable(i);
    if (mp3Module) {
        ASSERT_EQ(opened, 1u) << m.log.Text();
        STDecodeBlock b{};
        ASSERT_EQ(m.dec.DecodeBlock(&b), 1u);
        EXPECT_GT(b.Size, 0u);   // the first block already holds audio
    } else {
        EXPECT_EQ(opened, 0u);
        EXPECT_NE(m.log.Text().find("*** Error: Error loading MP3 Sub-Decoder"), std::string::npos) << m.log.Text();
    }
}

TEST_F(WaveModule, TagWritesFollowTheSettingsAndReadBack)
{
    // Digest of the audio before any tag is written. It is compared again after each kind of edit,
    // as moving or resizing chunks must leave the samples alone.
    const std::string md5 = tagtest::AudioMd5(F("sox.wav"));
    auto probe = [](const std::string& file) {
        return tagtest::Shell("ffprobe -v error -show_entries format_tags -of default=nw=1 " + Q(file));
    };
    {
        // Default settings on a file without tags: LIST at the end, then ID3.
        std::string f = Copy("sox.wav");
        Host h(scratch / "log");
        NTag t;
        t.Add(L"Title", L"New Title");
        t.Add(L"Album", L"The Album");
        t.Add(L"Track", L"4");
        ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
        const std::string bytes = cztest::ReadFile(f);
        auto walked = Walk(bytes);
        // At least "fmt ", "data", LIST and "id3 " must be there; the assertion also keeps the
        // index walked.size() - 2 below from running under zero.
        ASSERT_GE(walked.size(), 4u);
        EXPECT_EQ(walked[walked.size() - 2].code, "LIST") << Layout(bytes);
        EXPECT_EQ(walked.back().code, "id3 ") << Layout(bytes);
        EXPECT_EQ(tagtest::AudioMd5(f), md5);
        const std::string p = probe(f);
        EXPECT_NE(p.find("TAG:title=New Title"), std::string::npos) << p;
        EXPECT_NE(p.find("TAG:album=The Album"), std::string::npos) << p;
        EXPECT_NE(p.find("TAG:track=4"), std::string::npos) << p;
        // The second reader confirms which code was written for the album: exiftool lists it as
        // Product in the RIFF group, its name for IPRD. The other album setting is tested further
        // down and gives ISRC.
        const std::string x = tagtest::Shell("exiftool -s -RIFF:Title -RIFF:Product " + Q(f));
        EXPECT_NE(x.find("New Title"), std::string::npos) << x;
        EXPECT_NE(x.find("The Album"), std::string::npos) << x;

        // "Description" makes a bext chunk first in the file, not a LIST entry.
        NTag d;
        d.Add(L"Description", L"Broadcast words");
        d.Add(L"Title", L"Second");
        ASSERT_TRUE(h.WriteTags(f, d)) << h.log.Text();
        const std::string after = cztest::ReadFile(f);
        EXPECT_EQ(Walk(after).front().code, "bext") << Layout(after);
        EXPECT_EQ(BodyOf(after, "LIST").find("Broadcast"), std::string::npos);
        const std::string m2 = Mutagen(f);
        EXPECT_EQ(m2.find("Broadcast"), std::string::npos) << m2;
        EXPECT_NE(m2.find("TIT2=Second"), std::string::npos) << m2;
        EXPECT_EQ(tagtest::AudioMd5(f), md5);
        // ffprobe lists the broadcast description as "comment". The album was not part of the
        // second write, so finding it here shows that a write changes the fields it names and
        // keeps the rest.
        const std::string p2 = probe(f);
        EXPECT_NE(p2.find("TAG:comment=Broadcast words"), std::string::npos) << p2;
        EXPECT_NE(p2.find("TAG:title=Second"), std::string::npos) << p2;
        EXPECT_NE(p2.find("TAG:album=The Album"), std::string::npos) << p2;
        const std::string x2 = tagtest::Shell("exiftool -s -Description " + Q(f));
        EXPECT_NE(x2.find("Broadcast words"), std::string::npos) << x2;

        // Deleting one name takes it out of every chunk; no names, all of them.
        ASSERT_EQ(h.dec.DeleteATag(W(f).p, L"Title\0"), 1u) << h.log.Text();
        const std::string p3 = probe(f);
        EXPECT_EQ(p3.find("TAG:title="), std::string::npos) << p3;
        EXPECT_NE(p3.find("TAG:album=The Album"), std::string::npos) << p3;
        EXPECT_NE(p3.find("TAG:comment=Broadcast words"), std::string::npos) << p3;
        ASSERT_EQ(h.dec.DeleteATag(W(f).p, nullptr), 1u) << h.log.Text();
        const std::string gone = cztest::ReadFile(f);
        EXPECT_EQ(BodyOf(gone, "LIST"), "");
        EXPECT_EQ(BodyOf(gone, "bext"), "");
        EXPECT_EQ(BodyOf(gone, "id3 "), "");
        EXPECT_EQ(tagtest::AudioMd5(f), md5);
    }
    {
        // LIST before the audio into a JUNK chunk: the data does not move.
        Setting(kWaveLISTPos, 1);
        Setting(kWaveLISTTrack, 1);
        Setting(kWaveLISTAlbum, 1);
        const std::string audio(4000, '\x11');
        std::string f = scratch / "junk.wav";
        cztest::WriteFile(f, Wave(Chunk("fmt ", Fmt16()) + Junk(3000) + Chunk("data", audio)));
        // The expected place of the audio: "fmt " takes bytes 12 to 35, the JUNK chunk runs from
        // 36 over 8 + 3000 bytes, so "data" starts at 3044 and must still do so after the write.
        const size_t dataAt = Walk(cztest::ReadFile(f)).back().at;
        Host h(scratch / "log");
        NTag t;
        t.Add(L"Track", L"9");
        t.Add(L"Album", L"In ISRC");
        ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
        const std::string bytes = cztest::ReadFile(f);
        // The old JUNK space is split without a gap. LIST at 36 takes 8 + 30 bytes and ends at 74;
        // the JUNK chunk left over takes 8 + 2962 and ends at 3044, where the audio was. The ID3
        // chunk goes behind the audio, 8 + 4000 bytes further.
        EXPECT_EQ(Layout(bytes), "fmt :16@12 LIST:30@36 JUNK:2962@74 data:4000@" + std::to_string(dataAt) + " id3 :52@" +
                                     std::to_string(dataAt + 4008) + " ");
        // With both settings at 1 the track goes under TRCK and the album under ISRC. The texts
        // are stored with their terminating null, so the expected strings need explicit lengths.
        // The body adds up to 4 + 10 + 16 = 30 bytes.
        EXPECT_EQ(BodyOf(bytes, "LIST"), "INFO" + Chunk("TRCK", std::string("9\0", 2)) + Chunk("ISRC", std::string("In ISRC\0", 8)));
        EXPECT_EQ(BodyOf(bytes, "data"), audio);
        // "(none)" writes nothing to an untagged file.
        Setting(kWaveTagDefault, 2);
        std::string g = Copy("sox.wav");
        const std::string before = cztest::ReadFile(g);
        // Nothing to write is still a success here. The same setting makes a write fail when the
        // file has a LIST chunk that cannot hold one of the fields; that case is in
        // FieldsTheListCannotHoldAreWrittenOrRefused.
        ASSERT_TRUE(h.WriteTags(g, t));
        EXPECT_EQ(cztest::ReadFile(g), before);
    }
}

TEST_F(WaveModule, WritesToDamagedOrFullFilesFailAndChangeNothing)
{
    NTag t;
    t.Add(L"Title", L"x");
    t.Add(L"Description", L"y");
    const std::string data(400, '\x22');
    // Three ways a file can be unfit for editing: two stray zero bytes that put the next chunk
    // header out of place, a data chunk stating 100000 bytes where 400 follow, and a RIFF file
    // whose form is not WAVE. Chunk edits rest on the chunk sizes, so the module must refuse these
    // before changing a byte, for writes and deletes alike.
    const std::string damaged[] = {
        Wave(Chunk("fmt ", Fmt16()) + std::string(2, '\0') + Chunk("data", data)),
        Wave(Chunk("fmt ", Fmt16()) + Chunk("data", data, 100000)),
        "RIFF" + LE(4, 4) + "AVI ",
    };
    for (const std::string& bytes : damaged) {
        std::string f = scratch / "bad.wav";
        cztest::WriteFile(f, bytes);
        Host h(scratch / "log");
        EXPECT_FALSE(h.WriteTags(f, t));
        EXPECT_EQ(h.dec.DeleteATag(W(f).p, nullptr), 0u);
        EXPECT_NE(h.log.Text().find("*** Error: "), std::string::npos);
        EXPECT_EQ(cztest::ReadFile(f), bytes);
    }
    // A full disk while the audio moves.
    std::string f = Copy("pcm16.wav");
    const std::string before = cztest::ReadFile(f);
    NTag big;
    big.Add(L"Description", L"moves the audio");
    // The file may grow by 100 bytes, but a "bext" chunk needs at least 8 + 602, and this file has
    // no padding to take that from. The audio therefore has to move, and the write runs out of
    // room while doing so. The result 0 is WriteTags answering false.
    const int r = WithFileSizeLimit(before.size() + 100, [&] {
        Host h(scratch / "log3");
        return h.WriteTags(f, big);
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cztest::ReadFile(f), before);
}

TEST_F(WaveModule, AnswersItsQueries)
{
    Host h(scratch / "log");
    STDecoderQuery q{};
    ASSERT_EQ(h.dec.Get(L"Decodes", &q), 1u);
    EXPECT_EQ(U8(XStr(q.Text1)) + "|" + U8(XStr(q.Text2)), ".wav|Wave");
    q.Index = 1;
    ASSERT_EQ(h.dec.Get(L"Decodes", &q), 1u);
    EXPECT_EQ(U8(XStr(q.Text2)), "Broadcast Wave Format");
    q.Index = 7;
    ASSERT_EQ(h.dec.Get(L"StreamingDecodes", &q), 1u);
    EXPECT_EQ(U8(XStr(q.Text1)), "application/x-wave");
    // Index picks the option and Number the choice within it. Choice 4 is the last, 16 KB, the
    // same value that the tests store in WaveLISTPaddingSize; asking for number 5 answers 0, which
    // is how a caller finds the end of the list.
    q.Index = 5;
    q.Number = 4;
    ASSERT_EQ(h.dec.Get(L"ID Tag Options", &q), 1u);
    EXPECT_EQ(U8(XStr(q.Text1)) + "|" + U8(XStr(q.Text2)) + "|" + U8(XStr(q.Text3)),
              "LIST Padding Size|Tagging\\WaveLISTPaddingSize|16 KB");
    q.Number = 5;
    EXPECT_EQ(h.dec.Get(L"ID Tag Options", &q), 0u);
    // This request has no path: packets from outside are refused on account of the flag, with a
    // message in the report.
    STDecoderOpen r{};
    r.Flags = kOpenExternalPackets;
    EXPECT_EQ(h.dec.Open(&r), 0u);
    EXPECT_NE(h.log.Text().find("Error cannot decode external-packet data."), std::string::npos);
}

TEST_F(WaveModule, BextTakesRoomFromPaddingAndLargeChunksKeepTheirCode)
{
    const std::string audio(400, '\x33');
    // Two bytes over the size up to which a chunk's content is handed out with the tags. Such a
    // chunk is listed by its code alone, while the three bytes of "abcd" follow their code, as in
    // "abcdxyz". After the write its body must still be whole in the file.
    const std::string big(kWaveRiffElementLimit + 2, 'b');
    std::string f = scratch / "padded.wav";
    cztest::WriteFile(f, Wave(Chunk("fmt ", Fmt16()) + Junk(1000) + Chunk("data", audio) + Chunk("abcd", "xyz") +
                              Chunk("big ", big)));
    Host h(scratch / "log");
    STDecoderOpen r;
    ASSERT_EQ(h.Open(f, kOpenTags, r), 1u) << h.log.Text();
    auto tags = Elements(r.TagData, r.TagSize);
    EXPECT_EQ(tags["_riff_1"], "fmt ");
    EXPECT_EQ(tags["_riff_2"], "data");
    EXPECT_EQ(tags["_riff_3"], "abcdxyz");
    EXPECT_EQ(tags["_riff_4"], "big ");
    h.dec.Close(nullptr);

    const size_t dataAt = Walk(cztest::ReadFile(f))[2].at;
    NTag t;
    t.Add(L"Description", L"In the padding");
    // With this setting no LIST or ID3 tag is made. The description still gets its "bext" chunk,
    // as the setting does not govern that one.
    Setting(kWaveTagDefault, 2);
    ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
    const std::string bytes = cztest::ReadFile(f);
    // The new chunk is cut out of the padding: "bext" at 36 takes 8 + 602 bytes and ends at 646,
    // and the remaining JUNK chunk of 8 + 390 bytes ends at 1044, where the audio already was. 602
    // bytes is the fixed part of a "bext" body. The comparison stops there, so the chunks behind
    // the audio are left out of it.
    const std::string expected = "fmt :16@12 bext:602@36 JUNK:390@646 data:400@" + std::to_string(dataAt) + " ";
    EXPECT_EQ(Layout(bytes).substr(0, expected.size()), expected);
    EXPECT_EQ(BodyOf(bytes, "data"), audio);
    EXPECT_EQ(BodyOf(bytes, "big "), big);
}

TEST_F(WaveModule, StreamsFromAnAddress)
{
    TempDir tmp;
    TestCA ca;
    ASSERT_TRUE(ca.Make(tmp.Path() + "/ca"));
    NginxPeer nginx;
    const std::string www = tmp.Path() + "/nginx";
    // sub_filter answers chunked, without a length and without ranges.
    ASSERT_TRUE(nginx.Start(www, ca,
                            "    location /framed/ { alias " + www +
                                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"));
    cztest::WriteFile(nginx.Www() + "/a.wav", cztest::ReadFile(F("pcm16.wav")));
    // The reference is the module's own decode of the local file, made with a separate Host so
    // that the streaming one starts fresh.
    const std::string local = [&] {
        Host h(scratch / "log0");
        STDecoderOpen r;
        EXPECT_EQ(h.Open(F("pcm16.wav"), kOpenDecode, r), 1u);
        return h.DecodeAll();
    }();

    Host h(scratch / "log");
    STDecoderOpen r;
    ASSERT_EQ(h.Open(nginx.Url("/a.wav"), kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties, r), 1u)
        << h.log.Text();
    // From an address the module gives neither tags nor chunk elements, even though the request
    // asks for tags; the properties and the length are still filled in.
    EXPECT_TRUE(Elements(r.TagData, r.TagSize).empty());
    auto props = Elements(r.PropData, r.PropSize);
    EXPECT_EQ(props["Audio Quality"], "CD  (Lossless)");
    EXPECT_EQ(props.count("Riff Chunks"), 0u);
    EXPECT_EQ(props["Sample Count"], "44,100");
    EXPECT_EQ(r.Info.Lengthmsec, 1000);
    EXPECT_EQ(h.DecodeAll(), local);
    // Ranges: the seek is a new request.
    ASSERT_EQ(h.dec.SetPosition(1000), 1u) << h.log.Text();
    STDecodeBlock b{};
    ASSERT_EQ(h.dec.DecodeBlock(&b), 1u);
    ASSERT_GE(b.Size, 64u);
    // Frame 1000 of 16-bit stereo starts at byte 1000 * 4 = 4000.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Data), 64), local.substr(4000, 64));

    // Without ranges the audio plays from the start, and a seek fails.
    ASSERT_EQ(h.Open(nginx.Url("/framed/a.wav"), kOpenDecode, r), 1u) << h.log.Text();
    EXPECT_EQ(h.DecodeAll(), local);
    EXPECT_EQ(h.dec.SetPosition(10), 0u);

    // Streams are scanned as files are: an RF64 file, and one whose RIFF
    // size is 0, decode as they do from a local path.
    for (const char* name : {"rf64.wav", "riff0.wav"}) {
        SCOPED_TRACE(name);
        cztest::WriteFile(nginx.Www() + "/" + name, cztest::ReadFile(F(name)));
        Host l(scratch / "log1");
        ASSERT_EQ(l.Open(F(name), kOpenDecode, r), 1u) << l.log.Text();
        const std::string fromFile = l.DecodeAll();
        // The same file is served in two ways: with a length and ranges, and through /framed/ in
        // chunks without either. The second way must give the same audio although the stream can
        // only be read forward.
        for (const std::string& url : {nginx.Url(std::string("/") + name), nginx.Url(std::string("/framed/") + name)}) {
            ASSERT_EQ(h.Open(url, kOpenDecode | kOpenInfo, r), 1u) << h.log.Text();
            EXPECT_EQ(h.DecodeAll(), fromFile) << url;
        }
    }
}


namespace {

// The ID3v2 tag at the start of a file (an MP3 file's).
std::string LeadingId3Tag(const std::string& file)
{
    if (file.size() < 10 || file.compare(0, 3, "ID3") != 0)
        return std::string();
    // The size is stored as four bytes of seven bits each, high bit clear, and leaves out the
    // 10-byte header, which is added below. For example 00 00 02 01 means 2 * 128 + 1 = 257, so
    // the tag takes 267 bytes.
    const uint32_t size = uint32_t(uint8_t(file[6])) << 21 | uint32_t(uint8_t(file[7])) << 14 |
                          uint32_t(uint8_t(file[8])) << 7 | uint32_t(uint8_t(file[9]));
    return file.substr(0, 10 + size);
}

// A version 2.3 tag header over a frames area of `claimed` bytes.
std::string Id3Header(uint32_t claimed)
{
    // The length 6 is needed because the literal contains nulls. The size is split into groups of
    // seven bits: 5000 becomes 00 00 27 08 in hex, since 39 * 128 + 8 = 5000. `claimed` need not
    // match the bytes that follow, which is what the damaged cases use.
    return std::string("ID3\x03\x00\x00", 6) + char((claimed >> 21) & 0x7F) + char((claimed >> 14) & 0x7F) +
           char((claimed >> 7) & 0x7F) + char(claimed & 0x7F);
}

// Builds a version 2.3 frame: four characters of name, the size, two zero flag bytes and the body.
// Unlike the tag size, a 2.3 frame size is a plain 32-bit big-endian number, so 200 is 00 00 00
// C8. A `stated` of 0 or more replaces the real size, to make a frame that lies about its length.
std::string Id3Frame(const std::string& id, const std::string& body, int64_t stated = -1)
{
    const uint64_t n = stated < 0 ? body.size() : uint64_t(stated);
    return id + char(n >> 24) + char((n >> 16) & 0xFF) + char((n >> 8) & 0xFF) + char(n & 0xFF) + std::string(2, '\0') +
           body;
}

} // namespace

TEST_F(WaveModule, ReadsId3ChunksOfOtherWriters)
{
    ASSERT_NO_FATAL_FAILURE(MakeId3Fixtures());
    // ffmpeg's tag in an "ID3 " chunk (the code in capitals) before the
    // audio, beside a bext chunk whose description must not win.
    const std::string tag = LeadingId3Tag(cztest::ReadFile(F("tagged.mp3")));
    ASSERT_FALSE(tag.empty());
    // 602 bytes are the fixed part of a broadcast chunk, and the description is its first field.
    // The rest stays zero, the version field included, which is why the property reads "BEXT v0".
    std::string bext(602, '\0');
    bext.replace(0, 9, "Bext Text");
    const std::string spliced = scratch / "ffmpeg_id3.wav";
    cztest::WriteFile(spliced, Wave(Chunk("bext", bext) + Chunk("fmt ", Fmt16()) + Chunk("ID3 ", tag) +
                                    Chunk("data", std::string(400, '\x44'))));
    // The table shows the order of the sources. Where ID3 and LIST both have a field the ID3 value
    // is expected, and what ID3 lacks is filled in from the others: "Encoded By" from LIST,
    // "Description" from "bext". The "Encoded By" text names the libavformat release that made the
    // fixture, so another ffmpeg needs another value here.
    const struct {
        std::string file;
        std::map<std::string, std::string> tags;
        std::string idTag;
        bool picture;
    } cases[] = {
        {F("mutagen23.wav"),
         {{"Title", "Mutagen 2.3"},
          {"Artist", "Id3 Artist"},
          {"Album", "Id3 Album"},
          {"Album Artist", "Id3 Band"},
          {"Track", "7"}},
         "ID3",
         true},
        // ID3 before LIST: ffmpeg's LIST chunk holds another title and artist.
        {F("mutagen24.wav"),
         {{"Title", "Mutagen 2.4"}, {"Artist", "Id3 Artist"}, {"Encoded By", "Lavf59.27.100"}},
         "LIST & ID3",
         true},
        {spliced, {{"Title", "Ffmpeg Title"}, {"Album", "Ffmpeg Album"}, {"Description", "Bext Text"}}, "ID3 & BEXT v0",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Host h(scratch / "log");
        STDecoderOpen r;
        ASSERT_EQ(h.Open(c.file, kOpenTags | kOpenProperties, r), 1u) << h.log.Text();
        auto tags = Elements(r.TagData, r.TagSize);
        for (const auto& [name, value] : c.tags)
            EXPECT_EQ(tags[name], value) << name;
        // Asked with count() first, since [] on this name would add an empty entry.
        EXPECT_EQ(tags.count("_albumart_1_Front Album Cover"), c.picture ? 1u : 0u);
        if (c.picture) {
            EXPECT_EQ(tags["_albumart_1_Front Album Cover"], cztest::ReadFile(F("pic.jpg")));
        }
        auto props = Elements(r.PropData, r.PropSize);
        EXPECT_EQ(props["ID Tag"], c.idTag);
        EXPECT_EQ(props["Contains"].find("Album Art") != std::string::npos, c.picture) << props["Contains"];
        // The tag chunk is no internal element.
        for (const auto& [name, value] : tags) {
            if (name.rfind("_riff_", 0) == 0) {
                EXPECT_TRUE(value.substr(0, 3) != "id3" && value.substr(0, 3) != "ID3") << name;
            }
        }
        h.dec.Close(nullptr);
    }
    // The module's field-name switch reaches the tag.
    Host h(scratch / "log");
    STDecoderQuery q{};
    q.Number = 1;
    // The answer to this call is 0 even though the value is taken: at the next open the TPE2 frame
    // comes out as "Orchestra" instead of "Album Artist".
    EXPECT_EQ(h.dec.Set(L"TPE2OptionOverride", &q), 0u);
    STDecoderOpen r;
    ASSERT_EQ(h.Open(F("mutagen23.wav"), kOpenTags, r), 1u) << h.log.Text();
    auto tags = Elements(r.TagData, r.TagSize);
    EXPECT_EQ(tags["Orchestra"], "Id3 Band");
    EXPECT_EQ(tags.count("Album Artist"), 0u);
}

TEST_F(WaveModule, Id3WritesFollowEverySettingAndReadBack)
{
    ASSERT_NO_FATAL_FAILURE(MakeId3Fixtures());
    const std::string jpeg = cztest::ReadFile(F("pic.jpg"));
    // The snowman has no place in Windows-1252, so neither chunk can fall back on a one-byte
    // encoding without losing it.
    const std::string title = "Ünïcødé Title ☃";
    // Each row is a full set of settings and the chunk order they must give. The version column
    // changes the setting between rows, but the tag made for a file without one is expected to be
    // version 2.3 in each row that has an ID3 chunk.
    const struct Case {
        const char* name;
        uint32_t creation, listPos, padding, paddingSize, version;
        const char* codes;   // the chunks after the write
    } cases[] = {
        {"default", 0, 0, 0, 0, 0, "fmt data LIST id3 "},
        {"ID3 only, v2.2 setting", 3, 0, 0, 0, 1, "fmt data id3 "},
        {"LIST only", 1, 0, 0, 0, 0, "fmt data LIST "},
        {"LIST before the audio with PAD, v2.21 setting", 0, 1, 1, 1, 2, "fmt LIST PAD data id3 "},
        {"no padding, 16 KB setting", 0, 1, 2, 4, 0, "fmt LIST data id3 "},
    };
    // Settings belong to the process and not to a file, so the loops call this before each write
    // and each delete; otherwise a file would be edited under the values of the last case.
    auto settings = [](const Case& c) {
        Setting(kWaveTagDefault, c.creation);
        Setting(kWaveLISTPos, c.listPos);
        Setting(kWaveLISTPadding, c.padding);
        Setting(kWaveLISTPaddingSize, c.paddingSize);
        Setting(kWaveID3v2Version, c.version);
    };
    // The tools run once over every case's file.
    std::vector<std::string> files;
    // Entry 0 is the untouched sox.wav, the reference for the comparison at the end of the test.
    std::vector<Md5Job> sums{{F("sox.wav"), "s16le", ""}};
    Host h(scratch / "log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings(c);
        const std::string f = scratch / ("case" + std::to_string(files.size()) + ".wav");
        cztest::WriteFile(f, cztest::ReadFile(F("sox.wav")));
        files.push_back(f);
        NTag t;
        t.Add(L"Title", W(title).p);
        t.Add(L"Artist", L"New Artist");
        t.Add(L"Album", L"New Album");
        t.Add(L"Track", L"5");
        // The LIST chunk alone holds no picture: with one such a write fails
        // (FieldsTheListCannotHoldAreWrittenOrRefused).
        if (c.creation != 1) {
            XMem pic;
            pic.Set(jpeg.data(), jpeg.size());
            t.AddData(NTag::MakeArtworkName(1, XStr(L"Front Album Cover"), XStr()).p, pic);
        }
        ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
        std::string codes;
        for (const Walked& w : Walk(cztest::ReadFile(f)))
            codes += w.code == "PAD " ? "PAD " : w.code.substr(0, w.code.find(' ')) + " ";
        EXPECT_EQ(codes, c.codes) << Layout(cztest::ReadFile(f));
        sums.push_back({f, "s16le", ""});

        STDecoderOpen r;
        ASSERT_EQ(h.Open(f, kOpenTags, r), 1u);
        auto ours = Elements(r.TagData, r.TagSize);
        // The LIST chunk holds what Windows-1252 cannot as UTF-8: the
        // title comes back whole from either chunk.
        EXPECT_EQ(ours["Title"], title);
        EXPECT_EQ(ours["Artist"], "New Artist");
        EXPECT_EQ(ours.count("_albumart_1_Front Album Cover"), c.creation != 1 ? 1u : 0u);
        h.dec.Close(nullptr);
        // ffprobe takes the LIST chunk when there is one.
        const std::string p = tagtest::Shell("ffprobe -v error -show_entries format_tags -of default=nw=1 " + Q(f));
        EXPECT_NE(p.find("TAG:album=New Album"), std::string::npos) << p;
        if (c.creation == 3) {
            EXPECT_NE(p.find("TAG:title=" + title), std::string::npos) << p;
        }
    }
    const std::vector<std::string> read = Mutagen(files);
    // The query is limited to the ID3v2.3 group, so a title in the LIST chunk does not show. That
    // lets the LIST-only case expect no title, and makes exiftool a second witness to the tag's
    // version.
    std::string exif = "exiftool -s -G1 -a -ID3v2_3:all";
    for (const std::string& f : files)
        exif += " " + Q(f);
    const std::string x = tagtest::Shell(exif);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& m = read[i];
        // With several files exiftool starts each one's part with a line of eight equals signs and
        // the path. The search for the next such line begins 8 characters on, to step over the own
        // mark. A file without a part gives an empty string, and the last part runs to the end.
        const size_t at = x.find("======== " + files[i]);
        const std::string xi = x.substr(at == std::string::npos ? x.size() : at, x.find("========", at + 8) - at);
        if (cases[i].creation == 1) {
            EXPECT_NE(m.find("no tag"), std::string::npos) << m;
            EXPECT_EQ(xi.find("Title"), std::string::npos) << xi;
            continue;
        }
        EXPECT_NE(m.find("version 2.3"), std::string::npos) << m;
        EXPECT_NE(m.find("TIT2=" + title), std::string::npos) << m;
        EXPECT_NE(m.find("TPE1=New Artist"), std::string::npos) << m;
        EXPECT_NE(m.find("TRCK=5"), std::string::npos) << m;
        EXPECT_NE(m.find("APIC="), std::string::npos) << m;
        EXPECT_NE(xi.find("Title                           : " + title), std::string::npos) << xi;
        EXPECT_NE(xi.find("Album                           : New Album"), std::string::npos) << xi;
        EXPECT_NE(xi.find("Picture"), std::string::npos) << xi;
    }

    // One name goes from every chunk; then all of them.
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        settings(cases[i]);
        ASSERT_EQ(h.dec.DeleteATag(W(files[i]).p, L"Artist\0"), 1u) << h.log.Text();
        // IART is the LIST code of the artist. The ID3 side of the same delete is checked below,
        // after one mutagen run over all the files.
        EXPECT_EQ(BodyOf(cztest::ReadFile(files[i]), "LIST").find("IART"), std::string::npos);
    }
    const std::vector<std::string> named = Mutagen(files);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(named[i].find("TPE1"), std::string::npos) << named[i];
        EXPECT_EQ(named[i].find("TIT2=" + title) != std::string::npos, cases[i].creation != 1) << named[i];
        settings(cases[i]);
        ASSERT_EQ(h.dec.DeleteATag(W(files[i]).p, nullptr), 1u) << h.log.Text();
        const std::string gone = cztest::ReadFile(files[i]);
        EXPECT_EQ(BodyOf(gone, "id3 "), "");
        EXPECT_EQ(BodyOf(gone, "LIST"), "");
        sums.push_back({files[i], "s16le", ""});
    }
    for (const std::string& m : Mutagen(files))
        EXPECT_NE(m.find("no tag"), std::string::npos) << m;
    // The audio after the writes and after the deletes.
    const std::vector<std::string> md5 = FfmpegMd5s(sums, scratch / "md5.");
    for (size_t i = 1; i < md5.size(); ++i)
        EXPECT_EQ(md5[i], md5[0]) << sums[i].file;
}

// An existing tag is edited as it is: it stays version 2.4 where a newly made one would be 2.3,
// and the frames the edit does not name, the private one and the picture among them, are carried
// over.
TEST_F(WaveModule, Id3RewriteKeepsTheTagsVersionAndOtherFrames)
{
    ASSERT_NO_FATAL_FAILURE(MakeId3Fixtures());
    std::string f = Copy("mutagen24.wav");
    const std::string md5 = tagtest::AudioMd5(f);
    Host h(scratch / "log");
    NTag t;
    t.Add(L"Title", L"Rewritten");
    ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
    const std::string m = Mutagen(f);
    EXPECT_NE(m.find("version 2.4"), std::string::npos) << m;
    EXPECT_NE(m.find("TIT2=Rewritten"), std::string::npos) << m;
    EXPECT_NE(m.find("TPE1=Id3 Artist"), std::string::npos) << m;
    EXPECT_NE(m.find("PRIV=cadenzio.test"), std::string::npos) << m;
    EXPECT_NE(m.find("APIC="), std::string::npos) << m;
    // Both chunks tell the same.
    EXPECT_NE(BodyOf(cztest::ReadFile(f), "LIST").find("Rewritten"), std::string::npos);
    const std::string x = tagtest::Shell("exiftool -s -G1 -a -ID3v2_4:Title -RIFF:Title " + Q(f));
    EXPECT_NE(x.find("[ID3v2_4]       Title                           : Rewritten"), std::string::npos) << x;
    EXPECT_NE(x.find("[RIFF]          Title                           : Rewritten"), std::string::npos) << x;
    // The picture goes by its name alone.
    ASSERT_EQ(h.dec.DeleteATag(W(f).p, L"_albumart_1_Front Cover\0"), 1u) << h.log.Text();
    const std::string m2 = Mutagen(f);
    EXPECT_EQ(m2.find("APIC"), std::string::npos) << m2;
    EXPECT_NE(m2.find("PRIV=cadenzio.test"), std::string::npos) << m2;
    EXPECT_EQ(tagtest::AudioMd5(f), md5);
}

TEST_F(WaveModule, Id3ChunkBeforeTheAudioUsesTheJunkAfterIt)
{
    // Our own tag, placed before the audio with room behind it.
    std::string g = Copy("sox.wav");
    Setting(kWaveTagDefault, 3);
    Host h(scratch / "log");
    NTag t;
    t.Add(L"Title", L"Short");
    // This write serves to get a real tag of the module's own making. Its body is then placed into
    // a hand-built file ahead of the audio, a position the settings alone do not lead to.
    ASSERT_TRUE(h.WriteTags(g, t)) << h.log.Text();
    const std::string tag = BodyOf(cztest::ReadFile(g), "id3 ");
    ASSERT_FALSE(tag.empty());
    const std::string audio(4000, '\x55');
    std::string f = scratch / "id3first.wav";
    cztest::WriteFile(f, Wave(Chunk("fmt ", Fmt16()) + Chunk("id3 ", tag) + Junk(2000) + Chunk("data", audio)));
    const auto before = Walk(cztest::ReadFile(f));
    const uint64_t dataAt = before.back().at;
    // The first byte after the JUNK chunk, which is where "data" begins. Growing and removing the
    // tag may shift the border between "id3 " and JUNK but must leave this end where it is.
    const uint64_t end = before[2].at + 8 + 2000;

    // Growing: the JUNK chunk gives the room.
    t.Set(L"Title", W(std::string(300, 'L')).p);
    ASSERT_TRUE(h.WriteTags(f, t)) << h.log.Text();
    std::string bytes = cztest::ReadFile(f);
    auto after = Walk(bytes);
    ASSERT_EQ(after.size(), 4u) << Layout(bytes);
    EXPECT_EQ(after[1].code, "id3 ");
    EXPECT_GT(after[1].size, tag.size() + 300);
    EXPECT_EQ(after[2].code, "JUNK");
    EXPECT_EQ(after[2].at + 8 + after[2].size, end);
    EXPECT_EQ(after[3].at, dataAt);
    EXPECT_EQ(BodyOf(bytes, "data"), audio);
    EXPECT_NE(Mutagen(f).find("TIT2=" + std::string(300, 'L')), std::string::npos);

    // Removing: the JUNK chunk takes the place.
    Setting(kWaveLISTPadding, 0);
    ASSERT_EQ(h.dec.DeleteATag(W(f).p, nullptr), 1u) << h.log.Text();
    bytes = cztest::ReadFile(f);
    // A single JUNK chunk now covers the place of the tag and of the old padding. Its header is at
    // 36, its body starts at 44, and so its size is end - 44.
    EXPECT_EQ(Layout(bytes), "fmt :16@12 JUNK:" + std::to_string(end - 44) + "@36 data:4000@" + std::to_string(dataAt) + " ");
    EXPECT_EQ(BodyOf(bytes, "data"), audio);
}

TEST_F(WaveModule, DamagedId3ChunksAndFullDisksLeaveTheFileAsItWas)
{
    const std::string audio(400, '\x66');
    // The first byte of a text frame is its encoding, 0 for Latin-1, and the length 4 keeps that
    // null from ending the string.
    const std::string title = Id3Frame("TIT2", std::string("\0Old", 4));
    // In the last row substr(4) drops "ID3" and the major version 3 from a valid header and the
    // literal puts back "ID3" with version 9, so the version byte is what differs. `rewritten`
    // tells whether a write is expected to succeed; reading gives no title in any of the three.
    const struct {
        const char* name;
        std::string body;
        bool rewritten;
    } cases[] = {
        // The header claims more than the chunk holds: not read, and
        // rewritten from the frames the chunk does hold.
        {"lying size", Id3Header(5000) + title + std::string(20, '\0'), true},
        // A frame runs past the end of the tag.
        {"cut frame", Id3Header(40) + Id3Frame("TIT2", std::string("\0Old", 4), 200) + std::string(20, '\0'), false},
        {"unknown version", "ID3\x09" + Id3Header(30).substr(4) + title + std::string(20, '\0'), false},
    };
    NTag t;
    t.Add(L"Title", L"New");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = scratch / "damaged.wav";
        const std::string file = Wave(Chunk("fmt ", Fmt16()) + Chunk("data", audio) + Chunk("id3 ", c.body));
        cztest::WriteFile(f, file);
        Host h(scratch / "log");
        STDecoderOpen r;
        ASSERT_EQ(h.Open(f, kOpenTags, r), 1u) << h.log.Text();
        EXPECT_EQ(Elements(r.TagData, r.TagSize).count("Title"), 0u);
        h.dec.Close(nullptr);
        EXPECT_EQ(h.WriteTags(f, t), c.rewritten);
        const std::string after = cztest::ReadFile(f);
        if (c.rewritten) {
            // The first 444 bytes are the 12-byte header, 24 bytes of "fmt " and 408 of "data".
            // The first 8 are left out because they hold the RIFF size, which changes with the
            // length of the tag.
            EXPECT_EQ(after.substr(0, 444).substr(8), file.substr(0, 444).substr(8));
            EXPECT_NE(Mutagen(f).find("TIT2=New"), std::string::npos);
        } else {
            EXPECT_NE(h.log.Text().find("*** Error: Error the ID3 tag in the 'id3 ' chunk cannot be rewritten"),
                      std::string::npos)
                << h.log.Text();
            EXPECT_EQ(after, file);
        }
    }

    // A full disk while a new chunk is appended, and while the audio moves
    // behind a growing chunk.
    std::string id3First = scratch / "id3first.wav";
    cztest::WriteFile(id3First, Wave(Chunk("fmt ", Fmt16()) + Chunk("id3 ", Id3Header(12) + title + std::string(2, '\0')) +
                                     Chunk("data", std::string(20000, '\x77'))));
    NTag big;
    big.Add(L"Title", W(std::string(3000, 'B')).p);
    // The two files fail at different steps: sox.wav gets a new chunk at its end, while in the
    // other file the growing tag pushes 20000 bytes of audio ahead of it. The title of 3000
    // characters is far more than the 100 bytes of room in both.
    for (const std::string& f : {Copy("sox.wav"), id3First}) {
        SCOPED_TRACE(f);
        const std::string before = cztest::ReadFile(f);
        // The child answers 3 for a write that was refused, so that a success (0) and most other
        // ways for a child to end are told apart from it.
        EXPECT_EQ(cztest::InChildOnFullDisk(before.size() + 100,
                                            [&] {
                                                Host h(scratch / "log2");
                                                return h.WriteTags(f, big) ? 0 : 3;
                                            }),
                  3);
        const std::string after = cztest::ReadFile(f);
        EXPECT_EQ(after.size(), before.size());
        // Compares with == and prints the offset of the first difference, as EXPECT_EQ would put
        // both binary files into the output.
        EXPECT_TRUE(after == before) << "first difference at "
                                     << std::mismatch(after.begin(), after.end(), before.begin(), before.end()).first -
                                            after.begin();
    }
}

// A file with ffmpeg's LIST-INFO chunk and no ID3 tag, edited as the tag
// editor's queue writes: a field the LIST chunk has no code for, or a
// picture, used to be dropped while the write answered success. Now an
// "id3 " chunk takes the whole set where the settings let a tag be made (it
// is read before the LIST, which gets its own fields too), and the write
// fails otherwise, naming what the LIST cannot hold.
TEST_F(WaveModule, FieldsTheListCannotHoldAreWrittenOrRefused)
{
    ASSERT_NO_FATAL_FAILURE(MakeId3Fixtures());
    const std::string md5 = tagtest::AudioMd5(F("pcm16.wav"));
    const std::string jpeg = cztest::ReadFile(F("pic.jpg"));
    const XStr cover = NTag::MakeArtworkName(1, XStr(L"Front Album Cover"), XStr());
    // `codes` and `mutagen` are checked in every case, `refused` in those with ok false. A refused
    // edit must leave the whole file alone, including the fields the LIST chunk could have taken:
    // in the LIST setting case the title is not written either.
    const struct Case {
        const char* name;
        uint32_t creation;   // "Tag Creation"
        std::vector<std::pair<const wchar_t*, const wchar_t*>> set;
        bool picture;        // a front cover with the set
        bool ok;
        const char* codes;   // the chunks after the write
        const char* mutagen; // what mutagen reads of the ID3 chunk
        const char* refused; // what the refusal names
    } cases[] = {
        {"default settings", 0, {{L"Title", L"New Title"}, {L"Album Artist", L"The Band"}}, false, true,
         "fmt LIST data id3 ", "TPE2=The Band", nullptr},
        {"ID3 setting", 3, {{L"Disc", L"2"}, {L"Composer", L"Someone"}}, false, true, "fmt LIST data id3 ",
         "TCOM=Someone", nullptr},
        {"LIST fields alone", 0, {{L"Title", L"New Title"}, {L"Genre", L"Folk"}}, false, true, "fmt LIST data ",
         "no tag", nullptr},
        {"LIST setting", 1, {{L"Title", L"New Title"}, {L"Album Artist", L"The Band"}}, false, false, "fmt LIST data ",
         "no tag", "'Album Artist'"},
        {"(none) setting", 2, {{L"Composer", L"Someone"}}, false, false, "fmt LIST data ", "no tag", "'Composer'"},
        {"picture, default settings", 0, {{L"Title", L"New Title"}}, true, true, "fmt LIST data id3 ", "APIC=",
         nullptr},
        {"picture alone, ID3 setting", 3, {}, true, true, "fmt LIST data id3 ", "APIC=", nullptr},
        {"picture, LIST setting", 1, {{L"Title", L"New Title"}}, true, false, "fmt LIST data ", "no tag",
         "the picture 'Front Album Cover'"},
        {"picture, (none) setting", 2, {{L"Composer", L"Someone"}}, true, false, "fmt LIST data ", "no tag",
         "'Composer', the picture 'Front Album Cover'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting(kWaveTagDefault, c.creation);
        const std::string f = Copy("pcm16.wav");
        const std::string before = cztest::ReadFile(f);
        ModuleFile m;
        ASSERT_TRUE(m.Load(W(f).p));
        STTagEdit edit;
        for (const auto& [name, value] : c.set)
            edit.set.Add(name, value);
        if (c.picture) {
            XMem pic;
            pic.Set(jpeg.data(), jpeg.size());
            edit.set.AddData(cover.p, pic);
        }
        ASSERT_EQ(m.Edit(edit), c.ok);
        const std::string after = cztest::ReadFile(f);
        std::string codes;
        // Padding is left out of the comparison, since this table is about which tag chunks exist
        // and where they stand. The trailing blanks of a code are trimmed, so "id3 " and "LIST"
        // both end in one space.
        for (const auto& chunk : Walk(after))
            if (chunk.code != "JUNK")
                codes += chunk.code.substr(0, chunk.code.find_last_not_of(' ') + 1) + " ";
        EXPECT_EQ(codes, c.codes) << Layout(after);
        EXPECT_NE(Mutagen(f).find(c.mutagen), std::string::npos) << Mutagen(f);
        if (!c.ok) {
            EXPECT_TRUE(after == before);
            // The refusal names what is left out in the module's report.
            Host h(scratch / "log");
            EXPECT_FALSE(h.WriteTags(f, edit.set));
            // The message names the fields in quotes and puts the picture last. A title is not
            // named, as the LIST chunk can hold it.
            EXPECT_NE(h.log.Text().find(std::string("*** Error: Error the LIST chunk cannot hold ") + c.refused +
                                        " and the settings make no ID3 tag, tags not written."),
                      std::string::npos)
                << h.log.Text();
            EXPECT_TRUE(cztest::ReadFile(f) == before);
            continue;
        }
        // Every field reads back, those of the LIST chunk that were not
        // edited included; the LIST chunk holds its own fields for readers
        // of that chunk alone.
        NTag read;
        ASSERT_TRUE(m.ReadTags(read));
        for (const auto& [name, value] : c.set)
            EXPECT_EQ(U8(read.GetValue(name)), U8(XStr(value))) << U8(XStr(name));
        if (c.picture) {
            const STInternalTag* p = read.Find(cover.p);
            EXPECT_TRUE(p && std::string(reinterpret_cast<const char*>(p->Data.ptr), size_t(p->Data.size)) == jpeg);
            const std::string streams =
                tagtest::Shell("ffprobe -v error -show_entries stream=codec_name:stream_disposition=attached_pic "
                               "-of compact=p=0 " + Q(f));
            EXPECT_NE(streams.find("codec_name=mjpeg|disposition:attached_pic=1"), std::string::npos) << streams;
        }
        EXPECT_EQ(U8(read.GetValue(L"Artist")), "ListArtist");
        EXPECT_EQ(BodyOf(after, "LIST").find("ListArtist") != std::string::npos, true);
        EXPECT_EQ(BodyOf(after, "LIST").find("Lavf") != std::string::npos, true);
        const std::string probe = tagtest::Shell("ffprobe -v error -show_entries format_tags -of default=nw=1 " + Q(f));
        EXPECT_NE(probe.find("TAG:artist=ListArtist"), std::string::npos) << probe;
        // Cases without a title in their set skip this, since their file rightly still shows
        // "ListTitle". For the others the old title must be gone from what ffprobe reads.
        if (edit.set.GetValue(L"Title").Length()) {
            EXPECT_NE(probe.find("TAG:title=New Title"), std::string::npos) << probe;
            EXPECT_EQ(probe.find("ListTitle"), std::string::npos) << probe;
        }
        EXPECT_EQ(tagtest::AudioMd5(f), md5);
        // Writing back what was read changes nothing.
        STTagEdit same;
        same.set = read;
        ASSERT_TRUE(m.Edit(same));
        EXPECT_TRUE(cztest::ReadFile(f) == after);
    }

    // A full disk while the new "id3 " chunk is appended leaves the file.
    Setting(kWaveTagDefault, 0);
    const std::string f = Copy("pcm16.wav");
    const std::string before = cztest::ReadFile(f);
    EXPECT_EQ(cztest::InChildOnFullDisk(before.size() + 40,
                                        [&] {
                                            ModuleFile m;
                                            STTagEdit edit;
                                            edit.set.Add(L"Album Artist", L"The Band");
                                            return m.Load(W(f).p) && m.Edit(edit) ? 0 : 3;
                                        }),
              3);
    EXPECT_TRUE(cztest::ReadFile(f) == before);
}

namespace {

// The sub-chunks of a LIST-INFO body: code and bytes as stored.
std::vector<std::pair<std::string, std::string>> InfoItems(const std::string& list)
{
    std::vector<std::pair<std::string, std::string>> items;
    // Starts behind the 4-byte "INFO" and needs 8 bytes for a code and its size. Items begin at
    // even offsets, so n & 1 steps over the padding byte of an odd one, which the stated size
    // leaves out. For example an item of 2 bytes at 4 is followed by one at 14. A size past the
    // end gives a shortened item and ends the loop.
    for (size_t at = 4; at + 8 <= list.size();) {
        const uint32_t n = GetLE32(list, at + 4);
        items.emplace_back(list.substr(at, 4), list.substr(at + 8, n));
        at += 8 + n + (n & 1);
    }
    return items;
}

} // namespace

// ffmpeg writes LIST-INFO text as UTF-8. A write of the title alone used to
// write the other items again in Windows-1252 where it held them, so that
// ffprobe showed "Night\x96Lantern" as "Night?Lantern"; the items the edit
// does not change keep their bytes, and writing back what was read leaves
// the file as it was.
TEST_F(WaveModule, ListItemsAnEditLeavesKeepTheirBytes)
{
    const std::string f = scratch / "utf8list.wav";
    tagtest::Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.2 -c:a pcm_s16le "
                   "-metadata artist='Night–Lantern' -metadata album='Café Ünïcødé' -metadata title='Old “Title”' " +
                   Q(f));
    const std::string made = cztest::ReadFile(f);
    const auto items = InfoItems(BodyOf(made, "LIST"));
    // The map is for looking up an item by its code; the vector keeps the order of the file, which
    // is compared after the edit.
    const std::map<std::string, std::string> madeItems(items.begin(), items.end());
    ASSERT_EQ(madeItems.count("IART"), 1u);
    // Makes sure the starting point is what the test needs. The text takes 15 bytes in UTF-8,
    // three of them for the dash, and 16 with its null; in Windows-1252 it would be 14. Without
    // this check an ffmpeg that stored something else would make the later comparisons
    // meaningless.
    ASSERT_EQ(madeItems.at("IART"), std::string("Night–Lantern\0\0", 16));
    const std::string md5 = tagtest::AudioMd5(f);

    ModuleFile m;
    ASSERT_TRUE(m.Load(W(f).p));
    NTag read;
    ASSERT_TRUE(m.ReadTags(read));
    EXPECT_EQ(U8(read.GetValue(L"Artist")), "Night–Lantern");
    STTagEdit same;
    same.set = read;
    ASSERT_TRUE(m.Edit(same));
    EXPECT_TRUE(cztest::ReadFile(f) == made);

    STTagEdit edit;
    edit.set.Add(L"Title", L"New Title");
    ASSERT_TRUE(m.Edit(edit));
    const std::string after = cztest::ReadFile(f);
    const auto afterItems = InfoItems(BodyOf(after, "LIST"));
    // The assertion comes first because the loop below uses the index of the old items on the new
    // ones.
    ASSERT_EQ(afterItems.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(afterItems[i].first, items[i].first);
        // INAM is the title, the one item the edit names: 9 characters and the null. The other
        // items must match byte for byte and stand in the same order, so a value that merely reads
        // the same in another encoding does not pass.
        if (items[i].first == "INAM")
            EXPECT_EQ(afterItems[i].second, std::string("New Title\0", 10));
        else
            EXPECT_EQ(afterItems[i].second, items[i].second) << items[i].first;
    }
    const std::string probe = tagtest::Shell("ffprobe -v error -show_entries format_tags -of default=nw=1 " + Q(f));
    // The newline in the expected text marks the end of the value, so anything left over behind it
    // would be noticed.
    EXPECT_NE(probe.find("TAG:artist=Night–Lantern\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:album=Café Ünïcødé\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:title=New Title\n"), std::string::npos) << probe;
    EXPECT_EQ(tagtest::AudioMd5(f), md5);
}
