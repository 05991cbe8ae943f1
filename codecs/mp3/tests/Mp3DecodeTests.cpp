// MPEG audio files through the decoder host: what lame and ffmpeg made
// decodes to the samples `mpg123 -s` gives (the encoder's delay and padding
// trimmed), seeks and decode ranges land on the sample asked for, the
// frame analysis (Xing, Info, VBRI and LAME headers, constant or variable
// bit rate, tags before and after the audio) gives the counts and property
// texts, and damaged input ends decoding instead of spinning.
#include "codecs/mp3/tests/Mp3TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "decode/host/AudioProperties.h"
#include "decode/input/DecoderInputFile.h"

using namespace mp3test;
using containertest::CapturedReport;
using containertest::Value;

namespace {

class Mp3Decode : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        EncodedDir();
    }

    std::string Scratch(const std::string& name) { return scratch / name; }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;
};

// Whether two decodes hold the same samples, each allowed to differ by one
// step: where mpg123 could not decode part of a damaged frame, its
// synthesis skipped steps of the buffer ring whose order its sums follow,
// and a decode that starts after that frame rounds samples the other way;
// a sample from the wrong place differs by far more.
bool SameSamples(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        int16_t x, y;
        std::memcpy(&x, a.data() + i, 2);
        std::memcpy(&y, b.data() + i, 2);
        if (std::abs(int(x) - int(y)) > 1)
            return false;
    }
    return true;
}

// What one decode through the host gives after a seek made once some
// blocks went out.
std::string DecodeWithLateSeek(const std::string& path, int blocksFirst, uint64_t frame, bool& ok)
{
    ok = false;
    clSnDecoder host;
    if (!host.LoadFor(L"abc.mp3", nullptr))
        return "";
    const XStr p(path.c_str(), true);
    STDecoderOpen open{};
    open.Path = p.p;
    open.Flags = kOpenDecode;
    if (!host.Open(&open))
        return "";
    for (int i = 0; i < blocksFirst; ++i) {
        STDecodeBlock b{};
        if (!host.DecodeBlock(&b))
            return "";
    }
    if (!host.SetPosition(frame))
        return "";
    std::string pcm;
    for (int guard = 0; guard < 100000; ++guard) {
        STDecodeBlock b{};
        if (!host.DecodeBlock(&b))
            return "";
        pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
        if (b.EndOfStream) {
            ok = true;
            break;
        }
    }
    host.Close(nullptr);
    return pcm;
}

TEST_F(Mp3Decode, DecodesToTheSamplesOfMpg123)
{
    for (const EncodedFile& f : EncodedFiles()) {
        SCOPED_TRACE(f.name);
        CapturedReport log(Scratch("decode.log"));
        const DecodeRun r = Decode(Encoded(f.name), Mp3Request(), &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.failed) << log.Text();
        EXPECT_EQ(r.format.nSamplesPerSec, f.rate);
        EXPECT_EQ(r.format.nChannels, f.channels);
        EXPECT_EQ(r.format.wBitsPerSample, 16);
        const std::string reference = ReadFile(Encoded(std::string(f.name) + ".s16"));
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(r.pcm.size(), reference.size());
        EXPECT_TRUE(r.pcm == reference) << "not the samples of mpg123 -s";
        const uint64_t frames = r.pcm.size() / (2u * f.channels);
        EXPECT_EQ(Value(r.props, L"Gapless"), f.gapless ? "Yes" : "No");
        // A stream that counts its frames tells its length exactly.
        if (f.gapless) {
            EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(SampleCountText(frames).UTF8()));
            EXPECT_EQ(uint64_t(r.info.Lengthmsec), frames * 1000 / f.rate);
        } else {
            EXPECT_NEAR(double(r.info.Lengthmsec), double(frames * 1000 / f.rate), 60.0);
        }
        EXPECT_GT(r.info.bps, 0);
        EXPECT_EQ(r.info.WFXEx.Format.nChannels, f.channels);
        // Positions grow with what went out before each block.
        for (size_t i = 1; i < r.positions.size(); ++i)
            EXPECT_LT(r.positions[i - 1], r.positions[i]);
    }
}

// A seek lands on the sample asked for, on frame edges and between them,
// at the start, near the end and past it, and gives exactly the samples
// decoding from the start gave; a decode range gives exactly its samples;
// a seek after some blocks went out does the same. Before, a seek into an
// MPEG 2.5 file could round a sample the other way: the first frames a
// seek decodes without their bit reservoir were dropped undecoded by
// mpg123, which moved its synthesis ring off the step decoding from the
// start had.
TEST_F(Mp3Decode, SeeksAndRangesLandOnTheSampleAskedFor)
{
    for (const char* name :
         {"cbr.mp3", "vbr.mp3", "mpeg2.mp3", "mpeg25-low.mp3", "vbr-noxing.mp3", "layer2.mp2", "free199.mp3",
          "free-mpeg25.mp3"}) {
        SCOPED_TRACE(name);
        const EncodedFile& f = *std::find_if(EncodedFiles().begin(), EncodedFiles().end(),
                                             [&](const EncodedFile& e) { return std::string(e.name) == name; });
        const std::string full = ReadFile(Encoded(std::string(name) + ".s16"));
        const uint64_t align = 2u * f.channels, n = full.size() / align;
        ASSERT_GT(n, 20000u);
        for (const uint64_t target : {uint64_t(0), uint64_t(1), uint64_t(575), uint64_t(576), uint64_t(1151),
                                      uint64_t(1153), n / 3, n / 2 + 17, uint64_t(15000), n - 5000, n - 1, n, n + 100}) {
            SCOPED_TRACE(target);
            Request rq = Mp3Request(kOpenDecode);
            rq.seek = target;
            const DecodeRun r = Decode(Encoded(name), rq);
            ASSERT_EQ(r.opened, 1u);
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.ended);
            const std::string want = full.substr(size_t(std::min(target, n) * align));
            EXPECT_EQ(r.pcm.size(), want.size());
            EXPECT_TRUE(r.pcm == want);
            if (!r.positions.empty()) {
                EXPECT_EQ(r.positions[0], target * 1000 / f.rate);
            }
        }
        for (const auto& [first, last] : {std::pair{uint64_t(0), uint64_t(1000)}, std::pair{n / 4, n / 2},
                                          std::pair{uint64_t(1153), n}, std::pair{n - 700, ~uint64_t(0)}}) {
            SCOPED_TRACE(std::to_string(first) + "-" + std::to_string(last));
            Request rq = Mp3Request(kOpenDecode);
            rq.first = first;
            rq.last = last;
            const DecodeRun r = Decode(Encoded(name), rq);
            ASSERT_EQ(r.opened, 1u);
            EXPECT_TRUE(r.ended);
            const uint64_t end = std::min(last, n);
            EXPECT_TRUE(SameSamples(r.pcm, full.substr(size_t(first * align), size_t((end - first) * align))))
                << r.pcm.size() / align << " frames instead of " << end - first;
            // A seek inside the range counts from its start.
            rq.seek = 300;
            const DecodeRun s = Decode(Encoded(name), rq);
            EXPECT_TRUE(s.pcm == full.substr(size_t((first + 300) * align), size_t((end - first - 300) * align)));
        }
        bool ok = false;
        EXPECT_TRUE(DecodeWithLateSeek(Encoded(name), 3, 0, ok) == full);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(DecodeWithLateSeek(Encoded(name), 2, n / 5, ok) == full.substr(size_t(n / 5 * align)));
    }
}

// The counts the frame headers give: a constant bit rate file of 128 kbps
// at 44100 Hz and 1,000,000 audio bytes has 2,756,250 samples; a LAME file of
// 100 frames with delay 576 and padding 1152 has 113,472 samples and its
// range start moves by 1152 + 576 + 529.
TEST_F(Mp3Decode, CountsFromTheFrameHeaders)
{
    std::string cbr;
    for (int i = 0; cbr.size() + 418 <= 1000000; ++i)
        cbr += SilentFrame(i % 3 == 2);
    cbr.resize(1000000, '\0');
    WriteFile(Scratch("cbr.mp3"), cbr);
    DecodeRun r = Decode(Scratch("cbr.mp3"), Mp3Request(kOpenInfo | kOpenProperties));
    ASSERT_EQ(r.opened, 1u);
    EXPECT_EQ(Value(r.props, L"Sample Count"), "2,756,250");
    EXPECT_EQ(r.info.Lengthmsec, 62500);
    EXPECT_EQ(r.info.FileSize, 1000000);
    EXPECT_EQ(r.info.bps, 128000);
    EXPECT_EQ(Value(r.props, L"Encoder Settings"), "Constant Bit Rate 128 kbps");
    EXPECT_EQ(Value(r.props, L"Gapless"), "No");
    EXPECT_EQ(Value(r.props, L"MPEG Technical").rfind("Header: (none)", 0), 0u) << Value(r.props, L"MPEG Technical");

    WriteFile(Scratch("lame.mp3"), SilentStream(InfoFrame(100, 576, 1152), 100));
    DecoderInputFile in;
    ASSERT_TRUE(in.Open(XStr(Scratch("lame.mp3").c_str(), true), 0));
    clMpg123Decoder d;
    ASSERT_TRUE(d.Init(&in, nullptr, 0, 0, nullptr, false, 0, clMpg123Decoder::kRangeToEnd));
    EXPECT_EQ(d.totalSamples, 113472u);
    EXPECT_EQ(d.rangeFirst, 2257u);
    EXPECT_EQ(d.rangeLast, 2257u + 113472u);
    EXPECT_TRUE(d.lameFound);
    EXPECT_TRUE(d.infoFound);
    EXPECT_FALSE(d.vbr);
    std::vector<uint8_t> out(65536);
    uint64_t total = 0;
    for (int guard = 0; guard < 1000 && !d.endOfStream; ++guard) {
        uint32_t produced = 0, rate = 0;
        ASSERT_TRUE(d.FillMp3Buffer(out.data(), uint32_t(out.size()), produced, rate, nullptr));
        total += produced;
    }
    EXPECT_EQ(total, 113472u * 4);
    // A range given before is moved alike.
    clMpg123Decoder ranged;
    ASSERT_TRUE(in.Open(XStr(Scratch("lame.mp3").c_str(), true), 0));
    ASSERT_TRUE(ranged.Init(&in, nullptr, 0, 0, nullptr, false, 100, 200));
    EXPECT_EQ(ranged.rangeFirst, 2357u);
    EXPECT_EQ(ranged.rangeLast, 2457u);
    // A range that ends past the count ends where the count does, as the
    // whole stream does: the encoder's padding never plays.
    clMpg123Decoder past;
    ASSERT_TRUE(in.Open(XStr(Scratch("lame.mp3").c_str(), true), 0));
    ASSERT_TRUE(past.Init(&in, nullptr, 0, 0, nullptr, false, 100, 200000));
    EXPECT_EQ(past.rangeLast, 2257u + 113472u);
    uint64_t pastTotal = 0;
    for (int guard = 0; guard < 1000 && !past.endOfStream; ++guard) {
        uint32_t produced = 0, rate = 0;
        ASSERT_TRUE(past.FillMp3Buffer(out.data(), uint32_t(out.size()), produced, rate, nullptr));
        pastTotal += produced;
    }
    EXPECT_EQ(pastTotal, (113472u - 100) * 4);
}

// An Xing or Info frame that does not count the frames is still a frame of
// silence mpg123 does not decode: a seek counts from the first frame after
// it, as decoding from the start does. Before, the seek counted from the
// Info frame, so that it gave a frame's worth of samples too many.
TEST_F(Mp3Decode, SeeksCountFromAfterAnInfoFrameWithoutACount)
{
    for (const bool xing : {false, true}) {
        SCOPED_TRACE(xing ? "Xing" : "Info");
        std::string first = InfoFrame(0, 0, 0, xing);
        PutBE32(first, 40, 0x0E);   // bytes, table of contents and quality, no frame count
        WriteFile(Scratch("uncounted.mp3"), SilentStream(first, 40));
        auto decode = [&](uint64_t seek) {
            DecoderInputFile in;
            clMpg123Decoder d;
            uint64_t frames = 0;
            if (!in.Open(XStr(Scratch("uncounted.mp3").c_str(), true), 0) ||
                !d.Init(&in, nullptr, 0, 0, nullptr, false, 0, clMpg123Decoder::kRangeToEnd) ||
                (seek && !d.SeekToSample(seek)))
                return ~uint64_t(0);
            std::vector<uint8_t> out(65536);
            for (int guard = 0; guard < 1000 && !d.endOfStream; ++guard) {
                uint32_t produced = 0, rate = 0;
                if (!d.FillMp3Buffer(out.data(), uint32_t(out.size()), produced, rate, nullptr))
                    return ~uint64_t(0);
                frames += produced / 4;
            }
            return frames;
        };
        const uint64_t whole = decode(0);
        ASSERT_NE(whole, ~uint64_t(0));
        EXPECT_EQ(whole, 40u * 1152);
        for (const uint64_t seek : {uint64_t(100), uint64_t(5000), uint64_t(40000)}) {
            SCOPED_TRACE(seek);
            EXPECT_EQ(decode(seek), whole - seek);
        }
    }
}

// The frame parser: every version and layer gives its frame length and
// samples per frame, and the encoder headers are read only as far as the
// frame's bytes reach: a header cut off gives nothing.
TEST_F(Mp3Decode, FrameHeadersAndCutEncoderHeaders)
{
    struct HeaderCase {
        const char* name;
        uint8_t b1, b2, b3;
        uint32_t length, samples, rate, bitRate;
    };
    const HeaderCase headers[] = {
        {"MPEG 1 Layer III 128k", 0xFB, 0x90, 0x00, 417, 1152, 44100, 128},
        {"MPEG 1 Layer III 128k padded", 0xFB, 0x92, 0x00, 418, 1152, 44100, 128},
        {"MPEG 1 Layer II 192k 48k", 0xFD, 0xA4, 0x00, 576, 1152, 48000, 192},
        {"MPEG 1 Layer I 32k 44.1k", 0xFF, 0x10, 0x00, 32, 384, 44100, 32},
        {"MPEG 1 Layer I padded", 0xFF, 0x12, 0x00, 36, 384, 44100, 32},
        {"MPEG 2 Layer III 64k 16k", 0xF3, 0x88, 0xC0, 288, 576, 16000, 64},
        {"MPEG 2 Layer I 32k 22.05k", 0xF7, 0x10, 0x00, 68, 384, 22050, 32},
        {"MPEG 2.5 Layer III 8k 8k", 0xE3, 0x18, 0xC0, 72, 576, 8000, 8},
    };
    for (const HeaderCase& c : headers) {
        SCOPED_TRACE(c.name);
        std::string b(4000, '\0');
        b[0] = char(0xFF);
        b[1] = char(c.b1);
        b[2] = char(c.b2);
        b[3] = char(c.b3);
        STMpegFrameInfo f;
        ASSERT_TRUE(ParseMpegFrame(reinterpret_cast<const uint8_t*>(b.data()), b.size(), f));
        EXPECT_EQ(f.frameLength, c.length);
        EXPECT_EQ(f.SamplesPerFrame(), c.samples);
        EXPECT_EQ(f.sampleRate, c.rate);
        EXPECT_EQ(f.bitRate, c.bitRate);
        // The whole frame must be there.
        EXPECT_FALSE(ParseMpegFrame(reinterpret_cast<const uint8_t*>(b.data()), c.length - 1, f));
    }
    const uint8_t reserved[][4] = {{0xFF, 0xEB, 0x90, 0}, {0xFF, 0xF9, 0x90, 0}, {0xFF, 0xFB, 0xF0, 0},
                                   {0xFF, 0xFB, 0x9C, 0}, {0xFE, 0xFB, 0x90, 0}};
    for (const auto& h : reserved) {
        STMpegFrameInfo f;
        std::string b(reinterpret_cast<const char*>(h), 4);
        b.resize(2000, '\0');
        EXPECT_FALSE(ParseMpegFrame(reinterpret_cast<const uint8_t*>(b.data()), b.size(), f));
    }

    // Encoder headers in frames too short to hold them: MPEG 2.5 Layer III
    // mono frames of 8 kbps (72 bytes), 16 kbps (144 bytes) and 32 kbps
    // (288 bytes), the Info tag at byte 13; a LAME tag is looked for where
    // the fields end when that is at least 36 bytes on.
    struct CutCase {
        const char* name;
        uint8_t b2;            // bit rate index 1 (72 bytes) or 2 (144 bytes)
        uint32_t flags;
        bool xing, lame;
        uint32_t frames, quality;
    };
    const CutCase cuts[] = {
        {"frames only", 0x18, 1, true, false, 500, 0},
        {"frames and quality in 72 bytes", 0x18, 9, true, false, 500, 77},
        {"table of contents past the frame", 0x18, 15, false, false, 0, 0},
        {"fields end before byte 36", 0x28, 9, true, false, 500, 77},
        {"LAME tag past the frame", 0x28, 15, true, false, 500, 77},
        {"LAME tag whole", 0x48, 15, true, true, 500, 77},
    };
    for (const CutCase& c : cuts) {
        SCOPED_TRACE(c.name);
        std::string b(3000, '\0');
        b[0] = char(0xFF);
        b[1] = char(0xE3);
        b[2] = char(c.b2);
        b[3] = char(0xC0);
        std::memcpy(&b[13], "Info", 4);
        PutBE32(b, 17, c.flags);
        size_t p = 21;
        for (const uint32_t bit : {1u, 2u, 4u, 8u}) {
            if (!(c.flags & bit))
                continue;
            if (bit == 1)
                PutBE32(b, p, 500);
            if (bit == 8)
                PutBE32(b, p, 77);
            p += bit == 4 ? 100 : 4;
        }
        // A LAME tag wherever the fields end (beyond the frame or not).
        if (p >= 36)
            std::memcpy(&b[p], "LAME3.100", 9);
        else
            std::memcpy(&b[36], "LAME3.100", 9);
        STMpegFrameInfo f;
        ASSERT_TRUE(ParseMpegFrame(reinterpret_cast<const uint8_t*>(b.data()), b.size(), f));
        EXPECT_EQ(f.infoFound != 0, c.xing);
        EXPECT_EQ(f.lameFound != 0, c.lame);
        EXPECT_EQ(f.xingFrames, c.frames);
        EXPECT_EQ(f.xingQuality, c.quality);
    }
    // A VBRI header needs 54 bytes of frame: an MPEG 2 frame of 8 kbps at
    // 24000 Hz has 24, an MPEG 2.5 one of 8 kbps at 8000 Hz 72.
    for (const auto& [b1, b2, found] : {std::tuple{uint8_t(0xF3), uint8_t(0x14), false},
                                        std::tuple{uint8_t(0xE3), uint8_t(0x18), true}}) {
        std::string b(3000, '\0');
        b[0] = char(0xFF);
        b[1] = char(b1);
        b[2] = char(b2);
        b[3] = char(0xC0);
        std::memcpy(&b[36], "VBRI", 4);
        STMpegFrameInfo f;
        ASSERT_TRUE(ParseMpegFrame(reinterpret_cast<const uint8_t*>(b.data()), b.size(), f));
        EXPECT_EQ(f.vbriFound != 0, found) << int(b2);
    }
}

// A VBRI header (as Fraunhofer encoders write it): its frames and delay
// give the count, and the properties name it.
TEST_F(Mp3Decode, VbriHeader)
{
    std::string vbri = SilentFrame();
    std::memcpy(&vbri[36], "VBRI", 4);
    vbri[40] = 0;
    vbri[41] = 1;             // version
    vbri[42] = char(0x08);    // delay 2257
    vbri[43] = char(0xD1);
    vbri[44] = 0;
    vbri[45] = 75;            // quality
    PutBE32(vbri, 46, 417 * 201);
    PutBE32(vbri, 50, 200);   // frames
    WriteFile(Scratch("vbri.mp3"), SilentStream(vbri, 200));
    DecodeRun r = Decode(Scratch("vbri.mp3"), Mp3Request());
    ASSERT_EQ(r.opened, 1u);
    EXPECT_EQ(Value(r.props, L"Encoder"), "FhG");
    EXPECT_EQ(Value(r.props, L"MPEG Technical").rfind("Header: VBRI [delay: 2257 quality: 75]", 0), 0u)
        << Value(r.props, L"MPEG Technical");
    EXPECT_EQ(Value(r.props, L"Gapless"), "Yes");
    // delay 2257 - 529 = 1728, less one frame: 576 samples; no padding.
    EXPECT_EQ(Value(r.props, L"Sample Count"), "229,824");
    EXPECT_TRUE(r.ended);
    EXPECT_GT(r.pcm.size(), 228000u * 4);
    EXPECT_LE(r.pcm.size(), 229824u * 4);
}

// A leading ID3v2 tag larger than a read block, and an APE tag followed by
// an ID3v1 block at the end: decoding starts at the first frame after the
// tag (whose bytes the decoder holds whole) and ends before the tags.
TEST_F(Mp3Decode, TagsAroundTheAudioAreLeftOut)
{
    const std::string audio = ReadFile(Encoded("cbr.mp3"));
    const std::string reference = ReadFile(Encoded("cbr.mp3.s16"));
    // An ID3v2.3 tag of 100,000 bytes: one private frame.
    std::string tag = "ID3";
    tag += std::string{3, 0, 0};
    const uint32_t body = 100000 - 10;
    tag += std::string{char(body >> 21 & 0x7F), char(body >> 14 & 0x7F), char(body >> 7 & 0x7F), char(body & 0x7F)};
    tag += "PRIV";
    const uint32_t frame = body - 10;
    tag += std::string{char(frame >> 24), char(frame >> 16), char(frame >> 8), char(frame), 0, 0};
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < frame; ++i)
        tag += char(rng() & 0x7F);  // never a frame sync
    ASSERT_EQ(tag.size(), 100000u);

    // APEv2 with header and footer, then ID3v1.
    auto apeBlock = [](bool footer, uint32_t size, uint32_t items) {
        std::string b = "APETAGEX";
        b += containertest::LE(2000, 4) + containertest::LE(size, 4) + containertest::LE(items, 4);
        b += containertest::LE(footer ? 0x80000000u : 0xA0000000u, 4) + std::string(8, '\0');
        return b;
    };
    const std::string item = containertest::LE(5, 4) + containertest::LE(0, 4) + "Title" + std::string(1, '\0') + "Hello";
    const std::string ape = apeBlock(false, uint32_t(item.size() + 32), 1) + item + apeBlock(true, uint32_t(item.size() + 32), 1);
    std::string v1 = "TAG" + std::string(125, '\0');
    std::memcpy(&v1[3], "V1 Title", 8);

    const std::string path = Scratch("tagged.mp3");
    WriteFile(path, tag + audio + ape + v1);
    DecoderInputFile in;
    ASSERT_TRUE(in.Open(XStr(path.c_str(), true), 0));
    clMpg123Decoder d;
    ASSERT_TRUE(d.Init(&in, nullptr, 0, 0, nullptr, false, 0, clMpg123Decoder::kRangeToEnd));
    EXPECT_EQ(d.audioStart, 100000u);
    EXPECT_EQ(d.audioEnd, int64_t(100000 + audio.size()));
    ASSERT_EQ(d.id3v2Bytes.dataLength, 100000u);
    EXPECT_EQ(std::memcmp(d.id3v2Bytes.ptr, tag.data(), tag.size()), 0);

    const DecodeRun r = Decode(path, Mp3Request());
    ASSERT_EQ(r.opened, 1u);
    EXPECT_TRUE(r.pcm == reference);
    EXPECT_EQ(r.info.FileSize, int64_t(audio.size()));
    EXPECT_EQ(Value(r.tags, L"Title"), "Hello") << containertest::Fields(r.tags);
    EXPECT_EQ(Value(r.props, L"ID Tag").rfind("APEv2 & ID3v2.3 & ID3v1", 0), 0u) << Value(r.props, L"ID Tag");
}

// Bytes before the first frame that hold none (silence, text, the rest of
// a damaged tag) are passed over to the end of a read block and on through
// the next ones, however the frames lie across the blocks' edges: the audio
// after them decodes whole, with its gapless trimming and its length. The
// search ends a little past kMaxMpegSearchBytes: a file with more before
// its audio is refused, and its tags are not written.
TEST_F(Mp3Decode, BytesWithoutFramesBeforeTheAudioArePassedOver)
{
    std::string text;
    for (int i = 0; text.size() < 1000000; ++i)
        text += "line " + std::to_string(i) + " of words that hold no frame sync\n";
    const std::string id3v2 = std::string("ID3\x03\0\0\0\0\0\0", 10);
    const uint32_t block = clMpg123Decoder::kBlockBytes;
    const struct {
        const char* name;
        std::string junk;
        const char* file;
        bool plays;
    } cases[] = {
        {"40 KB of zeros before 3 s", std::string(40960, '\0'), "cbr.mp3", true},
        {"40 KB of zeros before 1 s", std::string(40960, '\0'), "short.mp3", true},
        {"100 KB of spaces", std::string(100000, ' '), "vbr.mp3", true},
        {"zeros up to a frame across a block's edge", std::string(block - 100, '\0'), "cbr.mp3", true},
        {"zeros up to a frame across the second block's edge", std::string(2 * block - 30, '\0'), "mpeg2.mp3", true},
        {"1 MB of text", text, "cbr.mp3", true},
        {"an empty ID3v2 tag and 200 KB of zeros", id3v2 + std::string(200000, '\0'), "cbr.mp3", true},
        {"zeros up to the search's reach", std::string(kMaxMpegSearchBytes - block, '\0'), "cbr.mp3", true},
        {"zeros beyond the search's reach", std::string(kMaxMpegSearchBytes + block, '\0'), "cbr.mp3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string audio = ReadFile(Encoded(c.file));
        const std::string reference = ReadFile(Encoded(std::string(c.file) + ".s16"));
        const std::string path = Scratch("junk.mp3");
        WriteFile(path, c.junk + audio);
        CapturedReport log(Scratch("junk.log"));
        const DecodeRun r = Decode(path, Mp3Request(), &log.report);
        if (!c.plays) {
            EXPECT_EQ(r.opened, 0u);
            EXPECT_TRUE(log.Has("Error valid mp3 frame not found.")) << log.Text();
            NTag tags;
            tags.Add(L"TITLE", L"Not here");
            EXPECT_EQ(containertest::HostWriteTags(path, tags), 0u);
            EXPECT_EQ(ReadFile(path).size(), c.junk.size() + audio.size());
            continue;
        }
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.pcm.size(), reference.size());
        EXPECT_TRUE(r.pcm == reference) << "not the samples of the audio alone";
        const uint64_t frames = reference.size() / 4, rate = r.format.nSamplesPerSec;
        EXPECT_EQ(Value(r.props, L"Gapless"), "Yes");
        EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(SampleCountText(frames).UTF8()));
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), frames * 1000 / rate);
    }
}

// Properties: the encoder, its settings from the LAME preset, the quality,
// the channel coupling and the MPEG header texts.
TEST_F(Mp3Decode, PropertyTexts)
{
    struct PropCase {
        const char* name;
        std::vector<std::pair<const wchar_t*, std::string>> props;
    };
    const PropCase cases[] = {
        {"cbr.mp3",
         {{L"MPEG Version", "MPEG 1 Layer III"}, {L"Encoder", "LAME 3.100"},
          {L"Encoder Settings", "Constant Bit Rate 128 kbps"}, {L"Channel Mapping", "Left, Right"},
          {L"Channel Coupling", "Joint-Stereo"}, {L"Audio Quality", "Medium  (Lossy)"},
          {L"MPEG Technical", "Header: Lame [delay: 576 padding: 756]   Bits: Original"}}},
        {"vbr.mp3", {{L"Encoder Settings", "Variable Bit Rate  -V 2  (Standard)"}}},
        {"abr.mp3", {{L"Encoder Settings", "Average Bit Rate 96 kbps"}, {L"MPEG Version", "MPEG 1 Layer III"}}},
        {"mpeg2.mp3", {{L"MPEG Version", "MPEG 2 Layer III"}}},
        {"mpeg25-low.mp3",
         {{L"MPEG Version", "MPEG 2.5 Layer III"}, {L"Channel Coupling", "Mono"}, {L"Channel Mapping", "Center"},
          {L"Encoder Settings", "Constant Bit Rate 16 kbps"}, {L"Gapless", "No"}}},
        {"layer2.mp2",
         {{L"MPEG Version", "MPEG 1 Layer II"}, {L"Encoder Settings", "Constant Bit Rate 192 kbps"},
          {L"Audio Quality", "Medium  (Lossy)"}}},
    };
    for (const PropCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun r = Decode(Encoded(c.name), Mp3Request(kOpenProperties | kOpenTags));
        ASSERT_EQ(r.opened, 1u);
        for (const auto& [name, value] : c.props)
            EXPECT_EQ(Value(r.props, name), value) << XStr(name).UTF8() << "\n" << containertest::Fields(r.props);
    }
    // A stream without any header and no LAME text guesses its encoder.
    const DecodeRun noxing = Decode(Encoded("vbr-noxing.mp3"), Mp3Request(kOpenProperties));
    EXPECT_EQ(Value(noxing.props, L"Encoder Settings").rfind("Variable Bit Rate ", 0), 0u)
        << Value(noxing.props, L"Encoder Settings");
}

// The gains of a LAME tag become ReplayGain tags (two decimals, a sign),
// unless the file has its own.
TEST_F(Mp3Decode, ReplayGainFromTheLameTag)
{
    WriteFile(Scratch("gain.mp3"), SilentStream(InfoFrame(50, 576, 1000, false, 0, -65, 32), 50));
    DecodeRun r = Decode(Scratch("gain.mp3"), Mp3Request(kOpenInfo | kOpenTags | kOpenProperties));
    ASSERT_EQ(r.opened, 1u);
    EXPECT_EQ(Value(r.tags, L"replaygain_track_gain"), "-6.50 dB");
    EXPECT_EQ(Value(r.tags, L"replaygain_album_gain"), "+3.20 dB");
    // "Contains" speaks of the file's own tags only.
    EXPECT_EQ(Value(r.props, L"Contains"), "");
    // Without properties the gains come all the same.
    r = Decode(Scratch("gain.mp3"), Mp3Request(kOpenInfo | kOpenTags));
    EXPECT_EQ(Value(r.tags, L"replaygain_track_gain"), "-6.50 dB");
    // The file's own value wins.
    NTag own;
    own.Add(L"replaygain_track_gain", L"-1.00 dB");
    ASSERT_EQ(containertest::HostWriteTags(Scratch("gain.mp3"), own), 1u);
    r = Decode(Scratch("gain.mp3"), Mp3Request(kOpenInfo | kOpenTags));
    EXPECT_EQ(Value(r.tags, L"replaygain_track_gain"), "-1.00 dB");
    // lame's own analysis.
    r = Decode(Encoded("cbr.mp3"), Mp3Request(kOpenInfo | kOpenTags));
    const std::string gain = Value(r.tags, L"replaygain_track_gain");
    EXPECT_EQ(gain.size() > 4 ? gain.substr(gain.size() - 3) : gain, " dB") << gain;
}

// Damaged input: no frame at all, a file cut in a frame, rubbish in the
// middle (skipped with one information line, or an error that ends
// decoding when "Mp3DecodeErrors" says so); none of them spins. An open
// for the audio information alone reads no more than it needs.
TEST_F(Mp3Decode, DamagedFilesEndDecoding)
{
    CapturedReport log(Scratch("damaged.log"));
    WriteFile(Scratch("text.mp3"), std::string(5000, 'x'));
    EXPECT_EQ(Decode(Scratch("text.mp3"), Mp3Request(), &log.report).opened, 0u);
    EXPECT_TRUE(log.Has("Error valid mp3 frame not found.")) << log.Text();
    log.Reset();
    EXPECT_EQ(Decode(Scratch("missing.mp3"), Mp3Request(), &log.report).opened, 0u);
    EXPECT_TRUE(log.Has("Error opening file '")) << log.Text();
    WriteFile(Scratch("empty.mp3"), "");
    EXPECT_EQ(Decode(Scratch("empty.mp3"), Mp3Request()).opened, 0u);

    const std::string audio = ReadFile(Encoded("cbr.mp3"));
    const std::string reference = ReadFile(Encoded("cbr.mp3.s16"));
    WriteFile(Scratch("cut.mp3"), audio.substr(0, audio.size() / 2 + 100));
    DecodeRun r = Decode(Scratch("cut.mp3"), Mp3Request());
    ASSERT_EQ(r.opened, 1u);
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(r.failed);
    EXPECT_GT(r.pcm.size(), reference.size() / 3);
    EXPECT_TRUE(r.pcm == reference.substr(0, r.pcm.size())) << "the samples before the cut";

    std::string damaged = audio;
    std::mt19937 rng(9);
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 3000; ++i)
        damaged[i] = char(rng());
    WriteFile(Scratch("damaged.mp3"), damaged);
    log.Reset();
    r = Decode(Scratch("damaged.mp3"), Mp3Request(), &log.report);
    ASSERT_EQ(r.opened, 1u);
    EXPECT_TRUE(r.ended);
    // Decoding goes on after the damage (the frames around it and those
    // whose bit reservoir reaches into it are lost) to the end of the file.
    EXPECT_GT(r.pcm.size(), reference.size() * 8 / 10);
    EXPECT_LT(r.pcm.size(), reference.size());
    // (The count of samples after the damage falls behind by the frames
    // lost, so the end is not cut where the encoder's padding begins.)
    EXPECT_NE(reference.find(r.pcm.substr(r.pcm.size() - 80000, 20000), reference.size() / 2), std::string::npos);
    EXPECT_TRUE(log.Has("Error decoding mp3 data stream, is corrupt?")) << log.Text();

    // A stream whose channel count changes (a mono file joined with a
    // stereo one of the same rate) keeps its first format: the stereo
    // frames come out as the mean of their channels, one sample each.
    const std::string mono = ReadFile(Encoded("mpeg25-low.mp3")), stereo = ReadFile(Encoded("mpeg25.mp3"));
    WriteFile(Scratch("joined.mp3"), mono + stereo);
    r = Decode(Scratch("joined.mp3"), Mp3Request(kOpenDecode));
    ASSERT_EQ(r.opened, 1u);
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.format.nChannels, 1);
    // (Both parts decoded whole, the second without its gapless trimming.)
    const size_t expected = ReadFile(Encoded("mpeg25-low.mp3.s16")).size() + ReadFile(Encoded("mpeg25.mp3.s16")).size() / 2;
    EXPECT_NEAR(double(r.pcm.size()), double(expected), 8000.0);

    // An open for the information alone decodes the first frame or so.
    std::string big = SilentStream("", 2400);
    WriteFile(Scratch("big.mp3"), big);
    clDecoder_MP3 module(nullptr);
    STDecoderOpen open{};
    const XStr p(Scratch("big.mp3").c_str(), true);
    open.Path = p.p;
    open.Flags = kOpenInfo;
    ASSERT_EQ(module.Open(&open), 1u);
    EXPECT_LE(module.decoder.readPosition, 2u * clMpg123Decoder::kBlockBytes);
    EXPECT_EQ(module.decoder.pending.dataLength, 0u);
    EXPECT_EQ(open.Info.WFXEx.Format.nChannels, 2);
    STDecodeBlock block{};
    EXPECT_EQ(module.DecodeBlock(&block), 0u) << "no decode buffer without kOpenDecode";
    module.Close(nullptr);
}

// A seek starts decoding a few frames before the one sought; when damage
// follows the frame it would start on (here a stray byte), mpg123 passes
// over that frame, so decoding starts a frame earlier still: the samples
// are those decoding from the start gave. Before, they were counted from
// the frame passed over and came a frame late.
TEST_F(Mp3Decode, ASeekNeverStartsDecodingOnAFrameDamageFollows)
{
    // Nine seconds (the frames of the 3 s file after its Info frame, three
    // times over): the frame headers are walked on past the stray byte.
    const std::string one = ReadFile(Encoded("cbr.mp3")).substr(417);
    std::vector<size_t> frames;
    for (size_t at = 0; at + 4 <= one.size() && uint8_t(one[at]) == 0xFF;)
        frames.push_back(at), at += 417 + ((uint8_t(one[at + 2]) >> 1) & 1);
    ASSERT_GT(frames.size(), 60u);
    std::string damaged = one + one + one;
    damaged.insert(frames[50], 1, '\x55');
    WriteFile(Scratch("stray.mp3"), damaged);
    const std::string whole = Decode(Scratch("stray.mp3"), Mp3Request(kOpenDecode)).pcm;
    ASSERT_GT(whole.size(), 60u * 1152 * 4);
    // Seeks whose decoding would start on the frames around the stray byte.
    for (uint64_t frame = 50; frame <= 58; ++frame) {
        const uint64_t seek = frame * 1152 + 300;
        SCOPED_TRACE(seek);
        Request rq = Mp3Request(kOpenDecode);
        rq.seek = seek;
        const DecodeRun r = Decode(Scratch("stray.mp3"), rq);
        ASSERT_EQ(r.opened, 1u);
        EXPECT_TRUE(r.pcm == whole.substr(size_t(seek * 4)));
    }
}

// A seek finds its frame among the frames as mpg123 reads them. Where a
// frame's header is damaged mpg123 resyncs on the next place a header
// could stand, whether or not another follows it, and takes a header of
// the reserved version as MPEG 2.5 with its own 576 samples: the samples
// after the damage stand where mpg123's count puts them. Before, the seek
// walked the headers by its own rule and its count of 1152 a frame, and
// the stream ended for it at the damage. Damage inside a frame's data
// (twelve bytes) keeps the frames; mpg123 may leave out part of a frame
// there, and a decode started after it rounds samples by one step
// otherwise, which SameSamples allows.
TEST_F(Mp3Decode, ASeekPastDamageLandsWhereMpg123CountsTheSamples)
{
    const std::string audio = ReadFile(Encoded("cbr.mp3"));
    std::vector<size_t> frames;
    for (size_t at = 0; at + 4 <= audio.size() && uint8_t(audio[at]) == 0xFF;)
        frames.push_back(at), at += 417 + ((uint8_t(audio[at + 2]) >> 1) & 1);
    ASSERT_GT(frames.size(), 100u);
    const size_t hit = frames[50];
    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string falseHeader = audio, reserved = audio, data = audio;
    // The header zeroed, a header of 32 kbps (104 bytes, no header after
    // them) 20 bytes on.
    falseHeader.replace(hit, 4, std::string(4, '\0'));
    falseHeader.replace(hit + 20, 4, "\xFF\xFB\x10\x00");
    // MPEG 1 made the reserved version: a frame of 526 bytes for mpg123.
    reserved[hit + 1] = char(0xEB);
    std::mt19937 rng(12);
    for (size_t i = hit + 100; i < hit + 112; ++i)
        data[i] = char(rng());
    for (const Damage& damage : {Damage{"false header", falseHeader}, Damage{"reserved version", reserved},
                                 Damage{"twelve bytes of data", data}}) {
        SCOPED_TRACE(damage.name);
        WriteFile(Scratch("damaged.mp3"), damage.bytes);
        const std::string whole = Decode(Scratch("damaged.mp3"), Mp3Request(kOpenDecode)).pcm;
        ASSERT_GT(whole.size(), 80u * 1152 * 4);
        for (uint64_t frame = 44; frame < 100; frame += 5) {
            const uint64_t seek = frame * 1152 + 300;
            SCOPED_TRACE(seek);
            Request rq = Mp3Request(kOpenDecode);
            rq.seek = seek;
            const DecodeRun r = Decode(Scratch("damaged.mp3"), rq);
            ASSERT_EQ(r.opened, 1u);
            EXPECT_EQ(r.pcm.size(), whole.size() - seek * 4);
            EXPECT_TRUE(SameSamples(r.pcm, whole.substr(size_t(seek * 4))));
        }
    }
}

// Files joined into one stream: MPEG 1 followed by MPEG 2 (1152 and 576
// samples a frame), and stereo, mono and stereo again. A seek counts each
// frame's own samples, and starts decoding early enough that mpg123 holds
// the second channel as the last stereo frames before a mono stretch left
// it: the samples are exactly those decoding from the start gave. Before,
// the seek counted 1152 samples for every frame of the MPEG 1 file's kind,
// and a decode started in the mono stretch gave its second channel silence
// where the stereo frames after it went on from the stereo before it.
TEST_F(Mp3Decode, ASeekInJoinedFilesGivesTheSamplesOfDecodingFromTheStart)
{
    struct Joined {
        const char* name;
        std::vector<const char*> parts;
        std::vector<uint64_t> seeks;
    };
    const Joined joined[] = {
        {"MPEG 1 then MPEG 2", {"vbr-noxing.mp3", "mpeg2.mp3"}, {100000, 133000, 134000, 140000, 160000, 180000}},
        {"stereo, mono, stereo", {"mpeg25.mp3", "mpeg25-low.mp3", "mpeg25.mp3"}, {20000, 30000, 40000, 47000, 48000, 50000, 60000}},
    };
    for (const Joined& j : joined) {
        SCOPED_TRACE(j.name);
        // Without an Info frame at the start, whose count would end the
        // stream with the first file.
        std::string bytes;
        for (const char* part : j.parts)
            bytes += ReadFile(Encoded(part));
        STMpegFrameInfo f;
        ASSERT_TRUE(ParseMpegFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), f));
        if (f.infoFound || f.xingFound)
            bytes.erase(0, f.frameLength);
        WriteFile(Scratch("joined.mp3"), bytes);
        const DecodeRun whole = Decode(Scratch("joined.mp3"), Mp3Request(kOpenDecode));
        ASSERT_EQ(whole.opened, 1u);
        const uint64_t align = whole.format.nBlockAlign;
        ASSERT_GT(whole.pcm.size(), j.seeks.back() * align);
        for (const uint64_t seek : j.seeks) {
            SCOPED_TRACE(seek);
            Request rq = Mp3Request(kOpenDecode);
            rq.seek = seek;
            const DecodeRun r = Decode(Scratch("joined.mp3"), rq);
            ASSERT_EQ(r.opened, 1u);
            EXPECT_EQ(r.pcm.size(), whole.pcm.size() - seek * align);
            EXPECT_TRUE(r.pcm == whole.pcm.substr(size_t(seek * align)));
        }
    }
}

// A free-format stream gives mpg123 no frame length: a decode that starts
// after a seek would find it anew by the next header, which a false one
// inside the frame it starts on makes too short. The length found at the
// first frame is handed on, so that such a seek gives the samples decoding
// from the start gave, as the seeks of the free-format files in the table
// above do.
TEST_F(Mp3Decode, ASeekInAFreeFormatStreamKeepsItsFrameLength)
{
    std::string audio = ReadFile(Encoded("free199.mp3"));
    std::vector<size_t> frames;
    for (size_t at = 0; at + 4 <= audio.size() && uint8_t(audio[at]) == 0xFF;)
        frames.push_back(at), at += 649 + ((uint8_t(audio[at + 2]) >> 1) & 1);
    ASSERT_GT(frames.size(), 100u);
    // A header of the stream 300 bytes into each frame from the 40th to the
    // 50th (the audio of those frames is damaged alike for every decode).
    for (size_t i = 40; i <= 50; ++i)
        audio.replace(frames[i] + 300, 4, audio.substr(frames[i], 4));
    WriteFile(Scratch("free.mp3"), audio);
    const std::string whole = Decode(Scratch("free.mp3"), Mp3Request(kOpenDecode)).pcm;
    ASSERT_GT(whole.size(), 100u * 1152 * 4);
    for (const uint64_t frame : {uint64_t(44), uint64_t(48)}) {
        const uint64_t seek = frame * 1152;
        SCOPED_TRACE(seek);
        Request rq = Mp3Request(kOpenDecode);
        rq.seek = seek;
        const DecodeRun r = Decode(Scratch("free.mp3"), rq);
        ASSERT_EQ(r.opened, 1u);
        EXPECT_EQ(r.pcm.size(), whole.size() - seek * 4);
        EXPECT_TRUE(SameSamples(r.pcm, whole.substr(size_t(seek * 4))));
    }
}

// An Xing or Info header counts only in a frame whose side information
// (from its third byte on, the bytes before them may hold a checksum) is
// zero up to the header, as mpg123 has it: otherwise mpg123 decodes the
// frame as audio, and the count, the gapless trimming and the place of
// every sample follow it. Before, such a frame was taken for an Info frame
// that mpg123 passes over, and all samples came a frame late.
TEST_F(Mp3Decode, AnInfoFrameWithSideInformationIsAudio)
{
    const std::string audio = ReadFile(Encoded("cbr.mp3"));
    for (const auto& [at, info] : {std::pair{size_t(5), true}, std::pair{size_t(6), false}, std::pair{size_t(35), false}}) {
        SCOPED_TRACE(at);
        std::string changed = audio;
        changed[at] = 0x11;
        const std::string path = Scratch("side.mp3");
        WriteFile(path, changed);
        const DecodeRun r = Decode(path, Mp3Request());
        ASSERT_EQ(r.opened, 1u);
        const std::string mpg123 = Shell("mpg123 -q -s " + Q(path));
        EXPECT_EQ(r.pcm.size(), mpg123.size());
        EXPECT_TRUE(r.pcm == mpg123) << "not the samples of mpg123 -s";
        EXPECT_EQ(Value(r.props, L"Gapless"), info ? "Yes" : "No");
        // A seek lands where decoding from the start puts the sample.
        Request rq = Mp3Request(kOpenDecode);
        rq.seek = 20000;
        EXPECT_TRUE(Decode(path, rq).pcm == r.pcm.substr(20000 * 4));
    }
}

// A first frame followed by the header of the next one is taken, whatever
// comes after that: a file damaged in its third frame keeps its Info frame
// (its gapless trimming and count) and the frames before the damage, and a
// file cut in its second frame plays the frame it holds whole, as mpg123
// plays them.
TEST_F(Mp3Decode, AFrameFollowedByTheNextHeaderStartsTheStream)
{
    const std::string audio = ReadFile(Encoded("cbr.mp3"));
    const std::string reference = ReadFile(Encoded("cbr.mp3.s16"));
    // The frames of lame's constant bit rate file: 417 or 418 bytes.
    std::vector<size_t> frames;
    for (size_t at = 0; at + 4 <= audio.size() && uint8_t(audio[at]) == 0xFF;)
        frames.push_back(at), at += 417 + ((uint8_t(audio[at + 2]) >> 1) & 1);
    ASSERT_GT(frames.size(), 100u);
    std::string third = audio;
    std::memset(&third[frames[2]], 0, 4);
    std::string fourth = audio;
    std::memset(&fourth[frames[3]], 0, 4);
    const struct {
        const char* name;
        std::string bytes;
        bool gapless;
    } cases[] = {
        {"the third frame's header damaged", third, true},
        {"the fourth frame's header damaged", fourth, true},
        {"cut in its second frame", audio.substr(frames[1], frames[2] - frames[1] + 200), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Scratch("damaged.mp3");
        WriteFile(path, c.bytes);
        const DecodeRun r = Decode(path, Mp3Request());
        ASSERT_EQ(r.opened, 1u);
        EXPECT_TRUE(r.ended);
        const std::string mpg123 = Shell("mpg123 -q -s " + Q(path));
        ASSERT_GE(mpg123.size(), 1152u * 4);
        EXPECT_EQ(r.pcm.size(), mpg123.size());
        EXPECT_TRUE(r.pcm == mpg123) << "not the samples of mpg123 -s";
        EXPECT_EQ(Value(r.props, L"Gapless"), c.gapless ? "Yes" : "No");
        if (c.gapless) {
            // The count of the Info frame.
            EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(SampleCountText(reference.size() / 4).UTF8()));
            EXPECT_EQ(uint64_t(r.info.Lengthmsec), reference.size() / 4 * 1000 / 44100);
        }
        // What plays takes tags.
        NTag tags;
        tags.Add(L"TITLE", L"Damaged");
        EXPECT_EQ(containertest::HostWriteTags(path, tags), 1u);
        EXPECT_NE(ReadFile(path).find(c.bytes), std::string::npos) << "the audio changed";
    }
}

// A file of another format named ".mp3" (mpg123 finds false frame syncs
// inside it: a Musepack file, or a WAVE file of quiet PCM, decoded to noise
// with success), rubbish, and bytes whose first frame is followed neither by
// a header of its stream nor by the end of the audio, are refused, when
// decoding and when writing tags, the file left as it was. MPEG audio
// behind rubbish, an ID3v2 tag or a WAVE header, a stream of a single frame
// and one cut after the header of its second frame still open.
TEST_F(Mp3Decode, OtherFormatsAndFramesThatDoNotChainAreRefused)
{
    const std::string musepack = ReadFile(codectest::FixtureFile("beets/full.mpc"));
    ASSERT_EQ(musepack.compare(0, 3, "MP+"), 0);
    const std::string wav = Q(Encoded("src.wav"));
    Shell("cd " + Q(scratch.path) + " && mpcenc --silent " + wav + " sv8.mpc && flac -s " + wav +
          " -o src.flac && sox -n -r 44100 -c 2 -b 16 quiet.wav synth 3 whitenoise vol 0.0002 && "
          "sox -n -r 44100 -c 2 -b 24 quiet24.wav synth 3 whitenoise vol 0.0002 && "
          "ffmpeg -v error -i " + wav + " -c:a aac -b:a 128k src.m4a && oggenc -Q " + wav + " -o src.ogg && "
          "ffmpeg -v error -i " + wav + " -c:a libmp3lame -b:a 128k -f wav mpeg.wav");
    std::mt19937 noise(17);
    std::string random(1 << 20, '\0');
    for (char& c : random)
        c = char(noise());
    const std::string id3v2 = std::string("ID3\x03\0\0\0\0\0\0", 10);
    std::mt19937 rng(5);
    std::string rubbish(6000, '\0');
    for (char& c : rubbish)
        c = char(rng() & 0x7F);  // no 0xFF: no frame sync of its own
    const std::string lone = rubbish.substr(0, 100) + SilentFrame() + rubbish.substr(100);
    const std::string pair = rubbish.substr(0, 100) + SilentFrame() + SilentFrame().substr(0, 4) + rubbish.substr(100);
    const struct {
        const char* name;
        std::string bytes;
        const char* error;  // null: it opens
    } cases[] = {
        {"Musepack SV7", musepack, "Error the file holds Musepack, not MPEG audio."},
        {"Musepack SV8", ReadFile(Scratch("sv8.mpc")), "Error the file holds Musepack, not MPEG audio."},
        {"FLAC", ReadFile(Scratch("src.flac")), "Error the file holds FLAC, not MPEG audio."},
        {"Musepack behind an ID3v2 tag", id3v2 + musepack, "Error the file holds Musepack, not MPEG audio."},
        {"a frame header no other follows", lone, "Error valid mp3 frame not found."},
        {"WAVE", ReadFile(Encoded("src.wav")), "Error the file holds WAVE, not MPEG audio."},
        {"WAVE of quiet noise", ReadFile(Scratch("quiet.wav")), "Error the file holds WAVE, not MPEG audio."},
        {"extensible WAVE of quiet noise", ReadFile(Scratch("quiet24.wav")), "Error the file holds WAVE, not MPEG audio."},
        {"MPEG-4", ReadFile(Scratch("src.m4a")), "Error the file holds MPEG-4, not MPEG audio."},
        {"Ogg", ReadFile(Scratch("src.ogg")), "Error the file holds Ogg, not MPEG audio."},
        {"1 MiB of random bytes", random, "Error valid mp3 frame not found."},
        {"a frame and the header of the next", pair, nullptr},
        {"MPEG audio in WAVE", ReadFile(Scratch("mpeg.wav")), nullptr},
        {"MPEG audio behind rubbish", rubbish + ReadFile(Encoded("cbr.mp3")), nullptr},
        {"MPEG audio behind an ID3v2 tag", id3v2 + ReadFile(Encoded("cbr.mp3")), nullptr},
        {"a single frame", SilentFrame(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Scratch("other.mp3");
        WriteFile(path, c.bytes);
        CapturedReport log(Scratch("other.log"));
        const DecodeRun r = Decode(path, Mp3Request(), &log.report);
        if (!c.error) {
            ASSERT_EQ(r.opened, 1u) << log.Text();
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.ended);
            EXPECT_GE(r.pcm.size(), 1152u * 4);
            continue;
        }
        EXPECT_EQ(r.opened, 0u);
        EXPECT_TRUE(r.pcm.empty());
        EXPECT_TRUE(log.Has(c.error)) << log.Text();
        NTag tags;
        tags.Add(L"TITLE", L"Not here");
        EXPECT_EQ(containertest::HostWriteTags(path, tags), 0u);
        EXPECT_TRUE(ReadFile(path) == c.bytes);
    }
}

} // namespace
