// The WavPack module decoding files made by wavpack through the decoder
// host: integer and float streams decode to wvunpack's own samples; a hybrid
// stream decodes losslessly with its ".wvc" beside it and to the lossy
// samples without; the chunks of the source WAV file come back as "_riff_N"
// elements; DSD streams come out as DoP carrying wvunpack's DSD bytes under
// alternating markers, or as PCM at the library's rate; seeks and decode
// ranges deliver exactly their samples; damage is counted and summed up.
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/wavpack/DecoderWavPack.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace codectest;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::WriteFile;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

std::string Tone(const std::string& rate, const std::string& seconds, const std::string& layout)
{
    return "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)+0.02*random(0)|0.4*sin(2*PI*1234*t)+0.02*"
           "random(1):s=" + rate + ":d=" + seconds + "' -af 'pan=" + layout + "' ";
}

// A WAV file with chunks around the audio: "LIST" and a private chunk of odd
// size before "data", and one after it.
// A DSD64 stereo DSF file: the left channel the idle pattern (as many ones
// as zeros), the right one all ones (the largest positive level).
const char* kIdleDsf =
    "import struct\n"
    "blocks = 9\n"
    "data = (b'\\x69' * 4096 + b'\\xff' * 4096) * blocks\n"
    "fmt = b'fmt ' + struct.pack('<QIIIIIIQII', 52, 1, 0, 2, 2, 2822400, 1, blocks * 4096 * 8, 4096, 0)\n"
    "body = fmt + b'data' + struct.pack('<Q', 12 + len(data)) + data\n"
    "open('idle.dsf', 'wb').write(b'DSD ' + struct.pack('<QQQ', 28, 28 + len(body), 0) + body)\n";

const char* kChunkyWav =
    "import struct, sys\n"
    "pcm = open('s16.raw', 'rb').read()[:44100]\n"
    "fmt = struct.pack('<HHIIHH', 1, 2, 44100, 176400, 4, 16)\n"
    "def chunk(i, b): return i + struct.pack('<I', len(b)) + b + (b'\\0' if len(b) % 2 else b'')\n"
    "info = b'INFO' + chunk(b'INAM', b'Chunky\\0')\n"
    "body = b'WAVE' + chunk(b'fmt ', fmt) + chunk(b'LIST', info) + chunk(b'priv', b'abcde') + chunk(b'data', pcm)"
    " + chunk(b'tail', b'after the audio')\n"
    "open('chunky.wav', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)\n";

struct Fixture {
    const char* file;
    uint16_t channels;
    uint16_t bits;
    uint16_t tag;
    uint32_t rate;
    const char* quality;
};

const Fixture kFixtures[] = {
    {"s16.wv", 2, 16, kWaveFormatPCM, 44100, "Perfect  (Lossless)"},
    {"s24.wv", 6, 24, kWaveFormatPCM, 48000, "Perfect  (Lossless)"},
    {"u8.wv", 1, 8, kWaveFormatPCM, 22050, "Perfect  (Lossless)"},
    {"f32.wv", 2, 32, kWaveFormatIEEEFloat, 96000, "Perfect  (Lossless)"},
    {"hyb.wv", 2, 16, kWaveFormatPCM, 44100, "Perfect  (Lossless)"},
    {"lossy/hyb.wv", 2, 16, kWaveFormatPCM, 44100, "Very High  (Lossy)"},
    {"raw.wv", 2, 16, kWaveFormatPCM, 44100, "Perfect  (Lossless)"},
};

// The format tag, or the kind of an extensible record's sub-format.
uint16_t EffectiveTag(const tWAVEFORMATEXTENSIBLE& f)
{
    return f.Format.wFormatTag == kWaveFormatExtensible ? KnownSubFormatKind(f.SubFormat) : f.Format.wFormatTag;
}

class WavPackDecode : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        std::string command =
            Tone("44100", "3", "stereo|c0=c0|c1=c1") + "-c:a pcm_s16le s16.wav && " +
            Tone("44100", "3", "stereo|c0=c0|c1=c1") + "-f s16le s16.raw && " +
            Tone("48000", "0.5", "5.1|c0=c0|c1=c1|c2=0.5*c0|c3=0.1*c1|c4=0.7*c0|c5=0.6*c1") +
            "-c:a pcm_s24le s24.wav && " + Tone("22050", "0.7", "mono|c0=c0") + "-c:a pcm_u8 u8.wav && " +
            Tone("96000", "0.5", "stereo|c0=c0|c1=c1") + "-c:a pcm_f32le f32.wav && " +
            "wavpack -q s16.wav -o s16.wv && wavpack -q -hh s24.wav -o s24.wv && wavpack -q -f u8.wav -o u8.wv && "
            "wavpack -q f32.wav -o f32.wv && wavpack -q -b320 -c s16.wav -o hyb.wv && mkdir lossy && "
            "cp hyb.wv lossy/hyb.wv && wavpack -q -r s16.wav -o raw.wv && " +
            "/usr/bin/python3 -c " + Q(kChunkyWav) + " && wavpack -q chunky.wav -o chunky.wv && " +
            "wavpack -q " + Q(FixtureFile("beets/full.dsf")) + " -o dsd128.wv && wavpack -q " +
            Q(FixtureFile("mutagen/5644800-2ch-s01-silence.dsf")) + " -o silence.wv && /usr/bin/python3 -c " +
            Q(kIdleDsf) + " && wavpack -q idle.dsf -o idle.wv && cp " + Q(FixtureFile("taglib/dsd_stereo.wv")) +
            " dsd64.wv";
        // wvunpack's own samples of each (DSD as its bytes).
        for (const char* f : {"s16.wv", "s24.wv", "u8.wv", "f32.wv", "hyb.wv", "lossy/hyb.wv", "raw.wv", "chunky.wv",
                              "dsd128.wv", "silence.wv", "dsd64.wv", "idle.wv"})
            command += std::string(" && wvunpack -q -y --raw ") + f + " -o " + f + ".raw";
        gDir = tagtest::SharedFixtureDir("wavpackdecode", command);
    }

    cztest::IsolatedEnv env;
};

TEST_F(WavPackDecode, EveryKindIsBitExactWithWvunpack)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        const std::string reference = ReadFile(P(std::string(f.file) + ".raw"));
        ASSERT_FALSE(reference.empty());
        CapturedReport log(P(std::string("log.") + std::to_string(getpid())));
        const DecodeRun r = HostDecode(P(f.file), {}, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.closed, 1u) << log.Text();
        EXPECT_EQ(r.pcm.size(), reference.size());
        EXPECT_EQ(Md5Hex(r.pcm), Md5Hex(reference));
        EXPECT_EQ(EffectiveTag(r.info.WFXEx), f.tag);
        EXPECT_EQ(r.format.nChannels, f.channels);
        EXPECT_EQ(r.format.wBitsPerSample, f.bits);
        EXPECT_EQ(r.format.nSamplesPerSec, f.rate);
        const uint64_t frames = reference.size() / (f.channels * f.bits / 8);
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), frames * 1000 / f.rate);
        EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(FormatUnsigned(frames).UTF8()));
        EXPECT_EQ(Value(r.props, L"Audio Quality"), f.quality);
        EXPECT_EQ(Value(r.props, L"Encoder"), "WavPack v5");
        EXPECT_EQ(Value(r.props, L"Gapless"), "Yes");
        EXPECT_NE(Value(r.props, L"Contains").find("CRC"), std::string::npos);
        ASSERT_FALSE(r.positions.empty());
        EXPECT_EQ(r.positions.front(), 0u);
        EXPECT_TRUE(std::is_sorted(r.positions.begin(), r.positions.end()));
    }
    // The float stream is marked so, in its settings and its format tag.
    const DecodeRun f = HostDecode(P("f32.wv"));
    EXPECT_NE(Value(f.props, L"Encoder Settings").find("[IEEE Float]"), std::string::npos);
    // Lossless and lossy decodes of the hybrid stream differ.
    EXPECT_NE(Md5Hex(ReadFile(P("hyb.wv.raw"))), Md5Hex(ReadFile(P("lossy/hyb.wv.raw"))));
    EXPECT_EQ(Md5Hex(ReadFile(P("hyb.wv.raw"))), Md5Hex(ReadFile(P("s16.wv.raw"))));
}

// The chunks of the source WAV file, in file order, with the audio's place
// among them; the stored "fmt " gives only its id.
TEST_F(WavPackDecode, WrapperChunksBecomeRiffElements)
{
    const DecodeRun r = HostDecode(P("chunky.wv"));
    ASSERT_EQ(r.opened, 1u);
    auto element = [&](int n) {
        const int64_t i = r.tags.IndexOf(XStr(("_riff_" + std::to_string(n)).c_str(), true).p);
        if (i < 0)
            return std::string("(none)");
        const STInternalTag* e = r.tags.GetAt(i);
        return std::string(reinterpret_cast<const char*>(e->Data.ptr), size_t(e->Data.size));
    };
    EXPECT_EQ(element(1), "fmt ");
    EXPECT_EQ(element(2), std::string("LISTINFOINAM\x07\0\0\0Chunky\0\0", 24));
    EXPECT_EQ(element(3), "privabcde");
    EXPECT_EQ(element(4), "data");
    EXPECT_EQ(element(5), "tailafter the audio");
    EXPECT_EQ(element(6), "(none)");
    const std::string chunks = Value(r.props, L"Riff Chunks");
    for (const char* id : {"fmt ", "LIST", "priv", "data", "tail"})
        EXPECT_NE(chunks.find(id), std::string::npos) << chunks;
    EXPECT_LT(chunks.find("fmt "), chunks.find("priv"));
    EXPECT_LT(chunks.find("data"), chunks.find("tail"));
    // The audio is as wvunpack has it.
    EXPECT_EQ(Md5Hex(r.pcm), Md5Hex(ReadFile(P("chunky.wv.raw"))));
}

// DoP: 24-bit frames at half the library's rate, each carrying two DSD
// bytes per channel (the earlier one in the middle byte) under a marker
// that alternates 0x05, 0xFA from the first frame on, whatever the block
// boundaries; an odd last sample is dropped. PCM: one 24-bit sample per
// DSD byte at the library's rate, silence staying near zero.
TEST_F(WavPackDecode, DSDComesAsDoPOrAsPCM)
{
    const struct {
        const char* file;
        uint16_t channels;
        uint32_t libraryRate;
        bool idle;
    } cases[] = {
        {"dsd64.wv", 2, 352800, false},
        {"dsd128.wv", 2, 705600, false},
        {"silence.wv", 2, 705600, false},
        {"idle.wv", 2, 352800, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string dsd = ReadFile(P(std::string(c.file) + ".raw"));
        ASSERT_FALSE(dsd.empty());
        const uint64_t samples = dsd.size() / c.channels;

        for (const bool byOption : {true, false}) {
            Request rq;
            if (byOption)
                SetCodecOption(kWavPackDSDProcessing, 1);
            else
                rq.sets = {L"ForceDOP"};
            const DecodeRun r = HostDecode(P(c.file), rq);
            SetCodecOption(kWavPackDSDProcessing, 0);
            ASSERT_EQ(r.opened, 1u);
            EXPECT_TRUE(r.ended);
            EXPECT_EQ(r.format.wBitsPerSample, 24);
            EXPECT_EQ(r.format.nSamplesPerSec, c.libraryRate / 2);
            EXPECT_EQ(Value(r.props, L"DSD Passthrough"), "Yes");
            ASSERT_EQ(r.pcm.size(), samples / 2 * 3 * c.channels);
            std::string carried;
            bool markersAlternate = true;
            for (size_t frame = 0; frame < samples / 2; ++frame) {
                const char marker = (frame & 1) ? char(0xFA) : char(0x05);
                for (uint32_t ch = 0; ch < c.channels; ++ch) {
                    const char* s = r.pcm.data() + (frame * c.channels + ch) * 3;
                    markersAlternate = markersAlternate && s[2] == marker;
                }
            }
            // The bytes back in wvunpack's order: per sample, one per channel.
            for (size_t frame = 0; frame < samples / 2; ++frame)
                for (int half : {1, 0})
                    for (uint32_t ch = 0; ch < c.channels; ++ch)
                        carried += r.pcm[(frame * c.channels + ch) * 3 + size_t(half)];
            EXPECT_TRUE(markersAlternate);
            EXPECT_EQ(Md5Hex(carried), Md5Hex(dsd.substr(0, (samples & ~uint64_t(1)) * c.channels)));
        }

        Request pcm;
        pcm.sets = {L"ForceNoneDOP"};
        SetCodecOption(kWavPackDSDProcessing, 1);  // the forced mode wins
        const DecodeRun r = HostDecode(P(c.file), pcm);
        SetCodecOption(kWavPackDSDProcessing, 0);
        ASSERT_EQ(r.opened, 1u);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.format.wBitsPerSample, 24);
        EXPECT_EQ(r.format.nSamplesPerSec, c.libraryRate);
        EXPECT_EQ(Value(r.props, L"DSD Passthrough"), "No");
        EXPECT_NE(Value(r.props, L"Encoder Settings").find("[DSD]"), std::string::npos);
        ASSERT_EQ(r.pcm.size(), samples * 3 * c.channels);
        // Past the filter's start, the idle pattern stays near zero and all
        // ones near full scale, each in its own channel.
        if (c.idle) {
            int32_t left = 0, right = INT32_MAX;
            for (size_t frame = r.pcm.size() / 6 / 2; frame < r.pcm.size() / 6; ++frame) {
                for (int ch = 0; ch < 2; ++ch) {
                    const char* s = r.pcm.data() + frame * 6 + size_t(ch) * 3;
                    const int32_t v = int32_t(uint32_t(uint8_t(s[0])) << 8 | uint32_t(uint8_t(s[1])) << 16 |
                                              uint32_t(uint8_t(s[2])) << 24) >> 8;
                    if (ch == 0)
                        left = std::max(left, std::abs(v));
                    else
                        right = std::min(right, v);
                }
            }
            EXPECT_LT(left, 1 << 12);
            EXPECT_GT(right, 1 << 22);
        }
    }
}

// A seek lands on the asked sample; a range delivers exactly its samples,
// counts its length and positions from its start, and seeks within it.
TEST_F(WavPackDecode, SeeksAndRangesDeliverExactlyTheirSamples)
{
    for (const char* file : {"s16.wv", "s24.wv", "f32.wv"}) {
        SCOPED_TRACE(file);
        const DecodeRun whole = HostDecode(P(file));
        ASSERT_TRUE(whole.ended);
        const size_t frameBytes = whole.format.nBlockAlign;
        const uint64_t frames = whole.pcm.size() / frameBytes;
        for (uint64_t target : {uint64_t(0), uint64_t(1), uint64_t(22049), frames / 2 + 7, frames - 1, frames}) {
            SCOPED_TRACE(target);
            Request rq;
            rq.seek = target;
            const DecodeRun r = HostDecode(P(file), rq);
            ASSERT_FALSE(r.failed);
            EXPECT_TRUE(r.ended);
            EXPECT_TRUE(r.pcm == whole.pcm.substr(target * frameBytes));
        }
    }
    const DecodeRun whole = HostDecode(P("s16.wv"));
    const struct {
        uint64_t first, last;
        std::optional<uint64_t> seek;
        uint64_t from, to;
    } cases[] = {
        {44100, 88200 + 123, std::nullopt, 44100, 88323},
        {1, 2, std::nullopt, 1, 2},
        {100000, ~uint64_t(0), std::nullopt, 100000, 132300},
        {10000, 50000, 30000, 40000, 50000},
        {10000, 50000, 90000, 50000, 50000},
        {200000, ~uint64_t(0), std::nullopt, 132300, 132300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        Request rq;
        rq.first = c.first;
        rq.last = c.last;
        rq.seek = c.seek;
        const DecodeRun r = HostDecode(P("s16.wv"), rq);
        ASSERT_EQ(r.opened, 1u);
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(r.pcm == whole.pcm.substr(c.from * 4, (c.to - c.from) * 4));
        const uint64_t end = std::min<uint64_t>(c.last, 132300);
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), end > c.first ? (end - c.first) * 1000 / 44100 : 0);
        if (!r.positions.empty()) {
            EXPECT_EQ(r.positions.front(), (c.from - std::min(c.first, c.from)) * 1000 / 44100);
        }
    }
    // DoP seeks keep the markers in step with the sample count.
    Request dop;
    dop.sets = {L"ForceDOP"};
    const DecodeRun all = HostDecode(P("dsd64.wv"), dop);
    dop.seek = 1000;
    const DecodeRun later = HostDecode(P("dsd64.wv"), dop);
    EXPECT_TRUE(later.pcm == all.pcm.substr(500 * 6));
}

// Damaged blocks: without ignoring errors the close reports the CRC count
// as an error and fails; with it the count is information and the close
// succeeds. Either way the audio keeps its length.
TEST_F(WavPackDecode, DamagedFilesGiveTheCRCSummary)
{
    std::string damaged = ReadFile(P("s16.wv"));
    for (size_t at = damaged.size() / 2; at < damaged.size() / 2 + 3000; at += 211)
        damaged[at] = char(damaged[at] ^ 0x5A);
    WriteFile(P("damaged." + std::to_string(getpid()) + ".wv"), damaged);
    const std::string whole = ReadFile(P("s16.wv.raw"));
    for (const uint32_t ignore : {0u, 1u}) {
        SCOPED_TRACE(ignore);
        SetCodecOption(kWavPackIgnoreErrors, ignore);
        const std::string base = P("damaged." + std::to_string(getpid()) + "." + std::to_string(ignore));
        const int fds[3] = {open((base + ".e").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600),
                            open((base + ".i").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600),
                            open((base + ".d").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)};
        const STNStdReport report{fds[0], fds[1], fds[2]};
        const DecodeRun r = HostDecode(P("damaged." + std::to_string(getpid()) + ".wv"), {}, &report);
        for (int fd : fds)
            close(fd);
        const std::string errors = ReadFile(base + ".e");
        const std::string info = ReadFile(base + ".i");
        ASSERT_EQ(r.opened, 1u);
        EXPECT_EQ(r.pcm.size(), whole.size());
        EXPECT_NE(r.pcm, whole);
        EXPECT_EQ(r.closed, ignore ? 1u : 0u);
        const std::string& channel = ignore ? info : errors;
        EXPECT_NE(channel.find(" CRC errors detected, audio file corrupted."), std::string::npos)
            << errors << "\n" << info;
        if (!ignore) {
            EXPECT_EQ(info.find("CRC errors"), std::string::npos);
        }
    }
    SetCodecOption(kWavPackIgnoreErrors, 0);
}

// What is refused at open, cleanly.
TEST_F(WavPackDecode, NonWavPackAndCutFilesAreRefused)
{
    const std::string good = ReadFile(P("s16.wv"));
    const struct {
        const char* name;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"text", std::string(5000, 'x'), false},
        {"empty", std::string(), false},
        {"header only", good.substr(0, 20), false},
        {"cut in the middle", good.substr(0, good.size() / 3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P(std::string("refused.") + std::to_string(getpid()) + ".wv");
        WriteFile(path, c.bytes);
        CapturedReport log(path + ".log");
        const DecodeRun r = HostDecode(path, {}, &log.report);
        EXPECT_EQ(r.opened, c.opens ? 1u : 0u) << log.Text();
        if (!c.opens) {
            EXPECT_NE(log.Text().find("*** Error: "), std::string::npos) << log.Text();
        } else {
            // The samples up to the cut, then the error.
            EXPECT_TRUE(r.failed);
            EXPECT_GT(r.pcm.size(), 0u);
            EXPECT_TRUE(r.pcm == ReadFile(P("s16.wv.raw")).substr(0, r.pcm.size()));
        }
    }
}

} // namespace
