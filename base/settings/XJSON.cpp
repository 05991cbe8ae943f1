/*
 * Reads JSON text into a tree of typed values, lets callers search and edit that tree, and writes
 * it back as indented text. Parsing goes through one recursive reader that returns null on
 * failure. Writing goes through one template that feeds either a wide-character or a UTF-8 sink,
 * so both outputs share layout and escaping. Objects and arrays own their children and delete
 * them. Lookups such as Get and the As functions return shared static values when nothing fits, so
 * calls can be chained. The text functions at the end apply the same escaping rules to plain
 * strings.
 */
#include "base/settings/XJSON.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>

namespace XJSON {

// Shared fallbacks: the As functions return the first five on a type mismatch, and lookups return
// NullValue when they find nothing. A caller must not delete one or store one in an Object or
// Array, whose destructor would delete it. A change made to one shows up in later fallback
// results.
Object EmptyObject;
Array EmptyArray;
String EmptyString;
Number ZeroNumber;
Boolean FalseBoolean;
Null NullValue;

} // namespace XJSON

namespace {

using namespace XJSON;

// Only ASCII letters fold, so the result does not depend on the locale and accented letters keep
// their case.
inline wchar_t FoldAZ(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

bool EqualNoCase(const wchar_t* a, const wchar_t* b)
{
    for (;; a++, b++) {
        wchar_t x = FoldAZ(*a), y = FoldAZ(*b);
        if (x != y)
            return false;
        // Here x equals y, so both texts end together. A prefix does not match: "ab" against "abc"
        // already failed above, comparing 0 with c.
        if (x == 0)
            return true;
    }
}

bool EqualExact(const wchar_t* a, const wchar_t* b)
{
    return wcscmp(a, b) == 0;
}

// XStr counts include the terminator, hence n + 1 here and the minus one in XLen. An empty range
// returns a default XStr.
XStr XStrFromRange(const wchar_t* s, size_t n)
{
    XStr r;
    if (n > 0)
        r.Assign(s, static_cast<int>(n + 1));
    return r;
}

XStr XStrFromW(const std::wstring& w)
{
    return XStrFromRange(w.data(), w.size());
}

// Output sinks of the writer: wide text (for XStr results) or UTF-8 bytes
// (for files); both count characters, which the one-line rule measures.
struct WideSink {
    std::wstring& s;
    size_t Chars() const { return s.size(); }
    void Put(wchar_t c) { s += c; }
    void Put(const wchar_t* p, size_t n) { s.append(p, n); }
    void Ascii(const char* a, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            s += static_cast<wchar_t>(a[i]);
    }
    void Spaces(size_t n) { s.append(n, L' '); }
    void Append(const WideSink& o) { s += o.s; }
    using Buffer = struct WideBuffer;
};

// text must be declared before sink, because members are initialised in order and sink binds a
// reference to it. Do not copy a buffer: the copy's sink would still write to the first one's
// text.
struct WideBuffer {
    std::wstring text;
    WideSink sink{text};
};

struct Utf8Sink {
    std::string& s;
    // Counts wide characters, not bytes: U+00E9 adds one although it takes two bytes. WideSink
    // measures the same way, so both sinks put an array on one line in the same cases.
    size_t chars = 0;
    size_t Chars() const { return chars; }
    // Only valid UTF-8 goes out: the escaping below keeps surrogates away,
    // and anything else that is no Unicode scalar value becomes U+FFFD.
    void Put(wchar_t c)
    {
        uint32_t u = static_cast<uint32_t>(c);
        chars++;
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF)
            u = 0xFFFD;
        if (u < 0x80) {
            s += static_cast<char>(u);
        } else if (u < 0x800) {
            // For U+00E9 the bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            char b[2] = {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
            s.append(b, 2);
        } else if (u < 0x10000) {
            char b[3] = {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (u & 0x3F))};
            s.append(b, 3);
        } else {
            char b[4] = {static_cast<char>(0xF0 | (u >> 18)), static_cast<char>(0x80 | ((u >> 12) & 0x3F)),
                         static_cast<char>(0x80 | ((u >> 6) & 0x3F)), static_cast<char>(0x80 | (u & 0x3F))};
            s.append(b, 4);
        }
    }
    void Put(const wchar_t* p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            Put(p[i]);
    }
    void Ascii(const char* a, size_t n)
    {
        s.append(a, n);
        chars += n;
    }
    void Spaces(size_t n)
    {
        s.append(n, ' ');
        chars += n;
    }
    void Append(const Utf8Sink& o)
    {
        s += o.s;
        chars += o.chars;
    }
    using Buffer = struct Utf8Buffer;
};

struct Utf8Buffer {
    std::string text;
    Utf8Sink sink{text};
};

inline bool IsHighSurrogate(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

inline bool IsLowSurrogate(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
// caller must have checked both halves.
inline uint32_t CombineSurrogates(uint32_t high, uint32_t low)
{
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

template <class Out> void AppendHex4(Out& out, uint32_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    char b[6] = {'\\', 'u', digits[(v >> 12) & 15], digits[(v >> 8) & 15], digits[(v >> 4) & 15], digits[v & 15]};
    out.Ascii(b, 6);
}

// Copies stretches of plain characters with one Put and handles the others singly. run counts the
// plain characters just before i, so a stretch starts at s + i - run and must go out before the
// special character, or the output would be out of order.
template <class Out> void EscapeInto(Out& out, const wchar_t* s, size_t n)
{
    size_t run = 0;   // plain characters waiting to be copied
    for (size_t i = 0; i < n; i++) {
        wchar_t c = s[i];
        uint32_t u = static_cast<uint32_t>(c);
        if (u >= 32 && c != L'"' && c != L'\\' && !(u >= 0xD800 && u <= 0xDFFF) && u <= 0x10FFFF) {
            run++;
            continue;
        }
        out.Put(s + i - run, run);
        run = 0;
        if (u > 0x10FFFF) {
            // No text form exists for it; U+FFFD keeps the rest of the string.
            out.Put(wchar_t(0xFFFD));
            continue;
        }
        if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(static_cast<uint32_t>(s[i + 1]))) {
            // Two escapes in a row would read back as the one character
            // they stand for together (as the reader takes such a pair in
            // any form): that character is what is written.
            out.Put(static_cast<wchar_t>(CombineSurrogates(u, static_cast<uint32_t>(s[i + 1]))));
            // The low half was used up together with the high one; without this step it would be
            // written again as an escape of its own.
            i++;
            continue;
        }
        switch (c) {
        case L'"': out.Ascii("\\\"", 2); break;
        case L'\\': out.Ascii("\\\\", 2); break;
        case L'\b': out.Ascii("\\b", 2); break;
        case L'\f': out.Ascii("\\f", 2); break;
        case L'\n': out.Ascii("\\n", 2); break;
        case L'\r': out.Ascii("\\r", 2); break;
        case L'\t': out.Ascii("\\t", 2); break;
        default: AppendHex4(out, u & 0xFFFF); break;
        }
    }
    // A plain tail has no special character after it to trigger the flush in the loop.
    out.Put(s + n - run, run);
}

template <class Out> void QuoteInto(Out& out, const wchar_t* s, size_t n)
{
    out.Ascii("\"", 1);
    EscapeInto(out, s, n);
    out.Ascii("\"", 1);
}

// Adapts a wstring to the sink template. The inner call passes a WideSink, so it picks the
// template and not this overload again.
void EscapeInto(std::wstring& out, const wchar_t* s, size_t n)
{
    WideSink w{out};
    EscapeInto(w, s, n);
}

void QuoteInto(std::wstring& out, const wchar_t* s, size_t n)
{
    WideSink w{out};
    QuoteInto(w, s, n);
}

// NumChars counts the terminator, so 0 and 1 both mean empty. Without the test, 0 would turn into
// a huge size.
inline size_t XLen(const XStr& s)
{
    return s.NumChars > 0 ? static_cast<size_t>(s.NumChars - 1) : 0;
}

// Up to four hex digits after "\u" at s[i]; returns the code and advances i.
uint32_t ReadHex4(const wchar_t* s, size_t n, size_t& i)
{
    uint32_t code = 0;
    for (int k = 0; k < 4 && i < n; k++) {
        int h = HexDigitValue(s[i]);
        if (h < 0)
            break;
        code = code * 16 + static_cast<uint32_t>(h);
        i++;
    }
    return code;
}

// Decodes escapes and copies everything else, raw line feeds and quotes included. Malformed
// escapes are tolerated and not reported, so callers get a result for whatever text they pass.
void UnescapeInto(std::wstring& out, const wchar_t* s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        wchar_t c = s[i];
        if (c != L'\\') {
            out += c;
            i++;
            continue;
        }
        if (i + 1 >= n)
            return;   // a backslash at the very end ends the text
        wchar_t e = s[i + 1];
        // Steps past the backslash and its letter first, so that ReadHex4 starts at the first
        // digit.
        i += 2;
        switch (e) {
        case L'u':
        case L'U': {
            uint32_t code = ReadHex4(s, n, i);
            // A high surrogate followed by a low one is one character, also
            // when something that leaves no character (an unknown escape)
            // stands between them: no string read holds the two apart, as
            // the writer could not give them back apart.
            if (IsLowSurrogate(code) && !out.empty() && IsHighSurrogate(static_cast<uint32_t>(out.back()))) {
                // The high half is already the last character of out, so it is replaced in place:
                // 0xD83D there and 0xDE00 now leave the single U+1F600.
                out.back() = static_cast<wchar_t>(CombineSurrogates(static_cast<uint32_t>(out.back()), code));
                break;
            }
            out += static_cast<wchar_t>(code);
            break;
        }
        case L'"': out += L'"'; break;
        case L'\\': out += L'\\'; break;
        case L'/': out += L'/'; break;
        case L'b': out += L'\b'; break;
        case L'f': out += L'\f'; break;
        case L'n': out += L'\n'; break;
        case L'r': out += L'\r'; break;
        case L't': out += L'\t'; break;
        default: break;   // unknown escapes drop both characters
        }
    }
}

// The nearest double to a run of number characters when the whole run is one
// decimal number (an optional sign, digits, fraction, exponent).
bool ExactDouble(const wchar_t* w, size_t n, double& out)
{
    char buf[64];
    // Runs of up to 63 characters fit; a longer one is refused, and the caller takes its other
    // path.
    if (n == 0 || n >= sizeof buf)
        return false;
    size_t k = 0;
    if (w[0] == L'+')
        k = 1;   // from_chars takes no plus sign
    size_t len = 0;
    for (; k < n; k++)
        buf[len++] = static_cast<char>(w[k]);
    auto r = std::from_chars(buf, buf + len, out);
    // Both tests matter: 1.2.3 converts without an error but stops at the second point, while
    // 1e999 is consumed whole but reports out of range.
    return r.ec == std::errc() && r.ptr == buf + len;
}

template <class Out> void AppendInt64(Out& out, int64_t v)
{
    char buf[32];
    // The longest result, -9223372036854775808, has 20 characters, so buf cannot be too small and
    // the error code needs no test.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.Ascii(buf, static_cast<size_t>(r.ptr - buf));
}

template <class Out> void AppendNumber(Out& out, double v)
{
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity; null keeps the document readable.
        out.Ascii("null", 4);
        return;
    }
    // The range is tested before the cast because converting a double that does not fit int64_t is
    // undefined. The upper bound is exclusive, as 2^63 itself does not fit.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
        int64_t t = static_cast<int64_t>(v);
        // Whole values are written without point or exponent: 3.0 becomes 3, and -0.0 becomes 0
        // because the two compare equal.
        if (static_cast<double>(t) == v) {
            AppendInt64(out, t);
            return;
        }
        // Seven decimals need |v| * 10^7 to fit the fixed-point conversion.
        // The text is used only when it is stable: read back and written
        // again it must give itself, or every save would change the file.
        if (std::fabs(v) < 9.0e11) {
            XStr s = XStr::FromDouble(7, false, v);
            double back;
            if (ExactDouble(s.p, XLen(s), back)) {
                XStr again = XStr::FromDouble(7, false, back);
                // Texts are compared here, not doubles: back may differ from v as long as both
                // give the same text.
                if (wcscmp(again.p, s.p) == 0) {
                    out.Put(s.p, XLen(s));
                    return;
                }
            }
        }
    }
    // The shortest text that reads back as exactly this double.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.Ascii(buf, static_cast<size_t>(r.ptr - buf));
}

// Declared ahead because OneLineText and WriteValue call each other.
template <class Out> void WriteValue(const AnyType* v, Out& out, int indent);

// The one-line text of a value when it has one (no line feed); false for
// Objects and for Arrays that need several lines. `room` bounds the work.
template <class Out> bool OneLineText(const AnyType* v, Out& out, size_t room)
{
    switch (v->Type()) {
    case TypeObject:
        return false;
    case TypeString: {
        const XStr& t = static_cast<const String*>(v)->text;
        // The 2 stands for the quotes. The length is taken before escaping, so this is a cheap
        // early refusal; the sum kept for the array counts what was really written.
        if (XLen(t) + 2 >= room)
            return false;
        QuoteInto(out, t.p, XLen(t));
        return true;
    }
    case TypeArray: {
        const Array* a = static_cast<const Array*>(v);
        if (a->items.empty()) {
            out.Ascii("[]", 2);
            return true;
        }
        // Elements go to a buffer first, because a later one may still refuse the one-line form,
        // and out must then be untouched for WriteValue's longer form.
        typename Out::Buffer inner;
        size_t sum = 0;
        for (size_t k = 0; k < a->items.size(); k++) {
            if (k > 0)
                inner.sink.Ascii(", ", 2);
            size_t before = inner.sink.Chars();
            // A null element pointer also enters this branch and is written as null; a real
            // element that refused ends the attempt.
            if (!a->items[k] || !OneLineText(a->items[k], inner.sink, 200 - sum)) {
                if (a->items[k])
                    return false;
                inner.sink.Ascii("null", 4);
            }
            // Each element costs its text plus 4. One-digit numbers cost 5 apiece: 39 of them make
            // 195 and stay on one line, a 40th makes 200 and is refused.
            sum += inner.sink.Chars() - before + 4;
            if (sum >= 200)
                return false;
        }
        out.Ascii("[", 1);
        out.Append(inner.sink);
        out.Ascii("]", 1);
        return true;
    }
    default:
        WriteValue(v, out, 0);
        return true;
    }
}

// Writes v at the sink's current position. indent is the indentation of the line on which v
// starts: children go 4 deeper, and the closing bracket returns to indent.
template <class Out> void WriteValue(const AnyType* v, Out& out, int indent)
{
    if (!v) {
        out.Ascii("null", 4);
        return;
    }
    switch (v->Type()) {
    case TypeNull:
        out.Ascii("null", 4);
        break;
    case TypeBoolean:
        if (static_cast<const Boolean*>(v)->value)
            out.Ascii("true", 4);
        else
            out.Ascii("false", 5);
        break;
    case TypeString: {
        const XStr& t = static_cast<const String*>(v)->text;
        QuoteInto(out, t.p, XLen(t));
        break;
    }
    case TypeNumber: {
        const Number* n = static_cast<const Number*>(v);
        int64_t e;
        // The integer is preferred because a double cannot hold every large one: 9007199254740993
        // would come out as 9007199254740992.
        if (n->ExactInteger(&e))
            AppendInt64(out, e);
        else
            AppendNumber(out, n->value);
        break;
    }
    case TypeObject: {
        const Object* o = static_cast<const Object*>(v);
        out.Ascii("{", 1);
        // Each member takes a line of its own. With no members the loop is skipped, and the braces
        // still stand on two lines.
        for (int k = 0; k < o->Count(); k++) {
            if (k > 0)
                out.Ascii(",", 1);
            out.Ascii("\n", 1);
            out.Spaces(static_cast<size_t>(indent) + 4);
            const XStr& name = o->MemberName(k);
            QuoteInto(out, name.p, XLen(name));
            out.Ascii(":", 1);
            WriteValue(o->MemberValue(k), out, indent + 4);
        }
        out.Ascii("\n", 1);
        out.Spaces(static_cast<size_t>(indent));
        out.Ascii("}", 1);
        break;
    }
    case TypeArray: {
        const Array* a = static_cast<const Array*>(v);
        if (a->items.empty()) {
            out.Ascii("[]", 2);
            break;
        }
        // On success the whole array, brackets included, is already in out; on failure nothing was
        // written and the long form starts afresh.
        if (OneLineText(v, out, 200))
            break;
        out.Ascii("[", 1);
        for (size_t k = 0; k < a->items.size(); k++) {
            if (k > 0)
                out.Ascii(",", 1);
            out.Ascii("\n", 1);
            out.Spaces(static_cast<size_t>(indent) + 4);
            WriteValue(a->items[k], out, indent + 4);
        }
        out.Ascii("\n", 1);
        out.Spaces(static_cast<size_t>(indent));
        out.Ascii("]", 1);
        break;
    }
    default: {
        // A value type of someone else's: its own text.
        std::wstring w;
        // Such a type must build its text itself: ToText leads back to this call, so using it
        // inside AppendText would recurse without end.
        v->AppendText(w, indent);
        out.Put(w.data(), w.size());
        break;
    }
    }
}

// Reads one value by recursive descent over the n characters at s, which need no terminator. i is
// the next character to read. A null from Value ends the whole parse, since ParseArray and
// ParseObject delete what they had built and pass the failure up.
struct Parser {
    const wchar_t* s;
    size_t n;
    size_t i;
    int depth = 0;

    void SkipSpace()
    {
        // One comparison does for two: 1 to 32 become 0 to 31, while character 0 wraps round to a
        // huge value and is not a space.
        while (i < n && static_cast<uint32_t>(s[i]) - 1u < 32u)
            i++;
    }

    // w must be in lower case, since only the input is folded; TRUE and True both match. No word
    // boundary is tested, so trueX matches and leaves X unread. A mismatch leaves i where it was.
    bool MatchWord(const wchar_t* w)
    {
        size_t k = 0;
        for (; w[k]; k++) {
            if (i + k >= n || FoldAZ(s[i + k]) != w[k])
                return false;
        }
        i += k;
        return true;
    }

    // Starts with i on the opening quote and finds the end before decoding, so a string without a
    // backslash is copied directly. A string with no closing quote takes the rest of the text
    // instead of failing.
    AnyType* ParseString()
    {
        size_t start = i + 1;
        size_t j = start;
        bool escapes = false;
        while (j < n) {
            wchar_t c = s[j];
            if (c == L'\\') {
                escapes = true;
                // Skips the escaped character too, so an escaped quote does not end the string.
                // After a final backslash j becomes n + 1, which is why end and i are clamped
                // below.
                j += 2;
                continue;
            }
            if (c == L'"')
                break;
            j++;
        }
        size_t end = j < n ? j : n;
        i = j < n ? j + 1 : n;
        String* str = new String();
        if (!escapes) {
            str->text = XStrFromRange(s + start, end - start);
        } else {
            std::wstring w;
            w.reserve(end - start);
            UnescapeInto(w, s + start, end - start);
            str->text = XStrFromW(w);
        }
        return str;
    }

    // Gathers number characters without checking their order, then tries an exact integer, the
    // nearest double and a lenient conversion in turn. Value calls it only on a digit or sign, so
    // the run is not empty.
    AnyType* ParseNumber()
    {
        size_t start = i;
        while (i < n) {
            wchar_t c = s[i];
            if ((c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.' || c == L'e' || c == L'E')
                i++;
            else
                break;
        }
        // Plain integers are taken exactly.
        size_t k = start;
        bool neg = false;
        if (s[k] == L'-' || s[k] == L'+') {
            neg = s[k] == L'-';
            k++;
        }
        if (k < i) {
            uint64_t mag = 0;
            bool ok = true;
            for (size_t d = k; d < i; d++) {
                wchar_t c = s[d];
                // The limit guarantees that mag * 10 + 9 still fits 64 bits. A longer run, a point
                // or an exponent goes on to the double conversion.
                if (c < L'0' || c > L'9' || mag > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
                    ok = false;
                    break;
                }
                mag = mag * 10 + static_cast<uint64_t>(c - L'0');
            }
            // A negative number may reach 2^63, one more than a positive one. Negating while
            // unsigned avoids overflow: 0 - 9223372036854775808 keeps its bits, which become the
            // smallest int64_t.
            if (ok && (neg ? mag <= 9223372036854775808ull : mag <= 9223372036854775807ull)) {
                int64_t v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
                return new Number(v);
            }
        }
        // A well-formed number is converted exactly (the nearest double), so
        // that what the writer wrote reads back as the same value; only odd
        // runs take the lenient conversion.
        double exact;
        if (ExactDouble(s + start, i - start, exact))
            return new Number(exact);
        XStr run = XStrFromRange(s + start, i - start);
        return new Number(run.ToDoubleExp());
    }

    // The members of an array or object, from its opening bracket through
    // `close`: `member` reads one (false when it finds none), and members are
    // separated by ','. False when the text breaks off or strays from that.
    template <class Member>
    bool ParseMembers(wchar_t close, Member member)
    {
        i++;
        SkipSpace();
        if (i < n && s[i] == close) {
            i++;
            return true;
        }
        for (;;) {
            if (!member())
                return false;
            SkipSpace();
            if (i >= n)
                return false;
            if (s[i] == L',') {
                // A comma demands another member: in [1,] the next call of member meets the
                // bracket and fails, so the array is refused.
                i++;
                continue;
            }
            if (s[i] == close) {
                i++;
                return true;
            }
            return false;
        }
    }

    AnyType* ParseArray()
    {
        Array* a = new Array();
        bool ok = ParseMembers(L']', [&] {
            AnyType* v = Value();
            if (!v)
                return false;
            // From here the array owns v, so deleting a after a later failure also frees the
            // elements read so far.
            a->items.push_back(v);
            return true;
        });
        if (ok)
            return a;
        delete a;
        return nullptr;
    }

    AnyType* ParseObject()
    {
        Object* o = new Object();
        bool ok = ParseMembers(L'}', [&] {
            AnyType* key = Value();
            if (!key)
                return false;
            // Value reads the key too, so another type can arrive here. The object never owns the
            // key, which is why each way out deletes it.
            if (key->Type() != TypeString) {
                delete key;
                return false;
            }
            SkipSpace();
            if (i >= n || s[i] != L':') {
                delete key;
                return false;
            }
            i++;
            AnyType* v = Value();
            if (!v) {
                delete key;
                return false;
            }
            // Append does not look for an earlier member of that name: {"a":1,"a":2} keeps both,
            // and Get returns the first.
            o->Append(static_cast<String*>(key)->text.p, v);
            delete key;
            return true;
        });
        if (ok)
            return o;
        delete o;
        return nullptr;
    }

    // Null means that no value could be read; the word null gives a Null object instead. After a
    // success i stands just behind the value, and what follows is left to the caller.
    AnyType* Value()
    {
        SkipSpace();
        if (i >= n)
            return nullptr;
        wchar_t c = s[i];
        if (c == L'"')
            return ParseString();
        if ((c >= L'0' && c <= L'9') || c == L'+' || c == L'-')
            return ParseNumber();
        if (c == L'[' || c == L'{') {
            // Each level of nesting uses more stack, so it is limited before recursing. depth
            // drops again after each array or object, so siblings do not add up.
            if (depth >= MaxParseDepth)
                return nullptr;
            depth++;
            AnyType* r = c == L'[' ? ParseArray() : ParseObject();
            depth--;
            return r;
        }
        if (MatchWord(L"true"))
            return new Boolean(true);
        if (MatchWord(L"false"))
            return new Boolean(false);
        if (MatchWord(L"null"))
            return new Null();
        return nullptr;
    }
};

} // namespace

namespace XJSON {

XStr AnyType::ToText() const
{
    std::wstring w;
    WideSink sink{w};
    WriteValue(this, sink, 0);
    return XStrFromW(w);
}

void Null::AppendText(std::wstring& out, int) const
{
    out += L"null";
}

void Boolean::AppendText(std::wstring& out, int) const
{
    out += value ? L"true" : L"false";
}

void String::AppendText(std::wstring& out, int) const
{
    WideSink w{out};
    WriteValue(this, w, 0);
}

// The double alone would lose integers above 2^53, so the exact value and its flag are copied as
// well.
AnyType* Number::Clone() const
{
    Number* n = new Number(value);
    n->exact = exact;
    n->hasExact = hasExact;
    return n;
}

// The comparison is made as double, so an exact 9007199254740993 still counts beside its rounded
// value 9007199254740992. out may be null when only the answer matters, and stays untouched on
// false.
bool Number::ExactInteger(int64_t* out) const
{
    // The exact value only counts while it still matches the double.
    if (!hasExact || static_cast<double>(exact) != value)
        return false;
    if (out)
        *out = exact;
    return true;
}

void Number::AppendText(std::wstring& out, int) const
{
    WideSink w{out};
    WriteValue(this, w, 0);
}

// Without a valid exact integer it rounds halves upward: 2.5 gives 3 and -2.5 gives -2. NaN gives
// 0, and values out of range are held at the int64_t limits, because casting them would be
// undefined.
int64_t Number::ToInt() const
{
    int64_t e;
    if (ExactInteger(&e))
        return e;
    if (std::isnan(value))
        return 0;
    double r = std::floor(value + 0.5);
    if (r >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (r < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

// ---- Object

Object::~Object()
{
    for (auto& m : members)
        delete m.value;
}

// Copies the whole subtree. A null value stays null, unlike in Array::Clone, and ActiveObj is not
// carried over.
AnyType* Object::Clone() const
{
    Object* o = new Object();
    o->members.reserve(members.size());
    for (const auto& m : members)
        o->members.push_back(Member{m.name, m.value ? m.value->Clone() : nullptr});
    return o;
}

void Object::AppendText(std::wstring& out, int indent) const
{
    WideSink w{out};
    WriteValue(this, w, indent);
}

XStr Object::KeyAt(int index) const
{
    if (index < 0 || index >= Count())
        return XStr();
    return members[static_cast<size_t>(index)].name;
}

// Also makes index the active member. An index out of range leaves ActiveObj alone and yields the
// shared NullValue. The object keeps ownership of what it returns.
AnyType* Object::ValueAt(int index)
{
    if (index < 0 || index >= Count())
        return &NullValue;
    ActiveObj = index;
    AnyType* v = members[static_cast<size_t>(index)].value;
    return v ? v : &NullValue;
}

// Takes the first exact match and leaves ActiveObj alone. A missing name and a null value give the
// same result; Find can tell them apart.
AnyType* Object::Get(const wchar_t* name) const
{
    for (const auto& m : members)
        if (EqualExact(m.name.p, name))
            return m.value ? m.value : &NullValue;
    return &NullValue;
}

// Returns the address of the value pointer, so the caller can replace it in place. That address
// lies inside members and must not be kept after a member is added or removed. ActiveObj becomes
// the index found, or -1.
AnyType** Object::Find(const wchar_t* name)
{
    for (size_t k = 0; k < members.size(); k++) {
        if (EqualExact(members[k].name.p, name)) {
            ActiveObj = static_cast<int>(k);
            return &members[k].value;
        }
    }
    ActiveObj = -1;
    return nullptr;
}

AnyType* Object::GetNoCase(const wchar_t* name) const
{
    for (const auto& m : members)
        if (EqualNoCase(m.name.p, name))
            return m.value ? m.value : &NullValue;
    return &NullValue;
}

// Ignores case like GetNoCase, so it can be true for a name that Get, which compares exactly, does
// not find.
bool Object::Has(const wchar_t* name) const
{
    for (const auto& m : members)
        if (EqualNoCase(m.name.p, name))
            return true;
    return false;
}

// Takes ownership of value. Only the first member of that name is replaced, keeping its position;
// a new name goes to the end.
void Object::Set(const wchar_t* name, AnyType* value)
{
    for (size_t k = 0; k < members.size(); k++) {
        if (EqualExact(members[k].name.p, name)) {
            SetAt(static_cast<int>(k), value);
            return;
        }
    }
    Append(name, value);
}

void Object::SetNoCase(const wchar_t* name, AnyType* value)
{
    for (size_t k = 0; k < members.size(); k++) {
        if (EqualNoCase(members[k].name.p, name)) {
            // The member keeps the spelling it already has; name is stored only when a new member
            // is appended.
            SetAt(static_cast<int>(k), value);
            return;
        }
    }
    Append(name, value);
}

void Object::SetAt(int index, AnyType* value)
{
    if (index < 0 || index >= Count()) {
        delete value;   // taken over either way; dropping it would leak
        return;
    }
    AnyType*& cell = members[static_cast<size_t>(index)].value;
    // Storing the pointer that is already there must not delete it, or the cell would point to
    // freed memory.
    if (cell != value)
        delete cell;
    cell = value;
    ActiveObj = index;
}

void Object::Remove(const wchar_t* name)
{
    // Runs backwards because RemoveAt moves later members down by one, so the indices still to
    // visit stay right. Duplicates of the name all go.
    for (int k = Count() - 1; k >= 0; k--)
        if (EqualExact(members[static_cast<size_t>(k)].name.p, name))
            RemoveAt(k);
}

void Object::RemoveNoCase(const wchar_t* name)
{
    for (int k = Count() - 1; k >= 0; k--)
        if (EqualNoCase(members[static_cast<size_t>(k)].name.p, name))
            RemoveAt(k);
}

void Object::RemoveAt(int index)
{
    // A bad index gives null, and deleting null does nothing.
    delete DetachAt(index);
}

// Removes the member but not its value, which from then on belongs to the caller.
AnyType* Object::DetachAt(int index)
{
    if (index < 0 || index >= Count())
        return nullptr;
    AnyType* v = members[static_cast<size_t>(index)].value;
    members.erase(members.begin() + index);
    // Keeps ActiveObj on the same member: with 3 active, removing 1 makes it 2, while removing 3
    // itself leaves -1.
    if (ActiveObj == index)
        ActiveObj = -1;
    else if (ActiveObj > index)
        ActiveObj--;
    return v;
}

// The new object belongs to this one; the returned pointer serves to fill it and must not be
// deleted by the caller.
Object* Object::AddObject(const wchar_t* name)
{
    Object* o = new Object();
    Append(name, o);
    return o;
}

Array* Object::AddArray(const wchar_t* name)
{
    Array* a = new Array();
    Append(name, a);
    return a;
}

void Object::Append(const wchar_t* name, AnyType* value)
{
    members.push_back(Member{XStr(name), value});
    ActiveObj = Count() - 1;
}

void Object::InsertAt(int index, const wchar_t* name, AnyType* value)
{
    // An index equal to Count, or a negative one, appends, so value is stored in either case.
    if (index < 0 || index >= Count()) {
        Append(name, value);
        return;
    }
    members.insert(members.begin() + index, Member{XStr(name), value});
    ActiveObj = index;
}

// ---- Array

Array::~Array()
{
    for (AnyType* v : items)
        delete v;
}

AnyType* Array::Clone() const
{
    Array* a = new Array();
    a->items.reserve(items.size());
    // A null element becomes a Null object in the copy.
    for (AnyType* v : items)
        a->items.push_back(v ? v->Clone() : new Null());
    return a;
}

void Array::AppendText(std::wstring& out, int indent) const
{
    WideSink w{out};
    WriteValue(this, w, indent);
}

AnyType* Array::GetAt(int index) const
{
    if (index < 0 || index >= Count() || !items[static_cast<size_t>(index)])
        return &NullValue;
    return items[static_cast<size_t>(index)];
}

Object* Array::AddObject()
{
    Object* o = new Object();
    items.push_back(o);
    return o;
}

Array* Array::AddArray()
{
    Array* a = new Array();
    items.push_back(a);
    return a;
}

void Array::AddString(const wchar_t* text)
{
    items.push_back(new String(text));
}

// ---- type access

Object* AsObject(AnyType* v)
{
    // The result is never null: a null pointer or another type gives the shared empty object, so a
    // chained lookup ends in NullValue.
    return v && v->Type() == TypeObject ? static_cast<Object*>(v) : &EmptyObject;
}

Array* AsArray(AnyType* v)
{
    return v && v->Type() == TypeArray ? static_cast<Array*>(v) : &EmptyArray;
}

String* AsString(AnyType* v)
{
    return v && v->Type() == TypeString ? static_cast<String*>(v) : &EmptyString;
}

Number* AsNumber(AnyType* v)
{
    return v && v->Type() == TypeNumber ? static_cast<Number*>(v) : &ZeroNumber;
}

Boolean* AsBoolean(AnyType* v)
{
    return v && v->Type() == TypeBoolean ? static_cast<Boolean*>(v) : &FalseBoolean;
}

// ---- documents

AnyType* Parse(const wchar_t* text, size_t length)
{
    if (!text)
        return nullptr;
    Parser p{text, length, 0};
    // Text after the first value is not examined: "1 2" yields 1. The caller owns the result.
    return p.Value();
}

AnyType* Parse(const XStr& text)
{
    return Parse(text.p, XLen(text));
}

// Reads one value from the 1-based pos and moves pos behind it, so repeated calls walk through a
// sequence. For "1 2" pos goes from 1 to 2 and then to 4. A pos beyond the end gives null.
AnyType* ParseValue(const XStr& text, int& pos)
{
    size_t len = XLen(text);
    if (pos < 1)
        pos = 1;
    Parser p{text.p, len, static_cast<size_t>(pos - 1)};
    AnyType* v = p.i <= len ? p.Value() : nullptr;
    pos = static_cast<int>(p.i + 1);
    return v;
}

AnyType* ParseUTF8(const char* bytes, size_t length)
{
    if (!bytes)
        return nullptr;
    // Drops a UTF-8 byte order mark, which would otherwise stand as a character that starts no
    // value.
    if (length >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
        bytes += 3;
        length -= 3;
    }
    // A byte that is not UTF-8 (a file written by another tool, a damaged
    // block) costs one character, not the rest of the document.
    std::wstring w(length + 1, L'\0');
    // units includes the terminator, hence the minus one below. One element per byte is enough,
    // since a UTF-8 sequence gives no more wide characters than it has bytes.
    size_t units = Utf8ToWideReplacing(bytes, length, w.data());
    return Parse(XStrFromRange(w.data(), units - 1));
}

// A null tree gives an empty string, whereas a null inside a tree is written as the word null.
std::string ToUTF8(const AnyType* v)
{
    if (!v)
        return std::string();
    std::string out;
    Utf8Sink sink{out};
    WriteValue(v, sink, 0);
    return out;
}

} // namespace XJSON

// ---- text functions

bool JSONNeedsEscape(wchar_t c)
{
    return c == L'"' || c == L'\\' || static_cast<uint32_t>(c) < 32;
}

bool JSONIsSpace(wchar_t c)
{
    return c >= 1 && c <= 32;
}

bool JSONIsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Escapes without adding quotes. The length comes from wcslen, so the text ends at its first 0
// character.
XStr JSONEscapeString(const wchar_t* text)
{
    if (!text)
        return XStr();
    std::wstring w;
    EscapeInto(w, text, wcslen(text));
    return XStrFromW(w);
}

XStr JSONUnescapeString(const wchar_t* text)
{
    if (!text)
        return XStr();
    std::wstring w;
    UnescapeInto(w, text, wcslen(text));
    return XStrFromW(w);
}

// A null text is treated as empty and gives just the two quotes.
XStr JSONQuoteString(const wchar_t* text)
{
    std::wstring w;
    QuoteInto(w, text ? text : L"", text ? wcslen(text) : 0);
    return XStrFromW(w);
}

// The length test keeps a single quote from serving as both ends. out changes only on success, and
// it may be the same object as text because the result is built in w first.
bool JSONUnquoteString(const XStr& text, XStr& out)
{
    size_t n = XLen(text);
    if (n < 2 || text.p[0] != L'"' || text.p[n - 1] != L'"')
        return false;
    std::wstring w;
    UnescapeInto(w, text.p + 1, n - 2);
    out = XStrFromW(w);
    return true;
}

// Puts indent after each line feed, so the first line is not indented: "a\nb" with two spaces
// gives "a\n  b". A null indent copies the text unchanged.
XStr JSONIndentText(const wchar_t* text, const wchar_t* indent)
{
    if (!text)
        return XStr();
    std::wstring w;
    for (const wchar_t* p = text; *p; p++) {
        w += *p;
        if (*p == L'\n' && indent)
            w += indent;
    }
    return XStrFromW(w);
}

// pos is 1-based and raised to 1 if lower. In a text of spaces only it stops at length + 1.
void JSONSkipSpace(const XStr& text, int& pos)
{
    int len = static_cast<int>(XLen(text));
    if (pos < 1)
        pos = 1;
    while (pos <= len && JSONIsSpace(text.p[pos - 1]))
        pos++;
}

// Folds both sides, so word may be in either case. It matches a prefix without testing for a word
// boundary, and pos moves only on a match. A pos below 1 fails here instead of being raised.
bool JSONMatchWord(const XStr& text, int& pos, const wchar_t* word)
{
    size_t len = XLen(text);
    if (pos < 1)
        return false;
    size_t start = static_cast<size_t>(pos - 1);
    size_t k = 0;
    for (; word[k]; k++) {
        if (start + k >= len || FoldAZ(text.p[start + k]) != FoldAZ(word[k]))
            return false;
    }
    pos += static_cast<int>(k);
    return true;
}

void SetDoubleToNaN(double& d)
{
    // With all bits set the exponent is all ones and the fraction is not zero, which is a NaN in
    // IEEE 754. memcpy moves the bits without breaking the aliasing rules.
    uint64_t bits = ~0ull;
    memcpy(&d, &bits, sizeof d);
}
