/*
 * Provides text and byte-buffer helpers: searches, number formatting and parsing, URL and HTML
 * encoding, trimming and splitting, and a small scanf-like pattern matcher. Many public functions
 * are thin forms over a shared body: strFind and strRFind cut their lengths at the terminator and
 * pass on to the memory searches, the URL encoders differ only in the bytes they keep and in how
 * they write a blank, and both decoders share one loop. The number parsers leave checking to the
 * digit functions, which throw at the first bad character. Nothing is remembered between calls.
 */
#include "kz/core/KZString.h"

#include "kz/core/KZExceptions.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

namespace KZ {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Digits are built backwards in a scratch buffer of max(64, minDigits + 1)
// bytes and copied once.
std::string toBase(std::uint64_t value, unsigned minDigits, unsigned base, bool upper)
{
    if (minDigits == 0)
        minDigits = 1;
    // 64 places are more than the 20 digits of the largest 64-bit decimal value; only a longer
    // padding needs a bigger buffer.
    const std::size_t cap = minDigits + 1 > 64 ? minDigits + 1 : 64;
    std::string scratch(cap, '0');
    std::size_t pos = cap;
    // The test comes after the first digit so that zero still yields "0". For 255 in base 16 with
    // four digits this loop leaves "ff" and the padding below makes it "00ff".
    do {
        scratch[--pos] = hexDigitChar(static_cast<unsigned>(value % base), upper);
        value /= base;
    } while (value != 0);
    while (cap - pos < minDigits)
        scratch[--pos] = '0';
    return scratch.substr(pos);
}

// Unsigned 64-bit decimal of exactly len bytes; empty text is 0.
std::uint64_t parseDecimal64(const char* text, std::size_t len)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint64_t digit = decimalDigitValue(text[i]);
        // The limit is tested before multiplying, so nothing can wrap. After 1844674407370955161 a
        // 5 is still accepted and gives UINT64_MAX, while a 6 throws.
        if (value > (UINT64_MAX - digit) / 10)
            throwOverflow();
        value = value * 10 + digit;
    }
    return value;
}

void appendPercent(std::string& out, unsigned char c, bool upper = true)
{
    out += '%';
    out += hexDigitChar(c >> 4, upper);
    out += hexDigitChar(c & 15, upper);
}

// Shared body of the URL encoders: runs of kept bytes are copied in one
// append. A null spaceText encodes a blank like any other byte.
template <typename Keep>
void encodeInto(std::string& out, const unsigned char* p, std::size_t len, Keep keep,
                const char* spaceText, bool upperHex = true)
{
    // runStart marks the first kept byte not yet copied. With "+" as spaceText and letters kept,
    // "a b&c" becomes "a+b%26c": the blank and the ampersand each flush the run before them, and
    // the last append adds the "c".
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (keep(p[i]))
            continue;
        out.append(reinterpret_cast<const char*>(p) + runStart, i - runStart);
        if (p[i] == ' ' && spaceText)
            out += spaceText;
        else
            appendPercent(out, p[i], upperHex);
        runStart = i + 1;
    }
    out.append(reinterpret_cast<const char*>(p) + runStart, len - runStart);
}

std::string escapeHtml(const char* cstr, bool escapeApostrophe)
{
    std::string out;
    if (!cstr)
        return out;
    // Unchanged text is copied in runs, each flushed when a character needs replacing. The text is
    // read once and existing entities are not recognised, so "&lt;" becomes "&amp;lt;".
    const char* run = cstr;
    for (const char* p = cstr; *p; ++p) {
        const char* repl = nullptr;
        switch (*p) {
        case '"': repl = "&quot;"; break;
        case '&': repl = "&amp;"; break;
        case '\'': repl = escapeApostrophe ? "&apos;" : nullptr; break;
        case '<': repl = "&lt;"; break;
        case '>': repl = "&gt;"; break;
        default: break;
        }
        if (!repl)
            continue;
        out.append(run, p - run);
        out += repl;
        run = p + 1;
    }
    out += run;
    return out;
}

} // namespace

// ---- searches --------------------------------------------------------------

std::size_t strFindChar(const char* s, char c, std::size_t pos)
{
    const std::size_t len = std::strlen(s);
    // Searching for NUL is a miss by rule; the terminator does not count as part of the text.
    if (c == 0 || pos >= len)
        return npos;
    const void* hit = std::memchr(s + pos, c, len - pos);
    return hit ? static_cast<const char*>(hit) - s : npos;
}

std::size_t strFindChar(const char* s, std::size_t len, char c, std::size_t pos)
{
    if (c == 0)
        return npos;
    // The scan ends at len or at a NUL, whichever comes first, so the text needs no terminator
    // within len bytes.
    for (std::size_t i = pos; i < len && s[i] != 0; ++i)
        if (s[i] == c)
            return i;
    return npos;
}

std::size_t strFindCharOrEnd(const char* s, char c, std::size_t pos)
{
    const std::size_t len = std::strlen(s);
    const std::size_t hit = strFindChar(s, c, pos);
    return hit == npos ? len : hit;
}

std::size_t strFindOrEnd(const char* s, const char* needle, std::size_t pos)
{
    const std::size_t len = std::strlen(s);
    // A start at or past the end yields the length, which lets a caller cut the text at the result
    // without testing for a miss.
    if (pos >= len)
        return pos > len ? len : pos;
    if (*needle == 0)
        return pos;
    const char* hit = std::strstr(s + pos, needle);
    return hit ? static_cast<std::size_t>(hit - s) : len;
}

std::size_t strFind(const char* s, const char* needle, std::size_t pos)
{
    return strFind(s, npos, needle, npos, pos);
}

std::size_t strFind(const char* s, std::size_t sLen, const char* needle, std::size_t nLen,
                    std::size_t pos)
{
    // The given lengths are upper limits: a NUL inside them ends the text earlier. This is how the
    // short form can pass npos for both.
    sLen = strnlen(s, sLen);
    nLen = strnlen(needle, nLen);
    if (sLen < nLen || sLen - nLen < pos)
        return npos;
    return memFind(s, sLen, needle, nLen, pos);
}

std::size_t strRFindChar(const char* s, char c, std::size_t pos)
{
    return strRFindChar(s, npos, c, pos);
}

std::size_t strRFindChar(const char* s, std::size_t len, char c, std::size_t pos)
{
    len = strnlen(s, len);
    if (len == 0 || c == 0)
        return npos;
    // pos is the highest index considered, not a count. In "a.b.c" a search for '.' with pos 2
    // looks at index 2, then 1, and returns 1.
    std::size_t i = pos < len - 1 ? pos : len - 1;
    // The index is unsigned, so the loop has to leave at 0 by a test in its body; a condition of i
    // >= 0 would hold forever.
    for (;; --i) {
        if (s[i] == c)
            return i;
        if (i == 0)
            return npos;
    }
}

std::size_t strRFind(const char* s, const char* needle, std::size_t pos)
{
    return strRFind(s, npos, needle, npos, pos);
}

std::size_t strRFind(const char* s, std::size_t sLen, const char* needle, std::size_t nLen,
                     std::size_t pos)
{
    sLen = strnlen(s, sLen);
    nLen = strnlen(needle, nLen);
    return memRFind(s, sLen, needle, nLen, pos);
}

std::size_t memFind(const void* buf, std::size_t len, const void* needle, std::size_t nLen,
                    std::size_t pos)
{
    // The first test keeps the unsigned subtraction from wrapping. With 5 bytes and a needle of 2
    // the last possible start is 3, so pos 4 is a miss; an empty needle is found at pos, up to and
    // including len.
    if (len < nLen || len - nLen < pos)
        return npos;
    if (nLen == 0)
        return pos;
    const auto* b = static_cast<const unsigned char*>(buf);
    const auto* n = static_cast<const unsigned char*>(needle);
    const void* hit = memmem(b + pos, len - pos, n, nLen);
    return hit ? static_cast<const unsigned char*>(hit) - b : npos;
}

std::size_t memRFind(const void* buf, std::size_t len, const void* needle, std::size_t nLen,
                     std::size_t pos)
{
    if (len < nLen)
        return npos;
    const auto* b = static_cast<const unsigned char*>(buf);
    const auto* n = static_cast<const unsigned char*>(needle);
    // The search starts at the last place where the needle still fits, or at pos if that is lower.
    // For "ab" in "abab", pos 1 gives 0 and pos 2 or more gives 2. An empty needle matches at
    // once.
    std::size_t i = len - nLen < pos ? len - nLen : pos;
    for (;; --i) {
        if (nLen == 0 || std::memcmp(b + i, n, nLen) == 0)
            return i;
        if (i == 0)
            return npos;
    }
}

std::size_t memFindChar(const void* buf, std::size_t len, char c, std::size_t pos)
{
    if (pos >= len)
        return npos;
    const auto* b = static_cast<const unsigned char*>(buf);
    // Unlike strFindChar, this also finds a NUL, because a buffer may hold zero bytes as data.
    const void* hit = std::memchr(b + pos, static_cast<unsigned char>(c), len - pos);
    return hit ? static_cast<const unsigned char*>(hit) - b : npos;
}

// ---- digits and numbers ----------------------------------------------------

unsigned decimalDigitValue(char c)
{
    // The decimal parsers rely on this throw as their only character check; a blank or a second
    // sign ends up here too.
    if (!isDigit(static_cast<unsigned char>(c)))
        throwInvalidInput();
    return static_cast<unsigned>(c - '0');
}

unsigned hexDigitValue(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (isDigit(u))
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    throwInvalidInput();
}

char hexDigitChar(unsigned v, bool upper)
{
    static const char lowerDigits[] = "0123456789abcdef";
    static const char upperDigits[] = "0123456789ABCDEF";
    // The mask keeps the index inside the table, so only the low four bits of v count.
    return (upper ? upperDigits : lowerDigits)[v & 15];
}

char decimalDigitChar(unsigned v) { return static_cast<char>('0' + v % 10); }

std::string toDecimal(std::uint64_t value, unsigned minDigits)
{
    return toBase(value, minDigits, 10, false);
}

std::string toHex(std::uint64_t value, unsigned minDigits, bool upper)
{
    return toBase(value, minDigits, 16, upper);
}

std::string toDecimalSigned(std::int64_t value)
{
    if (value >= 0)
        return toDecimal(static_cast<std::uint64_t>(value));
    // Magnitude in unsigned arithmetic so that INT64_MIN works.
    return "-" + toDecimal(0 - static_cast<std::uint64_t>(value));
}

std::string toFixed(double v, unsigned minIntDigits, unsigned fracDigits)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    std::string out;
    out.reserve(32);
    if (v < 0)
        out += '-';
    if (fracDigits > 19)
        fracDigits = 19; // 10^19 is the largest power of ten in 64 bits
    std::uint64_t scale = 1;
    for (unsigned i = 0; i < fracDigits; ++i)
        scale *= 10;
    // Rounding works on the magnitude, so halves go away from zero, and on the whole scaled
    // number, so a carry reaches the integer part: 1.96 with one digit becomes 20, which splits
    // into 2 and 0.
    const double scaled = std::floor(std::fabs(v) * static_cast<double>(scale) + 0.5);
    // Saturate: 2^64 as a double is the first value that does not fit.
    const std::uint64_t n =
        scaled >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
    out += toDecimal(n / scale, minIntDigits);
    if (fracDigits > 0) {
        // The padding restores zeros lost by the remainder: 1.05 with two digits is 105, and 105 %
        // 100 must print as "05", not "5".
        std::string frac = toDecimal(n % scale, fracDigits);
        const std::size_t last = frac.find_last_not_of('0');
        // Trailing zeros are dropped, so fracDigits is a maximum: 1.5 with three digits gives
        // "500" and prints as "1.5". If only zeros are left, the point goes as well and 2.0 prints
        // as "2".
        if (last != std::string::npos) {
            frac.resize(last + 1);
            out += '.';
            out += frac;
        }
    }
    return out;
}

std::string toText(double v)
{
    // Infinity has to leave before the scaling below, since dividing it by ten never brings it
    // down to 10.
    if (!std::isfinite(v))
        return toFixed(v, 1, 0);
    // Zero must return here: multiplied by ten it would never reach 1, and the first loop below
    // would not end.
    if (v == 0)
        return "0";
    std::string out;
    if (v < 0) {
        out += '-';
        v = -v;
    }
    int exponent = 0;
    // Values from 1e-9 to 1e9 are printed without an exponent. Others are scaled first, so 2.5e10
    // is divided ten times and prints as "2.5e+10". Either way toFixed gets at most 1e9, which
    // with nine decimals is 1e18 and fits its 64-bit number.
    if (v < 1e-9) {
        while (v < 1.0) {
            v *= 10;
            --exponent;
        }
    } else if (v > 1e9) {
        while (v > 10.0) {
            v /= 10;
            ++exponent;
        }
    }
    out += toFixed(v, 1, 9);
    if (exponent != 0) {
        out += 'e';
        if (exponent >= 1)
            out += '+';
        out += toDecimalSigned(exponent);
    }
    return out;
}

std::string bytesToHex(const std::uint8_t* data, std::size_t len, const char* separator,
                       bool upper)
{
    std::string out;
    const std::size_t sepLen = separator ? std::strlen(separator) : 0;
    out.reserve(len * (2 + sepLen));
    for (std::size_t i = 0; i < len; ++i) {
        // The separator goes between bytes only: 0A and FF with ":" give "0a:ff" in lower case.
        if (i > 0 && sepLen)
            out += separator;
        out += hexDigitChar(data[i] >> 4, upper);
        out += hexDigitChar(data[i] & 15, upper);
    }
    return out;
}

std::uint8_t parseHex(const char* text, std::size_t count)
{
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Another digit fits only while the value is at most 15. "0FF" passes because leading
        // zeros cost nothing, while "100" has reached 16 before its last digit and throws. No
        // digits give 0.
        if (value > 15)
            throwOverflow();
        value = value * 16 + hexDigitValue(text[i]);
    }
    return static_cast<std::uint8_t>(value);
}

std::int32_t parseDecimal32(const char* text, std::size_t len)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < len; ++i) {
        // The 64-bit value is at most 2147483647 before this step, so the product cannot wrap
        // before the check below sees it.
        value = value * 10 + decimalDigitValue(text[i]);
        if (value > 2147483647u)
            throwOverflow();
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t parseInt32(const char* text, std::size_t len)
{
    // Negating cannot overflow, because parseDecimal32 returns 0 to 2147483647. One sign is taken
    // here; a second one reaches the digit check and throws.
    if (len > 0 && text[0] == '-')
        return -parseDecimal32(text + 1, len - 1);
    if (len > 0 && text[0] == '+')
        return parseDecimal32(text + 1, len - 1);
    return parseDecimal32(text, len);
}

double parseDouble(const char* text, std::size_t len)
{
    bool negative = false;
    if (len > 0 && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        ++text;
        --len;
    }
    // The mantissa ends at the exponent marker, so a point is looked for only before it. "-1.5e3"
    // gives whole 1, fraction 5 with one digit, hence 1.5, then the sign and the factor 1000.
    std::size_t marker = memFindChar(text, len, 'e');
    if (marker == npos)
        marker = memFindChar(text, len, 'E');
    const std::size_t mantissaLen = marker == npos ? len : marker;

    double value;
    const std::size_t dot = memFindChar(text, mantissaLen, '.');
    if (dot != npos) {
        const std::size_t fracLen = mantissaLen - dot - 1;
        const double whole = static_cast<double>(parseDecimal64(text, dot));
        // The digit count, not the value, sets the scale, so the zero in "1.05" counts: 5 times
        // 10^-2. Either side of the point may be empty and is then 0, and each side must fit 64
        // bits.
        const double frac = static_cast<double>(parseDecimal64(text + dot + 1, fracLen));
        value = whole + frac * std::pow(10.0, -static_cast<double>(fracLen));
    } else {
        value = static_cast<double>(parseDecimal64(text, mantissaLen));
    }
    if (negative)
        value = -value;
    // A marker with nothing after it is ignored, so "5e" is 5. parseInt32 takes a sign, which lets
    // the "e+10" written by toText be read back.
    if (marker != npos && marker + 1 < len)
        value *= std::pow(10.0, parseInt32(text + marker + 1, len - marker - 1));
    return value;
}

// ---- encodings ---------------------------------------------------------------

bool isUrlUnreserved(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return isAlnum(u) || u == '-' || u == '.' || u == '_' || u == '~';
}

void appendFormEncoded(std::string& out, const void* data, std::size_t len)
{
    encodeInto(
        out, static_cast<const unsigned char*>(data), len,
        [](unsigned char c) { return isUrlUnreserved(static_cast<char>(c)); }, "+");
}

void appendFormEncoded(std::string& out, const char* cstr)
{
    appendFormEncoded(out, cstr, std::strlen(cstr));
}

void formEncode(std::string& out, const char* cstr)
{
    // The target is emptied first, so cstr must not point into out.
    out.clear();
    appendFormEncoded(out, cstr);
}

// Stricter than appendFormEncoded: '-', '.', '_' and '~' are percent-encoded too.
std::string formEncodeAlnum(const char* cstr)
{
    std::string out;
    encodeInto(
        out, reinterpret_cast<const unsigned char*>(cstr), std::strlen(cstr),
        [](unsigned char c) { return isAlnum(c); }, "+");
    return out;
}

// A blank becomes "%20" here, not "+". The test for 0 in the filter is needed because strchr also
// finds the terminator of its set and would report NUL as a kept byte.
std::string uriComponentEncode(const char* cstr)
{
    std::string out;
    encodeInto(
        out, reinterpret_cast<const unsigned char*>(cstr), std::strlen(cstr),
        [](unsigned char c) { return isAlnum(c) || (c != 0 && std::strchr("_-!.~'()*", c)); },
        "%20");
    return out;
}

void appendPercentEncoded(std::string& out, const void* data, std::size_t len,
                          bool (*keep)(unsigned char), bool upperHex)
{
    // With no text for a blank, keep alone decides about it; a blank that is not kept becomes
    // "%20".
    encodeInto(out, static_cast<const unsigned char*>(data), len, keep, nullptr, upperHex);
}

namespace {

// "%00" stays as it is: a NUL would cut the text short for every caller that
// passes it on as a C string.
std::string decodePercents(const char* p, const char* end, bool plusIsBlank)
{
    std::string out;
    // Text is decoded once from left to right, so "%2541" gives "%41" and not "A". An incomplete
    // or malformed sequence is no error: its '%' is copied and the following characters are looked
    // at as usual.
    for (; p < end; ++p) {
        if (*p == '+' && plusIsBlank) {
            out += ' ';
        } else if (*p == '%' && end - p >= 3 && isHexDigit(static_cast<unsigned char>(p[1])) &&
                   isHexDigit(static_cast<unsigned char>(p[2])) &&
                   (hexDigitValue(p[1]) | hexDigitValue(p[2])) != 0) {
            // The loop's own step covers the '%', so p advances by the two digits only.
            out += static_cast<char>(hexDigitValue(p[1]) * 16 + hexDigitValue(p[2]));
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

} // namespace

std::string percentDecode(const char* cstr)
{
    // Form rules apply here and '+' is a blank; uriDecode leaves '+' alone. Text encoded with one
    // rule has to be decoded with the same one.
    return decodePercents(cstr, cstr + std::strlen(cstr), true);
}

std::string uriDecode(const char* data, std::size_t len)
{
    return decodePercents(data, data + len, false);
}

std::string htmlEscape(const char* cstr) { return escapeHtml(cstr, true); }

std::string htmlEscapeAttribute(const char* cstr) { return escapeHtml(cstr, false); }

std::string htmlLink(const char* url, const char* text)
{
    // The attribute stands in double quotes, so an apostrophe kept by htmlEscapeAttribute cannot
    // end it. A null url or text counts as empty.
    return "<a href=\"" + htmlEscapeAttribute(url) + "\">" + htmlEscape(text) + "</a>";
}

// ---- other text tools ------------------------------------------------------

std::string trim(const char* cstr)
{
    const auto* p = reinterpret_cast<const unsigned char*>(cstr);
    const std::size_t len = std::strlen(cstr);
    std::size_t begin = 0;
    // The bytes are compared as unsigned, so those from 128 up, as in UTF-8 text, are not taken
    // for control characters. Everything up to 32 is cut, which includes tabs and line ends.
    while (begin < len && p[begin] <= 32)
        ++begin;
    std::size_t end = len;
    while (end > begin && p[end - 1] <= 32)
        --end;
    return std::string(cstr + begin, end - begin);
}

void ensureTrailingChar(std::string& s, char c)
{
    // An empty text gets the character as well, so "" with '/' becomes "/".
    if (s.empty() || s.back() != c)
        s += c;
}

std::string ensureTrailingChar(const char* cstr, char c)
{
    std::string s(cstr);
    ensureTrailingChar(s, c);
    return s;
}

void stripTrailingChar(std::string& s, char c)
{
    // All repeats go, not just one: "a//" becomes "a", and "//" becomes empty.
    while (!s.empty() && s.back() == c)
        s.pop_back();
}

std::string stripTrailingChar(const char* cstr, char c)
{
    std::string s(cstr);
    stripTrailingChar(s, c);
    return s;
}

std::string toUpperAscii(const char* cstr)
{
    std::string s(cstr);
    // Only the 26 ASCII letters change, whatever the locale; the bytes of longer UTF-8 characters
    // lie outside the range and stay intact.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}

std::string toLowerAscii(const char* cstr)
{
    std::string s(cstr);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

std::wstring toUpperAscii(const wchar_t* wstr)
{
    std::wstring s(wstr);
    for (wchar_t& c : s)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - 32);
    return s;
}

std::wstring toLowerAscii(const wchar_t* wstr)
{
    std::wstring s(wstr);
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c + 32);
    return s;
}

std::list<std::string> splitNonEmpty(const char* cstr, char sep)
{
    std::list<std::string> out;
    const char* start = cstr;
    for (const char* p = cstr;; ++p) {
        // The terminator closes the last piece like a separator does. Empty pieces are dropped, so
        // "/a//b/" split at '/' gives "a" and "b", and an empty text gives an empty list.
        if (*p == sep || *p == 0) {
            if (p > start)
                out.emplace_back(start, p - start);
            if (*p == 0)
                break;
            start = p + 1;
        }
    }
    return out;
}

std::list<std::string> splitPath(const char* cstr) { return splitNonEmpty(cstr, '/'); }

const char* findUnquoted(const char* cstr, char c)
{
    bool quoted = false;
    for (const char* p = cstr; *p; ++p) {
        // The quote is tested first, so searching for '"' itself finds nothing. A quote that is
        // never closed hides the rest of the text.
        if (*p == '"')
            quoted = !quoted;
        else if (*p == c && !quoted)
            return p;
    }
    return nullptr;
}

std::string removeQuotes(const char* cstr)
{
    std::string out;
    for (const char* p = cstr; *p; ++p)
        if (*p != '"')
            out += *p;
    return out;
}

std::size_t utf8BomLength(const void* data, std::size_t len)
{
    const auto* p = static_cast<const unsigned char*>(data);
    return (len >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) ? 3 : 0;
}

void zeroMemory(void* p, std::size_t n)
{
    // Volatile so that clearing a secret is not optimised away.
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = 0;
}

// ---- pattern matcher ----------------------------------------------------------

namespace {

// Matches one text against one pattern. The pointers and the set of failed states belong to that
// pair, so an instance must not be reused for another.
struct matcher {
    bool ignoreCase;
    const char* text0;
    const char* pattern0;
    std::uint64_t stride;  // pattern length + 1
    // States (text position, pattern position) known not to match: with
    // several %s the shortest-first search would otherwise try the same
    // rests again and again (exponential time); each is now tried once.
    mutable std::unordered_set<std::uint64_t> failed;

    // The stride exceeds every pattern offset, so two different states cannot share a key: with a
    // pattern of 5 characters, text offset 2 and pattern offset 2 give 2 * 6 + 2 = 14. The
    // captures left need not be part of it, as they follow from the pattern position.
    std::uint64_t key(const char* t, const char* p) const
    {
        return std::uint64_t(t - text0) * stride + std::uint64_t(p - pattern0);
    }

    // Walks pattern p and text t from the current positions; caps/left are
    // the capture slots not yet used.
    bool match(const char* t, const char* p, capture* caps, std::size_t left) const
    {
        for (;;) {
            if (*p == 0) {
                // The caller must pass exactly one slot per conversion. A surplus throws here and
                // a shortage throws at the conversion, but only once the walk gets that far; an
                // earlier mismatch just returns false.
                if (left != 0)
                    throwInvalidInput();
                return *t == 0;
            }
            if (*p != '%' || p[1] == '%') {
                auto pc = static_cast<unsigned char>(*p);
                auto tc = static_cast<unsigned char>(*t);
                if (ignoreCase) {
                    pc = lowerAscii(pc);
                    tc = lowerAscii(tc);
                }
                // The end of the text is a mismatch while the pattern still wants a character.
                if (tc == 0 || pc != tc)
                    return false;
                // "%%" stands for one literal '%', so it uses two pattern characters but one of
                // the text.
                p += (*p == '%') ? 2 : 1;
                ++t;
                continue;
            }
            const char conv = p[1];
            if (left == 0)
                throwInvalidInput();
            std::size_t n = 0;
            switch (conv) {
            case 'd':
            case 'u':
                // Digits are taken greedily and never given back: "%d5" does not match "125",
                // because the conversion has already used the 5.
                while (isDigit(static_cast<unsigned char>(t[n])))
                    ++n;
                break;
            case 'i': {
                std::size_t sign = t[0] == '-' ? 1 : 0;
                while (isDigit(static_cast<unsigned char>(t[sign + n])))
                    ++n;
                // The sign counts only when a digit follows; a lone '-' leaves n at 0 and fails
                // below.
                if (n)
                    n += sign;
                break;
            }
            case 'x':
                while (isHexDigit(static_cast<unsigned char>(t[n])))
                    ++n;
                break;
            case 's':
                // As few bytes as possible such that the rest matches.
                for (n = 1; t[n - 1] != 0; ++n) {
                    // The slot is filled before the rest is tried and rewritten for each longer
                    // attempt, so slots may hold leftovers when the result is false. "a-b-c"
                    // against "%s-%s" gives "a" and "b-c": the first length that works is kept,
                    // and the last %s has to grow to the end of the text.
                    caps->ptr = t;
                    caps->len = n;
                    const std::uint64_t k = key(t + n, p + 2);
                    if (failed.count(k))
                        continue;
                    if (match(t + n, p + 2, caps + 1, left - 1))
                        return true;
                    failed.insert(k);
                }
                return false;
            default:
                throwInvalidInput();
            }
            // No conversion matches empty text; %s meets the same rule by starting at one byte.
            if (n == 0)
                return false;
            caps->ptr = t;
            caps->len = n;
            ++caps;
            --left;
            t += n;
            p += 2;
        }
    }
};

} // namespace

bool matchPattern(const char* text, const char* pattern, capture* caps, std::size_t capCount,
                  bool ignoreCase)
{
    // The captures point into text and are not terminated, so they must be read by their len and
    // only while text is alive.
    return matcher{ignoreCase, text, pattern, std::strlen(pattern) + 1, {}}.match(text, pattern, caps, capCount);
}

bool matchPatternNoCase(const char* text, const char* pattern, capture* caps,
                        std::size_t capCount)
{
    return matchPattern(text, pattern, caps, capCount, true);
}

} // namespace KZ
