// The MP3 module's external-packet mode, driven through the decoder host as
// a WAVE reader drives it: MPEG audio made by lame and ffmpeg, cut into
// packets of any size, must decode to what ffmpeg decodes.
#include "codecs/frame/CodecModules.h"
#include "codecs/mp3/DecoderMP3.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime calls these hooks at every allocation and free
// (its interface header comes with clang only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

#include "base/settings/XRegistry.h"
#include "codecs/frame/CodecModule.h"
#include "tags/tests/TagsTestSupport.h"
#include "decode/host/SnDecoder.h"

namespace {

namespace fs = std::filesystem;

std::string gDir;  // fixtures and the private settings file

// Every test of this executable works on a private settings file.
class CodecTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        gDir = std::string(CZ_BINARY_DIR) + "/codecs-test-" + std::to_string(::getpid());
        fs::create_directories(gDir);
        ::setenv("VORODO_XREGISTRY_LOCATION", (gDir + "/XRegistry").c_str(), 1);
        RegisterCodecModules();
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(gDir, ec);
    }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new CodecTestEnvironment);

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void SetOption(const wchar_t* name, uint32_t value)
{
    ASSERT_TRUE(XRegistry::SetDWORD(value, name, L"HKCU", L"Software\\Velmora\\Sonalto\\CodecOptions"));
}

void SetOutput(uint32_t value)
{
    SetOption(L"Mp3DecodeTo", value);
}

// A report whose errors, information lines and trace go to three files.
struct ReportFiles
{
    std::string stem;
    int fds[3] = {-1, -1, -1};
    STNStdReport report{0, 0, 0};

    explicit ReportFiles(const std::string& name) : stem(gDir + "/" + name)
    {
        for (int i = 0; i < 3; ++i)
            fds[i] = ::open((stem + "." + std::to_string(i)).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
        report = STNStdReport{fds[0], fds[1], fds[2]};
    }
    ~ReportFiles()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    std::string Read(int i) const
    {
        const std::vector<uint8_t> b = ReadAll(stem + "." + std::to_string(i));
        return std::string(b.begin(), b.end());
    }
    std::string Errors() const { return Read(0); }
    std::string Information() const { return Read(1); }
    std::string Trace() const { return Read(2); }
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// What one packet-mode run delivered.
struct Decoded
{
    std::vector<uint8_t> bytes;
    tWAVEFORMATEX format{};
    bool ok = true;
    bool ended = false;
    std::vector<uint64_t> positions;  // PositionMsec of each block that carried audio
};

// Opens "abc.mp3" through the host in packet mode and feeds data in packets
// of the given sizes (cycled), the last one with the end mark.
Decoded DecodePackets(const std::vector<uint8_t>& data, const std::vector<size_t>& sizes,
                      const STNStdReport* report = nullptr)
{
    Decoded out;
    clSnDecoder host;
    if (!host.LoadFor(L"abc.mp3", report)) {
        out.ok = false;
        return out;
    }
    STDecoderOpen open{};
    open.Flags = kOpenExternalPackets;
    if (!host.Open(&open)) {
        out.ok = false;
        return out;
    }
    std::vector<uint8_t> copy = data;
    size_t pos = 0, k = 0;
    do {
        const size_t n = std::min(sizes[k++ % sizes.size()], copy.size() - pos);
        STDecodeBlock block{};
        block.Data = n ? copy.data() + pos : nullptr;
        block.Size = uint32_t(n);
        pos += n;
        block.EndOfStream = pos == copy.size();
        if (!host.DecodeBlock(&block)) {
            out.ok = false;
            break;
        }
        if (block.Size) {
            out.bytes.insert(out.bytes.end(), block.Data, block.Data + block.Size);
            std::memcpy(&out.format, &block.WFXEx, sizeof out.format);
            out.positions.push_back(block.PositionMsec);
        }
        out.ended = block.EndOfStream != 0;
    } while (pos < copy.size());
    host.Close(nullptr);
    return out;
}

std::vector<double> AsDoubles(const std::vector<uint8_t>& b, int bits, bool isFloat)
{
    const size_t width = size_t(bits / 8);
    std::vector<double> v(b.size() / width);
    for (size_t i = 0; i < v.size(); ++i) {
        const uint8_t* p = b.data() + i * width;
        if (isFloat) {
            float f;
            std::memcpy(&f, p, 4);
            v[i] = f;
        } else if (bits == 16) {
            int16_t s;
            std::memcpy(&s, p, 2);
            v[i] = s / 32768.0;
        } else if (bits == 24) {
            const int32_t s = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) / 256;
            v[i] = s / 8388608.0;
        } else {
            int32_t s;
            std::memcpy(&s, p, 4);
            v[i] = s / 2147483648.0;
        }
    }
    return v;
}

class Mp3PacketMode : public tagtest::ToolFixture
{
protected:
    struct Fixture
    {
        const char* name;
        const char* make;  // shell command; IN is the source WAV, OUT the file
        uint32_t rate;
        uint16_t channels;
    };
    static constexpr Fixture kFixtures[] = {
        {"lame-cbr-stereo.mp3", "lame --quiet -t --cbr -b 128 IN OUT", 44100, 2},
        {"lame-vbr-joint.mp3", "lame --quiet -t -V 2 IN OUT", 44100, 2},
        {"ffmpeg-mpeg2-mono.mp3",
         "ffmpeg -y -i IN -ac 1 -ar 22050 -c:a libmp3lame -q:a 5 -write_xing 0 -id3v2_version 0 OUT", 22050, 1},
        {"lame-mpeg25-8k.mp3", "lame --quiet -t -b 16 -m m --resample 8 IN OUT", 8000, 1},
        {"ffmpeg-layer2.mp2", "ffmpeg -y -i IN -ar 48000 -c:a mp2 -b:a 192k OUT", 48000, 2},
    };
    // MPEG audio inside WAVE and Wave64 files (format tags 0x55 and 0x50), as
    // ffmpeg writes them: its block align is the samples per frame, not a
    // byte count.
    static constexpr Fixture kWaveFixtures[] = {
        {"mpeg1-stereo.wav", "ffmpeg -y -i IN -c:a libmp3lame -b:a 128k -f wav OUT", 44100, 2},
        {"mpeg2-mono.wav", "ffmpeg -y -i IN -ac 1 -ar 22050 -c:a libmp3lame -b:a 32k -f wav OUT", 22050, 1},
        {"layer2.wav", "ffmpeg -y -i IN -ar 48000 -c:a mp2 -b:a 192k -f wav OUT", 48000, 2},
        {"mpeg1-stereo.w64", "ffmpeg -y -i IN -c:a libmp3lame -b:a 128k -f w64 OUT", 44100, 2},
        {"mpeg2-mono.w64", "ffmpeg -y -i IN -ac 1 -ar 22050 -c:a libmp3lame -b:a 32k -f w64 OUT", 22050, 1},
        {"layer2.w64", "ffmpeg -y -i IN -ar 48000 -c:a mp2 -b:a 192k -f w64 OUT", 48000, 2},
    };

    // The fixtures, made once for every test process of the build (some
    // twenty tool runs are slow on a loaded machine); read only.
    static std::string fixtures;
    static std::string Path(const std::string& name) { return fixtures + "/" + name; }

    static void SetUpTestSuite()
    {
        // Two seconds of two different tones and a little noise, the files
        // made from it, and ffmpeg's decode of each in one run.
        std::string cmd = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)+0.05*random(0)|"
                          "0.4*sin(2*PI*1234*t):s=44100:d=2' -c:a pcm_s16le source.wav";
        std::string inputs, outputs;
        int n = 0;
        const auto add = [&](const Fixture& f) {
            std::string make = f.make;
            make.replace(make.find("IN"), 2, "source.wav");
            make.replace(make.find("OUT"), 3, f.name);
            cmd += " && " + make + " >/dev/null 2>&1";
            inputs += std::string(" -i ") + f.name;
            outputs += " -map " + std::to_string(n++) + ":a -f f32le " + f.name + ".f32";
        };
        for (const Fixture& f : kFixtures)
            add(f);
        for (const Fixture& f : kWaveFixtures)
            add(f);
        cmd += " && ffmpeg -v error -y" + inputs + outputs;
        fixtures = tagtest::SharedFixtureDir("mp3packets", cmd);
        ASSERT_TRUE(tagtest::SetupError().empty()) << tagtest::SetupError();
    }

    void SetUp() override { SetOutput(0); }
};

std::string Mp3PacketMode::fixtures;

TEST_F(Mp3PacketMode, FoundThroughTheHostAndAnswersItsQueries)
{
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"abc.mp3", nullptr));
    EXPECT_STREQ(host.GetName(), L"MP3-mpeg123");

    const struct {
        const wchar_t* key;
        uint32_t index, number;
        const wchar_t *text1, *text2, *text3;  // null text1: no answer
    } queries[] = {
        {L"Decodes", 0, 0, L".mp3", L"MPEG-1 Layer 3", nullptr},
        {L"Decodes", 8, 0, L".mpeg", L"MPEG", nullptr},
        {L"Decodes", 9, 0, nullptr, nullptr, nullptr},
        {L"decodes", 0, 0, nullptr, nullptr, nullptr},
        {L"StreamingDecodes", 8, 0, L"audio/mpeg", nullptr, nullptr},
        {L"StreamingDecodes", 14, 0, nullptr, nullptr, nullptr},
        {L"Options", 0, 3, L"Output", L"CodecOptions\\Mp3DecodeTo", L"32 bit IEEE Float"},
        {L"Options", 0, 6, nullptr, nullptr, nullptr},
        {L"Options", 1, 1, L"Decode Errors", L"CodecOptions\\Mp3DecodeErrors", L"Report as Error"},
        {L"ID Tag Options", 2, 3, L"ID3v2 Version", L"Tagging\\Mp3ID3v2Version", L"v2.4"},
        {L"Decoder Description", 0, 0, L"mp3 Decoder", nullptr, nullptr},
    };
    for (const auto& q : queries) {
        STDecoderQuery query{};
        query.Index = q.index;
        query.Number = q.number;
        const uint32_t answered = host.Get(q.key, &query);
        EXPECT_EQ(answered, q.text1 ? 1u : 0u) << q.key << " " << q.index;
        if (!answered || !q.text1)
            continue;
        EXPECT_STREQ(query.Text1, q.text1);
        if (q.text2) {
            EXPECT_STREQ(query.Text2, q.text2);
        }
        if (q.text3) {
            EXPECT_STREQ(query.Text3, q.text3);
        }
    }

    // Packet mode opens no file and hands out nothing; it cannot seek, and
    // tags are no business of a packet stream.
    STDecoderOpen open{};
    open.Flags = kOpenExternalPackets | kOpenTags | kOpenProperties | kOpenInfo;
    ASSERT_EQ(host.Open(&open), 1u);
    EXPECT_EQ(open.TagData, nullptr);
    EXPECT_EQ(open.PropData, nullptr);
    EXPECT_EQ(open.Info.WFXEx.Format.nChannels, 0);
    EXPECT_EQ(host.SetPosition(0), 0u);
    EXPECT_EQ(host.DeleteATag(L"/nonexistent.mp3", nullptr), 0u);
    STDecodeBlock empty{};
    ASSERT_EQ(host.DecodeBlock(&empty), 1u) << "no packet: nothing yet";
    EXPECT_EQ(empty.Size, 0u);
    EXPECT_EQ(empty.EndOfStream, 0u);
    EXPECT_EQ(host.Close(nullptr), 1u);

    // Files are refused with a line that says so, and a later packet-mode
    // open works again.
    ReportFiles log("refused");
    clSnDecoder files;
    ASSERT_TRUE(files.LoadFor(L"abc.mp3", &log.report));
    STDecoderOpen file{};
    const std::wstring path = std::wstring(L"/nonexistent/a.mp3");
    file.Path = path.c_str();
    file.Flags = kOpenDecode;
    EXPECT_EQ(files.Open(&file), 0u);
    EXPECT_NE(log.Errors().find("Error decoding mp3 files is not available.  [Open]"), std::string::npos)
        << log.Errors();
    STDecodeBlock block{};
    EXPECT_EQ(files.DecodeBlock(&block), 0u);
    file.Flags = kOpenExternalPackets;
    EXPECT_EQ(files.Open(&file), 1u);
}

// Every fixture, in packets of several sizes (single bytes, pieces of
// frames, many frames at once), decodes to the same samples as in one
// packet, and those are ffmpeg's within the difference of two float
// decoders.
TEST_F(Mp3PacketMode, DecodesPacketsOfAnySizeAsFfmpegDoes)
{
    SetOutput(3);
    std::mt19937 rng(21);
    for (const Fixture& f : kFixtures) {
        const std::vector<uint8_t> mpeg = ReadAll(Path(f.name));
        ASSERT_GT(mpeg.size(), 1000u) << f.name;
        const Decoded whole = DecodePackets(mpeg, {mpeg.size()});
        ASSERT_TRUE(whole.ok) << f.name;
        EXPECT_TRUE(whole.ended) << f.name;
        EXPECT_EQ(whole.format.wFormatTag, kWaveFormatIEEEFloat) << f.name;
        EXPECT_EQ(whole.format.wBitsPerSample, 32) << f.name;
        EXPECT_EQ(whole.format.nSamplesPerSec, f.rate) << f.name;
        EXPECT_EQ(whole.format.nChannels, f.channels) << f.name;
        EXPECT_EQ(whole.format.nBlockAlign, 4 * f.channels) << f.name;

        const std::vector<double> ours = AsDoubles(whole.bytes, 32, true);
        const std::vector<double> ref = AsDoubles(ReadAll(Path(f.name) + ".f32"), 32, true);
        ASSERT_EQ(ours.size(), ref.size()) << f.name << ": the same number of samples as ffmpeg";
        double worst = 0, energy = 0, error = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            const double d = ours[i] - ref[i];
            worst = std::max(worst, std::fabs(d));
            energy += ref[i] * ref[i];
            error += d * d;
        }
        EXPECT_LT(worst, 1e-3) << f.name;
        EXPECT_GT(10 * std::log10(energy / std::max(error, 1e-300)), 80.0) << f.name << ": signal to difference";

        for (const std::vector<size_t>& sizes :
             std::vector<std::vector<size_t>>{{1}, {417, 3, 1000}, {size_t(rng() % 5000 + 1), 2, 65536}}) {
            if (sizes.size() == 1 && sizes[0] == 1 && mpeg.size() > 20000)
                continue;  // single bytes only for the small files
            const Decoded split = DecodePackets(mpeg, sizes);
            ASSERT_TRUE(split.ok) << f.name;
            EXPECT_TRUE(split.bytes == whole.bytes) << f.name << " in packets of " << sizes[0];
            // Positions grow with what was delivered before each block.
            for (size_t i = 1; i < split.positions.size(); ++i)
                EXPECT_LE(split.positions[i - 1], split.positions[i]) << f.name;
        }
    }
}

TEST_F(Mp3PacketMode, OutputSettingChoosesTheSampleFormat)
{
    const std::vector<uint8_t> mpeg = ReadAll(Path("lame-cbr-stereo.mp3"));
    SetOutput(3);
    const Decoded reference = DecodePackets(mpeg, {4096});
    ASSERT_TRUE(reference.ok);
    const std::vector<double> f = AsDoubles(reference.bytes, 32, true);

    const struct {
        uint32_t value;
        uint16_t bits, tag;
        bool dither;
    } cases[] = {
        {0, 16, kWaveFormatPCM, false}, {1, 24, kWaveFormatPCM, false}, {2, 32, kWaveFormatPCM, false},
        {4, 16, kWaveFormatPCM, true},  {5, 24, kWaveFormatPCM, true},  {99, 16, kWaveFormatPCM, false},
    };
    for (const auto& c : cases) {
        SetOutput(c.value);
        ReportFiles log("output-" + std::to_string(c.value));
        const Decoded d = DecodePackets(mpeg, {4096}, &log.report);
        ASSERT_TRUE(d.ok) << c.value;
        EXPECT_EQ(d.format.wBitsPerSample, c.bits) << c.value;
        EXPECT_EQ(d.format.wFormatTag, c.tag) << c.value;
        EXPECT_EQ(log.Trace().find("Using Dither: -dither=\"0\"") != std::string::npos, c.dither) << log.Trace();
        const std::vector<double> v = AsDoubles(d.bytes, c.bits, false);
        ASSERT_EQ(v.size(), f.size()) << c.value;
        // The float samples rounded to the width (half away from zero), or,
        // by the dithering channel formats, rounded to 32 bits and then
        // truncated toward minus infinity.
        const double step = std::ldexp(1.0, 1 - c.bits);
        size_t mismatches = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            const double x = std::clamp(f[i], -1.0, 1.0);
            const double want =
                c.dither ? std::floor(std::min(std::round(x * 2147483648.0), 2147483647.0) / 2147483648.0 / step) * step
                         : std::round(std::min(x, 1.0 - step) / step) * step;
            mismatches += std::fabs(v[i] - want) > step * (c.bits == 32 ? 256 : 0.01);
        }
        EXPECT_EQ(mismatches, 0u) << c.value;
    }

    // "Decode As" "Highest Quality" overrides the setting with float.
    SetOutput(4);
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"abc.mp3", nullptr));
    STDecoderQuery q{};
    q.Text1 = L"Highest Quality";
    EXPECT_EQ(host.Set(L"Decode As", &q), 0u);
    STDecoderOpen open{};
    open.Flags = kOpenExternalPackets;
    ASSERT_EQ(host.Open(&open), 1u);
    std::vector<uint8_t> copy = mpeg;
    STDecodeBlock block{};
    block.Data = copy.data();
    block.Size = uint32_t(copy.size());
    ASSERT_EQ(host.DecodeBlock(&block), 1u);
    EXPECT_EQ(block.WFXEx.Format.wFormatTag, kWaveFormatIEEEFloat);
    ASSERT_EQ(block.Size, reference.bytes.size());
    EXPECT_EQ(std::memcmp(block.Data, reference.bytes.data(), block.Size), 0);
}

// The dithering output settings give the dither option and nothing else,
// whatever the process was started with. The check runs once more in a
// child of this executable started through a program path holding '-' and
// with an argument of its own, as a build under such a folder runs it.
TEST(CodecOutputFormat, DitherOptionHoldsOnlyTheDither)
{
    for (uint32_t value = 0; value < 7; ++value) {
        const CodecOutputFormat f = CodecOutputFormat::FromOption(value, false);
        EXPECT_STREQ(f.optionText.p ? f.optionText.p : L"", value == 4 || value == 5 ? L"-dither=\"0\"" : L"")
            << value;
    }
    EXPECT_TRUE(CodecOutputFormat::FromOption(4, true).optionText.IsEmpty()) << "float output is not dithered";
    if (std::getenv("CZ_CODECS_DASHED_CHILD"))
        return;

    std::string program = gDir + "/with-dash/codecs_tests";
    fs::create_directories(gDir + "/with-dash");
    std::string filter = "--gtest_filter=CodecOutputFormat.DitherOptionHoldsOnlyTheDither";
    std::string extra = "-extra-argument";
    char* argv[] = {program.data(), filter.data(), extra.data(), nullptr};
    ASSERT_EQ(::setenv("CZ_CODECS_DASHED_CHILD", "1", 1), 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
    ::unsetenv("CZ_CODECS_DASHED_CHILD");
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check failed in the child started as " << program;
}

// Damaged streams: rubbish yields nothing and no failure; a damaged middle
// is skipped with one information line (or ends decoding with an error
// when "Mp3DecodeErrors" says so); after the end mark nothing more comes.
TEST_F(Mp3PacketMode, DamagedStreamsAndTheEndMark)
{
    std::mt19937 rng(5);
    std::vector<uint8_t> rubbish(200000);
    for (auto& b : rubbish)
        b = uint8_t(rng());
    const Decoded noise = DecodePackets(rubbish, {1152});
    EXPECT_TRUE(noise.ok);
    EXPECT_LT(noise.bytes.size(), 20000u) << "at most a few chance frames";

    const std::vector<uint8_t> mpeg = ReadAll(Path("lame-cbr-stereo.mp3"));
    const Decoded clean = DecodePackets(mpeg, {3000});
    std::vector<uint8_t> damaged = mpeg;
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 4000; ++i)
        damaged[i] = uint8_t(rng());
    {
        ReportFiles log("damaged-continue");
        const Decoded d = DecodePackets(damaged, {3000}, &log.report);
        EXPECT_TRUE(d.ok);
        EXPECT_TRUE(d.ended);
        EXPECT_GT(d.bytes.size(), clean.bytes.size() * 8 / 10) << "decoding goes on after the damage";
        EXPECT_LE(d.bytes.size(), clean.bytes.size() + 4 * 1152 * 4);
        EXPECT_EQ(std::memcmp(d.bytes.data(), clean.bytes.data(), clean.bytes.size() / 4), 0)
            << "the audio before the damage is untouched";
        EXPECT_EQ(Count(log.Information(), "Error decoding mp3 data stream, is corrupt?"), 1u) << log.Information();
        EXPECT_EQ(log.Errors(), "");
    }
    {
        SetOption(L"Mp3DecodeErrors", 1);
        ReportFiles log("damaged-stop");
        const Decoded d = DecodePackets(damaged, {3000}, &log.report);
        SetOption(L"Mp3DecodeErrors", 0);
        EXPECT_FALSE(d.ok) << "the block at the damage answers 0";
        EXPECT_LT(d.bytes.size(), clean.bytes.size() / 2);
        EXPECT_EQ(Count(log.Errors(), "Error decoding mp3 data stream, is corrupt?"), 1u) << log.Errors();
    }

    // The end mark: the answer carries it, and later packets decode nothing.
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"abc.mp3", nullptr));
    STDecoderOpen open{};
    open.Flags = kOpenExternalPackets;
    ASSERT_EQ(host.Open(&open), 1u);
    std::vector<uint8_t> copy = mpeg;
    const uint32_t half = uint32_t(copy.size() / 2);
    STDecodeBlock first{};
    first.Data = copy.data();
    first.Size = half;
    first.EndOfStream = 1;
    ASSERT_EQ(host.DecodeBlock(&first), 1u);
    EXPECT_GT(first.Size, 0u);
    EXPECT_EQ(first.EndOfStream, 1u);
    STDecodeBlock after{};
    after.Data = copy.data() + half;
    after.Size = uint32_t(copy.size()) - half;
    ASSERT_EQ(host.DecodeBlock(&after), 1u);
    EXPECT_EQ(after.Size, 0u);
    EXPECT_EQ(after.EndOfStream, 1u);
}

// The largest allocation made while `watching` is set (AddressSanitizer's
// allocator tells of each one).
std::atomic<bool> gWatchAllocations{false};
std::atomic<size_t> gLargestAllocation{0};

[[maybe_unused]] void NoteAllocation(const volatile void*, size_t size)
{
    if (!gWatchAllocations.load(std::memory_order_relaxed))
        return;
    size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
    }
}

[[maybe_unused]] void NoteFree(const volatile void*) {}

// An ID3v2 tag header: version, flags and the size of what follows it.
std::vector<uint8_t> Id3v2Header(uint8_t version, uint8_t flags, uint32_t size)
{
    return {'I', 'D', '3', version, 0, flags, uint8_t(size >> 21 & 0x7F), uint8_t(size >> 14 & 0x7F),
            uint8_t(size >> 7 & 0x7F), uint8_t(size & 0x7F)};
}

// ID3v2 tags before (or inside) the stream are stepped over without the
// decoder holding or allocating the size a header claims: a damaged header
// claiming 256 MiB costs nothing, and real tags in any cut of packets leave
// the audio as it is without them.
TEST_F(Mp3PacketMode, Id3v2TagsAreSteppedOverWithoutTheirClaimedSize)
{
#if defined(__SANITIZE_ADDRESS__)
    static const int hooked = __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree);
    ASSERT_NE(hooked, 0);
#endif
    const std::vector<uint8_t> mpeg = ReadAll(Path("lame-cbr-stereo.mp3"));
    ASSERT_GT(mpeg.size(), 20000u);
    ASSERT_NE(mpeg[0], 'I') << "the fixture starts with audio";
    const Decoded clean = DecodePackets(mpeg, {4096});
    ASSERT_TRUE(clean.ok && !clean.bytes.empty());

    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<uint8_t> body(40, 0), footer = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 40};
    const std::vector<uint8_t> half(mpeg.begin(), mpeg.begin() + mpeg.size() / 2);
    const struct {
        const char* name;
        std::vector<uint8_t> stream;
        bool allAudio;  // else the audio before the tag at most
    } cases[] = {
        {"v2.3 tag", join({Id3v2Header(3, 0, 40), body, mpeg}), true},
        {"v2.4 tag with a footer", join({Id3v2Header(4, 0x10, 40), body, footer, mpeg}), true},
        {"two tags", join({Id3v2Header(3, 0, 40), body, Id3v2Header(4, 0, 40), body, mpeg}), true},
        {"a header claiming 256 MiB", join({Id3v2Header(4, 0, 0x0FFFFFFF), mpeg}), false},
        {"a header claiming 256 MiB inside the stream", join({half, Id3v2Header(4, 0, 0x0FFFFFFF), mpeg}), false},
    };
    for (const auto& c : cases) {
        for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{{c.stream.size()}, {4096}, {1, 7, 3}}) {
            SCOPED_TRACE(std::string(c.name) + ", packets of " + std::to_string(sizes[0]));
            gLargestAllocation = 0;
            gWatchAllocations = true;
            const Decoded d = DecodePackets(c.stream, sizes);
            gWatchAllocations = false;
            ASSERT_TRUE(d.ok);
            EXPECT_TRUE(d.ended);
            if (c.allAudio) {
                EXPECT_TRUE(d.bytes == clean.bytes);
            } else {
                EXPECT_LE(d.bytes.size(), clean.bytes.size() / 2 + 1152 * 4);
                EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), clean.bytes.begin()));
            }
#if defined(__SANITIZE_ADDRESS__)
            // (An allocation of the claimed size at every packet would take
            // the small packets past any time-out.)
            ASSERT_LT(gLargestAllocation.load(), c.stream.size() + (size_t(4) << 20)) << "no allocation of the claimed size";
#endif
        }
    }
}

// Every block the host delivers from its current position to the end.
Decoded DrainBlocks(clSnDecoder& host)
{
    Decoded out;
    for (int guard = 0; guard < 100000; ++guard) {
        STDecodeBlock block{};
        if (!host.DecodeBlock(&block)) {
            out.ok = false;
            break;
        }
        if (block.Data && block.Size) {
            out.bytes.insert(out.bytes.end(), block.Data, block.Data + block.Size);
            std::memcpy(&out.format, &block.WFXEx, sizeof out.format);
            out.positions.push_back(block.PositionMsec);
        }
        if (block.EndOfStream) {
            out.ended = true;
            break;
        }
    }
    return out;
}

// MPEG audio stored in WAVE and Wave64 files reaches this module through
// the container's module and the host's "abc.mp3" key: the same samples as ffmpeg's decode
// of the file, a seek that lands on the frame asked for (within the MPEG
// frame holding it) with nothing of the audio before it, and a seek back to
// the start that decodes the same bytes again.
TEST_F(Mp3PacketMode, MpegInWaveDecodesAndSeeksThroughTheWaveModule)
{
    SetOutput(3);
    for (const Fixture& f : kWaveFixtures) {
        const std::vector<double> ref = AsDoubles(ReadAll(Path(f.name) + ".f32"), 32, true);
        const size_t ch = f.channels;
        ASSERT_GT(ref.size(), size_t(f.rate) * ch) << f.name;

        const bool w64 = std::string(f.name).find(".w64") != std::string::npos;
        ReportFiles log(std::string("wave-") + f.name);
        clSnDecoder host;
        ASSERT_TRUE(host.LoadFor(w64 ? L"x.w64" : L"x.wav", &log.report));
        ASSERT_STREQ(host.GetName(), w64 ? L"Wave64" : L"Wave");
        const XStr path(Path(f.name).c_str(), true);
        STDecoderOpen open{};
        open.Path = path.p;
        open.Flags = kOpenInfo | kOpenDecode;
        ASSERT_EQ(host.Open(&open), 1u) << f.name << log.Errors();
        EXPECT_NE(log.Trace().find("Loading MP3 Sub-Decoder"), std::string::npos) << f.name;
        EXPECT_EQ(open.Info.WFXEx.Format.wFormatTag, kWaveFormatIEEEFloat) << f.name;
        EXPECT_EQ(open.Info.WFXEx.Format.nChannels, f.channels) << f.name;
        EXPECT_EQ(open.Info.WFXEx.Format.nSamplesPerSec, f.rate) << f.name;
        // ffmpeg's "fact" count leaves out the encoder's padding: within two frames.
        EXPECT_NEAR(double(open.Info.Lengthmsec), ref.size() / ch * 1000.0 / f.rate, 2 * 1152 * 1000.0 / f.rate)
            << f.name;

        const Decoded whole = DrainBlocks(host);
        ASSERT_TRUE(whole.ok) << f.name << log.Errors();
        EXPECT_TRUE(whole.ended) << f.name;
        ASSERT_FALSE(whole.positions.empty()) << f.name;
        // Positions count the bytes read less the decoded audio not yet handed out.
        EXPECT_LT(whole.positions.front(), 30u) << f.name;
        const std::vector<double> ours = AsDoubles(whole.bytes, 32, true);
        ASSERT_EQ(ours.size(), ref.size()) << f.name << ": the same number of samples as ffmpeg";
        double worst = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::fabs(ours[i] - ref[i]));
        EXPECT_LT(worst, 1e-3) << f.name;

        // One second in: decoding starts at the next frame header. The first
        // frames after the jump lack what came before them (bit reservoir,
        // overlap, filter history), so the match is looked for after them.
        const uint64_t target = f.rate;
        ASSERT_EQ(host.SetPosition(target), 1u) << f.name << log.Errors();
        const Decoded tail = DrainBlocks(host);
        ASSERT_TRUE(tail.ok) << f.name << log.Errors();
        EXPECT_TRUE(tail.ended) << f.name;
        ASSERT_FALSE(tail.positions.empty()) << f.name;
        EXPECT_NEAR(double(tail.positions.front()), 1000.0, 30.0) << f.name;
        const std::vector<double> t = AsDoubles(tail.bytes, 32, true);
        const size_t skip = 4 * 1152, window = 2048, refFrames = ref.size() / ch;
        ASSERT_GT(t.size() / ch, skip + window) << f.name;
        size_t best = 0;
        double bestCost = HUGE_VAL;
        for (size_t d = target - 3 * 1152; d <= target + 3 * 1152 && d + skip + window <= refFrames; ++d) {
            double cost = 0;
            for (size_t i = skip * ch; i < (skip + window) * ch && cost < bestCost; ++i) {
                const double e = t[i] - ref[d * ch + i];
                cost += e * e;
            }
            if (cost < bestCost) {
                bestCost = cost;
                best = d;
            }
        }
        EXPECT_LE(std::max(best, size_t(target)) - std::min(best, size_t(target)), 1152u)
            << f.name << ": the seek landed at frame " << best << ", not within one MPEG frame of " << target;
        EXPECT_EQ(t.size() / ch, refFrames - best) << f.name << ": decoding after the seek runs to the same end";
        worst = 0;
        for (size_t i = skip * ch; i < t.size() && best * ch + i < ref.size(); ++i)
            worst = std::max(worst, std::fabs(t[i] - ref[best * ch + i]));
        EXPECT_LT(worst, 1e-3) << f.name;

        ASSERT_EQ(host.SetPosition(0), 1u) << f.name;
        const Decoded again = DrainBlocks(host);
        EXPECT_TRUE(again.bytes == whole.bytes) << f.name << ": back at the start, the same audio again";
        EXPECT_EQ(host.Close(nullptr), 1u);

        // A decode range from half a second to 1.5 s: one second of the
        // audio bytes through the byte rate, decoding to about one second.
        clSnDecoder ranged;
        ASSERT_TRUE(ranged.LoadFor(w64 ? L"x.w64" : L"x.wav", &log.report));
        STDecoderQuery range{};
        range.RangeStart = f.rate / 2;
        range.RangeEnd = f.rate / 2 + f.rate;
        ASSERT_EQ(ranged.Set(L"Set Decode Range", &range), 1u) << f.name;
        STDecoderOpen part{};
        part.Path = path.p;
        part.Flags = kOpenInfo | kOpenDecode;
        ASSERT_EQ(ranged.Open(&part), 1u) << f.name << log.Errors();
        // Its ends lie on MPEG frame headers: within a frame of the byte rate's guess.
        EXPECT_NEAR(double(part.Info.FileSize), part.Info.bps / 8.0, part.Info.bps / 8.0 * 1152 / f.rate + 1) << f.name;
        const Decoded middle = DrainBlocks(ranged);
        ASSERT_TRUE(middle.ok) << f.name << log.Errors();
        EXPECT_TRUE(middle.ended) << f.name;
        EXPECT_NEAR(double(middle.bytes.size() / 4 / ch), double(f.rate), 3 * 1152.0) << f.name;
        EXPECT_EQ(ranged.Close(nullptr), 1u);
    }
}

// Opens a WAVE or Wave64 fixture for decoding through its container's
// module, with a decode range when `range` holds one.
bool OpenContainer(clSnDecoder& host, const std::string& path, const STNStdReport* report,
                   const std::pair<uint64_t, uint64_t>* range = nullptr)
{
    const bool w64 = path.find(".w64") != std::string::npos;
    if (!host.LoadFor(w64 ? L"x.w64" : L"x.wav", report))
        return false;
    if (range) {
        STDecoderQuery q{};
        q.RangeStart = range->first;
        q.RangeEnd = range->second;
        if (host.Set(L"Set Decode Range", &q) != 1)
            return false;
    }
    static XStr wide;
    wide = XStr(path.c_str(), true);
    STDecoderOpen open{};
    open.Path = wide.p;
    open.Flags = kOpenInfo | kOpenDecode;
    return host.Open(&open) == 1;
}

// Decode ranges that meet take every MPEG frame once: the frame across a
// join is decoded whole at the end of the earlier range, and the later one
// starts with the next frame, so together they give all of the audio. A
// seek into the last frames delivers the frames from the next frame header
// to the end, the last one too (nothing follows it to confirm it).
TEST_F(Mp3PacketMode, MpegInWaveRangesJoinAndSeeksReachTheLastFrame)
{
    SetOutput(3);
    for (const Fixture& f : kWaveFixtures) {
        SCOPED_TRACE(f.name);
        ReportFiles log(std::string("join-") + f.name);
        const size_t ch = f.channels, bytesPerFrame = 4 * ch;
        const size_t perMpegFrame = f.rate < 32000 ? 576 : 1152;  // MPEG 2 Layer III: 576 samples a frame
        clSnDecoder whole;
        ASSERT_TRUE(OpenContainer(whole, Path(f.name), &log.report)) << log.Errors();
        const Decoded all = DrainBlocks(whole);
        ASSERT_TRUE(all.ok && all.ended) << log.Errors();
        const size_t frames = all.bytes.size() / bytesPerFrame;
        ASSERT_GT(frames, size_t(f.rate));

        const uint64_t joins[] = {0, f.rate / 2, f.rate + 123, UINT64_MAX};
        std::vector<uint8_t> joined;
        for (size_t i = 0; i + 1 < std::size(joins); ++i) {
            const std::pair<uint64_t, uint64_t> range{joins[i], joins[i + 1]};
            clSnDecoder part;
            ASSERT_TRUE(OpenContainer(part, Path(f.name), &log.report, &range)) << log.Errors();
            const Decoded d = DrainBlocks(part);
            ASSERT_TRUE(d.ok && d.ended) << log.Errors();
            ASSERT_FALSE(d.bytes.empty()) << "range " << i;
            EXPECT_EQ(d.bytes.size() % (perMpegFrame * bytesPerFrame), 0u) << "range " << i << ": whole MPEG frames";
            // Some frames after its start the decoder has what the first
            // ones lacked (bit reservoir, overlap, filter history): the
            // audio of the whole decode at the same place.
            const size_t at = joined.size(), skip = i ? 4 * 1152 * bytesPerFrame : 0;
            ASSERT_LE(at + d.bytes.size(), all.bytes.size()) << "range " << i;
            const std::vector<double> ours = AsDoubles({d.bytes.begin() + std::min(skip, d.bytes.size()), d.bytes.end()}, 32, true);
            const std::vector<double> ref =
                AsDoubles({all.bytes.begin() + at + std::min(skip, d.bytes.size()), all.bytes.begin() + at + d.bytes.size()}, 32, true);
            double worst = 0;
            for (size_t k = 0; k < ours.size(); ++k)
                worst = std::max(worst, std::fabs(ours[k] - ref[k]));
            EXPECT_LT(worst, 1e-4) << "range " << i;
            joined.insert(joined.end(), d.bytes.begin(), d.bytes.end());
        }
        EXPECT_EQ(joined.size(), all.bytes.size()) << "the ranges together hold every frame";

        // Seeks into the frame before the last and into the one before it.
        for (const size_t back : {perMpegFrame + perMpegFrame / 2, 2 * perMpegFrame + perMpegFrame / 2}) {
            const uint64_t target = frames - back;
            ASSERT_EQ(whole.SetPosition(target), 1u) << log.Errors();
            const Decoded tail = DrainBlocks(whole);
            ASSERT_TRUE(tail.ok && tail.ended) << log.Errors();
            const size_t got = tail.bytes.size() / bytesPerFrame;
            // Decoding starts at the next frame header (the byte rate's
            // guess lands in the frame holding the target, or next to it).
            EXPECT_GT(got, 0u) << "back " << back;
            EXPECT_EQ(got % perMpegFrame, 0u) << got;
            const size_t expected = back - perMpegFrame / 2;
            EXPECT_LE(std::max(got, expected) - std::min(got, expected), perMpegFrame) << "back " << back << ": got " << got;
        }
        EXPECT_EQ(whole.Close(nullptr), 1u);
    }
}

} // namespace
