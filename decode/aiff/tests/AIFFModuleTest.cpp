// The AIFF module through the decoder host: ffmpeg- and sox-made AIFF and
// AIFC files decode to ffmpeg's samples in little-endian order, an SSND
// offset is applied, compressed types open but do not decode, files and
// streams from nginx read alike, and the "ID3 " chunk is written as mutagen,
// exiftool and ffprobe read it and read as they write it.
#include "decode/aiff/AIFFModule.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "kz/tests/PeerProcess.h"
#include "kz/tests/TestCA.h"
#include "kz/tests/WebPeers.h"

#include <cstring>

using namespace containertest;
using namespace tagtest;

namespace {

// Filled in by this fixture's SetUpTestSuite; P() depends on it.
std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

// A copy of an AIFF file whose SSND chunk has an offset of `offset` bytes
// of filler before the first frame.
std::string WithSSNDOffset(const std::string& file, uint32_t offset)
{
    // The first "SSND" in the file is taken for the chunk code, which holds as long as no earlier
    // chunk contains these four letters.
    const size_t at = file.find("SSND");
    const uint32_t size = ReadBigEndian32(reinterpret_cast<const uint8_t*>(file.data()) + at + 4);
    // The new offset replaces the old field instead of being added to it, so the source file must
    // have an offset of 0. The block size at `at` + 12 is kept, the filler goes in, and the audio
    // follows from `at` + 16. With an even `offset` the padding of the chunk stays as it was.
    std::string out = file.substr(0, at) + "SSND" + BE(size + offset, 4) + BE(offset, 4) + file.substr(at + 12, 4) +
                      std::string(offset, 'F') + file.substr(at + 16);
    const uint32_t form = ReadBigEndian32(reinterpret_cast<const uint8_t*>(file.data()) + 4);
    // The form has to grow by the same amount, or the scan would find it ending before the chunk
    // does.
    std::memcpy(out.data() + 4, BE(form + offset, 4).data(), 4);
    return out;
}

// The input files are made once for the whole suite and stay unchanged; tests that write tags work
// on copies under other names.
class AIFFModuleTest : public ToolFixture {
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("aiffmodule");
        // One ffmpeg run makes the files. Options apply to the next output only, so ff24.aiff
        // alone is at 48000 Hz and mono.aiff alone has one channel. Half a second gives 22050
        // frames, or 24000 at 48000 Hz.
        SetupShell("cd " + Q(gDir) +
                   " && ffmpeg -v error -f lavfi -i sine=f=440:d=0.5:sample_rate=44100,aformat=channel_layouts=stereo"
                   " ff16.aiff -c:a pcm_s8 ff8.aiff -c:a pcm_s24be -ar 48000 ff24.aiff -c:a pcm_s32be ff32.aiff"
                   " -c:a pcm_s16le ffsowt.aifc -c:a pcm_f32be fffl32.aifc -c:a pcm_f64be fffl64.aifc"
                   " -c:a pcm_mulaw ffulaw.aifc -c:a pcm_alaw ffalaw.aifc -ac 1 mono.aiff"
                   " && sox ff16.aiff sx.aiff && sox ff16.aiff -e floating-point -b 32 sxfl.aifc");
        WriteFile(P("offset.aiff"), WithSSNDOffset(ReadFile(P("ff16.aiff")), 12));
        // A float file whose COMM claims 0 bits a sample: the type decides.
        std::string fl = ReadFile(P("fffl32.aifc"));
        // After the 8-byte header come 2 bytes of channels and 4 of frames, then the big-endian
        // bits field. Its low byte holds the 32 and its high byte is already 0, so clearing one
        // byte makes the field 0.
        fl[fl.find("COMM") + 8 + 6 + 1] = 0;
        WriteFile(P("bits0.aifc"), fl);
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

struct Case {
    const char* file;
    const char* format;   // ffmpeg's raw format of the same samples
    uint16_t bits, channels;
    uint32_t rate;
    uint16_t tag;
    const char* encoder;
    const char* header;
};

// ff16.aiff must stay first, because its checksum serves as the reference for offset.aiff. The
// 8-bit file is written as signed samples but expected as unsigned ones. The sowt file shows tag 1
// here, although AIFCFormatTag gives 12288 for that type.
const Case kCases[] = {
    {"ff16.aiff", "s16le", 16, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"ff8.aiff", "u8", 8, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"ff24.aiff", "s24le", 24, 2, 48000, 1, "NONE (no compression)", "AIFF"},
    {"ff32.aiff", "s32le", 32, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"ffsowt.aifc", "s16le", 16, 2, 44100, 1, "sowt (no compression)", "AIFC"},
    {"fffl32.aifc", "f32le", 32, 2, 44100, 3, "fl32 ()", "AIFC"},
    {"fffl64.aifc", "f64le", 64, 2, 44100, 3, "fl64 ()", "AIFC"},
    {"sx.aiff", "s16le", 16, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"sxfl.aifc", "f32le", 32, 2, 44100, 3, "fl32 (32-bit floating point)", "AIFC"},
    {"offset.aiff", "s16le", 16, 2, 44100, 1, "NONE (no compression)", "AIFF"},
    {"bits0.aifc", "f32le", 32, 2, 44100, 3, "fl32 ()", "AIFC"},
};

TEST_F(AIFFModuleTest, DecodesToffmpegSamples)
{
    std::vector<Md5Job> jobs;
    for (const Case& c : kCases)
        jobs.push_back({P(c.file), c.format, ""});
    // The checksums come back in the order of the jobs, which is the order of kCases, so the loop
    // below can walk both with one index.
    const std::vector<std::string> sums = FfmpegMd5s(jobs, P("md5."));
    const std::string reference16 = sums[0];
    size_t n = 0;
    for (const Case& c : kCases) {
        const std::string& expected = sums[n++];
        // Going by what the tests read after each call, bit 1 goes with the samples, 4 with the
        // stream info, 8 with the tags and 16 with the properties.
        Decoded d = DecodeFile(P(c.file), 1 | 4 | 8 | 16, nullptr);
        ASSERT_TRUE(d.opened) << c.file;
        EXPECT_TRUE(d.decodedToEnd) << c.file;
        // The crafted offset file against the file it was made from.
        EXPECT_EQ(d.md5, expected) << c.file;
        if (std::string(c.file) == "offset.aiff") {
            // This checks ffmpeg, not our decoder: if ffmpeg took the filler for sound, the
            // expected value itself would be wrong.
            EXPECT_EQ(expected, reference16) << "the offset bytes are no audio";
        }
        EXPECT_EQ(d.info.WFXEx.Format.wBitsPerSample, c.bits) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.nChannels, c.channels) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.nSamplesPerSec, c.rate) << c.file;
        EXPECT_EQ(d.info.WFXEx.Format.wFormatTag, c.tag) << c.file;
        EXPECT_EQ(d.info.Lengthmsec, 500) << c.file;
        // FileSize counts the decoded PCM bytes, not the size of the file on disk.
        EXPECT_EQ(uint64_t(d.info.FileSize), d.bytes) << c.file;
        EXPECT_EQ(Value(d.props, L"Encoder Settings"), c.encoder) << c.file;
        EXPECT_EQ(Value(d.props, L"Wave Header"), c.header) << c.file;
        EXPECT_EQ(Value(d.props, L"Sample Count"), c.rate == 48000 ? "24,000" : "22,050") << c.file;
        EXPECT_EQ(Value(d.props, L"Gapless"), "Yes") << c.file;
        EXPECT_EQ(Value(d.props, L"Channel Mapping"), "Left, Right") << c.file;
        EXPECT_NE(Value(d.props, L"Riff Chunks").find("'SSND' "), std::string::npos) << c.file;
    }
    Decoded mono = DecodeFile(P("mono.aiff"), 16, nullptr);
    EXPECT_EQ(Value(mono.props, L"Channel Mapping"), "Center");
    EXPECT_EQ(Value(mono.props, L"Audio Quality"), "CD  (Lossless)");
}

TEST_F(AIFFModuleTest, CompressedTypesOpenButDoNotDecode)
{
    for (const char* file : {"ffulaw.aifc", "ffalaw.aifc"}) {
        // Without bit 1 no samples are asked for, and the file opens. The same file with bit 1 is
        // refused further down, so the check for compressed audio depends on the request.
        Decoded info = DecodeFile(P(file), 4 | 16, nullptr);
        EXPECT_TRUE(info.opened) << file;
        // 8 bits at 44100 Hz: 352 kbit/s a channel.
        EXPECT_EQ(Value(info.props, L"Audio Quality"), "Medium  (Lossy)") << file;
        CapturedReport r(P("report.txt"));
        EXPECT_FALSE(DecodeFile(P(file), 1, &r.report).opened) << file;
        EXPECT_TRUE(r.Has("Error - file has compressed audio (not supported).")) << r.Text();
    }
}

TEST_F(AIFFModuleTest, OpenFailuresRangesAndSeeking)
{
    const std::string ff = ReadFile(P("ff16.aiff"));
    struct Bad {
        const char* what;
        std::string bytes;
        const char* error;
    };
    std::string comm17 = ff;
    // The replacement is as long as the original chunk: 8 bytes of header, 17 of data and a pad
    // byte make 26. SSND therefore stays at 38, and the size of COMM is the only thing wrong.
    comm17.replace(12, 26, "COMM" + BE(17, 4) + ff.substr(20, 17) + '\0');
    // 38 is the end of COMM (12 + 8 + 18), so the cut leaves a file that stops right before SSND.
    const Bad bad[] = {
        {"COMM of 17 bytes", comm17, "Error 'COMM' chunk is a bad size."},
        {"no SSND", ff.substr(0, 38), "Error cannot find 'SSND' chunk."},
        {"not AIFF", "RIFF" + ff.substr(4), "Error first chunk unknown: RIFF"},
    };
    for (const Bad& b : bad) {
        WriteFile(P("bad.aiff"), b.bytes);
        CapturedReport r(P("report.txt"));
        // Info alone is requested, which shows that these errors come up while opening and not
        // while decoding.
        EXPECT_FALSE(DecodeFile(P("bad.aiff"), 4, &r.report).opened) << b.what;
        EXPECT_TRUE(r.Has(b.error)) << b.what << "\n" << r.Text();
    }

    // The end of 1000000 lies past the last frame, so the decoder stops at 22050 and delivers
    // 22050 - 11025 = 11025 frames of 4 bytes.
    Decoded half = DecodeFile(P("ff16.aiff"), 1 | 4, nullptr, 11025, 1000000);
    EXPECT_EQ(half.bytes, 11025u * 4);
    EXPECT_EQ(half.md5, FfmpegMd5(P("ff16.aiff"), "s16le", "-af atrim=start_sample=11025"));
    // Seeking to frame 20000 leaves 22050 - 20000 = 2050 frames. The file with the offset is used
    // so that a seek that forgot the 12 filler bytes would show.
    Decoded seek = DecodeFile(P("offset.aiff"), 1, nullptr, 0, UINT64_MAX, 20000);
    EXPECT_EQ(seek.bytes, 2050u * 4);
    ASSERT_FALSE(seek.positions.empty());
    // Positions are in milliseconds, rounded down: 20000 / 44100 s is 453.5 ms.
    EXPECT_EQ(seek.positions[0], 453u);
}

// The same files over HTTP: the stream reader reads them front to back.
TEST_F(AIFFModuleTest, StreamsFromNginx)
{
    TempDir dir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(dir.Path() + "/ca"));
    NginxPeer nginx;
    const std::string www = dir.Path() + "/nginx";
    // The text to replace does not occur, so the bytes stay the same, but nginx drops the
    // Content-Length of a response that passes through sub_filter. The types setting is needed
    // because sub_filter handles only text/html by default.
    ASSERT_TRUE(nginx.Start(www, ca,
                            "    location /chunked/ { alias " + www +
                                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"));
    for (const Case& c : kCases)
        WriteFile(nginx.Www() + "/" + c.file, ReadFile(P(c.file)));
    // An endless stream: an SSND size of 0, served without a length.
    std::string endless = ReadFile(P("ff16.aiff"));
    // The size is cleared in the copy only; the sound data stays in place behind it.
    std::memcpy(endless.data() + endless.find("SSND") + 4, BE(0, 4).data(), 4);
    WriteFile(nginx.Www() + "/endless.aiff", endless);

    for (const Case& c : kCases) {
        Decoded d = DecodeFile(nginx.Url(std::string("/") + c.file), 1 | 4 | 8 | 16, nullptr);
        ASSERT_TRUE(d.opened) << c.file;
        EXPECT_TRUE(d.decodedToEnd) << c.file;
        // The comparison is with a local decode, which DecodesToffmpegSamples has already tied to
        // ffmpeg's checksums.
        Decoded local = DecodeFile(P(c.file), 1, nullptr);
        EXPECT_EQ(d.md5, local.md5) << c.file;
        EXPECT_EQ(d.info.Lengthmsec, 500) << c.file;
        EXPECT_EQ(d.tags.Count(), 0) << c.file;
        EXPECT_EQ(Value(d.props, L"Sample Count"), c.rate == 48000 ? "24,000" : "22,050") << c.file;
        EXPECT_EQ(d.props.Find(L"Contains"), nullptr) << c.file;
    }
    // Seeking opens a ranged request.
    Decoded seek = DecodeFile(nginx.Url("/offset.aiff"), 1, nullptr, 0, UINT64_MAX, 20000);
    EXPECT_EQ(seek.bytes, 2050u * 4);
    // The byte count alone would also fit a seek to the wrong place, so the samples are compared
    // with a local seek to the same frame.
    EXPECT_EQ(seek.md5, DecodeFile(P("offset.aiff"), 1, nullptr, 0, UINT64_MAX, 20000).md5);

    Decoded flowing = DecodeFile(nginx.Url("/chunked/endless.aiff"), 1 | 4, nullptr);
    ASSERT_TRUE(flowing.opened);
    // With neither an SSND size nor a response length there is nothing to compute a duration from,
    // so it is 0. Decoding still runs to the end of the data and gets the 22050 frames.
    EXPECT_EQ(flowing.info.Lengthmsec, 0);
    EXPECT_TRUE(flowing.decodedToEnd);
    EXPECT_EQ(flowing.bytes, 22050u * 4);
    EXPECT_EQ(flowing.md5, DecodeFile(P("ff16.aiff"), 1, nullptr).md5);
    for (uint64_t p : flowing.positions)
        EXPECT_EQ(p, 0u);
}

TEST_F(AIFFModuleTest, Queries)
{
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"audio/x-aiff", nullptr, 0, 1));
    EXPECT_STREQ(host.GetName(), L"AIFF");
    STDecoderQuery q{};
    q.Index = 2;
    ASSERT_EQ(host.Get(L"Decodes", &q), 1u);
    EXPECT_STREQ(q.Text1, L".aifc");
    EXPECT_STREQ(q.Text2, L"AIFC");
    // Cleared before reuse so that texts left from the previous query cannot satisfy the next
    // checks.
    q = STDecoderQuery{};
    q.Index = 7;
    ASSERT_EQ(host.Get(L"StreamingDecodes", &q), 1u);
    EXPECT_STREQ(q.Text1, L"application/x-aif");
    q.Index = 8;
    // Get returns 0 once the index is past the list; index 7 above is the last entry.
    EXPECT_EQ(host.Get(L"StreamingDecodes", &q), 0u);
    EXPECT_EQ(host.Get(L"Property Elements", &q), 0u);
    EXPECT_EQ(host.Get(L"ID Tag Options", &q), 0u);
}

// ---- the "ID3 " chunk ----

uint32_t WriteTags(const std::string& file, const NTag& tags, bool tpe2Override = false,
                   const STNStdReport* report = nullptr)
{
    // The override is set explicitly on each write, to 0 when it is not wanted, so a write does
    // not depend on the host's default.
    return HostWriteTags(file, tags, report, [tpe2Override](clSnDecoder& host) {
        STDecoderQuery q{};
        q.Number = tpe2Override ? 1 : 0;
        EXPECT_EQ(host.Set(L"TPE2OptionOverride", &q), 0u);
    });
}

// "code:size " per chunk, as our scan sees the file.
std::string Chunks(const std::string& path)
{
    Fd f(path, false);
    clAIFFHandler h;
    // The result is not checked here: a failed scan shows up as "!" in the returned string.
    h.Initialize(f.fd, nullptr);
    std::string s;
    for (int64_t i = 0; i < h.chunks.Count(); ++i)
        s += std::string(FourCCToXStr(h.chunks.GetAt(i)->code).Ansi()) + ":" +
             std::to_string(h.chunks.GetAt(i)->dataSize) + " ";
    return h.layoutMatchesFile ? s : s + "!";
}

std::string Mutagen(const std::string& file)
{
    // The keys are sorted so that the output does not depend on frame order. A file without tags
    // prints "-".
    return Shell(std::string(Python()) +
                 " -c 'import sys; from mutagen.aiff import AIFF; t = AIFF(sys.argv[1]).tags; "
                 "print(\";\".join(k + \"=\" + str(t[k]) for k in sorted(t.keys())) if t else \"-\")' " +
                 Q(file));
}

std::string Exiftool(const std::string& file)
{
    // Three -s options make exiftool print bare values, one a line, in the order the tags are
    // named.
    return Shell("exiftool -s -s -s -Title -Artist -Album " + Q(file));
}

// The default title has letters outside ASCII, so a wrong text encoding shows up in each of the
// outside readers.
NTag Sample(const wchar_t* title = L"Un titre \u00e9t\u00e9")
{
    NTag t;
    t.Add(L"Title", title);
    t.Add(L"Artist", L"Someone");
    t.Add(L"Album", L"An Album");
    t.Add(L"Track", L"3/12");
    return t;
}

TEST_F(AIFFModuleTest, TagsWrittenAreReadByMutagenExiftoolAndffprobe)
{
    for (const char* name : {"ff16.aiff", "sx.aiff"}) {
        const std::string f = P(std::string("tag-") + name);
        WriteFile(f, ReadFile(P(name)));
        const std::string audio = AudioMd5(f);
        const size_t size = ReadFile(f).size();
        NTag t = Sample();
        ASSERT_EQ(WriteTags(f, t), 1u) << name;
        // Appended after the last chunk, even-sized; the file grows by its
        // footprint.
        const std::string chunks = Chunks(f);
        // The last 9 characters are "ID3 :", three digits and a space. This fits only while the
        // tag of Sample() takes between 100 and 999 bytes.
        ASSERT_EQ(chunks.substr(chunks.size() - 9, 4), "ID3 ") << chunks;
        Fd fd(f, false);
        clAIFFHandler h;
        ASSERT_TRUE(h.Initialize(fd.fd, nullptr));
        const STAIFFChunk* id3 = h.chunks.GetAt(h.chunks.Count() - 1);
        EXPECT_EQ(id3->dataSize % 2, 0u);
        EXPECT_EQ(ReadFile(f).size(), size + 8 + id3->dataSize) << name;

        const std::string m = Mutagen(f);
        for (const char* s : {"TIT2=Un titre \xC3\xA9t\xC3\xA9", "TPE1=Someone", "TALB=An Album", "TRCK=3/12"})
            EXPECT_NE(m.find(s), std::string::npos) << name << " " << s << "\n" << m;
        EXPECT_EQ(Exiftool(f), "Un titre \xC3\xA9t\xC3\xA9\nSomeone\nAn Album\n") << name;
        const std::string probe = Shell("ffprobe -v error -show_entries format_tags=title,artist -of compact=p=0 " + Q(f));
        EXPECT_NE(probe.find("title=Un titre \xC3\xA9t\xC3\xA9"), std::string::npos) << probe;
        EXPECT_EQ(AudioMd5(f), audio) << name;

        Decoded d = DecodeFile(f, 8 | 16, nullptr);
        EXPECT_EQ(Value(d.tags, L"Title"), "Un titre \xC3\xA9t\xC3\xA9");
        EXPECT_EQ(Value(d.tags, L"Track"), "3/12");
        EXPECT_EQ(Value(d.props, L"ID Tag"), "iTunes ID3");
        EXPECT_EQ(Value(d.props, L"Contains"), "ID Tag [iTunes ID3]");

        // A longer title, then deleting one field, then all of them.
        NTag longer;
        longer.Add(L"Title", std::wstring(3000, L'x').c_str());
        // A write merges with the tag in the file: only Title is given, and Artist must still be
        // there afterwards.
        ASSERT_EQ(WriteTags(f, longer), 1u);
        EXPECT_EQ(Value(DecodeFile(f, 8, nullptr).tags, L"Artist"), "Someone");
        ASSERT_EQ(HostDeleteTags(f, {L"Artist"}), 1u);
        NTag after = DecodeFile(f, 8, nullptr).tags;
        EXPECT_EQ(after.Find(L"Artist"), nullptr);
        EXPECT_EQ(Value(after, L"Album"), "An Album");
        EXPECT_EQ(Chunks(f).back(), ' ');
        EXPECT_EQ(AudioMd5(f), audio) << name;
        // An empty list deletes the whole tag. The chunk goes with it, and the form size returns
        // to its old value, so the file equals the original byte for byte.
        ASSERT_EQ(HostDeleteTags(f, {}), 1u);
        EXPECT_TRUE(ReadFile(f) == ReadFile(P(name))) << name;
    }
}

TEST_F(AIFFModuleTest, ReadsTagsOfMutagenAndffmpeg)
{
    const std::string m = P("mutagen.aiff");
    WriteFile(m, ReadFile(P("ff16.aiff")));
    Shell(std::string(Python()) +
          " -c 'import sys; from mutagen.aiff import AIFF; from mutagen.id3 import TIT2, TPE1, TPE2, COMM; "
          "f = AIFF(sys.argv[1]); f.add_tags(); f.tags.add(TIT2(encoding=3, text=[\"M\\u00fcnchen\"])); "
          "f.tags.add(TPE1(encoding=1, text=[\"A\", \"B\"])); f.tags.add(TPE2(encoding=0, text=[\"Band\"])); "
          "f.tags.add(COMM(encoding=3, lang=\"eng\", desc=\"\", text=[\"note\"])); f.save(v2_version=3)' " +
          Q(m));
    NTag t = DecodeFile(m, 8, nullptr).tags;
    EXPECT_EQ(Value(t, L"Title"), "M\xC3\xBCnchen") << Fields(t);
    // mutagen joins the two artists of a version 2.3 frame with "/": one text.
    EXPECT_EQ(Value(t, L"Artist"), "A/B") << Fields(t);
    EXPECT_EQ(Value(t, L"Comment"), "note") << Fields(t);
    // TPE2 may arrive under either name; the check fails only when both fields are empty.
    EXPECT_FALSE(Value(t, L"Album Artist").empty() && Value(t, L"Orchestra").empty()) << Fields(t);

    const std::string ff = P("fftags.aiff");
    // ffmpeg writes an ID3 chunk into AIFF only when write_id3v2 is set.
    Shell("ffmpeg -v error -y -i " + Q(P("ff16.aiff")) +
          " -write_id3v2 1 -metadata title=FfTitle -metadata artist=FfArtist -c copy " + Q(ff));
    NTag f = DecodeFile(ff, 8, nullptr).tags;
    EXPECT_EQ(Value(f, L"Title"), "FfTitle") << Fields(f);
    EXPECT_EQ(Value(f, L"Artist"), "FfArtist") << Fields(f);
    // And our write keeps what mutagen wrote besides.
    NTag album;
    album.Add(L"Album", L"Ours");
    ASSERT_EQ(WriteTags(m, album), 1u);
    const std::string back = Mutagen(m);
    EXPECT_NE(back.find("TALB=Ours"), std::string::npos) << back;
    EXPECT_NE(back.find("TIT2=M\xC3\xBCnchen"), std::string::npos) << back;
}

// The TPE2 frame holds "Orchestra" when the instance was told so.
TEST_F(AIFFModuleTest, TPE2Override)
{
    const std::string f = P("tpe2.aiff");
    WriteFile(f, ReadFile(P("ff16.aiff")));
    NTag t;
    t.Add(L"Orchestra", L"The Orchestra");
    ASSERT_EQ(WriteTags(f, t, true), 1u);
    EXPECT_NE(Mutagen(f).find("TPE2=The Orchestra"), std::string::npos) << Mutagen(f);
}

// An "ID3 " chunk in front of the audio: bigger and smaller tags never move
// the sound data out of place; a chunk whose tag claims more than the chunk
// holds is not rewritten; a full disk leaves the file as it was.
TEST_F(AIFFModuleTest, ChunkInFrontOfTheAudio)
{
    const std::string ff = ReadFile(P("ff16.aiff"));
    const size_t ssnd = ff.find("SSND");
    auto withChunk = [&](const std::string& body) {
        // The size field leaves out the pad byte, while the form size set below is taken from the
        // whole file and so includes it.
        std::string chunk = "ID3 " + BE(body.size(), 4) + body + (body.size() % 2 ? std::string(1, '\0') : "");
        std::string file = ff.substr(0, ssnd) + chunk + ff.substr(ssnd);
        std::memcpy(file.data() + 4, BE(file.size() - 8, 4).data(), 4);
        return file;
    };
    // A tag made in a scratch file, inside a chunk 301 bytes larger than it.
    const std::string scratch = P("scratch.aiff");
    WriteFile(scratch, ff);
    NTag small;
    small.Add(L"Title", L"small");
    ASSERT_EQ(WriteTags(scratch, small), 1u);
    const std::string scratchBytes = ReadFile(scratch);
    // The tag was appended to a copy of `ff`, so its chunk header starts at ff.size() and the tag
    // itself 8 bytes later.
    const std::string tag = scratchBytes.substr(ff.size() + 8);
    const std::string f = P("front.aiff");
    // Tags are written with an even size, so 301 extra bytes make the chunk odd and put a pad byte
    // in front of SSND.
    WriteFile(f, withChunk(tag + std::string(301, '\0')));
    const std::string audio = AudioMd5(f);
    ASSERT_EQ(Value(DecodeFile(f, 8, nullptr).tags, L"Title"), "small");

    // The title of 5000 characters cannot fit into the small tag's chunk even with its 301 spare
    // bytes, so the audio behind it has to move.
    NTag big = Sample(std::wstring(5000, L'b').c_str());
    ASSERT_EQ(WriteTags(f, big), 1u);
    EXPECT_EQ(AudioMd5(f), audio);
    EXPECT_EQ(Value(DecodeFile(f, 8, nullptr).tags, L"Artist"), "Someone");
    NTag shorter;
    shorter.Add(L"Title", L"s");
    ASSERT_EQ(WriteTags(f, shorter), 1u);
    EXPECT_EQ(AudioMd5(f), audio);
    // The 13 characters compared cover COMM and the code of the next chunk: the tag stays in front
    // of the audio and is not moved to the end.
    EXPECT_EQ(Chunks(f).substr(0, 13), "COMM:18 ID3 :") << Chunks(f);
    EXPECT_EQ(Chunks(f).back(), ' ');
    EXPECT_EQ(DecodeFile(f, 1, nullptr).md5, DecodeFile(P("ff16.aiff"), 1, nullptr).md5);

    // A tag header that claims more than its chunk holds: the chunk is its
    // room, and the audio after it stays where the chunks say.
    std::string lying = tag;
    // Byte 9 is the lowest of the four size bytes in the ID3v2 header, so the tag claims more than
    // its chunk holds while its frames stay intact. The write below is expected to succeed.
    lying[9] = char(lying[9] + 100);
    WriteFile(P("lying.aiff"), withChunk(lying));
    ASSERT_EQ(WriteTags(P("lying.aiff"), big), 1u);
    EXPECT_EQ(Value(DecodeFile(P("lying.aiff"), 8, nullptr).tags, L"Artist"), "Someone");
    EXPECT_EQ(DecodeFile(P("lying.aiff"), 1, nullptr).md5, DecodeFile(P("ff16.aiff"), 1, nullptr).md5);
    EXPECT_EQ(Chunks(P("lying.aiff")).back(), ' ');

    // A tag that does not parse is not replaced by one built from nothing.
    std::string broken = tag;
    // Byte 3 of the ID3v2 header is the major version. Here the write must return 0 and leave each
    // byte as it was, since the frames to be kept cannot be read.
    broken[3] = 9;   // version 2.9
    const std::string bad = withChunk(broken + "xx");
    WriteFile(P("broken.aiff"), bad);
    CapturedReport r(P("report.txt"));
    EXPECT_EQ(WriteTags(P("broken.aiff"), big, false, &r.report), 0u);
    EXPECT_TRUE(r.Has("Error the ID3 tag cannot be rewritten, tags not written.")) << r.Text();
    EXPECT_TRUE(ReadFile(P("broken.aiff")) == bad);

    // Full disk: the growth needs room the file may not take.
    const std::string before = ReadFile(f);
    XMem raw;
    // The tags are turned into raw form here because the writer is called directly, without the
    // host that WriteTags goes through.
    big.ToRaw(raw);
    const std::string path = f;
    // The limit leaves 1000 bytes beyond the present size, while the title in `big` alone has 5000
    // characters.
    const int status = RunWithFileSizeLimit(before.size() + 1000, [&] {
        return AIFFWriteIDTags(XStr(path.c_str(), true).p, raw.ptr, raw.size, nullptr, nullptr);
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ReadFile(f) == before);
}

} // namespace
