// The eight audio property texts: fixture files of each kind opened through
// their modules and compared with what ffprobe reads from them, and the
// rules of the texts (DSD, float, uncompressed files, units) on records
// made by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "base/settings/XRegistry.h"
#include "base/text/DisplayText.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"
#include "tags/model/NTag.h"
#include "tags/tests/TagsTestSupport.h"
#include "ui/format/AudioPropertyTexts.h"

namespace {

// The key under which the tests clear and set the Units values that change the texts.
constexpr const wchar_t* kRef = L"Software\\Velmora\\Sonalto\\Ref";

std::string U8(const XStr& s) {
    return s.UTF8();
}

// ffprobe's key=value lines of the first audio stream and the container.
std::map<std::string, std::string> Probe(const std::string& file) {
    // Printed without section wrappers, the stream's bit_rate and the container's come out as two
    // lines with the same key, so the order of the lines decides which one is kept below.
    const std::string out = tagtest::Shell(
        "ffprobe -v error -select_streams a:0 -show_entries "
        "stream=sample_rate,channels,bit_rate:format=size,duration,bit_rate -of default=nw=1 " +
        tagtest::Q(file));
    std::map<std::string, std::string> values;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        // A last line without a newline is still taken whole; the loop then ends at the check
        // below instead of moving on.
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t eq = line.find('=');
        // The stream's bit rate comes first; the container's does not replace it.
        if (eq != std::string::npos && !values.count(line.substr(0, eq)))
            values[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return values;
}

// What a test keeps of a file once its decoder is closed.
struct Opened {
    NTag properties;
    STSnAudioInfo info{};
};

// Takes the audio info and the properties out of the decoder before closing it, so the caller can
// format them without a decoder. A file that delivers no property block still counts as opened and
// leaves the properties empty; a block that cannot be parsed is a failure.
bool Open(const std::string& file, Opened& out) {
    clSnDecoder host;
    const XStr path(file.c_str(), true);
    if (!host.LoadFor(path.p, nullptr))
        return false;
    STDecoderOpen request{};
    request.Path = path.p;
    request.Flags = kOpenInfo | kOpenProperties;
    if (!host.Open(&request))
        return false;
    out.info = request.Info;
    if (request.PropData && !out.properties.FromRaw(request.PropData, request.PropSize))
        return false;
    host.Close(nullptr);
    return true;
}

// The audio files are made once for the whole suite, while the unit settings are cleared before
// every test. Both tests leave settings behind (the second ends with UnitsFileSize 2 and UnitsTime
// 4), so without the clearing the results would depend on the order in which they run.
class AudioPropertyTextsTest : public tagtest::ToolFixture {
protected:
    static void SetUpTestSuite() {
        RegisterCodecModules();
        dir = new std::string(tagtest::FixtureDir("audio-property-texts"));
        // The steps are chained with && because later ones need earlier files: hires.flac is
        // encoded from hires.wav and lossy.mp3 from cd.wav.
        tagtest::SetupShell(
            "cd " + tagtest::Q(*dir) +
            " && sox -n -r 44100 -c 2 -b 16 cd.wav synth 2 sine 440 vol 0.5"
            " && sox -n -r 96000 -c 1 -b 24 hires.wav synth 1.5 sine 1000 vol 0.5 && flac -s hires.wav -o hires.flac 2>/dev/null"
            " && sox -n -r 48000 -c 2 -e floating-point -b 32 float.wav synth 1 sine 300 vol 0.5"
            " && lame --quiet -b 128 cd.wav lossy.mp3");
    }
    void SetUp() override {
        tagtest::ToolFixture::SetUp();
        for (const wchar_t* name : {L"UnitsFileSize", L"UnitsTime", L"UnitsFreq", L"UnitsBitRate", L"UnitsChannels"})
            XRegistry::DeleteValue(name, L"HKCU", kRef);
    }
    static std::string* dir;
};
std::string* AudioPropertyTextsTest::dir = nullptr;

}  // namespace

// Every file is read twice, by its module through Open and by ffprobe through Probe. ffprobe's
// numbers go through the same format functions as the texts, so a mismatch points at the values
// and not at the wording.
TEST_F(AudioPropertyTextsTest, FixtureFilesAgreeWithFfprobe) {
    // The clock style, so that the length compares to the millisecond
    // rounding of both readers.
    XRegistry::SetDWORD(1, L"UnitsTime", L"HKCU", kRef);
    const struct {
        const char* file;
        const char* bits;
        bool lossless;
    } cases[] = {
        {"cd.wav", "16 bit", true},
        {"hires.flac", "24 bit", true},
        {"float.wav", "32 bit floating point", true},
        {"lossy.mp3", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = *dir + "/" + c.file;
        Opened opened;
        // A file that does not open ends the test here, since there would be nothing to compare.
        ASSERT_TRUE(Open(file, opened));
        const AudioPropertyTexts t = FormatAudioPropertyTexts(file, opened.properties, opened.info);
        std::map<std::string, std::string> probe = Probe(file);
        // A key that ffprobe did not print reads as empty text, on which std::stoul throws, so
        // missing output cannot pass as zero.
        const uint32_t rate = uint32_t(std::stoul(probe["sample_rate"]));
        const uint32_t channels = uint32_t(std::stoul(probe["channels"]));
        // Seconds become milliseconds rounded to the nearest: 1.5 gives 1500.
        const uint64_t ms = uint64_t(std::stod(probe["duration"]) * 1000 + 0.5);
        EXPECT_EQ(t.SampleRateText, U8(FormatSampleRate(rate)));
        EXPECT_EQ(t.ChannelsText, U8(FormatChannels(channels)));
        EXPECT_EQ(t.LengthText, SNStringTools::formatDuration(ms));
        EXPECT_EQ(t.BitsText, c.bits);
        if (!c.lossless) {
            // The module averages over the whole file and its gapless
            // length, ffprobe gives the frames' rate: a few percent apart.
            const double ours = std::stod(t.BitRateText), theirs = std::stod(probe["bit_rate"]) / 1000;
            EXPECT_NEAR(ours, theirs, theirs * 0.05) << t.BitRateText;
            EXPECT_NE(t.BitRateText.find(" kbps"), std::string::npos);
            // The same data named ".waV" counts as lossless.
            EXPECT_EQ(FormatAudioPropertyTexts(*dir + "/lossy.waV", opened.properties, opened.info).BitsText, "16 bit");
        } else {
            // The uncompressed size is what the decoded samples take.
            const uint64_t pcm = ms * rate * channels * (std::string(c.bits).substr(0, 2) == "16" ? 2 : std::string(c.bits).substr(0, 2) == "24" ? 3 : 4) / 1000;
            EXPECT_EQ(t.UncompressedSizeText, SNStringTools::formatFileSize(pcm));
        }
        // rfind with position 0 tests for a prefix: the text has to begin with the file size, and
        // the percentage follows it.
        EXPECT_EQ(t.FileSizeText.rfind(SNStringTools::formatFileSize(uint64_t(opened.info.FileSize)), 0), 0u);
        EXPECT_NE(t.FileSizeText.find("% Compressed)"), std::string::npos);
    }
}

TEST_F(AudioPropertyTextsTest, RulesOfTheTexts) {
    // Builds a record whose derived fields agree with the arguments: 2 channels of 16 bits at
    // 44100 give a block of 4 bytes and 176,400 bytes per second. Format tag 1 is integer PCM, 3
    // is floating point.
    const auto info = [](uint16_t channels, uint32_t rate, uint16_t bits, uint16_t tag, int64_t ms, int64_t size,
                         int32_t bps) {
        STSnAudioInfo i{};
        i.WFXEx.Format.wFormatTag = tag;
        i.WFXEx.Format.nChannels = channels;
        i.WFXEx.Format.nSamplesPerSec = rate;
        i.WFXEx.Format.wBitsPerSample = bits;
        i.WFXEx.Format.nBlockAlign = uint16_t(channels * bits / 8);
        i.WFXEx.Format.nAvgBytesPerSec = rate * channels * bits / 8;
        i.Lengthmsec = ms;
        i.FileSize = size;
        i.bps = bps;
        return i;
    };
    // Expected texts are written out as literals here, so the wording and the rounding are pinned
    // too. KB values round up: 176,400 bytes are 172.3 KB and read "173 KB".
    const struct {
        const char* what;
        const char* path;
        // Empty text here, or in the quality, means that the record gets no such property.
        const wchar_t* dsdType;
        const wchar_t* quality;
        STSnAudioInfo info;
        const char* sampleRate;
        const char* bits;
        // For the DSD records the rate follows from the type although bps is 0: 64 * 44100 * 2
        // channels = 5,644,800 bits per second, cut to 5,644 kbps.
        const char* bitRate;
        // The share saved against the decoded size: 97,020 of 176,400 bytes is 55 %, so 45%. It is
        // empty when the file size is zero or negative.
        const char* compression;
        const char* fileSize;
        // Normally length times byte rate: the dsd64 record decodes to 352,800 * 2 * 3 = 2,116,800
        // bytes, or 2.02 MB. With length 0 the file's own size stands in, as it does for the wav
        // that is 1,000 bytes short of its decoded size.
        const char* uncompressed;
    } cases[] = {
        {"wav of its decoded size", "a.wav", L"", L"", info(2, 44100, 16, 1, 1000, 176400, 1411200), "44.1 kHz  (CD)",
         "16 bit", "1,411 kbps  (CD)", "0%", "173 KB  (0% Compressed)", "173 KB"},
        {"within 1 KB of the decoded size", "a.wav", L"", L"", info(2, 44100, 16, 1, 1000, 175400, 1411200),
         "44.1 kHz  (CD)", "16 bit", "1,411 kbps  (CD)", "0%", "172 KB  (0% Compressed)", "172 KB"},
        {"flac at 55 %", "a.flac", L"", L"Lossless", info(2, 44100, 16, 1, 1000, 97020, 776160), "44.1 kHz  (CD)",
         "16 bit", "776 kbps", "45%", "95 KB  (45% Compressed)", "173 KB"},
        {"length 0", "a.flac", L"", L"perfect", info(2, 44100, 24, 1, 0, 5000, 0), "44.1 kHz  (CD)", "24 bit", "0 kbps",
         "0%", "5 KB  (0% Compressed)", "5 KB"},
        {"nothing at all", "a.flac", L"", L"lossless", info(2, 44100, 24, 1, 0, 0, 0), "44.1 kHz  (CD)", "24 bit",
         "0 kbps", "", "0 bytes", "0 bytes"},
        {"float", "a.wav", L"", L"", info(2, 48000, 32, 3, 1000, 384000, 3072000), "48 kHz  (DAT)",
         "32 bit floating point", "3,072 kbps  (DVD)", "0%", "375 KB  (0% Compressed)", "375 KB"},
        {"dsd64", "a.dsf", L"DSD64", L"Lossless", info(2, 352800, 24, 1, 1000, 705600, 0), "DSD64", "1 bit",
         "5,644 kbps", "67%", "690 KB  (67% Compressed)", "2.02 MB"},
        {"lower-case dsd256", "a.dsf", L"dsd256", L"", info(2, 352800, 24, 1, 0, 100, 0), "dsd256", "",
         "22,579 kbps", "0%", "100 bytes  (0% Compressed)", "100 bytes"},
        {"damaged sizes", "a.mp3", L"", L"", info(2, 44100, 16, 1, -5, -7, -1), "44.1 kHz  (CD)", "", "0 kbps",
         "", "0 bytes", "0 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tag per record keeps one case's properties out of the next.
        NTag props;
        if (*c.dsdType)
            props.Add(L"DSD Type", c.dsdType);
        if (*c.quality)
            props.Add(L"Audio Quality", c.quality);
        const AudioPropertyTexts t = FormatAudioPropertyTexts(c.path, props, c.info);
        EXPECT_EQ(t.SampleRateText, c.sampleRate);
        EXPECT_EQ(t.BitsText, c.bits);
        EXPECT_EQ(t.BitRateText, c.bitRate);
        EXPECT_EQ(t.CompressionText, c.compression);
        EXPECT_EQ(t.FileSizeText, c.fileSize);
        EXPECT_EQ(t.UncompressedSizeText, c.uncompressed);
    }

    // The units: sizes as grouped bytes or whole KB, "UnitsTime" 4 as 0.
    const STSnAudioInfo wav = info(2, 44100, 16, 1, 1500, 264600, 1411200);
    // The record's 1500 ms at 176,400 bytes per second make exactly its 264,600 bytes, hence 0% in
    // the size text.
    NTag none;
    XRegistry::SetDWORD(3, L"UnitsFileSize", L"HKCU", kRef);
    EXPECT_EQ(FormatAudioPropertyTexts("a.wav", none, wav).FileSizeText, "264,600 bytes  (0% Compressed)");
    XRegistry::SetDWORD(2, L"UnitsFileSize", L"HKCU", kRef);
    EXPECT_EQ(FormatAudioPropertyTexts("a.wav", none, wav).UncompressedSizeText, U8(FormatFileSize(264600, true)));
    XRegistry::SetDWORD(0, L"UnitsTime", L"HKCU", kRef);
    // Taken while the setting is 0, before it changes to 4, so that the two styles can be
    // compared.
    const std::string style0 = FormatAudioPropertyTexts("a.wav", none, wav).LengthText;
    XRegistry::SetDWORD(4, L"UnitsTime", L"HKCU", kRef);
    EXPECT_EQ(FormatAudioPropertyTexts("a.wav", none, wav).LengthText, style0);
    // Pins the shared text itself, as two equally wrong texts would pass the comparison above.
    EXPECT_EQ(style0, "1.5 seconds");
}
