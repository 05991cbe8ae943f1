#pragma once
// Display texts: grouped numbers, durations, file sizes and the audio
// properties (sample rate, channels, bit rate) in the units the user chose
// in the settings under HKCU "Software\Velmora\Sonalto\Ref".

#include <cstdint>
#include <string>
#include <vector>

#include "base/text/XStr.h"

// Fixed display conventions (they do not follow the system locale).
struct NumberFormatRecord {
    int negativeFormat = 1;               // sign directly in front of the number
    const wchar_t* grouping = L"3;0";
    wchar_t negativeSign[5] = L"-";
    wchar_t positiveSign[5] = L"";
    wchar_t thousandsSeparator = L',';
    wchar_t decimalSeparator = L'.';
    wchar_t timeSeparator = L':';
};

const NumberFormatRecord& InitNumberFormat();

void LocalizeNumber(XStr& text);
XStr FormatInteger(int64_t value);
XStr FormatUnsigned(uint64_t value);
XStr FormatDecimal(int decimals, bool keepZeros, double value);
// Styles: 0 words, 1 clock (5:07), 2 00:05:07, 3 00:05:07.250, 4 words without milliseconds.
XStr FormatDuration(uint64_t milliseconds, int style);
XStr FormatFileSize(uint64_t bytes, bool forceKB);
XStr FormatSampleRate(uint32_t hertz);
XStr FormatChannels(uint32_t count);
XStr FormatBitRate(uint32_t bitsPerSecond, uint32_t channels, uint32_t sampleRate);
bool IsLosslessQualityText(const wchar_t* extension, const wchar_t* qualityText);

// Text with colour runs, as the user interface shows it.
struct SNColoredRun {
    enum Kind { Default, SystemBlue, SystemGreen, TextColor, RGB };
    std::string text;                     // UTF-8
    Kind kind = Default;
    double red = 0, green = 0, blue = 0, alpha = 1;
};

struct SNAttributedText {
    std::vector<SNColoredRun> runs;
    std::string PlainText() const;
};

// The user-interface side: the same texts as UTF-8 strings.
class SNStringTools {
public:
    static std::string formatDuration(uint64_t milliseconds);
    static std::string formatDurationPrecise(uint64_t milliseconds);
    static std::string formatDurationLong(uint64_t milliseconds);
    static std::string formatFileSize(uint64_t bytes);
    static std::string formatSampleRate(uint32_t hertz);
    static std::string formatChannels(uint32_t count);
    static std::vector<std::string> channelModeLabels();
    static std::vector<std::string> channelModeLabelsNo0();
    static std::string formatBitRate(uint32_t bitsPerSecond);
    static std::string escapeCommandLineArg(const std::string& arg);
    // Text with "_RGB_-RGB-rrr-ggg-bbb" colour markers.
    static SNAttributedText importColorsW(const wchar_t* text);
};
