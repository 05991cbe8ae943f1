// The MP4 input: the read-ahead window grows from 4 KiB to 64 KiB while
// reading goes on in order and starts small again after a jump, a seek
// back into the window costs no read; samples are read whole, and a sample
// out of range, cut by the end of the file or claiming more than 16 MiB is
// refused; over HTTP a file with "moov" in front decodes as it does from
// disk, and a server that gives no length is refused at open.
#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/m4a/tests/M4aTestSupport.h"
#include "kz/tests/PeerProcess.h"
#include "kz/tests/TestCA.h"
#include "kz/tests/WebPeers.h"

using namespace m4atest;
using containertest::CapturedReport;

namespace {

class MP4Input : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite() { AACDir(); }
    cztest::IsolatedEnv env;
    std::string Scratch(const std::string& name) const { return env.dir.path + "/" + name; }
};

TEST_F(MP4Input, WindowGrowsWhileReadingInOrder)
{
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 131 + (i >> 9));
    WriteFile(Scratch("bytes.bin"), bytes);
    DecoderInputFile input;
    ASSERT_TRUE(input.Open(XStr(Scratch("bytes.bin").c_str(), true), 0));
    clMP4FFcallback reader(&input);
    std::vector<uint64_t> windows;
    std::string got;
    char piece[100];
    for (size_t at = 0; at < 200000; at += 100) {
        const uint64_t reads = reader.InputReads();
        ASSERT_EQ(reader.read(piece, 100), 100u);
        got.append(piece, 100);
        if (reader.InputReads() != reads)
            windows.push_back(reader.WindowCapacity());
    }
    EXPECT_EQ(got, bytes.substr(0, 200000));
    EXPECT_EQ(windows, (std::vector<uint64_t>{4096, 8192, 16384, 32768, 65536, 65536, 65536}));

    // Back into the window: served from memory.
    const uint64_t reads = reader.InputReads();
    reader.seek(199000);
    ASSERT_EQ(reader.read(piece, 100), 100u);
    EXPECT_EQ(std::string(piece, 100), bytes.substr(199000, 100));
    EXPECT_EQ(reader.InputReads(), reads);
    // A jump elsewhere starts small again.
    reader.seek(10);
    ASSERT_EQ(reader.read(piece, 100), 100u);
    EXPECT_EQ(std::string(piece, 100), bytes.substr(10, 100));
    EXPECT_EQ(reader.WindowCapacity(), 4096u);
    // Reads that run past the end give what there is; skips stop at the end.
    reader.seek(bytes.size() - 50);
    EXPECT_EQ(reader.read(piece, 100), 50u);
    reader.seek(bytes.size() - 10);
    EXPECT_EQ(reader.skip(100), 10u);
    EXPECT_THROW(reader.skip_exact(1), lib4pm::exception_truncation);
    reader.seek(0);
    EXPECT_THROW(reader.skip_exact(bytes.size() + 1), lib4pm::exception_truncation);
    std::string all(bytes.size() + 1, '\0');
    reader.seek(0);
    EXPECT_THROW(reader.read_exact(all.data(), all.size()), lib4pm::exception_truncation);
}

TEST_F(MP4Input, SamplesAreReadWholeOrRefused)
{
    MP4InputFile in;
    const XStr path(AAC("fast.m4a").c_str(), true);
    ASSERT_TRUE(in.Open(path.p, nullptr, false));
    const lib4pm::mp4track& track = in.model->track(0);
    XMem sample;
    const std::string file = ReadFile(AAC("fast.m4a"));
    for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(2), uint64_t(track.sample_count - 1), uint64_t(3)}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(in.ReadSample(0, n, sample));
        const uint64_t offset = lib4pm::sample_offset(track, n);
        EXPECT_EQ(sample.dataLength, lib4pm::sample_size(track, n));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sample.ptr), sample.dataLength),
                  file.substr(offset, sample.dataLength));
    }
    EXPECT_FALSE(in.ReadSample(0, track.sample_count, sample));
    EXPECT_FALSE(in.ReadSample(7, 0, sample));

    // The file cut inside the last samples.
    WriteFile(Scratch("cut.m4a"), file.substr(0, file.size() - 2000));
    MP4InputFile cut;
    ASSERT_TRUE(cut.Open(XStr(Scratch("cut.m4a").c_str(), true).p, nullptr, false));
    EXPECT_TRUE(cut.ReadSample(0, 0, sample));
    EXPECT_FALSE(cut.ReadSample(0, track.sample_count - 1, sample));

    // A sample size of 32 MiB in the size table: refused, nothing of that
    // size made.
    std::string big = file;
    const size_t stsz = big.find("stsz");
    ASSERT_NE(stsz, std::string::npos);
    const size_t firstEntry = stsz + 4 + 4 + 4 + 4;
    big.replace(firstEntry, 4, std::string("\x02\0\0\0", 4));
    WriteFile(Scratch("big.m4a"), big);
    MP4InputFile huge;
    if (huge.Open(XStr(Scratch("big.m4a").c_str(), true).p, nullptr, false)) {
        XMem fresh;
        EXPECT_FALSE(huge.ReadSample(0, 0, fresh));
        EXPECT_LT(fresh.size, uint64_t(MP4InputFile::kMaxSampleBytes));
    }

    // Only the file: no model.
    MP4InputFile bare;
    ASSERT_TRUE(bare.Open(path.p, nullptr, true));
    EXPECT_FALSE(bare.model);
    EXPECT_FALSE(bare.ReadSample(0, 0, sample));
    CapturedReport log(Scratch("open.log"));
    EXPECT_FALSE(bare.Open(XStr(Scratch("missing.m4a").c_str(), true).p, &log.report, false));
    WriteFile(Scratch("nomoov.m4a"), std::string(5000, 'x'));
    EXPECT_FALSE(bare.Open(XStr(Scratch("nomoov.m4a").c_str(), true).p, &log.report, false));
    EXPECT_TRUE(log.Has("Error opening tag reader.")) << log.Text();
}

// Over HTTP: "moov" in front decodes as from disk; "moov" behind cannot be
// reached without seeking; a body without a length has no size to parse.
TEST_F(MP4Input, StreamsFromNginx)
{
    TempDir dir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(dir.Path() + "/ca"));
    NginxPeer nginx;
    const std::string www = dir.Path() + "/nginx";
    ASSERT_TRUE(nginx.Start(www, ca,
                            "    location /chunked/ { alias " + www +
                                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"));
    WriteFile(nginx.Www() + "/fast.m4a", ReadFile(AAC("fast.m4a")));
    WriteFile(nginx.Www() + "/behind.m4a", ReadFile(AAC("st44k.m4a")));

    const TrackRun local = DecodeAACTrack(AAC("fast.m4a"));
    CapturedReport log(Scratch("http.log"));
    const TrackRun remote = DecodeAACTrack(nginx.Url("/fast.m4a"), 16, -1, &log.report);
    ASSERT_TRUE(remote.opened) << log.Text();
    EXPECT_FALSE(remote.failed) << log.Text();
    EXPECT_TRUE(remote.pcm == local.pcm);

    for (const char* url : {"/behind.m4a", "/chunked/fast.m4a"}) {
        SCOPED_TRACE(url);
        log.Reset();
        MP4InputFile in;
        EXPECT_FALSE(in.Open(XStr(nginx.Url(url).c_str(), true).p, &log.report, false));
        EXPECT_TRUE(log.Has("Error opening tag reader.")) << log.Text();
    }
}

} // namespace
