// Formatting and locale-independent number text for XStr.
#include "base/text/XStr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>

namespace {

// Width and precision stop growing here: enough for any real use, and no
// arithmetic overflow on absurd directives.
constexpr int kMaxWidth = 4096;
// More decimals than any double can carry.
constexpr int kMaxDecimals = 1100;

// Decimal digits of v, written backwards into the end of buf; returns the start.
wchar_t* UnsignedDigits(uint64_t v, wchar_t* end)
{
    wchar_t* q = end;
    // Testing after the body makes 0 come out as one digit instead of an empty text. A 64-bit
    // value takes up to 20 units, which the caller must have free below `end`; no terminator is
    // written here.
    do {
        *--q = static_cast<wchar_t>(L'0' + v % 10);
        v /= 10;
    } while (v);
    return q;
}

// Works backwards from `end` like UnsignedDigits, taking four bits per digit. It needs up to 16
// free units, gives "0" for 0 and leaves termination to the caller.
wchar_t* HexDigits(uint64_t v, wchar_t* end, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    wchar_t* q = end;
    do {
        *--q = static_cast<wchar_t>(digits[v & 15]);
        v >>= 4;
    } while (v);
    return q;
}

// Pads on the left only; a number wider than `width` is printed whole. `digits` is not terminated,
// so it goes through `tmp` to gain the NUL that Append needs. `count` must stay below 32; the
// 32-bit values FormatV passes need at most 10 digits.
void AppendPadded(XStr& out, const wchar_t* digits, int count, int width, wchar_t pad)
{
    for (int i = count; i < width; ++i)
        out.AppendChar(pad);
    wchar_t tmp[32];
    wmemcpy(tmp, digits, count);
    tmp[count] = 0;
    out.Append(tmp);
}

inline bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Reads up to the first unit that is not a hexadecimal digit and skips no prefix or spaces, so "1F
// h" gives 31 and "0x1F" gives 0. Past 16 digits the earliest ones are shifted out at the top.
// Null gives 0.
uint64_t ParseHex(const wchar_t* t)
{
    uint64_t v = 0;
    if (!t)
        return 0;
    for (; *t; ++t) {
        int d = HexDigitValue(*t);
        if (d < 0)
            break;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

// The number part of ToDouble on the text from `t` to `end`.
double ParseDecimal(const wchar_t* t, const wchar_t* end)
{
    while (t < end && *t == L' ')
        ++t;
    // Only the part up to the next space counts: "12 34" is read as 12.
    const wchar_t* stop = t;
    while (stop < end && *stop != L' ' && *stop != 0)
        ++stop;
    end = stop;
    if (t < end && *t == L'+')
        ++t;
    bool negative = false;
    if (t < end && *t == L'-') {
        negative = true;
        ++t;
    }
    double value = 0;
    while (t < end && IsDigit(*t)) {
        value = value * 10 + (*t - L'0');
        ++t;
    }
    if (t < end && *t == L'.') {
        double fraction = 0;
        // Going from the last digit back to the point lets each step divide by 10 without tracking
        // a scale: for ".25", 5 gives 0.5, then (0.5 + 2) / 10 gives 0.25.
        for (const wchar_t* q = end - 1; q > t && IsDigit(*q); --q)
            fraction = (fraction + (*q - L'0')) / 10;
        value += fraction;
    }
    return negative ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Formatting

void XStr::FormatV(XStr& target, const wchar_t* format, va_list argList)
{
    // The result is built apart from `target`, because a %s argument may point into the text of
    // `target` itself; that text has to stay intact until every argument has been read.
    XStr out;
    if (!format) {
        target.Empty();
        return;
    }
    va_list args;
    // Arguments are taken from a copy, so the caller's list is not advanced and the caller still
    // has to end it. The null-format return comes earlier, so it has no copy to release.
    va_copy(args, argList);
    size_t flen = wcslen(format);
    out.Grow(static_cast<int>(flen < 64 ? 64 : flen + flen / 2), 0);
    const wchar_t* f = format;
    bool failed = false;
    while (*f && !failed) {
        if (*f != L'%') {
            const wchar_t* run = f;
            while (*f && *f != L'%')
                ++f;
            out.AppendUnits(run, f - run, 1);
            continue;
        }
        ++f;
        int width = 0;
        int precision = 6;
        bool dot = false;
        bool plus = false;
        int longness = 0;  // 'l', 'z', 'L', 'j', 't', 'q' ask for a 64-bit argument
        wchar_t pad = L' ';
        for (;;) {
            wchar_t c = *f;
            // A format that ends inside a directive fails as a whole. `f` is left on the
            // terminator and never moves past it.
            if (c == 0) {
                failed = true;
                break;
            }
            ++f;
            if (IsDigit(c)) {
                int d = c - L'0';
                if (!dot) {
                    // A zero counts as the padding flag only before any other width digit: "%05d"
                    // sets zero padding and width 5, while in "%10d" the 0 follows the 1 and makes
                    // the width 10.
                    if (d == 0 && width == 0)
                        pad = L'0';
                    else
                        width = std::min(kMaxWidth, width * 10 + d);
                } else {
                    precision = std::min(kMaxWidth, precision * 10 + d);
                }
                continue;
            }
            if (c == L'.') {
                if (dot) {
                    failed = true;
                    break;
                }
                dot = true;
                // The default of 6 must be dropped before digits accumulate, otherwise "%.2f"
                // would ask for 62 decimals. A point with no digits after it means no decimals.
                precision = 0;
                continue;
            }
            if (c == L'+') {
                plus = true;
                continue;
            }
            if (c == L'%') {
                out.AppendChar(L'%');
                break;
            }
            // Takes a wide string with or without a size letter. Width and precision are parsed
            // but have no effect here or for %c.
            if (c == L's') {
                const wchar_t* s = va_arg(args, const wchar_t*);
                out.Append(s);  // a null text prints nothing
                break;
            }
            if (c == L'c') {
                out.AppendChar(static_cast<wchar_t>(va_arg(args, int)));
                break;
            }
            if (c == L'd' || c == L'i' || c == L'u' || c == L'x' || c == L'X') {
                uint32_t bits = longness ? static_cast<uint32_t>(va_arg(args, unsigned long long))
                                         : static_cast<uint32_t>(va_arg(args, unsigned int));
                wchar_t buf[24];
                wchar_t* end = buf + 24;
                if (c == L'd' || c == L'i') {
                    int32_t v = static_cast<int32_t>(bits);
                    // Negating in unsigned arithmetic also covers the lowest value: -2147483648
                    // gives the magnitude 2147483648, which a signed negation could not hold.
                    uint32_t mag = v < 0 ? 0u - bits : bits;
                    wchar_t sign = v < 0 ? L'-' : (plus ? L'+' : 0);
                    wchar_t* q = UnsignedDigits(mag, end);
                    int n = static_cast<int>(end - q);
                    // The sign uses up one column. Zeros go after it and spaces before it, so -42
                    // becomes "-0042" with "%05d" and "  -42" with "%5d".
                    if (sign && width)
                        --width;
                    if (sign && pad == L'0')
                        out.AppendChar(sign);
                    for (int i = n; i < width; ++i)
                        out.AppendChar(pad);
                    if (sign && pad != L'0')
                        out.AppendChar(sign);
                    out.AppendUnits(q, n, 1);
                } else if (c == L'u') {
                    wchar_t* q = UnsignedDigits(bits, end);
                    AppendPadded(out, q, static_cast<int>(end - q), width, pad);
                } else {
                    wchar_t* q = HexDigits(bits, end, c == L'X');
                    AppendPadded(out, q, static_cast<int>(end - q), width, pad);
                }
                break;
            }
            if (c == L'f') {
                double v = longness == 2 ? static_cast<double>(va_arg(args, long double))
                                         : va_arg(args, double);
                // Only the plus is added here, since FromDouble writes the minus itself. Zero gets
                // no plus, unlike with %d, where "%+d" prints "+0".
                if (plus && v > 0)
                    out.AppendChar(L'+');
                XStr num = XStr::FromDouble(precision, true, v);
                out.AppendUnits(num.p, num.NumChars - 1, 1);
                break;
            }
            if (c == L'l' || c == L'z' || c == L'j' || c == L't' || c == L'q')
                longness = longness ? longness : 1;
            else if (c == L'L')
                longness = 2;
            // anything else is skipped and the directive goes on
        }
    }
    va_end(args);
    // A malformed format leaves `target` empty, not holding the part formatted so far.
    if (failed) {
        target.Empty();
        return;
    }
    target = static_cast<XStr&&>(out);  // UserData of the result is 0
}

void XStr::Format(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(*this, format, args);
    va_end(args);
}

XStr XStrFormat(const wchar_t* format, ...)
{
    XStr s;
    va_list args;
    va_start(args, format);
    XStr::FormatV(s, format, args);
    va_end(args);
    return s;
}

// Delegating to the default constructor first gives FormatV a valid empty string to assign to or
// empty.
XStr::XStr(const wchar_t* format, va_list args) : XStr()
{
    FormatV(*this, format, args);
}

// ---------------------------------------------------------------------------
// Numbers to text

XStr::XStr(int value) : XStr(FromInt64(value)) {}
XStr::XStr(long value) : XStr(FromInt64(value)) {}
XStr::XStr(long long value) : XStr(FromInt64(value)) {}

XStr XStr::FromInt64(int64_t value)
{
    wchar_t buf[24];
    wchar_t* end = buf + 23;
    *end = 0;
    // Unsigned negation keeps the lowest 64-bit value correct. Its 19 digits, the sign and the
    // terminator fit in the 24 units.
    uint64_t mag = value < 0 ? 0ull - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    wchar_t* q = UnsignedDigits(mag, end);
    if (value < 0)
        *--q = L'-';
    return XStr(q);
}

XStr XStr::FromUInt64(uint64_t value)
{
    wchar_t buf[24];
    wchar_t* end = buf + 23;
    *end = 0;
    return XStr(UnsignedDigits(value, end));
}

XStr XStr::FromUInt32(uint32_t value)
{
    return FromUInt64(value);
}

XStr XStr::FromDouble(int decimals, bool keepZeros, double value)
{
    if (decimals < 0)
        decimals = 0;
    if (decimals > kMaxDecimals)
        decimals = kMaxDecimals;
    if (std::isnan(value))
        return XStr(L"nan");
    if (std::isinf(value))
        return XStr(value < 0 ? L"-inf" : L"inf");

    // Values below 1 are raised by 1 so that the scaled integer keeps the zeros after the point;
    // the first digit is lowered again below. With two decimals 0.05 becomes 1.05, "105", "005"
    // and then "0.05"; 0.999 becomes "200", "100" and "1.00".
    double a = std::fabs(value);
    bool belowOne = a < 1;
    if (belowOne)
        a += 1;
    double m = std::pow(10.0, decimals);
    // With 0.49 an exact half is not rounded up: for no decimals 2.5 gives 2 and 2.6 gives 3.
    double x = a * m + 0.49;
    std::string digits;
    // The bound is 2^64, above which the conversion to uint64_t would be undefined. A large
    // `decimals` also ends up in the other branch, even when the power of ten overflows to
    // infinity.
    if (x < 18446744073709551616.0) {
        // The usual display rounding: add 0.49 and truncate.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(x));
        digits.assign(buf, r.ptr);
        if (belowOne)
            digits[0] = static_cast<char>(digits[0] - 1);
        // `a` is at least 1 here, so there are always more than `decimals` digits and the position
        // cannot go below 1. With no decimals the point lands at the end, where it shields the
        // zeros of "100." from the trimming below.
        digits.insert(digits.size() - decimals, 1, '.');
    } else {
        // Beyond the 64-bit range: exact fixed-point text of the value.
        std::string buf(static_cast<size_t>(decimals) + 400, '\0');
        // Formats the plain absolute value, not the raised `a`, so no first digit has to be
        // lowered. The largest double has 309 digits before the point, which fits in the 400 units
        // of room beyond the decimals.
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value),
                               std::chars_format::fixed, decimals);
        digits.assign(buf.data(), r.ptr);
        if (decimals == 0)
            digits.push_back('.');
    }
    if (!keepZeros) {
        // Zeros are removed only back to the point, then the point itself goes: "1.50" becomes
        // "1.5" and "2.00" becomes "2".
        size_t n = digits.size();
        while (n > 0 && digits[n - 1] == '0')
            --n;
        if (n > 0 && digits[n - 1] == '.')
            --n;
        digits.resize(n);
    } else if (decimals == 0 && !digits.empty() && digits.back() == '.') {
        // The point appended for no decimals is part of the text only while
        // trailing zeros are removed afterwards.
        digits.pop_back();
    }
    // Never "-0": a sign only in front of a value that shows a non-zero digit.
    bool nonZero = digits.find_first_of("123456789") != std::string::npos;
    // The sign depends on the rounded digits, not on the value: -0.001 with two decimals prints
    // "0.00".
    if (value < 0 && nonZero)
        digits.insert(digits.begin(), '-');
    return XStr(digits.c_str(), false);
}

XStr XStr::FromDouble(double value, int decimals, bool keepZeros)
{
    return FromDouble(decimals, keepZeros, value);
}

XStr XStr::FromHex32(uint32_t value)
{
    return FromHex(value, 8);
}

// Gives exactly `digits` digits: 0x1234 with 2 gives "34", and counts above 16 keep leading zeros.
// The loop stops at 16 because a shift by 64 bits or more is undefined. A count below 1 gives an
// empty string.
XStr XStr::FromHex(uint64_t value, int digits)
{
    XStr r;
    if (digits < 1)
        return r;
    r.SetLength(digits, true, L'0');
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    for (int i = 0; i < digits && i < 16; ++i)
        r.p[digits - 1 - i] = kDigits[(value >> (4 * i)) & 15];
    return r;
}

XStr XStr::HexString(uint64_t value)
{
    wchar_t buf[20];
    wchar_t* end = buf + 19;
    *end = 0;
    return XStr(HexDigits(value, end, true));
}

// Bytes appear in memory order, high half first: 0x0A, 0xFF gives "0AFF". SetLength must run
// before the loop, which writes straight into the buffer.
XStr XStr::FromBytesHex(const void* bytes, size_t n)
{
    XStr r;
    if (!bytes || n == 0)
        return r;
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    r.SetLength(static_cast<int>(n * 2), true, L'0');
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        r.p[2 * i] = kDigits[b[i] >> 4];
        r.p[2 * i + 1] = kDigits[b[i] & 15];
    }
    return r;
}

// ---------------------------------------------------------------------------
// Text to numbers

int64_t XStr::ToInt64() const
{
    const wchar_t* t = p;
    while (*t == L' ')
        ++t;
    bool negative = false;
    if (*t == L'-' || *t == L'+') {
        negative = *t == L'-';
        ++t;
    }
    // Accumulating unsigned makes an overlong number wrap instead of overflowing a signed type,
    // and lets "-9223372036854775808" be read exactly. Reading ends at the first non-digit; with
    // no digits the result is 0.
    uint64_t v = 0;
    for (; IsDigit(*t); ++t)
        v = v * 10 + static_cast<uint64_t>(*t - L'0');
    return static_cast<int64_t>(negative ? 0ull - v : v);
}

uint64_t XStr::ToUInt64() const
{
    const wchar_t* t = p;
    while (*t == L' ')
        ++t;
    // A minus is not accepted, so "-5" stops at once and gives 0.
    if (*t == L'+')
        ++t;
    uint64_t v = 0;
    for (; IsDigit(*t); ++t)
        v = v * 10 + static_cast<uint64_t>(*t - L'0');
    return v;
}

// True for a non-zero leading integer, so "2" and "-1" count while "0.5" does not, or for the word
// alone in any letter case.
bool XStr::ToBool() const
{
    return ToInt64() != 0 || XStrEqualNoCase(p, L"tRue");
}

double XStr::ToDouble() const
{
    return ParseDecimal(p, p + wcslen(p));
}

double XStr::ToDoubleExp() const
{
    const wchar_t* e = wcschr(p, L'e');
    if (!e)
        e = wcschr(p, L'E');
    if (!e)
        return ToDouble();
    // The mantissa range ends at the letter and the exponent is parsed with its own sign: "1.5e3"
    // gives 1.5 x 1000. With nothing after the letter the exponent is 0, so the mantissa is
    // returned unchanged.
    double mantissa = ParseDecimal(p, e);
    double exponent = ParseDecimal(e + 1, e + 1 + wcslen(e + 1));
    return mantissa * std::pow(10.0, exponent);
}

uint64_t XStr::HexToUInt64() const
{
    return ParseHex(p);
}

// Keeps the low 32 bits, so "123456789" gives 0x23456789.
uint32_t XStr::HexToUInt() const
{
    return static_cast<uint32_t>(ParseHex(p));
}

int HexDigitValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

uint64_t HexToUInt64(const wchar_t* text)
{
    return ParseHex(text);
}

bool HexToBytes(const wchar_t* text, uint8_t* out, int n)
{
    if (!text)
        return false;
    // The length is checked before anything is written, which leaves `out` untouched on failure
    // and guarantees that both units of every pair exist.
    size_t len = wcslen(text);
    if (n < 0 || len / 2 != static_cast<size_t>(n))
        return false;
    for (int i = 0; i < n; ++i) {
        // The terminator limits ParseHex to these two digits; given the text itself it would read
        // on into the following pairs.
        wchar_t pair[3] = {text[2 * i], text[2 * i + 1], 0};
        out[i] = static_cast<uint8_t>(ParseHex(pair));
    }
    return true;
}
