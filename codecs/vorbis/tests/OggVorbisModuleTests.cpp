// The Ogg Vorbis module through the decoder host: oggenc's mono, stereo,
// four-channel and 5.1 files decode to oggdec's samples in 16 bits and in
// float, 5.1 in WAVE order; seeks and decode ranges land on their frames;
// the error modes on a damaged copy; Ogg-FLAC and Ogg-Opus files named
// ".ogg" or ".oga" go to their modules; comments and pictures of
// vorbiscomment and mutagen read, what we write reads back with vorbiscomment
// and mutagen, passes ogginfo and oggz-validate with the audio unchanged;
// a full disk, a kill at any moment and a damaged header lose nothing.
#include "base/files/tests/KillHarness.h"
#include "codecs/opus/DecoderOpus.h"
#include "codecs/opus/tests/OggTestSupport.h"
#include "codecs/vorbis/DecoderOggVorbis.h"
#include "decode/host/AudioProperties.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <ogg/ogg.h>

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

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

std::string Tone(const std::string& channels, const std::string& rate, const std::string& seconds,
                 const std::string& out)
{
    std::string expr;
    const int n = std::stoi(channels);
    for (int c = 0; c < n; ++c)
        expr += (c ? "|" : "") + std::string("0.3*sin(2*PI*") + std::to_string(150 + 110 * c) + "*t)+0.02*random(" +
                std::to_string(c) + ")";
    const std::string layout = n == 6 ? ":c=5.1" : n == 4 ? ":c=quad" : "";
    return "ffmpeg -v error -f lavfi -i '" + std::string("aevalsrc=") + expr + ":s=" + rate + ":d=" + seconds +
           layout + "' " + out + " && ";
}

// The pages of an Ogg file as they lie in it.
struct PageAt {
    size_t at, size;
    uint32_t sequence;
    bool packetEnds;  // some packet ends on the page
};

std::vector<PageAt> Pages(const std::string& b)
{
    std::vector<PageAt> pages;
    for (size_t at = 0; at + 27 <= b.size() && b.compare(at, 4, "OggS") == 0;) {
        const size_t segments = uint8_t(b[at + 26]);
        if (at + 27 + segments > b.size())
            break;
        size_t body = 0;
        bool ends = false;
        for (size_t i = 0; i < segments; ++i) {
            body += uint8_t(b[at + 27 + i]);
            ends = ends || uint8_t(b[at + 27 + i]) < 255;
        }
        uint32_t sequence = 0;
        for (int i = 3; i >= 0; --i)
            sequence = sequence << 8 | uint8_t(b[at + 18 + i]);
        pages.push_back({at, 27 + segments + body, sequence, ends});
        at += 27 + segments + body;
    }
    return pages;
}

// Where the pages of the three header packets of a one-stream file end.
size_t HeaderEnd(const std::string& b)
{
    size_t packets = 0;
    for (const PageAt& p : Pages(b)) {
        for (size_t i = 0; i < size_t(uint8_t(b[p.at + 26])); ++i)
            packets += uint8_t(b[p.at + 27 + i]) < 255;
        if (packets >= 3)
            return p.at + p.size;
    }
    return std::string::npos;
}

// Sets the checksum of the page that holds byte `inside` after a change.
void FixPageChecksum(std::string& b, size_t inside)
{
    for (const PageAt& p : Pages(b))
        if (inside >= p.at && inside < p.at + p.size) {
            ogg_page og;
            og.header = reinterpret_cast<unsigned char*>(&b[p.at]);
            og.header_len = long(27 + uint8_t(b[p.at + 26]));
            og.body = og.header + og.header_len;
            og.body_len = long(p.size) - og.header_len;
            ogg_page_checksum_set(&og);
            return;
        }
}

class OggVorbisModule : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        const std::string mutagen =
            "import sys, base64\nfrom mutagen.oggvorbis import OggVorbis\nfrom mutagen.flac import Picture\n"
            "f = OggVorbis(sys.argv[1])\nf['title'] = 'Mutagen Title'\nf['genre'] = ['Jazz', 'Soul']\n"
            "pics = []\nfor t, name, desc in ((3, 'cover.jpg', ''), (4, 'back.png', 'rear')):\n"
            "    p = Picture()\n    p.type = t\n    p.mime = 'image/jpeg' if name.endswith('jpg') else 'image/png'\n"
            "    p.desc = desc\n    p.data = open(name, 'rb').read()\n"
            "    pics.append(base64.b64encode(p.write()).decode())\n"
            "f['metadata_block_picture'] = pics\nf.save()\n";
        gDir = tagtest::SharedFixtureDir(
            "oggvorbismodule",
            Tone("1", "22050", "1.5", "mono.wav") + Tone("2", "44100", "2", "stereo.wav") +
                Tone("4", "48000", "1", "quad.wav") + Tone("6", "48000", "1", "six.wav") +
                "ffmpeg -v error -f lavfi -i color=red:s=64x48 -frames:v 1 cover.jpg && "
                "ffmpeg -v error -f lavfi -i color=blue:s=32x24 -frames:v 1 back.png && "
                "for f in mono stereo quad six; do oggenc -Q -q 2 $f.wav -o $f.ogg && "
                "oggdec -Q -b 16 -o $f-dec.wav $f.ogg; done && oggdec -Q -R -o six-dec.raw six.ogg && "
                "ffmpeg -v error -i six.ogg -f s16le six-ffmpeg.raw && "
                "cp stereo.ogg tagged.ogg && vorbiscomment -w -t 'TITLE=VC Title' -t ARTIST=One -t ARTIST=Two "
                "-t TRACKNUMBER=3 -t TRACKTOTAL=12 -t RATING=4 -t 'ALBUM ARTIST=Band' -t DATE=2001 -t GENRE=Rock "
                "-t CRC=1A2B3C4D -t CDTOC=3+96+2D2B+6256+B327 -t ORGANIZATION=Label tagged.ogg && "
                "cp mono.ogg mutagen.ogg && " +
                std::string(tagtest::Python()) + " -c " + Q(mutagen) +
                " mutagen.ogg && "
                "flac -s --ogg stereo.wav -o oggflac.ogg && cp oggflac.ogg oggflac.oga && "
                "flac -s -d --ogg -f oggflac.ogg -o oggflac-dec.wav && "
                "opusenc --quiet --title 'Opus Title' stereo.wav ogg.opus && cp ogg.opus opus.ogg && "
                "cp ogg.opus opus.oga");
    }

    std::string Copy(const std::string& fixture, const std::string& name = "")
    {
        const std::string path = scratch / (name.empty() ? fixture : name);
        WriteFile(path, ReadFile(P(fixture)));
        return path;
    }

    // Through the host by the file's own name (".ogg" and ".oga" pick this module).
    static Request ByName(const std::string& path, uint32_t flags = kOpenDecode | kOpenInfo | kOpenTags |
                                                                     kOpenProperties)
    {
        static thread_local XStr key;
        key = XStr(path.c_str(), true);
        Request rq;
        rq.key = key.p;
        rq.flags = flags;
        return rq;
    }

    static DecodeRun Run(const std::string& path, uint32_t flags = kOpenDecode | kOpenInfo | kOpenTags |
                                                                    kOpenProperties,
                         const STNStdReport* report = nullptr)
    {
        return Decode(path, ByName(path, flags), report);
    }

    static NTag ReadTags(const std::string& path) { return Run(path, kOpenTags).tags; }

    static std::string Mutagen(const std::string& path)
    {
        return Shell(std::string(tagtest::Python()) + " -c " +
                     Q("import sys, base64\nfrom mutagen.oggvorbis import OggVorbis\nfrom mutagen.flac import Picture\n"
                       "f = OggVorbis(sys.argv[1])\nprint('vendor', f.tags.vendor)\n"
                       "for k, v in sorted(f.tags.as_dict().items()):\n"
                       "    if k == 'metadata_block_picture':\n"
                       "        for b in v:\n"
                       "            p = Picture(base64.b64decode(b)); print('picture', p.type, p.mime, repr(p.desc), "
                       "p.width, p.height, len(p.data))\n"
                       "    else: print('tag %s=%r' % (k, v))\n") +
                     " " + Q(path));
    }

    static std::string Listed(const std::string& path) { return Shell("vorbiscomment -l " + Q(path)); }

    static void ExpectValid(const std::string& path)
    {
        Shell("ogginfo " + Q(path) + " >/dev/null && oggz-validate " + Q(path));
    }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;
};

TEST_F(OggVorbisModule, DecodesLikeOggdecIn16BitsAndFloat)
{
    const struct {
        const char* name;
        uint16_t channels;
        uint32_t rate;
        const char* mapping;
    } files[] = {
        {"mono", 1, 22050, "Center"},
        {"stereo", 2, 44100, "Left, Right"},
        {"quad", 4, 48000, "Left, Right, Back Left, Back Right"},
        {"six", 6, 48000, "Left, Right, Center, Sub-woofer, Back Left, Back Right"},
    };
    // 5.1 from oggdec's raw output (in the stream's order, which its WAVE
    // output does not put right) moved to WAVE order here.
    std::string six = ReadFile(P("six-dec.raw"));
    const size_t from[6] = {0, 2, 1, 5, 3, 4};
    for (size_t at = 0; at + 12 <= six.size(); at += 12) {
        const std::string v = six.substr(at, 12);
        for (size_t k = 0; k < 6; ++k)
            six.replace(at + 2 * k, 2, v, 2 * from[k], 2);
    }
    for (const auto& f : files) {
        const std::vector<double> ref = Int16Samples(
            f.channels == 6 ? six : WavData(ReadFile(P(std::string(f.name) + "-dec.wav"))));
        for (const uint32_t asFloat : {0u, 1u}) {
            SCOPED_TRACE(std::string(f.name) + (asFloat ? " float" : " 16 bit"));
            SetCodecOption(kOggDecodeTo, asFloat);
            const DecodeRun r = Run(P(std::string(f.name) + ".ogg"));
            ASSERT_EQ(r.opened, 1u);
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.ended);
            EXPECT_EQ(r.format.nChannels, f.channels);
            EXPECT_EQ(r.format.nSamplesPerSec, f.rate);
            EXPECT_EQ(r.format.wFormatTag, asFloat ? 3 : 1);
            EXPECT_EQ(r.format.wBitsPerSample, asFloat ? 32 : 16);
            const std::vector<double> ours = asFloat ? FloatSamples(r.pcm) : Int16Samples(r.pcm);
            ASSERT_EQ(ours.size(), ref.size());
            // oggdec rounds libvorbis's floats to 16 bits: equal to within that rounding.
            EXPECT_LE(MaxDiffSteps(ref, ours), asFloat ? 0.5001 : 0.0);
            EXPECT_EQ(Value(r.props, L"Channel Mapping"), f.mapping);
            EXPECT_EQ(Value(r.props, L"Sample Count"),
                      std::string(SampleCountText(ref.size() / f.channels).UTF8()));
            EXPECT_EQ(r.info.Lengthmsec, int64_t(ref.size() / f.channels * 1000 / f.rate));
        }
    }
    // ffmpeg's own decoder puts 5.1 in WAVE order too.
    SetCodecOption(kOggDecodeTo, 0);
    const DecodeRun r6 = Run(P("six.ogg"), kOpenDecode);
    int lag = 99;
    EXPECT_GT(BestSnrDb(Int16Samples(ReadFile(P("six-ffmpeg.raw"))), Int16Samples(r6.pcm), 6, &lag), 40.0);
    EXPECT_EQ(lag, 0);

    // The properties of an oggenc file; "Channel Coupling" is listed but never given.
    const DecodeRun r = Run(P("stereo.ogg"), kOpenProperties);
    EXPECT_NE(Value(r.props, L"Encoder").find("libVorbis"), std::string::npos);
    EXPECT_EQ(Value(r.props, L"Encoder Settings").rfind("Variable Bit Rate ", 0), 0u) << Value(r.props, L"Encoder Settings");
    EXPECT_EQ(Value(r.props, L"Audio Quality"), "Low  (Lossy)");
    EXPECT_EQ(Value(r.props, L"Gapless"), "Yes");
    EXPECT_LT(r.props.IndexOf(L"Channel Coupling"), 0);

    // "Decode As" "Highest Quality" answers 0 and makes the next open float.
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"abc.ogg", nullptr));
    STDecoderQuery q{};
    q.Text1 = L"Highest Quality";
    EXPECT_EQ(host.Set(L"Decode As", &q), 0u);
    const XStr path(P("mono.ogg").c_str(), true);
    STDecoderOpen open{};
    open.Path = path.p;
    open.Flags = kOpenInfo;
    ASSERT_EQ(host.Open(&open), 1u);
    EXPECT_EQ(open.Info.WFXEx.Format.wFormatTag, 3);
    host.Close(nullptr);
}

TEST_F(OggVorbisModule, SeeksAndRangesLandOnTheirFrames)
{
    const DecodeRun full = Run(P("stereo.ogg"));
    ASSERT_EQ(full.opened, 1u);
    Request rq = ByName(P("stereo.ogg"));
    rq.seek = 44100;
    const DecodeRun sought = Decode(P("stereo.ogg"), rq);
    ASSERT_FALSE(sought.failed);
    ASSERT_FALSE(sought.positions.empty());
    EXPECT_EQ(sought.positions.front(), 1000u);
    EXPECT_TRUE(sought.pcm == full.pcm.substr(44100 * 4));

    Request range = ByName(P("stereo.ogg"));
    range.first = 22050;
    range.last = 66150;
    const DecodeRun part = Decode(P("stereo.ogg"), range);
    ASSERT_EQ(part.opened, 1u);
    EXPECT_TRUE(part.ended);
    EXPECT_EQ(part.info.Lengthmsec, 1000);
    EXPECT_TRUE(part.pcm == full.pcm.substr(22050 * 4, 44100 * 4)) << part.pcm.size();
    EXPECT_EQ(part.positions.front(), 0u);
}

// A damaged granule position on a last page, checksum and all, gave
// vorbisfile a length of its own (0, or far too long): the file decoded to
// nothing with success, or had a length it never reached. The length now
// comes from the last page that fits the pages before it and decoding the
// rest: the audio is oggdec's, the length what is delivered, and a seek near
// the end lands on its samples. A damaged first audio page, from which
// vorbisfile takes where the stream starts, cut the length to what the
// last pages hold (0.25 s of 6.7) and ended there with success: the whole
// stream is now counted. A stream without any audio fails rather than ends
// with nothing.
TEST_F(OggVorbisModule, ADamagedGranulePositionKeepsTheLengthAndTheAudio)
{
    const std::string good = ReadFile(P("stereo.ogg"));
    const std::vector<PageAt> pages = Pages(good);
    ASSERT_GE(pages.size(), 5u);
    auto withGranule = [&](size_t page, int64_t granule) {
        std::string b = good;
        for (int i = 0; i < 8; ++i)
            b[pages[page].at + 6 + i] = char(uint64_t(granule) >> (8 * i));
        FixPageChecksum(b, pages[page].at);
        return b;
    };
    const size_t last = pages.size() - 1;
    size_t first = 0;
    while (first < last && pages[first].at < HeaderEnd(good))
        ++first;
    int64_t firstGranule = 0;
    for (int i = 7; i >= 0; --i)
        firstGranule = firstGranule << 8 | uint8_t(good[pages[first].at + 6 + i]);
    ASSERT_LT(first + 2, last);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"last page at 0", withGranule(last, 0)},
        {"last page before the one ahead of it", withGranule(last, 1000)},
        {"last page far past its audio", withGranule(last, int64_t(1) << 40)},
        {"last two pages at 0", withGranule(last, 0).substr(0, pages[last - 1].at) +
                                    withGranule(last - 1, 0).substr(pages[last - 1].at, pages[last - 1].size) +
                                    withGranule(last, 0).substr(pages[last].at)},
        {"next to last page at 0", withGranule(last - 1, 0)},
        {"first audio page far past its audio", withGranule(first, (int64_t(1) << 43) - 1)},
        {"first audio page past its audio", withGranule(first, firstGranule + 30000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / "granule.ogg";
        WriteFile(path, c.bytes);
        const std::string oggdec = Shell("oggdec -Q -R -o - " + Q(path));
        ASSERT_GT(oggdec.size(), 44100u * 4);
        const DecodeRun r = Run(path);
        ASSERT_EQ(r.opened, 1u);
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.pcm.size(), oggdec.size());
        EXPECT_TRUE(r.pcm == oggdec);
        const uint64_t frames = oggdec.size() / 4;
        EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(SampleCountText(frames).UTF8()));
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), frames * 1000 / 44100);
        Request rq = ByName(path);
        rq.seek = frames - 3000;
        const DecodeRun sought = Decode(path, rq);
        EXPECT_FALSE(sought.failed);
        EXPECT_TRUE(sought.pcm == oggdec.substr((frames - 3000) * 4)) << sought.pcm.size();
    }
    // The header pages alone.
    const std::string path = scratch / "headers.ogg";
    WriteFile(path, good.substr(0, HeaderEnd(good)));
    const DecodeRun none = Run(path);
    EXPECT_TRUE(none.pcm.empty());
    EXPECT_TRUE(!none.opened || none.failed);
}

TEST_F(OggVorbisModule, ErrorModesOnADamagedCopy)
{
    // A byte of an audio page in the middle changed: its checksum fails and
    // vorbisfile reports a hole there.
    std::string bytes = ReadFile(P("stereo.ogg"));
    std::vector<size_t> pages;
    for (size_t at = bytes.find("OggS"); at != std::string::npos; at = bytes.find("OggS", at + 1))
        pages.push_back(at);
    ASSERT_GE(pages.size(), 5u);
    const size_t page = pages[pages.size() / 2];
    bytes[page + 200] = char(bytes[page + 200] ^ 0x5A);
    const std::string path = scratch / "damaged.ogg";
    WriteFile(path, bytes);
    const struct {
        uint32_t mode;
        const char* line;   // written once, or null for none
        int failedBlocks;
    } modes[] = {
        {0, "*** Information: Error ogg vorbis audio stream is corrupted.", 0},
        {1, "*** Error: Error ogg vorbis audio stream is corrupted.", 1},
        {2, nullptr, 0},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        SetCodecOption(kOggReportErrors, m.mode);
        CapturedReport log(scratch / "errors.log");
        clSnDecoder host;
        ASSERT_TRUE(host.LoadFor(L"x.ogg", &log.report));
        const XStr wide(path.c_str(), true);
        STDecoderOpen open{};
        open.Path = wide.p;
        open.Flags = kOpenDecode;
        ASSERT_EQ(host.Open(&open), 1u);
        int failed = 0;
        uint64_t bytesOut = 0;
        for (int guard = 0; guard < 10000; ++guard) {
            STDecodeBlock b{};
            failed += host.DecodeBlock(&b) == 0;
            bytesOut += b.Size;
            if (b.EndOfStream)
                break;
        }
        host.Close(nullptr);
        EXPECT_EQ(failed, m.failedBlocks);
        EXPECT_GT(bytesOut, 44100u * 4);
        const std::string text = log.Text();
        if (m.line) {
            const size_t at = text.find(m.line);
            EXPECT_NE(at, std::string::npos) << text;
            EXPECT_EQ(text.find(m.line, at + 1), std::string::npos) << "reported once\n" << text;
        } else {
            EXPECT_EQ(text.find("corrupted"), std::string::npos) << text;
        }
    }
}

TEST_F(OggVorbisModule, OggFlacAndOggOpusGoToTheirModules)
{
    const std::vector<double> flacRef = Int16Samples(WavData(ReadFile(P("oggflac-dec.wav"))));
    Request opusRq;
    opusRq.key = L"abc.opus";
    const DecodeRun opus = Decode(P("ogg.opus"), opusRq);
    ASSERT_EQ(opus.opened, 1u);
    for (const char* name : {"oggflac.ogg", "oggflac.oga", "opus.ogg", "opus.oga"}) {
        SCOPED_TRACE(name);
        const bool flac = std::string(name).find("flac") != std::string::npos;
        CapturedReport log(scratch / "handover.log");
        const DecodeRun r = Run(P(name), kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(log.Has(flac ? "Loading FLAC Sub-Decoder" : "Loading Opus Sub-Decoder")) << log.Text();
        EXPECT_TRUE(r.ended);
        if (flac) {
            EXPECT_TRUE(Int16Samples(r.pcm) == flacRef);
            EXPECT_EQ(Value(r.props, L"Audio Quality"), "Perfect  (Lossless)");
        } else {
            EXPECT_TRUE(r.pcm == opus.pcm);
            EXPECT_EQ(Value(r.tags, L"Title"), "Opus Title");
        }
        Request rq = ByName(P(name));
        rq.seek = 22050;
        const DecodeRun sought = Decode(P(name), rq);
        ASSERT_FALSE(sought.failed);
        EXPECT_EQ(sought.positions.front(), 500u);
    }

    // Writing: the Opus module writes Ogg-Opus files; Ogg-FLAC files are
    // refused with the file unchanged.
    NTag t;
    t.Add(L"Title", L"Handed Over");
    const std::string opusOgg = Copy("opus.ogg");
    const std::string audio = tagtest::AudioMd5(opusOgg);
    ASSERT_EQ(HostWriteTags(opusOgg, t), 1u);
    EXPECT_EQ(Value(ReadTags(opusOgg), L"Title"), "Handed Over");
    EXPECT_EQ(tagtest::AudioMd5(opusOgg), audio);
    Shell("opusinfo " + Q(opusOgg) + " >/dev/null");
    ASSERT_EQ(HostDeleteTags(opusOgg, {}), 1u);
    EXPECT_EQ(ReadTags(opusOgg).Count(), 0);
    const std::string flacOgg = Copy("oggflac.ogg");
    const std::string before = ReadFile(flacOgg);
    CapturedReport log(scratch / "flac.log");
    EXPECT_EQ(HostWriteTags(flacOgg, t, &log.report), 0u);
    EXPECT_TRUE(log.Has("*** Error: ")) << log.Text();
    EXPECT_EQ(HostDeleteTags(flacOgg, {}), 0u);
    EXPECT_TRUE(ReadFile(flacOgg) == before);

    // Ogg holding none of the three.
    std::string other = ReadFile(P("ogg.opus"));
    other.replace(other.find("OpusHead"), 8, "XpusHead");
    const std::string otherPath = scratch / "other.ogg";
    WriteFile(otherPath, other);
    log.Reset();
    EXPECT_EQ(Run(otherPath, kOpenDecode, &log.report).opened, 0u);
    EXPECT_TRUE(log.Has("*** Error: Unsupported file format.")) << log.Text();
}

// A copy cut anywhere in its headers is a damaged file, whichever of the
// three codecs it holds: it does not open, with an error that is not the
// line of a format nobody decodes (which a scan records as unsupported).
// Cut within the first page no codec can be told; cut after it a Vorbis
// stream is refused by vorbisfile as no Vorbis, since its headers lack.
// Only a whole first page of another codec is such a format.
TEST_F(OggVorbisModule, ACopyCutInItsHeadersIsDamagedNotUnsupported)
{
    const std::string path = scratch / "cut.ogg";
    for (const char* name : {"stereo.ogg", "opus.ogg", "oggflac.ogg"}) {
        const std::string good = ReadFile(P(name));
        // The header pages are those of granule position 0.
        size_t audio = 0;
        for (const PageAt& p : Pages(good))
            if (good.compare(p.at + 6, 8, std::string(8, '\0')) != 0) {
                audio = p.at;
                break;
            }
        ASSERT_GT(audio, 100u) << name;
        for (const size_t length : {size_t(1), size_t(10), size_t(27), size_t(40), size_t(58), size_t(100),
                                    size_t(1000), audio - 1}) {
            if (length >= audio)
                continue;
            SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(length));
            WriteFile(path, good.substr(0, length));
            CapturedReport log(scratch / "cut.log");
            const DecodeRun r = Run(path, kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties, &log.report);
            EXPECT_TRUE(!r.opened || r.failed);
            EXPECT_TRUE(log.Has("*** Error: ")) << log.Text();
            EXPECT_FALSE(log.Has("Unsupported file format")) << log.Text();
        }
    }
    // Cut after a whole first page of a stream that is neither Vorbis,
    // FLAC nor Opus: still a format nobody decodes.
    std::string other = ReadFile(P("ogg.opus"));
    other.replace(other.find("OpusHead"), 8, "XpusHead");
    FixPageChecksum(other, other.find("XpusHead"));
    WriteFile(path, other.substr(0, 100));
    CapturedReport log(scratch / "other.log");
    EXPECT_EQ(Run(path, kOpenDecode, &log.report).opened, 0u);
    EXPECT_TRUE(log.Has("*** Error: Unsupported file format.")) << log.Text();
}

TEST_F(OggVorbisModule, CommentsAndPicturesOfVorbiscommentAndMutagenRead)
{
    const DecodeRun r = Run(P("tagged.ogg"), kOpenTags | kOpenProperties);
    ASSERT_EQ(r.opened, 1u);
    const std::pair<const wchar_t*, const char*> present[] = {
        {L"Title", "VC Title"}, {L"Artist", "One\rTwo"}, {L"Track", "3/12"}, {L"rating", "8"},
        {L"Album Artist", "Band"}, {L"Year", "2001"}, {L"CRC", "1A2B3C4D"}, {L"ORGANIZATION", "Label"},
    };
    for (const auto& [name, value] : present)
        EXPECT_EQ(Value(r.tags, name), value) << containertest::Fields(r.tags);
    EXPECT_GE(r.tags.IndexOf(kTagCDToc), 0);
    EXPECT_EQ(Value(r.props, L"ID Tag"), "Vorbis Comment");
    EXPECT_EQ(Value(r.props, L"Contains"), "CD TOC, ID Tag [Vorbis Comment]");
    // "Label to Organization" reads ORGANIZATION as Label.
    SetTaggingOption(L"OGGVCMap_Label1", 1);
    EXPECT_EQ(Value(ReadTags(P("tagged.ogg")), L"Label"), "Label");
    SetTaggingOption(L"OGGVCMap_Label1", 0);

    const NTag m = ReadTags(P("mutagen.ogg"));
    EXPECT_EQ(Value(m, L"title"), "Mutagen Title");
    EXPECT_EQ(Value(m, L"genre"), "Jazz\rSoul");
    for (const auto& [name, file] : {std::pair{L"_albumart_1_Front Album Cover", "cover.jpg"},
                                     std::pair{L"_albumart_2_Back Album Cover<subdesc>rear", "back.png"}}) {
        const int64_t i = m.IndexOf(name);
        ASSERT_GE(i, 0) << containertest::Fields(m);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.GetAt(i)->Data.ptr), m.GetAt(i)->Data.size),
                  ReadFile(P(file)));
    }
}

TEST_F(OggVorbisModule, WritesReadBackWithVorbiscommentAndMutagen)
{
    const std::string path = Copy("tagged.ogg", "song.ogg");
    const std::string audio = tagtest::AudioMd5(path);
    NTag t;
    t.Add(L"Title", L"Our Title \u00e9\u4e16");
    t.Add(L"Genre", L"Jazz\rSoul");
    t.Add(L"Track", L"5/9");
    t.Add(L"rating", L"7");
    t.Add(L"Album Artist", L"New Band");
    t.Add(L"CRC", L"");  // changed to nothing: it leaves the file
    t.Add(L"_crc", L"dropped");
    const std::string png = ReadFile(P("back.png"));
    t.AddBytes(L"_albumart_1_Back Album Cover<subdesc>rear", png.data(), int64_t(png.size()));
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    ExpectValid(path);
    EXPECT_EQ(tagtest::AudioMd5(path), audio);

    const std::string listed = Listed(path);
    for (const char* line : {"Title=Our Title \xc3\xa9\xe4\xb8\x96\n", "Genre=Jazz\n", "Genre=Soul\n",
                             "TRACKNUMBER=5\n", "TRACKTOTAL=9\n", "rating=3.5\n", "ALBUMARTIST=New Band\n",
                             "ARTIST=One\n", "ARTIST=Two\n", "DATE=2001\n"})
        EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
    for (const char* gone : {"ALBUM ARTIST=", "CRC=", "dropped", "TRACKNUMBER=3"})
        EXPECT_EQ(listed.find(gone), std::string::npos) << gone << "\n" << listed;
    const std::string m = Mutagen(path);
    EXPECT_NE(m.find("picture 4 image/png 'rear' 32 24"), std::string::npos) << m;
    EXPECT_NE(m.find("tag genre=['Jazz', 'Soul']"), std::string::npos) << m;

    // Read back by our reader; written back, nothing changes.
    const NTag back = ReadTags(path);
    EXPECT_EQ(Value(back, L"rating"), "7");
    EXPECT_EQ(Value(back, L"Track"), "5/9");
    EXPECT_EQ(Value(back, L"Album Artist"), "New Band");
    const std::string written = ReadFile(path);
    const std::string listedBefore = Listed(path);
    ASSERT_EQ(HostWriteTags(path, back), 1u);
    EXPECT_TRUE(ReadFile(path) == written) << listedBefore << "----\n" << Listed(path) << containertest::Fields(back);
    // A change set of only entries the file cannot hold leaves it alone.
    NTag crcOnly;
    crcOnly.Add(L"_crc", L"1234");
    ASSERT_EQ(HostWriteTags(path, crcOnly), 1u);
    EXPECT_TRUE(ReadFile(path) == written);
}

// Comments the tags hold in fewer values than there are (two tables of
// contents, two track numbers, ratings, totals, comments joined into one
// text, album artists of two spellings) come through a write of the title
// as they were and in their order, as vorbiscomment wrote them: the title
// alone, as a change set, or the set read with the title changed.
TEST_F(OggVorbisModule, AWriteOfTheTitleLeavesTheOtherCommentsAsTheyWere)
{
    const std::string path = scratch / "many.ogg";
    std::string make = "cp " + Q(P("stereo.ogg")) + " " + Q(path) + " && vorbiscomment -w";
    for (const char* c : {"TITLE=Old", "CDTOC=3+96+2D2B+6256+B327", "RATING=4", "TRACKNUMBER=3", "TRACKTOTAL=12",
                          "CDTOC=2+96+2D2B+6256", "RATING=3", "TRACKNUMBER=4", "TOTALTRACKS=13", "COMMENT=one",
                          "COMMENT=two", "ALBUMARTIST=Band", "ALBUM ARTIST=band"})
        make += " -t " + Q(c);
    Shell(make + " " + Q(path));
    const std::string audio = tagtest::AudioMd5(path);
    // The rating of the first RATING comment, scaled once.
    EXPECT_EQ(Value(ReadTags(path), L"rating"), "8");
    const TitleWrites w = WriteTitleToCopies(path, ReadTags(path), "mutagen.oggvorbis.OggVorbis");
    EXPECT_EQ(w.listed, w.expected);
    EXPECT_EQ(tagtest::AudioMd5(path + ".read.ogg"), audio);
    ExpectValid(path + ".read.ogg");
}

TEST_F(OggVorbisModule, OptionsNameTheCommentsAndRuleThePictures)
{
    const std::string path = Copy("mutagen.ogg", "opts.ogg");
    SetTaggingOption(kOggForceUppercase, 1);
    SetTaggingOption(L"OGGVCMap_Year", 1);
    NTag t;
    t.Add(L"Genre", L"Blues");
    t.Add(L"Year", L"1999");
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    std::string listed = Listed(path);
    EXPECT_NE(listed.find("GENRE=Blues\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("genre=Jazz"), std::string::npos) << listed;
    EXPECT_NE(listed.find("YEAR=1999\n"), std::string::npos) << listed;
    SetTaggingOption(kOggForceUppercase, 0);
    SetTaggingOption(L"OGGVCMap_Year", 0);

    // "Drop": pictures in the changes neither add nor remove any.
    const std::string jpeg = ReadFile(P("cover.jpg"));
    NTag art;
    art.AddBytes(L"_albumart_1_Front Album Cover", jpeg.data(), int64_t(jpeg.size()));
    art.Add(L"Title", L"With Art");
    SetTaggingOption(kOggAlbumArt, 1);
    ASSERT_EQ(HostWriteTags(path, art), 1u);
    std::string m = Mutagen(path);
    EXPECT_NE(m.find("picture 3 image/jpeg ''"), std::string::npos) << m;
    EXPECT_NE(m.find("picture 4 image/png 'rear'"), std::string::npos) << m;
    // "Store": the one picture replaces both.
    SetTaggingOption(kOggAlbumArt, 0);
    ASSERT_EQ(HostWriteTags(path, art), 1u);
    m = Mutagen(path);
    EXPECT_NE(m.find("picture 3 image/jpeg '' 64 48"), std::string::npos) << m;
    EXPECT_EQ(m.find("picture 4"), std::string::npos) << m;
    ExpectValid(path);

    // Deleting: named fields (mapped; a picture name stands for every
    // picture), then everything but the vendor.
    ASSERT_EQ(HostDeleteTags(path, {L"Year", L"_albumart_1_Front Album Cover", L"NoSuchField"}), 1u);
    listed = Listed(path);
    EXPECT_EQ(listed.find("Date="), std::string::npos) << listed;
    EXPECT_EQ(listed.find("METADATA_BLOCK_PICTURE"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Title=With Art"), std::string::npos) << listed;
    ASSERT_EQ(HostDeleteTags(path, {}), 1u);
    EXPECT_EQ(ReadTags(path).Count(), 0);
    EXPECT_NE(Mutagen(path).find("vendor Xiph.Org libVorbis"), std::string::npos);
    ExpectValid(path);
}

TEST_F(OggVorbisModule, FailedWritesLeaveTheFileAndSayWhy)
{
    NTag t;
    t.Add(L"Comment", XStr(std::string(40000, 'k').c_str(), true).p);
    CapturedReport log(scratch / "w.log");
    EXPECT_EQ(HostWriteTags(scratch / "missing.ogg", t, &log.report), 0u);
    EXPECT_EQ(HostDeleteTags(scratch / "missing.ogg", {}), 0u);
    EXPECT_FALSE(cztest::Exists(scratch / "missing.ogg"));
    EXPECT_TRUE(log.Has("*** Error: ")) << log.Text();

    // A damaged comment header, a damaged setup header (both with valid
    // page checksums, so that the packets themselves are refused) and a
    // file that is no Ogg stream.
    std::string bad = ReadFile(P("stereo.ogg"));
    const size_t at = bad.find("\x03vorbis");
    ASSERT_NE(at, std::string::npos);
    bad[at + 10] = '\x7F';  // the vendor length runs past the packet
    FixPageChecksum(bad, at);
    std::string badSetup = ReadFile(P("stereo.ogg"));
    const size_t setup = badSetup.find("\x05vorbis");
    ASSERT_NE(setup, std::string::npos);
    badSetup[setup + 8] = 'X';  // the first codebook's sync pattern "BCV"
    FixPageChecksum(badSetup, setup);
    for (const auto& [name, bytes] : {std::pair{"bad.ogg", bad}, std::pair{"badsetup.ogg", badSetup},
                                      std::pair{"text.ogg", std::string(9000, 'x')}}) {
        SCOPED_TRACE(name);
        const std::string path = scratch / name;
        WriteFile(path, bytes);
        log.Reset();
        EXPECT_EQ(HostWriteTags(path, t, &log.report), 0u);
        EXPECT_TRUE(log.Has("*** Error: ")) << log.Text();
        EXPECT_TRUE(ReadFile(path) == bytes);
    }

    const std::string path = Copy("tagged.ogg", "song.ogg");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(setxattr(path.c_str(), "user.cadenzio", "kept", 4, 0), 0);
    const std::string old = ReadFile(path);
    log.Reset();
    const int status = containertest::RunWithFileSizeLimit(old.size() + 4096, [&] {
        return HostWriteTags(path, t, &log.report) == 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ReadFile(path) == old);
    EXPECT_TRUE(log.Has("disk full?")) << log.Text();

    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_EQ(cztest::ModeOf(path) & 0777, 0640u);
    char value[16] = {};
    EXPECT_EQ(getxattr(path.c_str(), "user.cadenzio", value, sizeof value), 4);
    EXPECT_EQ(fstest::Names(scratch.path).size(), 5u) << "bad.ogg, badsetup.ogg, text.ogg, song.ogg and the log";
    ExpectValid(path);
}

// The audio pages are copied as they stand: byte for byte when the new
// header takes as many pages as the old one, renumbered (with new checksums
// and nothing else changed) when it takes more or fewer.
TEST_F(OggVorbisModule, RewritesKeepTheAudioPages)
{
    const std::string path = Copy("tagged.ogg", "pages.ogg");
    const std::string original = ReadFile(path);
    const size_t originalEnd = HeaderEnd(original);
    ASSERT_NE(originalEnd, std::string::npos);
    const std::string audio = original.substr(originalEnd);
    const std::string md5 = tagtest::AudioMd5(path);
    const size_t audioPages = Pages(audio).size();

    struct Step {
        const char* what;
        size_t commentBytes;  // 0: every comment deleted
        bool sameBytes;       // the audio pages unchanged to the byte
    };
    const Step steps[] = {
        {"a short comment: one header page as before", 20, true},
        {"a comment longer than a page: the header takes two", 70000, false},
        {"every comment deleted: one header page again", 0, false},
        {"a short comment again", 30, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string before = ReadFile(path);
        if (step.commentBytes) {
            NTag t;
            t.Add(L"Comment", XStr(std::string(step.commentBytes, 'c').c_str(), true).p);
            ASSERT_EQ(HostWriteTags(path, t), 1u);
        } else {
            ASSERT_EQ(HostDeleteTags(path, {}), 1u);
        }
        const std::string after = ReadFile(path);
        const size_t end = HeaderEnd(after);
        ASSERT_NE(end, std::string::npos);
        if (step.sameBytes) {
            EXPECT_TRUE(after.substr(end) == before.substr(HeaderEnd(before)));
            EXPECT_EQ(Pages(after.substr(0, end)).size(), Pages(before.substr(0, HeaderEnd(before))).size());
        }
        // Whatever the header took, the audio pages follow it in order with
        // their own bytes: only the sequence number and checksum may differ.
        const std::vector<PageAt> headerPages = Pages(after.substr(0, end));
        const std::vector<PageAt> pages = Pages(after.substr(end));
        ASSERT_EQ(pages.size(), audioPages);
        const std::vector<PageAt> originalPages = Pages(audio);
        for (size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].sequence, headerPages.size() + i);
            std::string a = after.substr(end + pages[i].at, pages[i].size);
            std::string o = audio.substr(originalPages[i].at, originalPages[i].size);
            for (std::string* page : {&a, &o})
                page->replace(18, 8, 8, '\0');
            ASSERT_TRUE(a == o) << "page " << i;
        }
        ExpectValid(path);
    }
    EXPECT_EQ(tagtest::AudioMd5(path), md5);
    EXPECT_EQ(Value(ReadTags(path), L"Comment"), std::string(30, 'c'));
}

TEST_F(OggVorbisModule, LongPathsGetTheirTemporaryBesideTheFile)
{
    // A path of far more than 235 characters, and a name near the longest
    // a folder allows: the temporary stands beside the file whatever the
    // length, and nothing else in the folder is touched.
    std::string deep = scratch.path;
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(50, char('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string longName = std::string(246, 'n') + ".ogg";
    for (const std::string& path : {deep + "/song.ogg", scratch / longName}) {
        SCOPED_TRACE(path.size());
        WriteFile(path, ReadFile(P("tagged.ogg")));
        const std::string folder = path.substr(0, path.rfind('/'));
        // A file whose name a cut path would give the temporary.
        const std::string bystander = folder + "/" + std::string(path, folder.size() + 1, 20) + ".tmp";
        WriteFile(bystander, "keep me");
        const auto names = fstest::Names(folder);
        ASSERT_EQ(HostDeleteTags(path, {L"Title"}), 1u);
        NTag t;
        t.Add(L"Title", L"Long");
        ASSERT_EQ(HostWriteTags(path, t), 1u);
        EXPECT_EQ(Value(ReadTags(path), L"Title"), "Long");
        EXPECT_EQ(ReadFile(bystander), "keep me");
        EXPECT_EQ(fstest::Names(folder), names);
    }
}

TEST_F(OggVorbisModule, WritesWaitWhileAnotherProgramHoldsTheFile)
{
    const std::string path = Copy("tagged.ogg", "held.ogg");
    const std::string old = ReadFile(path);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    CapturedReport log(scratch / "held.log");
    auto writer = std::async(std::launch::async, [&] {
        NTag t;
        t.Add(L"Title", L"After The Lock");
        return HostWriteTags(path, t, &log.report);
    });
    // Once the writer tried to open the file, it must not write while the
    // lock is held (the test's time-out is the last guard).
    while (!log.Has("Opening file"))
        std::this_thread::yield();
    const bool waited = writer.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    EXPECT_TRUE(waited);
    EXPECT_TRUE(ReadFile(path) == old);
    close(fd);
    EXPECT_EQ(writer.get(), 1u) << log.Text();
    EXPECT_EQ(Value(ReadTags(path), L"Title"), "After The Lock");
}

TEST_F(OggVorbisModule, KilledWritesLeaveTheOldOrTheNewFile)
{
    for (const bool deleteAll : {false, true}) {
        SCOPED_TRACE(deleteAll ? "delete" : "write");
        const std::string path = scratch / "kill.ogg";
        WriteFile(path, ReadFile(P("tagged.ogg")));
        killtest::Options o;
        o.seed = deleteAll ? 7 : 45;
        o.replaces = 1;
        const std::string error = killtest::CheckKilledWrites(
            path,
            [deleteAll](const std::string& p) {
                if (deleteAll)
                    return HostDeleteTags(p, {}) == 1;
                NTag t;
                t.Add(L"Comment", XStr(std::string(30000, 'k').c_str(), true).p);
                return HostWriteTags(p, t) == 1;
            },
            o);
        EXPECT_EQ(error, "");
        unlink(path.c_str());
    }
}

} // namespace
