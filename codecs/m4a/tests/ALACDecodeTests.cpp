// The ALAC track decoder over libavcodec: 16- and 24-bit streams of one to
// eight channels made by ffmpeg decode bit-exact to their source samples in
// the WAVE channel order (libavcodec already reorders; no second map); a
// seek lands on the frame asked for, inside a packet too; a damaged or
// missing packet is reported, or passed over once listed when errors are
// ignored; cookies the checks refuse do not open.
#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/m4a/tests/M4aTestSupport.h"

using namespace m4atest;
using containertest::CapturedReport;

namespace {

struct ALACSource {
    const char* name;
    int rate;
    int channels;
    const char* layout;
    int bits;
};

const ALACSource kSources[] = {
    {"mono16", 8000, 1, "mono", 16},   {"st16", 44100, 2, "stereo", 16}, {"c30", 32000, 3, "3.0", 16},
    {"q40", 48000, 4, "4.0", 16},      {"f50", 48000, 5, "5.0", 24},     {"s51", 48000, 6, "5.1", 24},
    {"s61", 48000, 7, "6.1(back)", 16}, {"w71", 44100, 8, "7.1(wide)", 16},
};

// Each source as WAVE samples ("<name>.raw") and as ALAC in MP4; the stereo
// file also with "moov" in front (for the damaged copies).
std::string ALACDir()
{
    static const std::string dir = [] {
        std::string cmd = "set -e; ";
        for (const ALACSource& s : kSources) {
            const std::string n = s.name, codec = s.bits == 24 ? "pcm_s24le" : "pcm_s16le";
            cmd += "ffmpeg -v error -y -f lavfi -i 'aevalsrc=" + Tones(s.channels) + ":s=" + std::to_string(s.rate) +
                   ":d=0.4:c=" + s.layout + "' -c:a " + codec + " " + n + ".wav; ";
            cmd += "ffmpeg -v error -y -i " + n + ".wav -f " + (s.bits == 24 ? "s24le" : "s16le") + " " + n + ".raw; ";
            cmd += "ffmpeg -v error -y -i " + n + ".wav -c:a alac " + n + ".m4a; ";
        }
        cmd += "ffmpeg -v error -y -i st16.wav -c:a alac -movflags +faststart fast.m4a; ";
        return tagtest::SharedFixtureDir("alacfiles", cmd);
    }();
    return dir;
}

std::string F(const std::string& name)
{
    return ALACDir() + "/" + name;
}

TrackRun DecodeALAC(const std::string& path, int64_t seek = -1, const STNStdReport* report = nullptr,
                    bool ignoreErrors = false, XStrList* errors = nullptr)
{
    TrackRun r;
    MP4InputFile in;
    const XStr wpath(path.c_str(), true);
    if (!in.Open(wpath.p, report, false) || !clDecoder_ALAC::IsALACTrack(&in))
        return r;
    clDecoder_ALAC alac;
    if (!alac.Open(&in, report, r.bits, r.channels, r.rate, r.total))
        return r;
    r.opened = true;
    WaveFormatDesc format;
    format.SetPCM(uint16_t(r.channels), r.rate, uint16_t(r.bits));
    PCMBuffer buffer;
    const uint32_t align = format.Format()->nBlockAlign;
    buffer.SetData(nullptr, 262144 / align * align, format, false, false);
    if (seek >= 0)
        alac.SetPosition(uint64_t(seek));
    XStrList none;
    for (int guard = 0; guard < 100000; ++guard) {
        STDecodeBlock b{};
        if (!alac.DecodeBlock(&b, buffer, ignoreErrors, errors ? *errors : none)) {
            r.failed = true;
            break;
        }
        r.pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
        r.positions.push_back(b.PositionMsec);
        if (b.EndOfStream)
            break;
    }
    return r;
}

class ALACDecode : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite() { ALACDir(); }
    cztest::IsolatedEnv env;
    std::string Scratch(const std::string& name) const { return env.dir.path + "/" + name; }
};

TEST_F(ALACDecode, EverySourceIsBitExactInWaveOrder)
{
    for (const ALACSource& s : kSources) {
        SCOPED_TRACE(s.name);
        const std::string source = ReadFile(F(std::string(s.name) + ".raw"));
        const TrackRun r = DecodeALAC(F(std::string(s.name) + ".m4a"));
        ASSERT_TRUE(r.opened);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.bits, uint32_t(s.bits));
        EXPECT_EQ(r.channels, uint32_t(s.channels));
        EXPECT_EQ(r.rate, uint32_t(s.rate));
        EXPECT_EQ(r.total * s.channels * s.bits / 8, source.size());
        EXPECT_EQ(r.pcm.size(), source.size());
        EXPECT_TRUE(r.pcm == source);
    }
}

// Seeks to the start, into the middle of a packet, onto a packet boundary,
// to the last frame and past the end.
TEST_F(ALACDecode, SeeksLandOnTheFrame)
{
    const std::string source = ReadFile(F("st16.raw"));
    const uint64_t frames = source.size() / 4;
    for (uint64_t target : {uint64_t(0), uint64_t(4096 + 1000), uint64_t(4096 * 2), frames - 1, frames + 10}) {
        SCOPED_TRACE(target);
        const TrackRun r = DecodeALAC(F("st16.m4a"), int64_t(target));
        const uint64_t start = std::min(target, frames);
        EXPECT_TRUE(r.pcm == source.substr(start * 4)) << r.pcm.size();
        ASSERT_FALSE(r.positions.empty());
        EXPECT_EQ(r.positions.front(), start * 1000 / 44100);
    }
}

// A file cut inside its media data and one whose packet is garbage: the
// error, or with errors ignored the rest delivered and the error listed
// once.
TEST_F(ALACDecode, DamagedPacketsAreReported)
{
    const std::string whole = ReadFile(F("fast.m4a"));
    const std::string source = ReadFile(F("st16.raw"));
    const size_t mdat = whole.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::string garbage = whole;
    for (size_t i = mdat + 4 + 2000; i < mdat + 4 + 6000; ++i)
        garbage[i] = char(0xA5 ^ (i * 7));
    const std::string cut = whole.substr(0, whole.size() - 5000);
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"garbage.m4a", garbage}, {"cut.m4a", cut}}) {
        SCOPED_TRACE(name);
        WriteFile(Scratch(name), bytes);
        CapturedReport log(Scratch(name + ".log"));
        const TrackRun stopped = DecodeALAC(Scratch(name), -1, &log.report);
        ASSERT_TRUE(stopped.opened) << log.Text();
        EXPECT_TRUE(stopped.failed);
        EXPECT_TRUE(log.Has("Error m4a audio file is corrupt.")) << log.Text();
        XStrList errors;
        const TrackRun ignored = DecodeALAC(Scratch(name), -1, nullptr, true, &errors);
        EXPECT_FALSE(ignored.failed);
        EXPECT_EQ(errors.Count(), 1);
        EXPECT_LT(ignored.pcm.size(), source.size());
    }
}

TEST(ALACCookie, ExtradataAndChecks)
{
    // version and flags, then frameLength 4096, version 0, 16 bits, pb 40,
    // mb 10, kb 14, 2 channels, maxRun 255, maxFrameBytes 0, bitrate 0,
    // 44100 Hz.
    const uint8_t config[24] = {0, 0, 0x10, 0, 0, 16, 40, 10, 14, 2, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
    std::string cookie(4, '\0');
    cookie.append(reinterpret_cast<const char*>(config), 24);
    uint8_t out[36];
    ASSERT_TRUE(clDecoder_ALAC::BuildExtradata(reinterpret_cast<const uint8_t*>(cookie.data()), cookie.size(), out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), 12), std::string("\0\0\0\x24" "alac\0\0\0\0", 12));
    EXPECT_EQ(std::memcmp(out + 12, config, 24), 0);
    // A QuickTime cookie with "frma" and the whole "alac" box before it.
    std::string quicktime = std::string("\0\0\0\x0c" "frmaalac", 12) + std::string("\0\0\0\x24" "alac", 8) + cookie;
    uint8_t out2[36];
    ASSERT_TRUE(
        clDecoder_ALAC::BuildExtradata(reinterpret_cast<const uint8_t*>(quicktime.data()), quicktime.size(), out2));
    EXPECT_EQ(std::memcmp(out, out2, 36), 0);
    EXPECT_FALSE(clDecoder_ALAC::BuildExtradata(reinterpret_cast<const uint8_t*>(cookie.data()), 27, out));
}

// Streams the checks refuse, made by patching the cookie of a real file:
// nine channels, no bytes per frame, a packet larger than the buffer holds.
TEST_F(ALACDecode, RefusedConfigurations)
{
    const std::string whole = ReadFile(F("st16.m4a"));
    const size_t alac = whole.rfind("alac");   // the configuration box inside the sample entry
    ASSERT_NE(alac, std::string::npos);
    const size_t config = alac + 4 + 4;        // after the box type and its version and flags
    struct Case {
        const char* name;
        size_t offset;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"nine", 9, std::string(1, '\x09'), "ALAC: Unsupported channel configuration."},
        {"zero", 5, std::string(1, '\0'), "ALAC: Malformed stream specifications."},
        {"huge", 0, std::string("\0\x01\0\0", 4), "ALAC: Malformed frame length."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string patched = whole;
        patched.replace(config + c.offset, c.bytes.size(), c.bytes);
        const std::string path = Scratch(std::string(c.name) + ".m4a");
        WriteFile(path, patched);
        CapturedReport log(Scratch(std::string(c.name) + ".log"));
        EXPECT_FALSE(DecodeALAC(path, -1, &log.report).opened);
        EXPECT_TRUE(log.Has(c.message)) << log.Text();
    }
}

} // namespace
