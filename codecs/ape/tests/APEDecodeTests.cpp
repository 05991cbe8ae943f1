// The Monkey's Audio module decoding real files through the decoder host:
// files of version 3.99 at the high and extra-high levels, with tags in
// front or behind, decode to ffmpeg's own samples; seeks across frames and
// decode ranges deliver exactly their samples; a damaged frame stops the
// decode or, ignoring errors, turns into counted silence of its length;
// headers without audio or with lying counts are refused cleanly; an
// address that cannot seek is refused at open.
#include "codecs/ape/DecoderAPE.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "kz/tests/PeerProcess.h"
#include "kz/tests/TestCA.h"
#include "kz/tests/WebPeers.h"

#include <gtest/gtest.h>

using namespace codectest;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::WriteFile;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }
std::string S(const std::string& name) { return FixtureFile(name); }

struct Fixture {
    const char* file;   // under tests/fixtures
    uint16_t channels;
    uint64_t frames;
    const char* settings;
    const char* idTag;
};

const Fixture kFixtures[] = {
    {"taglib/mac-399.ape", 2, 156556, "High Compression", ""},
    {"taglib/mac-399-tagged.ape", 2, 156556, "High Compression", "APEv2"},
    {"taglib/mac-399-id3v2.ape", 2, 156556, "High Compression", ""},
    {"beets/full.ape", 1, 44100, "Insane Compression", "APEv2"},
    {"beets/empty.ape", 1, 44100, "Insane Compression", ""},
    {"beets/image.ape", 1, 44100, "Insane Compression", "APEv2"},
};

std::string Ref(const std::string& file)
{
    std::string name = file;
    std::replace(name.begin(), name.end(), '/', '_');
    return P(name + ".raw");
}

class APEDecode : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        std::string command = "true";
        for (const Fixture& f : kFixtures) {
            std::string name = f.file;
            std::replace(name.begin(), name.end(), '/', '_');
            command += " && ffmpeg -v error -i " + Q(S(f.file)) + " -f s16le " + name + ".raw";
        }
        gDir = tagtest::SharedFixtureDir("apedecode", command);
    }

    cztest::IsolatedEnv env;
};

TEST_F(APEDecode, EveryFixtureIsBitExactWithFfmpeg)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        const std::string reference = ReadFile(Ref(f.file));
        ASSERT_EQ(reference.size(), f.frames * f.channels * 2);
        CapturedReport log(P("log." + std::to_string(getpid())));
        const DecodeRun r = HostDecode(S(f.file), {}, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.failed) << log.Text();
        EXPECT_EQ(r.closed, 1u);
        EXPECT_EQ(r.pcm.size(), reference.size());
        EXPECT_EQ(Md5Hex(r.pcm), Md5Hex(reference));
        EXPECT_EQ(r.format.wFormatTag, kWaveFormatPCM);
        EXPECT_EQ(r.format.nChannels, f.channels);
        EXPECT_EQ(r.format.wBitsPerSample, 16);
        EXPECT_EQ(r.format.nSamplesPerSec, 44100u);
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), f.frames * 1000 / 44100);
        EXPECT_EQ(r.info.bps, int32_t(44100 * f.channels * 16));
        EXPECT_EQ(r.info.FileSize, int64_t(ReadFile(S(f.file)).size()));
        EXPECT_EQ(Value(r.props, L"Audio Quality"), "Perfect  (Lossless)");
        EXPECT_EQ(Value(r.props, L"Encoder"), "Monkey's Audio v3.99");
        EXPECT_EQ(Value(r.props, L"Encoder Settings"), f.settings);
        EXPECT_EQ(Value(r.props, L"Sample Count"), std::string(FormatUnsigned(f.frames).UTF8()));
        EXPECT_EQ(Value(r.props, L"Gapless"), "Yes");
        EXPECT_EQ(Value(r.props, L"ID Tag").find(f.idTag), 0u) << Value(r.props, L"ID Tag");
        EXPECT_EQ(Value(r.props, L"Contains").find("CRC"), std::string::npos);
        ASSERT_FALSE(r.positions.empty());
        EXPECT_EQ(r.positions.front(), 0u);
        EXPECT_TRUE(std::is_sorted(r.positions.begin(), r.positions.end()));
    }
    // The cover of image.ape is read with the tags.
    const DecodeRun image = HostDecode(S("beets/image.ape"));
    EXPECT_NE(Value(image.props, L"Contains").find("Album Art"), std::string::npos) << Fields(image.props);
}

// A seek lands on the asked block, in whichever frame it lies (the file's
// frames hold 73728 blocks); a range delivers exactly its blocks with its
// length and positions counted from its start; and a seek back after the
// end decodes again.
TEST_F(APEDecode, SeeksAndRangesDeliverExactlyTheirBlocks)
{
    const std::string whole = ReadFile(Ref("taglib/mac-399.ape"));
    const uint64_t frames = 156556;
    for (uint64_t target : {uint64_t(0), uint64_t(1), uint64_t(73727), uint64_t(73728), uint64_t(73729),
                            uint64_t(150000), frames - 1, frames}) {
        SCOPED_TRACE(target);
        Request rq;
        rq.seek = target;
        const DecodeRun r = HostDecode(S("taglib/mac-399.ape"), rq);
        ASSERT_FALSE(r.failed);
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(r.pcm == whole.substr(target * 4));
    }
    const struct {
        uint64_t first, last;
        std::optional<uint64_t> seek;
        uint64_t from, to;
    } cases[] = {
        {1000, 2000, std::nullopt, 1000, 2000},
        {70000, 80000, std::nullopt, 70000, 80000},
        {100000, ~uint64_t(0), std::nullopt, 100000, 156556},
        {10000, 150000, 100000, 110000, 150000},
        {10000, 50000, 90000, 50000, 50000},
        {200000, ~uint64_t(0), std::nullopt, 156556, 156556},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        Request rq;
        rq.first = c.first;
        rq.last = c.last;
        rq.seek = c.seek;
        const DecodeRun r = HostDecode(S("taglib/mac-399.ape"), rq);
        ASSERT_EQ(r.opened, 1u);
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(r.pcm == whole.substr(c.from * 4, (c.to - c.from) * 4));
        const uint64_t end = std::min<uint64_t>(c.last, frames);
        EXPECT_EQ(uint64_t(r.info.Lengthmsec), end > c.first ? (end - c.first) * 1000 / 44100 : 0);
        if (!r.positions.empty()) {
            EXPECT_EQ(r.positions.front(), (c.from - std::min(c.first, c.from)) * 1000 / 44100);
        }
    }

    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"x.ape", nullptr));
    const XStr path(S("taglib/mac-399.ape").c_str(), true);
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
    ASSERT_EQ(host.SetPosition(80000), 1u);
    std::string again;
    for (;;) {
        STDecodeBlock b{};
        ASSERT_EQ(host.DecodeBlock(&b), 1u);
        again.append(reinterpret_cast<const char*>(b.Data), b.Size);
        if (b.EndOfStream)
            break;
    }
    EXPECT_TRUE(again == whole.substr(80000 * 4));
    EXPECT_EQ(host.Close(nullptr), 1u);
}

// A damaged frame: without ignoring errors the block is refused with the
// error lines; ignoring them, the frame's blocks become silence (the audio
// keeps its length and every other frame its samples) and the close sums
// the errors up.
TEST_F(APEDecode, DamagedFramesStopOrAreCountedAsSilence)
{
    const std::string good = ReadFile(S("taglib/mac-399.ape"));
    std::string damaged = good;
    // Inside the second of the three frames (its bytes run from 55525 to 81943).
    ASSERT_EQ(good.size(), 85212u);
    for (size_t at = 60000; at < 60400; at += 37)
        damaged[at] = char(damaged[at] ^ 0x5A);
    const std::string path = P("damaged." + std::to_string(getpid()) + ".ape");
    WriteFile(path, damaged);
    const std::string whole = ReadFile(Ref("taglib/mac-399.ape"));
    for (const uint32_t ignore : {0u, 1u}) {
        SCOPED_TRACE(ignore);
        SetCodecOption(kApeIgnoreErrors, ignore);
        const std::string base = path + "." + std::to_string(ignore);
        const int fds[3] = {open((base + ".e").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600),
                            open((base + ".i").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600),
                            open((base + ".d").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)};
        const STNStdReport report{fds[0], fds[1], fds[2]};
        const DecodeRun r = HostDecode(path, {}, &report);
        for (int fd : fds)
            close(fd);
        const std::string errors = ReadFile(base + ".e");
        const std::string info = ReadFile(base + ".i");
        ASSERT_EQ(r.opened, 1u) << errors;
        EXPECT_EQ(r.closed, 1u);
        if (!ignore) {
            EXPECT_TRUE(r.failed);
            EXPECT_NE(errors.find("Error cannot decode data, audio file corrupt?"), std::string::npos) << errors;
            EXPECT_NE(errors.find("Error: Decompressing frame  [DecodeBlock]"), std::string::npos) << errors;
            // What came before the damaged frame is intact.
            EXPECT_TRUE(r.pcm == whole.substr(0, r.pcm.size()));
        } else {
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.ended);
            ASSERT_EQ(r.pcm.size(), whole.size());
            EXPECT_TRUE(r.pcm.substr(0, 73728 * 4) == whole.substr(0, 73728 * 4)) << "the first frame";
            EXPECT_TRUE(r.pcm.substr(147456 * 4) == whole.substr(147456 * 4)) << "the last frame";
            EXPECT_FALSE(r.pcm.substr(73728 * 4, 73728 * 4) == whole.substr(73728 * 4, 73728 * 4)) << "the damaged frame";
            EXPECT_EQ(errors, "");
            EXPECT_NE(info.find("1 errors whilst decoding:"), std::string::npos) << info;
            EXPECT_NE(info.find("   Error: "), std::string::npos) << info;
        }
    }
    SetCodecOption(kApeIgnoreErrors, 0);

    // A file cut inside its second frame: the blocks of that frame the bytes
    // there are still hold come out as ffmpeg gives them (the frame is
    // decoded in steps, the last one with bytes missing is not), the cut
    // is reported; ignoring errors, the rest of the frame becomes silence
    // and the missing third frame is passed over.
    const std::string cut = P("cut." + std::to_string(getpid()) + ".ape");
    WriteFile(cut, good.substr(0, 70000));
    const std::string ffmpeg = tagtest::Shell("ffmpeg -v quiet -i " + Q(cut) + " -f s16le - || true");
    ASSERT_GT(ffmpeg.size(), 73728u * 4) << "ffmpeg gives some of the second frame";
    ASSERT_TRUE(ffmpeg == whole.substr(0, ffmpeg.size()));
    for (const uint32_t ignore : {0u, 1u}) {
        SCOPED_TRACE(ignore);
        SetCodecOption(kApeIgnoreErrors, ignore);
        CapturedReport log(cut + ".log");
        const DecodeRun r = HostDecode(cut, {}, &log.report);
        ASSERT_EQ(r.opened, 1u) << log.Text();
        EXPECT_NE(log.Text().find("Error: Input file too small"), std::string::npos) << log.Text();
        if (ignore) {
            EXPECT_TRUE(r.ended);
            ASSERT_EQ(r.pcm.size(), 147456u * 4);
            EXPECT_TRUE(r.pcm.substr(0, ffmpeg.size()) == ffmpeg);
            EXPECT_TRUE(r.pcm.substr(ffmpeg.size()) == std::string(147456 * 4 - ffmpeg.size(), '\0'));
        } else {
            EXPECT_TRUE(r.failed);
            EXPECT_EQ(r.pcm.size(), ffmpeg.size());
            EXPECT_TRUE(r.pcm == ffmpeg);
        }
    }
    SetCodecOption(kApeIgnoreErrors, 0);
}

// A frame whose checksum fails never plays, wherever in it the damage lies:
// stopping at errors, decoding ends with the frames before it; ignoring
// them, all of it is silence. Before, the blocks the decoder made before it
// found the damage went out when an earlier block took them, so that where
// blocks began decided what came out, and a seek gave other samples than
// decoding from the start.
TEST_F(APEDecode, ADamagedFrameNeverPlays)
{
    const std::string good = ReadFile(S("taglib/mac-399.ape"));
    const std::string whole = ReadFile(Ref("taglib/mac-399.ape"));
    // The second of the three frames runs from byte 55525 to 81943.
    for (const size_t damageAt : {size_t(60000), size_t(80000)}) {
        std::string damaged = good;
        for (size_t at = damageAt; at < damageAt + 400; at += 37)
            damaged[at] = char(damaged[at] ^ 0x5A);
        const std::string path = P("frame." + std::to_string(getpid()) + ".ape");
        WriteFile(path, damaged);
        for (const uint32_t ignore : {0u, 1u}) {
            SCOPED_TRACE("damage at " + std::to_string(damageAt) + (ignore ? ", errors ignored" : ""));
            SetCodecOption(kApeIgnoreErrors, ignore);
            const DecodeRun r = HostDecode(path);
            ASSERT_EQ(r.opened, 1u);
            EXPECT_EQ(r.failed, !ignore);
            if (ignore) {
                ASSERT_EQ(r.pcm.size(), whole.size());
                EXPECT_TRUE(r.pcm.substr(0, 73728 * 4) == whole.substr(0, 73728 * 4)) << "the first frame";
                EXPECT_TRUE(r.pcm.substr(73728 * 4, 73728 * 4) == std::string(73728 * 4, '\0')) << "the damaged frame";
                EXPECT_TRUE(r.pcm.substr(147456 * 4) == whole.substr(147456 * 4)) << "the last frame";
            } else {
                EXPECT_EQ(r.pcm.size(), 73728u * 4);
                EXPECT_TRUE(r.pcm == whole.substr(0, r.pcm.size()));
            }
            for (const uint64_t target : {uint64_t(1000), uint64_t(70000), uint64_t(80000)}) {
                SCOPED_TRACE(target);
                Request rq;
                rq.seek = target;
                const DecodeRun s = HostDecode(path, rq);
                EXPECT_EQ(s.failed, !ignore);
                EXPECT_EQ(s.pcm.size(), r.pcm.size() - std::min<size_t>(r.pcm.size(), target * 4));
                EXPECT_TRUE(r.pcm.size() > target * 4 ? s.pcm == r.pcm.substr(target * 4) : s.pcm.empty());
            }
        }
    }
    SetCodecOption(kApeIgnoreErrors, 0);
}

// Headers without audio open for their properties and refuse to decode;
// headers with lying counts, other versions and other bytes are refused at
// open with an error line, never a crash or a hang.
TEST_F(APEDecode, MalformedFilesAreRefusedCleanly)
{
    const struct {
        std::string path;
        bool opens;
        const char* encoder;
    } cases[] = {
        {S("taglib/mac-396.ape"), true, "Monkey's Audio v3.96"},
        {S("taglib/mac-390-hdr.ape"), true, "Monkey's Audio v3.9"},
        {S("taglib/longloop.ape"), false, nullptr},
        {S("taglib/zerodiv.ape"), false, nullptr},
        {S("taglib/click.mpc"), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string copy = P("malformed." + std::to_string(getpid()) + ".ape");
        WriteFile(copy, ReadFile(c.path));
        CapturedReport log(copy + ".log");
        Request rq;
        rq.flags = kOpenInfo | kOpenProperties;
        const DecodeRun props = HostDecode(copy, rq, &log.report);
        EXPECT_EQ(props.opened, c.opens ? 1u : 0u) << log.Text();
        if (c.encoder) {
            EXPECT_EQ(Value(props.props, L"Encoder"), c.encoder);
        } else {
            EXPECT_NE(log.Text().find("*** Error: Error: "), std::string::npos) << log.Text();
        }
        log.Reset();
        const DecodeRun r = HostDecode(copy, {}, &log.report);
        // (ffmpeg's demuxer reads the seek table of the headers without
        // audio from beyond their end, and its decoder makes audio of it
        // as ffmpeg itself does: what counts here is a clean end.)
        EXPECT_TRUE(!r.opened || r.failed || r.ended) << log.Text();
        EXPECT_TRUE(ReadFile(copy) == ReadFile(c.path)) << "the decoder changed nothing";
    }
}

// A Monkey's Audio 3.99 file of 573 bytes made here: the descriptor and the
// header with its counts, the seek table (frame offsets), the rest filler.
std::string SmallApe(uint32_t descriptor, uint32_t blocksPerFrame, uint32_t finalBlocks,
                     const std::vector<uint32_t>& seekTable)
{
    auto le = [](uint64_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i)
            b += char(v >> (8 * i));
        return b;
    };
    const uint32_t frames = uint32_t(seekTable.size());
    std::string f = "MAC " + le(3990, 2) + le(0, 2) + le(descriptor, 4) + le(24, 4) + le(frames * 4, 4) +
                    std::string(16, '\0') + std::string(16, '\0');
    f.resize(std::max<size_t>(descriptor, 52), '\0');
    f += le(3000, 2) + le(0, 2) + le(blocksPerFrame, 4) + le(finalBlocks, 4) + le(frames, 4) + le(16, 2) + le(2, 2) +
         le(44100, 4);
    for (const uint32_t offset : seekTable)
        f += le(offset, 4);
    f.resize(573, '\x55');
    return f;
}

// Counts of a header that no file of its size can hold are refused at open,
// before the demuxer hands out packets of their size: frames gigabytes
// apart made packets of 2 GB that took seconds each to allocate and fill
// (as the decoder swaps their bytes); a last frame of more blocks than a
// frame holds made its packet from that count alone. The same layout with
// counts that fit opens.
TEST_F(APEDecode, HeaderCountsBeyondTheFileAreRefusedAtOpen)
{
    const uint32_t first = 52 + 24 + 8 * 4;
    const uint32_t perFrame = 73728 * 4;
    auto table = [&](uint32_t step) {
        std::vector<uint32_t> t;
        for (uint32_t i = 0; i < 8; ++i)
            t.push_back(first + i * step);
        return t;
    };
    const struct {
        const char* name;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"frames 2 GB apart", SmallApe(52, perFrame, 1000, table(0x7FFFF000u / 4)), false},
        {"a last frame longer than a frame", SmallApe(52, perFrame, perFrame + 1, table(50)), false},
        {"frames beyond the blocks of any frame", SmallApe(52, 0x7FFFFFFF, 1000, table(50)), false},
        {"a short descriptor the demuxer reads whole", SmallApe(8, perFrame, 1000, table(0x7FFFF000u / 4)), false},
        {"counts that fit", SmallApe(52, perFrame, 1000, table(50)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P("counts." + std::to_string(getpid()) + ".ape");
        WriteFile(path, c.bytes);
        CapturedReport log(path + ".log");
        const DecodeRun r = HostDecode(path, {}, &log.report);
        EXPECT_EQ(r.opened, c.opens ? 1u : 0u) << log.Text();
        if (!c.opens) {
            EXPECT_NE(log.Text().find("*** Error: Error: Invalid Input File"), std::string::npos) << log.Text();
        }
    }
}

// Over HTTP: a server that answers ranged requests serves a decodable file;
// one that only streams from the start is refused at open with a clear
// error.
TEST_F(APEDecode, AddressesMustSeek)
{
    TempDir dir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(dir.Path() + "/ca"));
    NginxPeer nginx;
    const std::string www = dir.Path() + "/nginx";
    ASSERT_TRUE(nginx.Start(www, ca,
                            "    location /chunked/ { alias " + www +
                                "/www/; sub_filter 'NEVER-THERE' 'x'; sub_filter_types *; }\n"));
    WriteFile(nginx.Www() + "/a.ape", ReadFile(S("taglib/mac-399.ape")));
    CapturedReport log(P("http." + std::to_string(getpid()) + ".log"));
    Request rq;
    rq.key = L"a.ape";
    const DecodeRun r = HostDecode(nginx.Url("/a.ape"), rq, &log.report);
    ASSERT_EQ(r.opened, 1u) << log.Text();
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(Md5Hex(r.pcm), Md5Hex(ReadFile(Ref("taglib/mac-399.ape"))));
    log.Reset();
    const DecodeRun flowing = HostDecode(nginx.Url("/chunked/a.ape"), rq, &log.report);
    EXPECT_EQ(flowing.opened, 0u);
    EXPECT_NE(log.Text().find("cannot be read from any position"), std::string::npos) << log.Text();
}

TEST(APEText, VersionsAndErrorCodes)
{
    EXPECT_EQ(std::string(clDecoder_APE::VersionText(3990).UTF8()), "3.99");
    EXPECT_EQ(std::string(clDecoder_APE::VersionText(3900).UTF8()), "3.9");
    EXPECT_EQ(std::string(clDecoder_APE::VersionText(4000).UTF8()), "4");
    EXPECT_EQ(std::string(clDecoder_APE::VersionText(3960).UTF8()), "3.96");
    EXPECT_EQ(std::string(clDecoder_APE::ErrorText(1009).UTF8()), "Error: Invalid checksum");
    EXPECT_EQ(std::string(clDecoder_APE::ErrorText(12345).UTF8()), "Error: Undefined");
}

} // namespace
