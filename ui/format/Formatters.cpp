/*
 * Turns cell values into display text and typed text back into values, for sizes, decibels,
 * frequencies, hexadecimal numbers, durations and text with visible blanks. For display, a helper
 * such as UnsignedOf or DoubleOf first reduces the variant to one kind, which is then formatted.
 * Typed numbers are read as far as they go, the rest is ignored, and values outside the bounds are
 * clamped. Refusal is left for typed file sizes and for times with more than three parts. out and
 * error may be null, and out is written only on acceptance. CDTimeFormatter works in seconds on
 * top of the millisecond code of SNCTimeFormatter.
 */
#include "ui/format/Formatters.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/text/DisplayText.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

bool EndsWith(const std::string& s, const char* suffix) {
    const std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The leading signed decimal integer of a text (blanks before it skipped);
// 0 without digits, saturated at the 64-bit range.
int64_t LeadingInteger(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    uint64_t v = 0;
    bool saturated = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(s[i] - '0');
        // Tests before multiplying, so v never passes the int64 maximum. After 922337203685477580
        // a digit 7 still fits and gives exactly that maximum, while an 8 saturates. The loop goes
        // on, but later digits no longer matter.
        if (v > (uint64_t(std::numeric_limits<int64_t>::max()) - digit) / 10)
            saturated = true;
        else
            v = v * 10 + digit;
    }
    if (saturated)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return negative ? -int64_t(v) : int64_t(v);
}

// The leading decimal number of a text: sign, digits, a fraction and an
// exponent; 0 without digits.  Words such as "inf" or "nan" and hexadecimal
// forms are not numbers here.
double LeadingDecimal(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    const size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return 0;
    // An exponent is taken only when a digit follows: "2e3" reads as 2000, while "3e" and "3e+"
    // read as 3.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            ++j;
        if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
            while (j < s.size() && s[j] >= '0' && s[j] <= '9')
                ++j;
            i = j;
        }
    }
    // strtod gets only the scanned piece, since by itself it would also accept "inf", "nan" and
    // hexadecimal forms. Of "0x10" only "0" arrives here.
    return strtod(s.substr(start, i - start).c_str(), nullptr);
}

// What a number object answers to the unsigned accessors; nothing for text
// and for no value.
std::optional<uint64_t> UnsignedOf(const SNCFormatValue& v) {
    if (const auto* u = std::get_if<uint64_t>(&v))
        return *u;
    // A negative number wraps modulo 2^64, so -1 becomes 18446744073709551615.
    if (const auto* i = std::get_if<int64_t>(&v))
        return uint64_t(*i);
    if (const auto* d = std::get_if<double>(&v)) {
        // Written as a negated comparison so that NaN, for which every ordering test is false,
        // also gives 0.
        if (!(*d > 0))
            return 0;
        // As a double this constant is 2^64. Converting a double that large to uint64_t would be
        // undefined, so it is capped first.
        if (*d >= 18446744073709551615.0)
            return std::numeric_limits<uint64_t>::max();
        return uint64_t(*d);
    }
    return std::nullopt;
}

// The integer value of any object: numbers as they are, text by its leading
// integer, nothing as 0.
int64_t IntegerOf(const SNCFormatValue& v) {
    // Values above the int64 maximum are capped instead of turning negative.
    if (const auto* u = std::get_if<uint64_t>(&v))
        return *u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(*u);
    if (const auto* i = std::get_if<int64_t>(&v))
        return *i;
    if (const auto* d = std::get_if<double>(&v)) {
        // NaN is the one value that differs from itself.
        if (!(*d == *d))
            return 0;
        // The constant is 2^63, the first double beyond int64_t. The cast below is reached only by
        // values that fit.
        if (*d >= 9.2233720368547758e18)
            return std::numeric_limits<int64_t>::max();
        if (*d <= -9.2233720368547758e18)
            return std::numeric_limits<int64_t>::min();
        return int64_t(*d);
    }
    if (const auto* s = std::get_if<std::string>(&v))
        return LeadingInteger(*s);
    return 0;
}

double DoubleOf(const SNCFormatValue& v) {
    if (const auto* u = std::get_if<uint64_t>(&v))
        return double(*u);
    if (const auto* i = std::get_if<int64_t>(&v))
        return double(*i);
    if (const auto* d = std::get_if<double>(&v))
        return *d;
    if (const auto* s = std::get_if<std::string>(&v))
        return LeadingDecimal(*s);
    return 0;
}

std::string TextOf(const SNCFormatValue& v) {
    if (const auto* s = std::get_if<std::string>(&v))
        return *s;
    if (const auto* u = std::get_if<uint64_t>(&v))
        return std::to_string(*u);
    if (const auto* i = std::get_if<int64_t>(&v))
        return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) {
        char buf[64];
        // %g keeps six significant digits, so 1234567.0 is shown as "1.23457e+06".
        snprintf(buf, sizeof buf, "%g", *d);
        return buf;
    }
    return {};
}

void Accept(std::string* error) {
    if (error)
        error->clear();
}

bool Refuse(std::string* error, const char* text) {
    if (error)
        *error = text;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- file size

std::string SNCFileSizeFormatter::formatValue(uint64_t bytes) const {
    if (bytes == 0 && blankIfNull)
        return {};
    return SNStringTools::formatFileSize(bytes);
}

std::string SNCFileSizeFormatter::stringForObjectValue(const SNCFormatValue& value) const {
    // Text and an empty value give no number and show as an empty cell, whatever blankIfNull says.
    const std::optional<uint64_t> bytes = UnsignedOf(value);
    return bytes ? formatValue(*bytes) : std::string();
}

bool SNCFileSizeFormatter::getObjectValue(SNCFormatValue*, const std::string&, std::string* error) const {
    return Refuse(error, "Unsupported");
}

// ---------------------------------------------------------------- decibels

std::string SNCDecibelFormatter::formatNumber(double value) {
    char buf[64];
    // The range test must come first, because casting a double outside int32_t is undefined. Whole
    // numbers lose their decimals: 3.0 gives "3" and -1.5 gives "-1.50". NaN fails the test and
    // takes the other branch.
    if (std::fabs(value) < 2147483648.0 && value == double(int32_t(value)))
        snprintf(buf, sizeof buf, "%i", int32_t(value));
    else
        snprintf(buf, sizeof buf, "%.02f", value);
    return buf;
}

std::string SNCDecibelFormatter::stringForObjectValue(const SNCFormatValue& value) const {
    return formatNumber(DoubleOf(value)) + " dB";
}

bool SNCDecibelFormatter::getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const {
    std::string t = Trimmed(LowerAscii(text));
    // " -3 DB " becomes "-3 db", then "-3". The second trim removes the blank between number and
    // unit.
    if (EndsWith(t, "db"))
        t = Trimmed(t.substr(0, t.size() - 2));
    // Text without a number reads as 0, which the bounds may then move. The maximum is applied
    // last, so it wins if the bounds cross.
    double v = LeadingDecimal(t);
    if (minValue && v < *minValue)
        v = *minValue;
    if (maxValue && v > *maxValue)
        v = *maxValue;
    // The value is stored as a double, also for a whole number.
    if (out)
        *out = v;
    Accept(error);
    return true;
}

// ---------------------------------------------------------------- frequency

std::string SNCFrequencyFormatter::formatNumber(int64_t value) {
    return std::to_string(value < 0 ? 0 : value);
}

std::string SNCFrequencyFormatter::stringForObjectValue(const SNCFormatValue& value) const {
    return formatNumber(IntegerOf(value)) + " Hz";
}

bool SNCFrequencyFormatter::getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const {
    std::string t = Trimmed(LowerAscii(text));
    int64_t multiplier = 1;
    // The three-letter units are tested before "hz", because they end in "hz" too. "48 kHz" leaves
    // "48 " with the multiplier 1000 and gives 48000.
    if (EndsWith(t, "ghz") || EndsWith(t, "mhz") || EndsWith(t, "khz")) {
        const char unit = t[t.size() - 3];
        multiplier = unit == 'g' ? 1000000000 : unit == 'm' ? 1000000 : 1000;
        t.resize(t.size() - 3);
    } else if (EndsWith(t, "hz")) {
        t.resize(t.size() - 2);
    }
    const int64_t number = LeadingInteger(Trimmed(t));
    int64_t v = 0;
    // On overflow v would hold a wrapped product, so it is set to the end of the range on the side
    // of the number's sign. The multiplier is always positive.
    if (__builtin_mul_overflow(number, multiplier, &v))
        v = number < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (minValue && v < *minValue)
        v = *minValue;
    if (maxValue && v > *maxValue)
        v = *maxValue;
    if (out)
        *out = v;
    Accept(error);
    return true;
}

// ---------------------------------------------------------------- hexadecimal

std::string SNCHexFormatter::importVal(uint64_t value) const {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (digits) {
        // Goes from the highest wanted digit down. Value 0x2A with four digits gives "002A"; with
        // one digit only the lowest, "A", remains. From i = 16 on the shift would reach 64 bits,
        // which is undefined, so those places are plain zeros.
        for (int i = *digits - 1; i >= 0; --i)
            out += i < 16 ? kHex[(value >> (4 * i)) & 15] : '0';
        return out;
    }
    // The body runs before the test, so 0 gives "0" and not an empty text. Digits come out lowest
    // first and are therefore inserted at the front.
    do {
        out.insert(out.begin(), kHex[value & 15]);
        value >>= 4;
    } while (value);
    return out;
}

std::string SNCHexFormatter::stringForObjectValue(const SNCFormatValue& value) const {
    const std::optional<uint64_t> v = UnsignedOf(value);
    return v ? importVal(*v) : std::string();
}

bool SNCHexFormatter::getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const {
    uint64_t v = 0;
    // Reading ends at the first character that is not a hexadecimal digit: "1Fz" gives 31, and
    // empty text gives 0.
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = (v << 4) | uint64_t(d);
    }
    if (out)
        *out = v;
    Accept(error);
    return true;
}

// ---------------------------------------------------------------- durations

std::string SNCTimeFormatter::formatValueMS(uint64_t ms, bool forceHours) {
    const uint64_t seconds = ms / 1000 % 60, minutes = ms / 60000 % 60, hours = ms / 3600000, fraction = ms % 1000;
    char buf[64];
    // 3599999 ms is the last value below an hour, "59:59.999"; 3600000 gives "1:00:00". With
    // forceHours the hours are always shown, so 65250 gives "0:01:05.250".
    if (!forceHours && ms <= 3599999)
        snprintf(buf, sizeof buf, "%u:%02u", unsigned(minutes), unsigned(seconds));
    else
        snprintf(buf, sizeof buf, "%llu:%02u:%02u", (unsigned long long)hours, unsigned(minutes), unsigned(seconds));
    std::string text = buf;
    if (fraction != 0) {
        snprintf(buf, sizeof buf, ".%03u", unsigned(fraction));
        text += buf;
    }
    return text;
}

std::string SNCTimeFormatter::stringForObjectValue(const SNCFormatValue& value) const {
    const std::optional<uint64_t> u = UnsignedOf(value);
    // IntegerOf serves only text and empty values here, as UnsignedOf answers for each kind of
    // number. Text is read as a count of milliseconds, and a negative count becomes 0.
    return formatValueMS(u ? *u : uint64_t(std::max<int64_t>(0, IntegerOf(value))), true);
}

bool SNCTimeFormatter::getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at each colon and keeps empty parts. There is always at least one part, so
    // parts.back() below is valid even for empty text.
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (parts.size() > 3)
        return Refuse(error, "Invalid time format!");
    int64_t hours = 0, minutes = 0;
    // Parts are assigned from the right: the last is seconds, the one before it minutes, and the
    // first of three hours. Only the seconds may carry a fraction.
    double seconds = LeadingDecimal(parts.back());
    if (parts.size() >= 2)
        minutes = LeadingInteger(parts[parts.size() - 2]);
    if (parts.size() == 3)
        hours = LeadingInteger(parts[0]);
    // Parts out of range are clamped, not carried over: "1:75" becomes one minute and 59 seconds.
    // The cap on hours further down stops one hour short of the limit, which leaves room for the
    // minutes and seconds.
    hours = std::max<int64_t>(hours, 0);
    minutes = std::clamp<int64_t>(minutes, 0, 59);
    seconds = std::clamp(seconds, 0.0, 59.0);
    // Past this many hours the milliseconds leave the 64-bit range.
    hours = std::min<int64_t>(hours, int64_t(std::numeric_limits<uint64_t>::max() / 3600000 - 1));
    // "1:02:03.5" gives 3600000 + 120000 + 3500 = 3723500. Adding 0.5 before floor rounds to the
    // nearest millisecond, as a decimal fraction times 1000 may land just below the whole number.
    if (out)
        *out = uint64_t(hours) * 3600000 + uint64_t(minutes) * 60000 + uint64_t(std::floor(seconds * 1000 + 0.5));
    Accept(error);
    return true;
}

std::string CDTimeFormatter::stringForObjectValue(const SNCFormatValue& value) const {
    const std::optional<uint64_t> seconds = UnsignedOf(value);
    // Text is shown unchanged instead of being read as a number, and an empty value shows as
    // nothing.
    if (!seconds)
        return TextOf(value);
    return SNCTimeFormatter::formatValueMS(*seconds * 1000, false);
}

bool CDTimeFormatter::getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const {
    SNCFormatValue ms;
    // A refusal passes its reason on through the same error pointer and leaves out untouched.
    if (!SNCTimeFormatter().getObjectValue(&ms, text, error))
        return false;
    // After acceptance ms holds a uint64_t, so std::get cannot throw. The division drops fractions
    // of a second: "1:02.9" is 62900 ms and gives 62.
    if (out)
        *out = std::get<uint64_t>(ms) / 1000;
    return true;
}

// ---------------------------------------------------------------- visible blanks

std::string SNTrailingDotsFormatter::overrideTrailing(const std::string& text) {
    static const char kDot[] = "\xC2\xB7";  // U+00B7 MIDDLE DOT
    size_t lead = 0;
    while (lead < text.size() && text[lead] == ' ')
        ++lead;
    // Text of blanks alone, or empty text, must leave here. The loop for trailing blanks has no
    // bound of its own and relies on meeting another character.
    if (lead == text.size()) {
        std::string dots;
        for (size_t i = 0; i < lead; ++i)
            dots += kDot;
        return dots;
    }
    size_t trail = 0;
    while (text[text.size() - 1 - trail] == ' ')
        ++trail;
    if (lead == 0 && trail == 0)
        return text;
    std::string out;
    for (size_t i = 0; i < lead; ++i)
        out += kDot;
    // Blanks inside the text stay as they are, and only the space character counts: " a b  "
    // becomes one dot, "a b" and two dots.
    out += text.substr(lead, text.size() - lead - trail);
    for (size_t i = 0; i < trail; ++i)
        out += kDot;
    return out;
}

std::string SNTrailingDotsFormatter::stringForObjectValue(const SNCFormatValue& value) const {
    return overrideTrailing(TextOf(value));
}

std::string SNTrailingDotsFormatter::editingStringForObjectValue(const SNCFormatValue& value) const {
    // Editing starts from the undotted text, because getObjectValue stores what it is given
    // unchanged and would keep the dots as real characters.
    return TextOf(value);
}

bool SNTrailingDotsFormatter::getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const {
    if (out)
        *out = text;
    Accept(error);
    return true;
}
