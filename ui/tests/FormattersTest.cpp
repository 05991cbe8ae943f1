// The cell formatters: display texts, editing texts and typed texts, as
// tables of values and texts in both directions.
#include <gtest/gtest.h>

#include "base/settings/XRegistry.h"
#include "ui/format/Formatters.h"

namespace {

std::string Show(const SNCFormatter& f, const SNCFormatValue& v) {
    return f.stringForObjectValue(v);
}

// The typed text read back; "refused: <error text>" when it was refused.
SNCFormatValue Typed(const SNCFormatter& f, const std::string& text) {
    // A refused text comes back as a string value, so refusals and accepted values can stand in
    // the same table and be compared in the same way.
    SNCFormatValue out;
    // Starts non-empty so that a formatter which accepts the text but leaves the error untouched
    // fails the check below.
    std::string error = "stale";
    if (!f.getObjectValue(&out, text, &error))
        return "refused: " + error;
    EXPECT_EQ(error, "") << "an accepted text clears the error";
    return out;
}

// Turns a plain count into an unsigned 64-bit value, the kind the hexadecimal and time formatters
// give back, so that a literal such as 205u is compared as that kind.
SNCFormatValue U(uint64_t v) {
    return v;
}

}  // namespace

TEST(Formatters, FileSizesAtTheUnitBounds) {
    // Deleted before the formatter is made, so that a setting left on the machine cannot change
    // the expected texts.
    XRegistry::DeleteValue(L"UnitsFileSize", L"HKCU", L"Software\\Velmora\\Sonalto\\Ref");
    SNCFileSizeFormatter f;
    // The unit is picked from the bytes before rounding: 1048575 is one byte short of 1 MB, so it
    // stays in KB, and its 1023.999 rounds to 1,024. Signed values are taken as well as unsigned
    // ones.
    const struct {
        SNCFormatValue value;
        const char* text;
    } cases[] = {
        {uint64_t(0), "0 bytes"},
        {uint64_t(1), "1 byte"},
        {uint64_t(1023), "1023 bytes"},
        {uint64_t(1024), "1 KB"},
        {uint64_t(1048575), "1,024 KB"},
        {uint64_t(1048576), "1 MB"},
        {uint64_t(1572864), "1.5 MB"},
        {uint64_t(1073741824), "1 GB"},
        {int64_t(2048), "2 KB"},
        {std::string("12"), ""},  // text is no number
        {std::monostate{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Show(f, c.value), c.text) << Show(SNTrailingDotsFormatter(), c.value);
    // Sizes are for display alone: there is no text to edit, and typed text is refused even in the
    // shape the formatter itself shows.
    EXPECT_EQ(f.editingStringForObjectValue(uint64_t(5)), "");
    EXPECT_EQ(Typed(f, "5 KB"), SNCFormatValue("refused: Unsupported"));
    // With this flag a size of zero counts as nothing to show; one byte still has its text.
    f.blankIfNull = true;
    EXPECT_EQ(Show(f, uint64_t(0)), "");
    EXPECT_EQ(Show(f, uint64_t(1)), "1 byte");
}

TEST(Formatters, DecibelsShowAndClamp) {
    SNCDecibelFormatter f;
    // Whole values lose their decimals, others get two. The value is tested, not its rounded text,
    // so 0.004 is shown as 0.00 and not as 0.
    EXPECT_EQ(Show(f, 3.0), "3 dB");
    EXPECT_EQ(Show(f, -1.5), "-1.50 dB");
    EXPECT_EQ(Show(f, int64_t(-20)), "-20 dB");
    EXPECT_EQ(Show(f, 0.004), "0.00 dB");
    EXPECT_EQ(Show(f, 1e12), "1000000000000.00 dB") << "beyond 32 bits the decimals stay";
    EXPECT_EQ(f.editingStringForObjectValue(-6.0), "-6 dB") << "edited as shown";
    // Typed values are clamped to these limits: +30 becomes 20 and -40 becomes -20. 3e1 is read
    // with its exponent as 30 and then clamped to 20, while inf counts as unreadable and gives 0,
    // not the upper limit.
    f.minValue = -20;
    f.maxValue = 20;
    const struct {
        const char* typed;
        double value;
    } cases[] = {
        {"+30 dB", 20}, {"abc", 0}, {" -6.5db ", -6.5}, {"-40", -20}, {"1.25 DB", 1.25}, {"inf", 0}, {"3e1", 20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Typed(f, c.typed), SNCFormatValue(double(c.value))) << c.typed;
    // Round trip of what is shown.
    EXPECT_EQ(Typed(f, Show(f, -1.5)), SNCFormatValue(double(-1.5)));
}

TEST(Formatters, FrequenciesWithUnits) {
    SNCFrequencyFormatter f;
    EXPECT_EQ(Show(f, int64_t(44100)), "44100 Hz");
    // Negative frequencies are shown as 0, and fractions are cut off, not rounded: 48000.7 stays
    // 48000.
    EXPECT_EQ(Show(f, int64_t(-5)), "0 Hz");
    EXPECT_EQ(Show(f, 48000.7), "48000 Hz");
    // The whole number before the point is multiplied by the unit, so 44.1 kHz is 44 * 1000.
    // 99999999999 GHz would be about 10^20, past the signed 64-bit range, and stops at INT64_MAX.
    const struct {
        const char* typed;
        int64_t value;
    } cases[] = {
        {"44.1 kHz", 44000}, {"48000", 48000}, {"2 GHz", 2000000000}, {"3 MHz\n", 3000000},
        {"96000 hz", 96000}, {"", 0},           {"x", 0},               {"99999999999 GHz", INT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Typed(f, c.typed), SNCFormatValue(int64_t(c.value))) << c.typed;
    // Set after the first table, whose zeros and large values these limits would change.
    f.minValue = 8000;
    f.maxValue = 192000;
    EXPECT_EQ(Typed(f, "1 MHz"), SNCFormatValue(int64_t(192000)));
    EXPECT_EQ(Typed(f, "10"), SNCFormatValue(int64_t(8000)));
    EXPECT_EQ(Typed(f, Show(f, int64_t(44100))), SNCFormatValue(int64_t(44100)));
}

TEST(Formatters, Hexadecimal) {
    SNCHexFormatter f;
    // Without a digit count the text is as long as the number needs. With one it is padded with
    // zeros or cut to the low digits: 0x12345 in 4 digits is 2345, and 0 digits leave nothing. A
    // count past the 16 digits of 64 bits still pads.
    const struct {
        std::optional<int> digits;
        uint64_t value;
        const char* text;
    } cases[] = {
        {std::nullopt, 0, "0"},       {std::nullopt, 255, "FF"},   {4, 12345, "3039"},
        {4, 0x12345, "2345"},         {8, 0xBEEF, "0000BEEF"},     {0, 77, ""},
        {20, 1, "00000000000000000001"}, {std::nullopt, UINT64_MAX, "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        f.digits = c.digits;
        EXPECT_EQ(Show(f, c.value), c.text) << c.value;
    }
    f.digits.reset();
    EXPECT_EQ(Show(f, std::string("10")), "");
    // Reading stops at the first character that is no hex digit, so 0x1F ends at the x and gives
    // 0. Seventeen digits overflow, and the low 64 bits remain: 2^64 + 1 gives 1.
    const struct {
        const char* typed;
        uint64_t value;
    } typed[] = {
        {"1f", 31}, {"0x1F", 0}, {"DEADbeefZZ", 0xDEADBEEF}, {"", 0}, {"10000000000000001", 1},
    };
    for (const auto& c : typed)
        EXPECT_EQ(Typed(f, c.typed), U(c.value)) << c.typed;
}

TEST(Formatters, DurationsPastAnHour) {
    // Two formatters with different units: this one takes milliseconds, the next one whole
    // seconds.
    SNCTimeFormatter ms;
    CDTimeFormatter cd;
    // Milliseconds are shown when they are not zero, and hours run on past a day: 90061999 is 25 h
    // (90000000), 1 min (60000) and 1.999 s.
    const struct {
        uint64_t milliseconds;
        const char* shown;
    } msCases[] = {
        {0, "0:00:00"}, {205000, "0:03:25"}, {3600000, "1:00:00"}, {61001, "0:01:01.001"}, {90061999, "25:01:01.999"},
    };
    for (const auto& c : msCases) {
        EXPECT_EQ(Show(ms, c.milliseconds), c.shown);
        EXPECT_EQ(Typed(ms, c.shown), U(c.milliseconds)) << "round trip of " << c.shown;
    }
    // The hours part appears from 3600 seconds on; 3599 is still 59:59.
    const struct {
        uint64_t seconds;
        const char* shown;
    } cdCases[] = {{205, "3:25"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {0, "0:00"}};
    for (const auto& c : cdCases) {
        EXPECT_EQ(Show(cd, c.seconds), c.shown);
        EXPECT_EQ(Typed(cd, c.shown), U(c.seconds)) << "round trip of " << c.shown;
    }
    EXPECT_EQ(Show(cd, std::string("n/a")), "n/a") << "a text that is no number stays";

    // Parts are counted from the right, and each is clamped by itself: 90 alone is seconds and
    // becomes 59, 75 minutes become 59, and -2 hours become 0. Fractions round to the millisecond,
    // 499.6 to 500. A fourth part is refused.
    const struct {
        const char* typed;
        SNCFormatValue value;
    } typed[] = {
        {"1:2:3", uint64_t(3723000)}, {"90", uint64_t(59000)},  {"1:75:0", uint64_t(3600000 + 59 * 60000)},
        {"-2:1:0", uint64_t(60000)},   {"0.4996", uint64_t(500)}, {"1:2:3:4", std::string("refused: Invalid time format!")},
    };
    for (const auto& c : typed)
        EXPECT_EQ(Typed(ms, c.typed), c.value) << c.typed;
    // Whole seconds drop the fraction without rounding: 3 * 60 + 25 = 205.
    EXPECT_EQ(Typed(cd, "3:25.7"), U(205u));
    EXPECT_EQ(Typed(cd, "1:2:3:4"), SNCFormatValue("refused: Invalid time format!"));
}

TEST(Formatters, BlanksKeptVisible) {
    SNTrailingDotsFormatter f;
    const std::string dot = "\xC2\xB7";
    // Blanks at either end are replaced one for one, and a text of nothing but blanks is not
    // counted from both ends: three blanks give three dots. Inner blanks and tabs stay.
    const struct {
        std::string text, shown;
    } cases[] = {
        {"  ab ", dot + dot + "ab" + dot}, {"a b", "a b"}, {"   ", dot + dot + dot}, {"", ""}, {"\tx", "\tx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Show(f, c.text), c.shown) << "[" << c.text << "]";
        EXPECT_EQ(f.editingStringForObjectValue(c.text), c.text) << "the real blanks are edited";
        EXPECT_EQ(Typed(f, c.text), SNCFormatValue(c.text));
    }
}
