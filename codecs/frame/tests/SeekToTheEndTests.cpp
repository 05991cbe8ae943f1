// Seeks at the end of a stream, through the decoder host, answered alike by
// every compressed-format module: a seek into the last frame delivers that
// one frame as the decode from the start has it, a seek to the end and one
// past it deliver nothing and end the stream with success. A decode from
// the start delivers the length the module reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/tests/TestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/opus/DecoderOpus.h"
#include "tags/tests/TagsTestSupport.h"

namespace {

using codectest::DecodeRun;
using codectest::HostDecode;
using codectest::Request;

std::string gDir;

class SeekToTheEnd : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        const std::string tone = "ffmpeg -v error -f lavfi -i "
                                 "'aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=1.3' ";
        gDir = tagtest::SharedFixtureDir(
            "seektotheend",
            tone + "-c:a pcm_s16le a.wav && flac -s a.wav -o a.flac && oggenc -Q a.wav -o a.ogg && "
                   "opusenc --quiet a.wav a.opus && lame --quiet a.wav a.mp3 && "
                   "ffmpeg -v error -i a.wav -c:a aac -b:a 96k -aac_pns 0 aac.m4a && "
                   "ffmpeg -v error -i a.wav -c:a alac alac.m4a && wavpack -q a.wav -o a.wv && "
                   "mpcenc --silent a.wav a.mpc");
    }
    cztest::IsolatedEnv env;
};

double Sample(const std::string& pcm, size_t frame, size_t channel, size_t channels)
{
    int16_t v;
    std::memcpy(&v, pcm.data() + (frame * channels + channel) * 2, 2);
    return v;
}

TEST_F(SeekToTheEnd, IntoTheLastFrameToAndPastTheEnd)
{
    const struct {
        const char* file;
        uint32_t opusAt48k;
        double tolerance;  // 16-bit steps the last frame may differ by after a seek
    } cases[] = {
        {"a.flac", 0, 0},   {"a.ogg", 0, 0},   {"a.mp3", 0, 0},   {"aac.m4a", 0, 0},
        {"alac.m4a", 0, 0}, {"a.wv", 0, 0},    {"a.mpc", 0, 0},
        // libopusfile decodes again from a little before the place; at the
        // header's 44.1 kHz the converter starts there too.
        {"a.opus", 1, 64}, {"a.opus", 0, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.opusAt48k ? " at 48 kHz" : ""));
        codectest::SetCodecOption(kOpusDecode48K, c.opusAt48k);
        const std::string path = gDir + "/" + c.file;
        const DecodeRun full = HostDecode(path);
        ASSERT_EQ(full.opened, 1u);
        ASSERT_FALSE(full.failed);
        ASSERT_TRUE(full.ended);
        const uint32_t channels = full.format.nChannels;
        ASSERT_EQ(channels, 2u);
        ASSERT_EQ(full.format.wBitsPerSample, 16);
        const uint64_t frames = full.pcm.size() / 4;
        ASSERT_GT(frames, 44100u);
        EXPECT_EQ(full.info.Lengthmsec, int64_t(frames * 1000 / full.format.nSamplesPerSec))
            << "the length reported is the length delivered";
        for (const uint64_t target : {frames - 1, frames, frames + 1000}) {
            SCOPED_TRACE(target);
            Request rq;
            rq.seek = target;
            const DecodeRun r = HostDecode(path, rq);
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.ended);
            EXPECT_EQ(r.pcm.size() / 4, frames - std::min(target, frames));
            if (target + 1 == frames && r.pcm.size() == 4)
                for (uint32_t ch = 0; ch < channels; ++ch)
                    EXPECT_LE(std::fabs(Sample(r.pcm, 0, ch, 2) - Sample(full.pcm, frames - 1, ch, 2)), c.tolerance);
        }
    }
}

} // namespace
