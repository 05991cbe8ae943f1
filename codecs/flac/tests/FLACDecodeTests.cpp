// The FLAC module decoding real files through the decoder host: files of 8
// to 32 bits and 1 to 8 channels made by flac and ffmpeg, and Ogg-FLAC,
// decode to flac's own samples; seeks land on the asked sample; a decode
// range delivers exactly its frames; damaged files give the error and MD5
// lines; files streamed from nginx decode and seek like local ones.
#include "base/text/DisplayText.h"
#include "codecs/flac/tests/FLACTestSupport.h"
#include "kz/tests/PeerProcess.h"
#include "kz/tests/TestCA.h"
#include "kz/tests/WebPeers.h"

#include <gtest/gtest.h>

using namespace flactest;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::WriteFile;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

struct Fixture {
    const char* file;
    uint16_t channels;
    uint16_t bits;
    uint32_t rate;
    uint64_t frames;
};

// Tones with a little noise (so that every predictor order gets used), made
// by flac from WAVE or raw input and by ffmpeg's encoder.
const Fixture kFixtures[] = {
    {"flac-8-mono.flac", 1, 8, 22050, 33075},
    {"flac-16-stereo.flac", 2, 16, 44100, 132300},
    {"flac-24-6ch.flac", 6, 24, 48000, 24000},
    {"flac-32-stereo.flac", 2, 32, 44100, 22050},
    {"flac-24-3ch-raw.flac", 3, 24, 96000, 48000},
    {"ffmpeg-16-8ch.flac", 8, 16, 48000, 24000},
    {"ffmpeg-24-mono.flac", 1, 24, 192000, 96000},
    {"ffmpeg-16-5ch.flac", 5, 16, 32000, 16000},
    {"flac-16-stereo.oga", 2, 16, 44100, 132300},
};

// Where the frame of the given number starts in a fixed-blocksize file of
// fewer than 128 frames: a sync code whose five header bytes carry the
// number and the header's CRC-8 (npos when none does).
size_t FrameStart(const std::string& file, uint8_t number)
{
    for (size_t at = 4; at + 6 <= file.size(); ++at) {
        if (uint8_t(file[at]) != 0xFF || uint8_t(file[at + 1]) != 0xF8 || uint8_t(file[at + 4]) != number)
            continue;
        uint8_t crc = 0;
        for (size_t i = at; i < at + 5; ++i) {
            crc ^= uint8_t(file[i]);
            for (int bit = 0; bit < 8; ++bit)
                crc = uint8_t(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
        }
        if (crc == uint8_t(file[at + 5]))
            return at;
    }
    return std::string::npos;
}

std::string Tone(const std::string& rate, const std::string& seconds, const std::string& layout)
{
    return "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)+0.02*random(0)|0.4*sin(2*PI*1234*t)+0.02*"
           "random(1):s=" + rate + ":d=" + seconds + "' -af 'pan=" + layout + "' ";
}

class FLACDecode : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        const std::string raw = " --force-raw-format --endian=little --sign=signed";
        // flac's own decoding of each (unsigned bytes for 8 bits, as a WAVE
        // file holds them), made with the files: every test process reads
        // these, so none may write them again.
        std::string decode;
        for (const Fixture& f : kFixtures)
            decode += std::string(" && flac -s -d --force-raw-format --endian=little --sign=") +
                      (f.bits == 8 ? "unsigned" : "signed") + (std::string(f.file).ends_with(".oga") ? " --ogg " : " ") +
                      f.file + " -o " + f.file + ".raw";
        gDir = tagtest::SharedFixtureDir(
            "flacdecode",
            Tone("22050", "1.5", "mono|c0=c0") + "-c:a pcm_u8 u8.wav && flac -s u8.wav -o flac-8-mono.flac && " +
                Tone("44100", "3", "stereo|c0=c0|c1=c1") + "-c:a pcm_s16le s16.wav && " +
                "flac -s s16.wav -o flac-16-stereo.flac && flac -s --ogg s16.wav -o flac-16-stereo.oga && " +
                "flac -s --no-md5-sum s16.wav -o nomd5.flac && " +
                Tone("48000", "0.5", "5.1|c0=c0|c1=c1|c2=0.5*c0|c3=0.1*c1|c4=0.7*c0|c5=0.6*c1") +
                "-c:a pcm_s24le c6.wav && flac -s c6.wav -o flac-24-6ch.flac && " +
                Tone("44100", "0.5", "stereo|c0=c0|c1=c1") + "-c:a pcm_s32le s32.wav && " +
                "flac -s s32.wav -o flac-32-stereo.flac && " +
                Tone("96000", "0.5", "3c|c0=c0|c1=c1|c2=0.5*c0") + "-f s24le c3.raw && flac -s" + raw +
                " --channels=3 --bps=24 --sample-rate=96000 c3.raw -o flac-24-3ch-raw.flac && " +
                Tone("48000", "0.5", "7.1|c0=c0|c1=c1|c2=0.5*c0|c3=0.1*c1|c4=0.7*c0|c5=0.6*c1|c6=0.3*c0|c7=0.2*c1") +
                "-sample_fmt s16 -c:a flac ffmpeg-16-8ch.flac && " + Tone("192000", "0.5", "mono|c0=c0") +
                "-sample_fmt s32 -c:a flac ffmpeg-24-mono.flac && " +
                Tone("32000", "0.5", "5.0|c0=c0|c1=c1|c2=0.5*c0|c3=0.1*c1|c4=0.7*c0") +
                "-sample_fmt s16 -c:a flac ffmpeg-16-5ch.flac" + decode);
    }

    // What a test writes goes into its own folder: the fixture folder is
    // read by every test process at once.
    std::string Own(const std::string& name) const { return env.dir.path + "/" + name; }

    cztest::IsolatedEnv env;
};

TEST_F(FLACDecode, EveryDepthAndLayoutIsBitExactWithFlac)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        const std::string reference = ReadFile(P(std::string(f.file) + ".raw"));
        ASSERT_FALSE(reference.empty());
        CapturedReport log(Own(std::string(f.file) + ".log"));
        const DecodeRun r = Decode(P(f.file), {}, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.closed, 1u) << log.Text();
        EXPECT_EQ(r.pcm.size(), reference.size());
        EXPECT_EQ(Md5Hex(r.pcm), Md5Hex(reference));
        EXPECT_EQ(r.format.wFormatTag, kWaveFormatPCM);
        EXPECT_EQ(r.format.nChannels, f.channels);
        EXPECT_EQ(r.format.wBitsPerSample, f.bits);
        EXPECT_EQ(r.format.nSamplesPerSec, f.rate);
        EXPECT_EQ(r.info.WFXEx.Format.nBlockAlign, f.channels * f.bits / 8);
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), f.frames * 1000 / f.rate);
        EXPECT_EQ(r.info.bps, int32_t(f.rate * f.channels * f.bits));
        EXPECT_EQ(r.info.FileSize, int64_t(ReadFile(P(f.file)).size()));
        EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(FormatUnsigned(f.frames).UTF8()));
        EXPECT_EQ(Value(r.props, L"Audio Quality"), "Perfect  (Lossless)");
        EXPECT_EQ(Value(r.props, L"Gapless"), "Yes");
        EXPECT_EQ(Value(r.props, L"Contains").rfind("CRC", 0), 0u) << "the MD5 signature";
        EXPECT_EQ(Value(r.props, L"Encoder").rfind("FLAC ", 0), 0u);
        // Block positions count from the start in whole milliseconds.
        ASSERT_FALSE(r.positions.empty());
        EXPECT_EQ(r.positions.front(), 0u);
        EXPECT_TRUE(std::is_sorted(r.positions.begin(), r.positions.end()));
        EXPECT_NE(log.Text().find("Reading Meta Data: "), std::string::npos);
    }
}

// Seeks land on the asked frame, whichever place of a FLAC frame it is
// (libFLAC hands the target's frame to the write callback during the seek),
// and a seek back after the end decodes again.
TEST_F(FLACDecode, SeeksLandOnTheAskedFrame)
{
    for (const char* file : {"flac-16-stereo.flac", "flac-16-stereo.oga", "flac-24-6ch.flac"}) {
        SCOPED_TRACE(file);
        const DecodeRun whole = Decode(P(file));
        ASSERT_TRUE(whole.ended);
        const size_t frameBytes = whole.format.nBlockAlign;
        const uint64_t frames = whole.pcm.size() / frameBytes;
        for (uint64_t target : {uint64_t(0), uint64_t(1), uint64_t(4095), uint64_t(4096), uint64_t(4097),
                                frames / 2 + 7, frames - 1, frames}) {
            SCOPED_TRACE(target);
            Request rq;
            rq.seek = target;
            const DecodeRun r = Decode(P(file), rq);
            ASSERT_FALSE(r.failed);
            EXPECT_TRUE(r.ended);
            ASSERT_EQ(r.pcm.size(), whole.pcm.size() - target * frameBytes);
            EXPECT_TRUE(r.pcm == whole.pcm.substr(target * frameBytes));
            if (!r.positions.empty()) {
                EXPECT_EQ(r.positions.front(), target * 1000 / whole.format.nSamplesPerSec);
            }
        }
    }

    // To the end, back to a place, and on again.
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"x.flac", nullptr));
    const XStr path(P("flac-16-stereo.flac").c_str(), true);
    STDecoderOpen open{};
    open.Path = path.p;
    open.Flags = kOpenDecode;
    ASSERT_EQ(host.Open(&open), 1u);
    for (;;) {
        STDecodeBlock b{};
        ASSERT_EQ(host.DecodeBlock(&b), 1u);
        if (b.EndOfStream)
            break;
    }
    ASSERT_EQ(host.SetPosition(1000), 1u);
    std::string again;
    for (;;) {
        STDecodeBlock b{};
        ASSERT_EQ(host.DecodeBlock(&b), 1u);
        again.append(reinterpret_cast<const char*>(b.Data), b.Size);
        if (b.EndOfStream)
            break;
    }
    EXPECT_TRUE(again == Decode(P("flac-16-stereo.flac")).pcm.substr(4000));
    EXPECT_EQ(host.Close(nullptr), 1u);
}

// A decode range delivers exactly its frames, its length and positions
// count from its start, seeks are relative to it, and a range that ends
// before the stream does not set off the MD5 check.
TEST_F(FLACDecode, DecodeRangeDeliversExactlyItsFrames)
{
    const DecodeRun whole = Decode(P("flac-16-stereo.flac"));
    ASSERT_TRUE(whole.ended);
    const struct {
        uint64_t first, last;
        std::optional<uint64_t> seek;
        uint64_t from, to;  // expected frames of the whole
    } cases[] = {
        {44100, 88200 + 123, std::nullopt, 44100, 88323},
        {0, 4096, std::nullopt, 0, 4096},
        {1, 2, std::nullopt, 1, 2},
        {100000, ~uint64_t(0), std::nullopt, 100000, 132300},
        {10000, 50000, 30000, 40000, 50000},
        {10000, 50000, 90000, 50000, 50000},
        {200000, ~uint64_t(0), std::nullopt, 132300, 132300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        CapturedReport log(Own("range.log"));
        Request rq;
        rq.first = c.first;
        rq.last = c.last;
        rq.seek = c.seek;
        const DecodeRun r = Decode(P("flac-16-stereo.flac"), rq, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(r.pcm == whole.pcm.substr(c.from * 4, (c.to - c.from) * 4));
        const uint64_t end = std::min<uint64_t>(c.last, 132300);
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), end > c.first ? (end - c.first) * 1000 / 44100 : 0);
        if (!r.positions.empty()) {
            EXPECT_EQ(r.positions.front(), (c.from - std::min(c.first, c.from)) * 1000 / 44100);
        }
        EXPECT_EQ(r.closed, 1u) << log.Text();
        EXPECT_EQ(log.Text().find("md5 did not match"), std::string::npos);
    }
}

// What a broken stream gives under each error setting: the error lines and
// a refused block, or notes, the MD5 line and a failed Close; a file without
// an MD5 signature gets the sample-count check instead; a file cut short
// fails the same checks, wherever the cut falls.
TEST_F(FLACDecode, DamagedFilesGiveTheirLines)
{
    std::string damaged = ReadFile(P("flac-16-stereo.flac"));
    for (size_t at = damaged.size() / 2; at < damaged.size() / 2 + 2000; at += 97)
        damaged[at] = char(damaged[at] ^ 0x5A);
    WriteFile(Own("damaged.flac"), damaged);
    // A file without an MD5 whose STREAMINFO claims 1000 frames more.
    std::string counted = ReadFile(P("nomd5.flac"));
    ASSERT_EQ(counted.substr(0, 4), "fLaC");
    const uint32_t low = uint32_t(uint8_t(counted[22])) << 24 | uint32_t(uint8_t(counted[23])) << 16 |
                         uint32_t(uint8_t(counted[24])) << 8 | uint8_t(counted[25]);
    for (int i = 0; i < 4; ++i)
        counted[22 + i] = char((low + 1000) >> (24 - 8 * i));
    WriteFile(Own("miscounted.flac"), counted);
    // Audio that decodes without a fault but is not what STREAMINFO's MD5
    // signature says.
    std::string resigned = ReadFile(P("flac-16-stereo.flac"));
    resigned[26 + 5] = char(resigned[26 + 5] ^ 1);
    WriteFile(Own("resigned.flac"), resigned);
    WriteFile(Own("nomd5.flac"), ReadFile(P("nomd5.flac")));
    // Files cut short: in the middle of a frame, and without an MD5 right
    // before a frame, where libFLAC meets a clean end of the stream; and one
    // whose STREAMINFO gives no total, which no check can find short.
    const std::string whole = ReadFile(P("flac-16-stereo.flac"));
    WriteFile(Own("cut.flac"), whole.substr(0, whole.size() * 6 / 10));
    const std::string plain = ReadFile(P("nomd5.flac"));
    const size_t frame20 = FrameStart(plain, 20);
    ASSERT_NE(frame20, std::string::npos);
    WriteFile(Own("cut-at-frame.flac"), plain.substr(0, frame20));
    std::string uncounted = plain.substr(0, plain.size() * 6 / 10);
    uncounted[21] = char(uncounted[21] & 0xF0);
    for (int i = 22; i < 26; ++i)
        uncounted[size_t(i)] = 0;
    WriteFile(Own("cut-uncounted.flac"), uncounted);

    const struct {
        const char* file;
        uint32_t ignore;
        bool failed;
        uint32_t closed;
        const char* line;     // expected in the trace
        const char* errors;   // expected on the error channel ("" none)
    } cases[] = {
        {"damaged.flac", 0, true, 1, "*** Error: Encountered 'FLAC__STREAM_DECODER_ERROR_STATUS_", "Encountered"},
        {"damaged.flac", 1, false, 0, "*** Information: md5 did not match decoded data, file is corrupt.  [Close]",
         ""},
        {"miscounted.flac", 0, false, 0,
         "indicated sample count does not match decoded sample count, possible file corruption  [Close]",
         "possible file corruption  [Close]"},
        {"miscounted.flac", 1, false, 1,
         "*** Information: indicated sample count does not match decoded sample count, possible file corruption."
         "  [Close]",
         ""},
        {"nomd5.flac", 0, false, 1, "<-<-  [Close]", ""},
        {"resigned.flac", 0, false, 0, "*** Error: md5 did not match decoded data, file is corrupt.  [Close]",
         "md5 did not match decoded data, file is corrupt.  [Close]"},
        {"cut.flac", 0, false, 0, "*** Error: md5 did not match decoded data, file is corrupt.  [Close]",
         "md5 did not match decoded data, file is corrupt.  [Close]"},
        {"cut-at-frame.flac", 0, false, 0,
         "indicated sample count does not match decoded sample count, possible file corruption  [Close]",
         "possible file corruption  [Close]"},
        {"cut-uncounted.flac", 0, false, 1, "<-<-  [Close]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " ignore " + std::to_string(c.ignore));
        SetCodecOption(kFLACIgnoreErrors, c.ignore);
        const std::string base = Own(c.file);
        const int fds[3] = {open((base + ".e").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600),
                            open((base + ".i").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600),
                            open((base + ".d").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)};
        const STNStdReport report{fds[0], fds[1], fds[2]};
        const DecodeRun r = Decode(Own(c.file), {}, &report);
        for (int fd : fds)
            close(fd);
        const std::string trace = ReadFile(base + ".d");
        EXPECT_EQ(r.opened, 1u) << trace;
        EXPECT_EQ(r.failed, c.failed) << trace;
        EXPECT_EQ(r.closed, c.closed) << trace;
        EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
        const std::string errors = ReadFile(base + ".e");
        if (*c.errors) {
            EXPECT_NE(errors.find(c.errors), std::string::npos) << errors;
        } else {
            EXPECT_EQ(errors, "");
        }
        if (c.ignore && std::string(c.file) == "damaged.flac") {
            // Every frame that failed was counted; the distinct texts are listed once.
            const std::string info = ReadFile(base + ".i");
            EXPECT_NE(info.find(" errors / information messages whilst decoding:  [Close]"), std::string::npos) << info;
            EXPECT_NE(info.find("   Encountered '"), std::string::npos) << info;
        }
        if (std::string(c.file) == "cut-at-frame.flac") {
            // The first 20 frames of 4096, and no more.
            EXPECT_EQ(r.pcm.size(), size_t(20) * 4096 * 4);
            EXPECT_TRUE(r.ended);
        }
        if (!c.ignore && std::string(c.file) == "damaged.flac") {
            EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 6);
        }
    }
}

// Opens that ask for part of the work, and what is refused.
TEST_F(FLACDecode, OpenFlagsAndRefusals)
{
    // Tags alone: no audio information.
    Request tagsOnly;
    tagsOnly.flags = kOpenTags;
    DecodeRun r = Decode(P("flac-16-stereo.flac"), tagsOnly);
    EXPECT_EQ(r.opened, 1u);
    EXPECT_EQ(r.info.WFXEx.Format.nChannels, 0);
    EXPECT_EQ(r.props.Count(), 0);
    // Information without a decode buffer.
    Request info;
    info.flags = kOpenInfo;
    r = Decode(P("flac-16-stereo.flac"), info);
    EXPECT_EQ(r.info.WFXEx.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(r.info.Lengthmsec, 3000);

    CapturedReport log(Own("refusals.log"));
    Request packets;
    packets.flags = kOpenExternalPackets;
    EXPECT_EQ(Decode(P("flac-16-stereo.flac"), packets, &log.report).opened, 0u);
    EXPECT_NE(log.Text().find("*** Error: Error cannot decode external-packet data.  [Open]"), std::string::npos);
    log.Reset();
    EXPECT_EQ(Decode(P("missing.flac"), {}, &log.report).opened, 0u);
    EXPECT_NE(log.Text().find("Error opening file '"), std::string::npos) << log.Text();
    log.Reset();
    WriteFile(Own("notflac.flac"), std::string(5000, 'x'));
    EXPECT_EQ(Decode(Own("notflac.flac"), {}, &log.report).opened, 0u);
    EXPECT_NE(log.Text().find("Error reading metadata"), std::string::npos) << log.Text();
    // An Ogg stream given a native name is no FLAC file.
    log.Reset();
    WriteFile(Own("ogg-named.flac"), ReadFile(P("flac-16-stereo.oga")));
    EXPECT_EQ(Decode(Own("ogg-named.flac"), {}, &log.report).opened, 0u);
}

// The same files over HTTP from nginx: decoded alike, Ogg-FLAC recognised
// by the served type, and seeks made with ranged requests.
TEST_F(FLACDecode, StreamsFromNginx)
{
    TempDir dir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(dir.Path() + "/ca"));
    NginxPeer nginx;
    const std::string www = dir.Path() + "/nginx";
    ASSERT_TRUE(nginx.Start(www, ca,
                            "    location /ogg/ { alias " + www + "/www/; types { } default_type application/ogg; }\n"
                            "    location /chunked/ { alias " + www +
                                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"));
    for (const char* f : {"flac-16-stereo.flac", "flac-24-6ch.flac", "flac-16-stereo.oga"})
        WriteFile(nginx.Www() + "/" + f, ReadFile(P(f)));
    WriteFile(nginx.Www() + "/ogg-stream", ReadFile(P("flac-16-stereo.oga")));

    const struct {
        std::string url;
        const char* local;
    } cases[] = {
        {nginx.Url("/flac-16-stereo.flac"), "flac-16-stereo.flac"},
        {nginx.Url("/flac-24-6ch.flac"), "flac-24-6ch.flac"},
        {nginx.Url("/flac-16-stereo.oga"), "flac-16-stereo.flac"},
        {nginx.Url("/ogg/ogg-stream"), "flac-16-stereo.flac"},
        {nginx.Url("/chunked/flac-16-stereo.flac"), "flac-16-stereo.flac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CapturedReport log(Own("stream.log"));
        const DecodeRun r = Decode(c.url, {}, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(r.ended) << log.Text();
        EXPECT_EQ(r.closed, 1u) << log.Text();
        EXPECT_EQ(Md5Hex(r.pcm), Md5Hex(ReadFile(P(std::string(c.local) + ".raw"))));
    }
    // Seeks over HTTP.
    Request rq;
    rq.seek = 70001;
    const DecodeRun seek = Decode(nginx.Url("/flac-16-stereo.flac"), rq);
    EXPECT_FALSE(seek.failed);
    EXPECT_TRUE(seek.pcm == ReadFile(P("flac-16-stereo.flac.raw")).substr(70001 * 4));
    // A stream without a length cannot seek, and says so.
    rq.seek = 1000;
    const DecodeRun flowing = Decode(nginx.Url("/chunked/flac-16-stereo.flac"), rq);
    EXPECT_TRUE(flowing.failed);

    // The module answers for its MIME types.
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"audio/x-flac", nullptr, 0, 1));
    EXPECT_STREQ(host.GetName(), L"FLAC");
}

} // namespace
