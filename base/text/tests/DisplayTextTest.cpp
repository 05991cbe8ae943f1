/*
 * Compares the display texts for numbers, durations, sizes, rates and channels with exact expected
 * strings, then covers lossless detection, argument quoting and colour markers. Several formatters
 * take their unit from stored settings and not from an argument, so a test writes the setting
 * first and calls the formatter afterwards. The fixture gives each test its own settings folder,
 * and a test that has written nothing sees the defaults. Within a test a written setting stays in
 * force until it is overwritten, also after a table loop has ended.
 */
#include "base/text/DisplayText.h"
#include "base/settings/XRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Gives GoogleTest a standard string, so its comparison looks at the characters and not at
// pointers.
std::wstring W(const XStr& s)
{
    return std::wstring(s.p);
}

// The unit settings live in a private settings file per test.
class DisplayText : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/czdispXXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the writable buffer, and tmpl
        // holds the real folder name only afterwards.
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        dir = tmpl;
        setenv("VORODO_XREGISTRY_LOCATION", (dir + "/XRegistry").c_str(), 1);
        // The location is set first, so that whatever is loaded after the cache is dropped comes
        // from the new folder.
        XRegistry::DropCache();
    }
    void TearDown() override
    {
        XRegistry::DropCache();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void Unit(const wchar_t* name, uint32_t v)
    {
        // A failing ASSERT leaves only this helper; the calling test records the failure and runs
        // on.
        ASSERT_TRUE(XRegistry::SetDWORD(v, name, L"HKCU", L"Software\\Velmora\\Sonalto\\Ref"));
    }
    std::string dir;
};

TEST_F(DisplayText, GroupedNumbers)
{
    // Groups are counted in digits, so the sign of "-123" does not earn a comma, and digits after
    // the decimal point stay ungrouped.
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"", L""}, {L"1234567", L"1,234,567"}, {L"-123", L"-123"}, {L"-1234", L"-1,234"},
        {L"123456.789", L"123,456.789"}, {L"12", L"12"}, {L"-123456", L"-123,456"},
    };
    for (const Case& c : cases) {
        XStr s(c.in);
        LocalizeNumber(s);
        EXPECT_EQ(W(s), c.out) << c.in;
    }
    EXPECT_EQ(W(FormatInteger(0)), L"0");
    EXPECT_EQ(W(FormatInteger(-1000)), L"-1,000");
    EXPECT_EQ(W(FormatInteger(999)), L"999");
    // The magnitude of INT64_MIN does not fit into int64_t, so a formatter that simply negated the
    // value would overflow here.
    EXPECT_EQ(W(FormatInteger(INT64_MIN)), L"-9,223,372,036,854,775,808");
    EXPECT_EQ(W(FormatUnsigned(UINT64_MAX)), L"18,446,744,073,709,551,615");
    // The first argument limits the decimals to two; the flag decides whether trailing zeros are
    // kept, giving "1,234.5" or "1,234.50".
    EXPECT_EQ(W(FormatDecimal(2, false, 1234.5)), L"1,234.5");
    EXPECT_EQ(W(FormatDecimal(2, true, 1234.5)), L"1,234.50");
}

TEST_F(DisplayText, Durations)
{
    const uint64_t h1m2s3 = 3600000 + 2 * 60000 + 3000;
    // Style 0 names at most two units, so 1:02:03 loses its seconds. Style 4 also uses words but
    // drops fractions: 1500 gives "1 second" and 250 gives "0". Styles 1 to 3 are clock forms: 1
    // leaves out zero hours and does not pad its first number, 2 pads to two digits, and 3 adds
    // milliseconds. The unknown style 5 gives an empty text.
    struct Case {
        uint64_t ms;
        int style;
        const wchar_t* text;
    } cases[] = {
        {0, 0, L"0"},
        {1000, 0, L"1 second"},
        {1500, 0, L"1.5 seconds"},
        {2000, 0, L"2 seconds"},
        {61000, 0, L"1 minute 1 second"},
        {120000, 0, L"2 minutes"},
        {h1m2s3, 0, L"1 hour 2 minutes"},
        {2 * 3600000, 0, L"2 hours"},
        {250, 0, L"250 mili-seconds"},
        {1, 0, L"1 mili-second"},
        {250, 4, L"0"},
        {1500, 4, L"1 second"},
        {h1m2s3 + 250, 1, L"1:02:03"},
        {h1m2s3 + 250, 2, L"01:02:03"},
        {h1m2s3 + 250, 3, L"01:02:03.250"},
        {7000, 1, L"0:07"},
        {307000, 1, L"5:07"},
        {307000, 2, L"00:05:07"},
        {100 * 3600000ull, 2, L"100:00:00"},
        {5, 3, L"00:00:00.005"},
        {1000, 5, L""},
        // The largest count still splits exactly (no overflow in the divisions).
        {UINT64_MAX, 0, L"5124095576030 hours 25 minutes"},
        {UINT64_MAX, 1, L"5124095576030:25:51"},
        {UINT64_MAX, 3, L"5124095576030:25:51.615"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(W(FormatDuration(c.ms, c.style)), c.text) << c.ms << " style " << c.style;
}

TEST_F(DisplayText, FileSizes)
{
    // KB values are whole, so 1536 bytes show as 2 KB, while MB keeps a decimal: 1572864 / 1048576
    // = 1.5. TB is the largest unit, which is why the maximum reads 2^64 / 2^40 = 16,777,216 TB.
    // With forceKB, 1 byte gives 0 KB but 11 bytes already give 1 KB, so neither plain rounding
    // nor plain rounding up would match.
    struct Case {
        uint64_t bytes;
        bool forceKB;
        const wchar_t* text;
    } cases[] = {
        {0, false, L"0 bytes"},
        {1, false, L"1 byte"},
        {1023, false, L"1023 bytes"},
        {1024, false, L"1 KB"},
        {1536, false, L"2 KB"},
        {1572864, false, L"1.5 MB"},
        {10ull << 30, false, L"10 GB"},
        {3ull << 40, false, L"3 TB"},
        {1, true, L"0 KB"},
        {11, true, L"1 KB"},
        {0, true, L"0 KB"},
        {5ull << 30, true, L"5,242,880 KB"},
        {UINT64_MAX, false, L"16,777,216 TB"},
        {UINT64_MAX, true, L"18,014,398,509,481,984 KB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(W(FormatFileSize(c.bytes, c.forceKB)), c.text) << c.bytes;

    // The argument list has no unit here: with nothing stored the unit follows the size, 2 selects
    // KB and 3 selects bytes.
    EXPECT_EQ(SNStringTools::formatFileSize(1572864), "1.5 MB");
    Unit(L"UnitsFileSize", 2);
    EXPECT_EQ(SNStringTools::formatFileSize(1572864), "1,536 KB");
    Unit(L"UnitsFileSize", 3);
    EXPECT_EQ(SNStringTools::formatFileSize(1572864), "1,572,864 bytes");
}

TEST_F(DisplayText, SampleRatesInEveryUnit)
{
    // freqUnit 0 shows kHz and 1 shows Hz, while a nonzero noHints removes the medium in brackets.
    // Both are written for each row, since a value left by the row before would change the text.
    struct Case {
        uint32_t freqUnit, noHints, hertz;
        const wchar_t* text;
    } cases[] = {
        {0, 0, 44100, L"44.1 kHz  (CD)"},
        {0, 0, 48000, L"48 kHz  (DAT)"},
        {0, 0, 96000, L"96 kHz  (DVD)"},
        {0, 0, 22050, L"22 kHz"},
        {0, 1, 44100, L"44.1 kHz"},
        {1, 0, 44100, L"44,100 Hz  (CD)"},
        {1, 1, 192000, L"192,000 Hz"},
    };
    for (const Case& c : cases) {
        Unit(L"UnitsFreq", c.freqUnit);
        Unit(L"sNCNoCDDvdDatHelper", c.noHints);
        EXPECT_EQ(W(FormatSampleRate(c.hertz)), c.text) << c.hertz;
    }
    // Zero has its own label, shown here while the loop's last settings, Hz without hints, are
    // still stored.
    EXPECT_EQ(SNStringTools::formatSampleRate(0), "[as source]");
}

TEST_F(DisplayText, ChannelsInEveryUnit)
{
    // Unit 0 shows the count with a quoted name if there is one, 1 the bare count, and 2 the name
    // alone or "3 channels" where none exists. The unknown unit 7 falls back to the bare count.
    // Hints appear with units 0 and 2 but not with 1.
    struct Case {
        uint32_t unit, noHints, n;
        const wchar_t* text;
    } cases[] = {
        {0, 0, 1, L"1  'mono'"},
        {0, 0, 2, L"2  'stereo'  (CD)"},
        {0, 1, 2, L"2  'stereo'"},
        {0, 0, 3, L"3"},
        {0, 0, 4, L"4  'quadraphonic'"},
        {0, 0, 5, L"5  'surround'"},
        {0, 0, 6, L"6  '5.1 surround'  (DVD)"},
        {0, 1, 6, L"6  '5.1 surround'"},
        {0, 0, 7, L"7"},
        {0, 0, 8, L"8  '7.1 theater'"},
        {0, 0, 9, L"9"},
        {1, 0, 2, L"2"},
        {2, 0, 1, L"Mono"},
        {2, 0, 2, L"Stereo  (CD)"},
        {2, 1, 2, L"Stereo"},
        {2, 0, 3, L"3 channels"},
        {2, 0, 4, L"Quadraphonic"},
        {2, 0, 5, L"Surround"},
        {2, 0, 6, L"5.1 surround  (DVD)"},
        {2, 0, 8, L"7.1 theater"},
        {7, 0, 2, L"2"},
    };
    for (const Case& c : cases) {
        Unit(L"UnitsChannels", c.unit);
        Unit(L"sNCNoCDDvdDatHelper", c.noHints);
        EXPECT_EQ(W(FormatChannels(c.n)), c.text) << c.unit << "/" << c.n;
    }
    // The last row left unit 7 behind, so the unit for names has to be restored before the labels
    // are built.
    Unit(L"UnitsChannels", 2);
    Unit(L"sNCNoCDDvdDatHelper", 0);
    auto labels = SNStringTools::channelModeLabels();
    // The index equals the channel count, 0 to 8. The list without the zero entry is shifted by
    // one, so its index 0 is mono.
    ASSERT_EQ(labels.size(), 9u);
    EXPECT_EQ(labels[0], "[as source]");
    EXPECT_EQ(labels[2], "Stereo  (CD)");
    auto no0 = SNStringTools::channelModeLabelsNo0();
    ASSERT_EQ(no0.size(), 8u);
    EXPECT_EQ(no0[0], "Mono");
}

TEST_F(DisplayText, BitRatesInEveryUnit)
{
    // A medium is named only if the accompanying values match as well: 1411200 with 2 and 44100 is
    // CD, but with 48000 it gets no hint. The bit rate has some tolerance, as 1410000 and 1414000
    // still count as CD and 1414002 does not. Units 1 and 2 show no hint.
    struct Case {
        uint32_t unit, b, c, f;
        const wchar_t* text;
    } cases[] = {
        {0, 1411200, 2, 44100, L"1,411 kbps  (CD)"},
        {0, 1410000, 2, 44100, L"1,410 kbps  (CD)"},
        {0, 1414000, 2, 44100, L"1,414 kbps  (CD)"},
        {0, 1414002, 2, 44100, L"1,414 kbps"},
        {0, 1536000, 2, 48000, L"1,536 kbps  (DAT)"},
        {0, 1411200, 2, 48000, L"1,411 kbps"},
        {0, 4608000, 2, 96000, L"4,608 kbps  (DVD)"},
        {0, 320000, 2, 44100, L"320 kbps"},
        {0, 1411200, 0, 0, L"1,411 kbps"},
        {1, 1411200, 2, 44100, L"1,411 kbps"},
        {2, 1411200, 2, 44100, L"1,411,200 bps"},
    };
    for (const Case& c : cases) {
        Unit(L"UnitsBitRate", c.unit);
        EXPECT_EQ(W(FormatBitRate(c.b, c.c, c.f)), c.text) << c.b;
    }
    // The loop ended with unit 2, so this returns to kbps. Given the bit rate alone, the text
    // carries no hint.
    Unit(L"UnitsBitRate", 0);
    EXPECT_EQ(SNStringTools::formatBitRate(1411200), "1,411 kbps");
}

TEST_F(DisplayText, DurationStyleSetting)
{
    EXPECT_EQ(SNStringTools::formatDuration(1500), "1.5 seconds");
    Unit(L"UnitsTime", 1);
    EXPECT_EQ(SNStringTools::formatDuration(307000), "5:07");
    Unit(L"UnitsTime", 4);
    EXPECT_EQ(SNStringTools::formatDuration(1500), "1.5 seconds");   // 4 is shown as 0
    // These two keep their own style while the setting is still 4: clock form with milliseconds,
    // and words.
    EXPECT_EQ(SNStringTools::formatDurationPrecise(1500), "00:00:01.500");
    EXPECT_EQ(SNStringTools::formatDurationLong(61000), "1 minute 1 second");
}

TEST_F(DisplayText, LosslessAndCommandLineAndColours)
{
    // The file extension alone can decide, as with ".WAV" and an empty text, and letter case does
    // not matter. Null for both arguments is accepted and gives false.
    EXPECT_TRUE(IsLosslessQualityText(L".flac", L"Lossless 16 bit"));
    EXPECT_TRUE(IsLosslessQualityText(L".ape", L"near PERFECT"));
    EXPECT_TRUE(IsLosslessQualityText(L".WAV", L""));
    EXPECT_FALSE(IsLosslessQualityText(L".mp3", L"320 kbps"));
    EXPECT_FALSE(IsLosslessQualityText(nullptr, nullptr));

    EXPECT_EQ(SNStringTools::escapeCommandLineArg("abc/d.e"), "abc/d.e");
    // An empty argument needs the quotes, or it would vanish from the command line.
    EXPECT_EQ(SNStringTools::escapeCommandLineArg(""), "\"\"");

    SNAttributedText plain = SNStringTools::importColorsW(L"no markers \u00e9");
    ASSERT_EQ(plain.runs.size(), 1u);
    EXPECT_EQ(plain.runs[0].text, "no markers \xC3\xA9");
    EXPECT_EQ(plain.runs[0].kind, SNColoredRun::Default);

    // A marker colours the text after it, up to the next marker. 000-000-120 and 000-000-000 map
    // to the system blue and the normal text colour, while 255-128-000 stays a literal colour. The
    // final marker has no text behind it and adds no run, hence four runs.
    SNAttributedText c = SNStringTools::importColorsW(
        L"a_RGB_-RGB-000-000-120b_RGB_-RGB-255-128-000c_RGB_-RGB-000-000-000d_RGB_-RGB-000-120-000");
    ASSERT_EQ(c.runs.size(), 4u);
    EXPECT_EQ(c.PlainText(), "abcd");
    EXPECT_EQ(c.runs[1].kind, SNColoredRun::SystemBlue);
    EXPECT_EQ(c.runs[2].kind, SNColoredRun::RGB);
    EXPECT_DOUBLE_EQ(c.runs[2].red, 1.0);
    // Components are scaled from 0..255 to 0..1; the divisor is a double, as an integer division
    // would give 0.
    EXPECT_DOUBLE_EQ(c.runs[2].green, 128 / 255.0);
    EXPECT_DOUBLE_EQ(c.runs[2].blue, 0.0);
    EXPECT_EQ(c.runs[3].kind, SNColoredRun::TextColor);
}

} // namespace
