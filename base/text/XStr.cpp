/*
 * Holds wide text in a growable, NUL-terminated buffer and converts it to and from UTF-8,
 * Windows-1252, UTF-16, file-system path bytes and file URLs. NumChars counts the terminator, so
 * an empty text has 1; positions are 1-based and a search gives 0 for not found. BufferSize is the
 * owned capacity in units, and at 0 the pointer is not owned and is not deleted. Converters fill a
 * buffer that AllocBuffer has sized beforehand, while edits work in place or build a larger block
 * before the old one is released. Ansi, UTF8 and UCS2 share one scratch buffer per object, so a
 * later call to one of them overwrites or frees what an earlier call returned.
 */
#include "base/text/XStr.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <new>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// The one shared empty string. It lives in read-only storage so that a stray
// write through it faults at once instead of corrupting every empty string.
const wchar_t g_sharedEmpty[1] = {0};

// The cast only fits the type of the text pointer. Code that writes has to look at BufferSize
// first, which is 0 while a string points here.
inline wchar_t* SharedEmptyPtr()
{
    return const_cast<wchar_t*>(g_sharedEmpty);
}

inline bool IsAsciiUpper(wchar_t c) { return c >= L'A' && c <= L'Z'; }
inline bool IsAsciiLower(wchar_t c) { return c >= L'a' && c <= L'z'; }
// Only A..Z are folded, by adding 32 ('A' 65 becomes 'a' 97). Accented and other non-ASCII letters
// stay as they are, so the case-blind searches and comparisons tell them apart.
inline wchar_t FoldLower(wchar_t c) { return IsAsciiUpper(c) ? c + 32 : c; }

// Unit counts are 32-bit; anything beyond that cannot be held.
inline int32_t CheckedUnits(uint64_t n)
{
    // Callers pass counts that include the terminator, so the longest text has INT32_MAX - 1
    // units. The sum is formed in 64 bits before it gets here, so it cannot wrap first.
    if (n > static_cast<uint64_t>(INT32_MAX))
        throw std::bad_alloc();
    return static_cast<int32_t>(n);
}

// Windows-1252 code points of the bytes 0x80..0x9F; 0 marks the five
// bytes the code page leaves undefined.
const wchar_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

inline wchar_t AnsiByteToWide(unsigned char b)
{
    // Outside 0x80..0x9F the code page agrees with Unicode, so the byte value is the unit. Inside
    // it the table decides: 0x80 gives U+20AC, while the undefined 0x81 gives an underscore.
    if (b < 0x80 || b >= 0xA0)
        return b;
    wchar_t c = kCp1252High[b - 0x80];
    return c ? c : L'_';
}

inline char WideToAnsiByte(wchar_t c)
{
    // Zero is left out of the direct range and would come back as an underscore; WideToAnsi stops
    // at the NUL before asking for it.
    if ((c >= 1 && c < 0x80) || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    // Reverse lookup by linear search: U+20AC is found at index 0 and gives byte 0x80. The test
    // against 0 keeps a NUL from matching the table's markers for undefined bytes.
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c && c != 0)
            return static_cast<char>(0x80 + i);
    return '_';
}

// What the UTF-8 codec does with a byte that starts no valid sequence.
enum class Utf8Bad {
    Stop,     // the text ends there
    Replace,  // the byte becomes U+FFFD and decoding goes on
    Escape,   // the byte b becomes U+DC00 + b (path bytes; reversed when encoding)
};

// Decodes at most `length` bytes; stops at NUL. A sequence that RFC 3629
// does not allow (continuation or 0xC0/0xC1/0xF5.. lead bytes, truncated
// sequences, overlong forms, surrogates, values beyond U+10FFFF) is handled
// byte by byte as `Bad` says.
template <bool Write, Utf8Bad Bad = Utf8Bad::Stop>
size_t DecodeUtf8(const unsigned char* s, size_t length, wchar_t* out)
{
    // With Write false the same walk only counts, so a sizing pass and a writing pass agree on the
    // result. Each output unit uses up at least one byte, so length + 1 units are enough for
    // `out`.
    size_t i = 0;
    size_t o = 0;
    while (i < length) {
#ifdef __SSE2__
        // Runs of ASCII without NUL, 16 bytes at a time.
        while (i + 16 <= length) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            // The mask collects the top bit of each byte, so it is nonzero as soon as one byte is
            // 0x80 or above. Such a block, or one with a NUL, goes to the scalar code below, which
            // handles one character and then lets the loop try 16 bytes again.
            int high = _mm_movemask_epi8(v);
            int zero = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
            if (high | zero)
                break;
            if (Write) {
                __m128i z = _mm_setzero_si128();
                // Interleaving with zero twice widens bytes to 16 and then to 32 bits. One block
                // of 16 bytes thus fills four vectors, which relies on a four-byte wchar_t.
                __m128i lo = _mm_unpacklo_epi8(v, z);
                __m128i hi = _mm_unpackhi_epi8(v, z);
                __m128i* d = reinterpret_cast<__m128i*>(out + o);
                _mm_storeu_si128(d + 0, _mm_unpacklo_epi16(lo, z));
                _mm_storeu_si128(d + 1, _mm_unpackhi_epi16(lo, z));
                _mm_storeu_si128(d + 2, _mm_unpacklo_epi16(hi, z));
                _mm_storeu_si128(d + 3, _mm_unpackhi_epi16(hi, z));
            }
            i += 16;
            o += 16;
        }
        if (i >= length)
            break;
#endif
        unsigned c = s[i];
        if (c < 0x80) {
            if (c == 0)
                break;
            if (Write)
                out[o] = static_cast<wchar_t>(c);
            ++o;
            ++i;
            continue;
        }
        uint32_t cp;
        size_t need;
        if (c < 0xC2) {
            goto bad;  // continuation byte as lead, or overlong two-byte form
        } else if (c < 0xE0) {
            // The remaining length is checked before the following bytes are read, so a sequence
            // cut off by the end of the input counts as bad and nothing past the end is touched.
            // The subtraction cannot wrap because i < length here.
            if (length - i < 2)
                goto bad;
            unsigned b1 = s[i + 1];
            if ((b1 & 0xC0) != 0x80)
                goto bad;
            cp = ((c & 0x1F) << 6) | (b1 & 0x3F);
            need = 1;
        } else if (c < 0xF0) {
            if (length - i < 3)
                goto bad;
            unsigned b1 = s[i + 1], b2 = s[i + 2];
            if (((b1 & 0xC0) != 0x80) | ((b2 & 0xC0) != 0x80))
                goto bad;
            // Example: E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC.
            cp = ((c & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
                goto bad;  // overlong, or an encoded surrogate
            need = 2;
        } else if (c < 0xF5) {
            if (length - i < 4)
                goto bad;
            unsigned b1 = s[i + 1], b2 = s[i + 2], b3 = s[i + 3];
            if (((b1 & 0xC0) != 0x80) | ((b2 & 0xC0) != 0x80) | ((b3 & 0xC0) != 0x80))
                goto bad;
            cp = ((c & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
            // F4 90 80 80 has well-formed bytes but computes to 0x110000, so the lead byte test
            // alone would not catch it.
            if (cp < 0x10000 || cp > 0x10FFFF)
                goto bad;  // overlong, or beyond Unicode
            need = 3;
        } else {
            goto bad;  // 5- and 6-byte forms and 0xF5..0xFF are not UTF-8
        }
        if (Write)
            out[o] = static_cast<wchar_t>(cp);
        ++o;
        i += need + 1;
        continue;
    bad:
        // Only the lead byte is given up, not the whole attempted sequence, so a good character
        // right after it survives: with Replace, E2 41 becomes U+FFFD followed by 'A'. With Stop,
        // everything decoded before the bad byte is kept.
        if constexpr (Bad == Utf8Bad::Stop) {
            break;
        } else {
            if (Write)
                out[o] = Bad == Utf8Bad::Replace ? wchar_t(0xFFFD) : wchar_t(0xDC00 + c);
            ++o;
            ++i;
        }
    }
    if (Write)
        out[o] = 0;
    // The count includes the terminator, which makes it directly usable as NumChars.
    return o + 1;
}

// Encodes at most `length` units, stopping at NUL; writes the terminator.
// Surrogates and values beyond U+10FFFF become U+FFFD, except that with
// `PathBytes` the units U+DC80..U+DCFF give back the byte they stand for.
template <bool Write, bool PathBytes = false>
size_t EncodeUtf8(const wchar_t* text, size_t length, unsigned char* out)
{
    size_t o = 0;
    size_t i = 0;
    while (i < length) {
#ifdef __SSE2__
        // Runs of ASCII without NUL, 16 units at a time.
        while (i + 16 <= length) {
            const __m128i* src = reinterpret_cast<const __m128i*>(text + i);
            __m128i v0 = _mm_loadu_si128(src), v1 = _mm_loadu_si128(src + 1);
            __m128i v2 = _mm_loadu_si128(src + 2), v3 = _mm_loadu_si128(src + 3);
            // Or-ing the four vectors lets one test find a unit above 0x7F among all 16. It cannot
            // reveal a zero unit, since other units would mask it, so zeros are looked for in each
            // vector separately.
            __m128i all = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
            __m128i z = _mm_setzero_si128();
            __m128i high = _mm_andnot_si128(_mm_set1_epi32(0x7F), all);
            __m128i zeros = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(v0, z), _mm_cmpeq_epi32(v1, z)),
                                         _mm_or_si128(_mm_cmpeq_epi32(v2, z), _mm_cmpeq_epi32(v3, z)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, z)) != 0xFFFF || _mm_movemask_epi8(zeros) != 0)
                break;
            if (Write) {
                // The packing instructions saturate, but the test above has limited the units to
                // 1..0x7F, so the values pass through unchanged.
                __m128i lo = _mm_packs_epi32(v0, v1);
                __m128i hi = _mm_packs_epi32(v2, v3);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_packus_epi16(lo, hi));
            }
            i += 16;
            o += 16;
        }
        if (i >= length)
            break;
#endif
        uint32_t c = static_cast<uint32_t>(text[i++]);
        if (c < 0x80) {
            if (c == 0)
                break;
            if (Write)
                out[o] = static_cast<unsigned char>(c);
            ++o;
            continue;
        }
        // Must come before the surrogate test below, which would turn these units into U+FFFD. A
        // unit U+DCE9 gives back the single byte 0xE9. The range starts at 0xDC80 because a byte
        // below 0x80 always decodes as itself and is never escaped.
        if (PathBytes && c >= 0xDC80 && c <= 0xDCFF) {
            if (Write)
                out[o] = static_cast<unsigned char>(c - 0xDC00);
            ++o;
            continue;
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = 0xFFFD;  // not a Unicode scalar value: never emitted as such
        if (c < 0x800) {
            if (Write) {
                out[o] = static_cast<unsigned char>(0xC0 | (c >> 6));
                out[o + 1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
            o += 2;
        } else if (c < 0x10000) {
            // U+20AC splits into 2, 0x02 and 0x2C, giving the bytes E2 82 AC.
            if (Write) {
                out[o] = static_cast<unsigned char>(0xE0 | (c >> 12));
                out[o + 1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                out[o + 2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
            o += 3;
        } else {
            if (Write) {
                out[o] = static_cast<unsigned char>(0xF0 | (c >> 18));
                out[o + 1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
                out[o + 2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                out[o + 3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
            o += 4;
        }
    }
    if (Write)
        out[o] = 0;
    return o + 1;
}

// One unit per byte up to the first NUL, each mapped by `widen`.
template <typename Widen>
void AssignSingleBytes(XStr& s, const char* bytes, size_t length, Widen widen)
{
    // The text ends at the first NUL even when more bytes were passed, so NumChars never counts
    // units behind an embedded terminator.
    const char* z = static_cast<const char*>(memchr(bytes, 0, length));
    if (z)
        length = z - bytes;
    if (length == 0) {
        s.Empty();
        return;
    }
    int32_t need = CheckedUnits(length + 1);
    // AllocBuffer leaves the old contents and NumChars alone when the block is large enough, hence
    // the terminator and the count are set explicitly after the loop.
    s.AllocBuffer(need);
    for (size_t i = 0; i < length; ++i)
        s.p[i] = widen(static_cast<unsigned char>(bytes[i]));
    s.p[length] = 0;
    s.NumChars = need;
}

}  // namespace

// ---------------------------------------------------------------------------
// XSimpleCStrBuffer, XURL

void XSimpleCStrBuffer::Alloc(uint64_t n)
{
    delete[] m_ptr;
    // The fields are cleared before the new allocation. If that throws, the object is empty
    // instead of holding a pointer to the deleted block, which the next Free would delete again.
    m_ptr = nullptr;
    m_size = 0;
    m_ptr = new char[n];
    m_size = n;
}

void XSimpleCStrBuffer::Free()
{
    delete[] m_ptr;
    m_ptr = nullptr;
    m_size = 0;
}

std::string XURL::path() const
{
    static const char kPrefix[] = "file://";
    if (spec.compare(0, 7, kPrefix) != 0)
        return std::string();
    size_t start = 7;
    // An authority other than empty or "localhost" does not name a local file.
    size_t slash = spec.find('/', start);
    if (slash == std::string::npos)
        return std::string();
    std::string host = spec.substr(start, slash - start);
    if (!host.empty() && host != "localhost")
        return std::string();
    // The end is found in the still encoded text, so an encoded %3F or %23 remains part of the
    // path while a literal '?' or '#' ends it.
    size_t end = spec.find_first_of("?#", slash);
    if (end == std::string::npos)
        end = spec.size();
    std::string out;
    for (size_t i = slash; i < end; ++i) {
        char c = spec[i];
        // Both digits must lie before `end`. A percent sign with too few or invalid digits is kept
        // as an ordinary character.
        if (c == '%' && i + 2 < end) {
            int h = HexDigitValue(spec[i + 1]), l = HexDigitValue(spec[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    // Runs after decoding, so a trailing %2F is dropped as well. The size test keeps the root "/"
    // from becoming empty.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    // A decoded NUL would silently shorten the path: treat as no path.
    if (out.find('\0') != std::string::npos)
        return std::string();
    return out;
}

// ---------------------------------------------------------------------------
// Construction, assignment, destruction

XStr::XStr() noexcept : p(SharedEmptyPtr()), NumChars(1), UserData(0), BufferSize(0) {}

// Delegating to the default constructor gives the object a valid empty state first. Assign reads
// BufferSize to decide whether there is an old block to delete, so it must not run on unset
// fields.
XStr::XStr(const wchar_t* text) : XStr()
{
    if (text)
        Assign(text, 0);
}

XStr::XStr(const XStr& other) : XStr()
{
    Assign(other.p, other.NumChars);
    UserData = other.UserData;
}

XStr::XStr(XStr&& other) noexcept
    : p(other.p), NumChars(other.NumChars), UserData(other.UserData), BufferSize(other.BufferSize)
{
    // The source goes back to the shared empty text with BufferSize 0; otherwise both destructors
    // would delete the same block. The scratch buffer is not moved, so pointers from the source's
    // UTF8() or Ansi() do not carry over to the new object.
    other.p = SharedEmptyPtr();
    other.NumChars = 1;
    other.BufferSize = 0;
    other.UserData = 0;
}

XStr::XStr(const wchar_t* a, const wchar_t* b) : XStr()
{
    size_t la = a ? wcslen(a) : 0;
    size_t lb = b ? wcslen(b) : 0;
    if (la + lb == 0)
        return;
    // Allocates exactly the units needed, without slack, so a later append has to move the text to
    // a larger block.
    int32_t n = CheckedUnits(la + lb + 1);
    p = new wchar_t[n];
    BufferSize = n;
    if (la)
        wmemcpy(p, a, la);
    if (lb)
        wmemcpy(p + la, b, lb);
    p[la + lb] = 0;
    NumChars = n;
}

XStr::XStr(const char* text, bool utf8) : XStr()
{
    if (!text)
        return;
    if (utf8)
        AssignUTF8(text, strlen(text));
    else
        AssignAnsi(text, strlen(text));
}

XStr::XStr(const char* utf8Bytes, size_t length) : XStr()
{
    if (utf8Bytes)
        AssignUTF8(utf8Bytes, length);
}

XStr::XStr(const unsigned short* utf16) : XStr()
{
    if (!utf16)
        return;
    size_t n = 0;
    while (utf16[n])
        ++n;
    if (!n)
        return;
    // Joining surrogate pairs can only shorten the text, so one unit per input unit plus the
    // terminator is enough.
    AllocBuffer(CheckedUnits(n + 1));
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
            // without its partner does not enter this branch and is stored unchanged.
            u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        p[o++] = static_cast<wchar_t>(u);
    }
    p[o] = 0;
    NumChars = static_cast<int32_t>(o + 1);
}

XStr::XStr(const std::string& utf8) : XStr()
{
    AssignUTF8(utf8.data(), utf8.size());
}

XStr::XStr(const XURL& url) : XStr()
{
    *this = url;
}

XStr::~XStr()
{
    FreeBuffers();
}

XStr& XStr::operator=(const XStr& other)
{
    if (this != &other) {
        Assign(other.p, other.NumChars);
        UserData = other.UserData;
    }
    return *this;
}

XStr& XStr::operator=(XStr&& other) noexcept
{
    if (this != &other) {
        // Frees the scratch buffer too, so pointers handed out earlier by this object's Ansi, UTF8
        // or UCS2 end here.
        FreeBuffers();
        p = other.p;
        NumChars = other.NumChars;
        BufferSize = other.BufferSize;
        UserData = other.UserData;
        other.p = SharedEmptyPtr();
        other.NumChars = 1;
        other.BufferSize = 0;
        other.UserData = 0;
    }
    return *this;
}

XStr& XStr::operator=(const wchar_t* text)
{
    Assign(text, 0);
    return *this;
}

XStr& XStr::operator=(const char* ansi)
{
    if (!ansi)
        Empty();
    else
        AssignAnsi(ansi, strlen(ansi));
    return *this;
}

XStr& XStr::operator=(const std::string& utf8)
{
    AssignUTF8(utf8.data(), utf8.size());
    // Assigning a byte string or a URL clears UserData, whereas assigning wide or ANSI text keeps
    // it and assigning another XStr copies it.
    UserData = 0;
    return *this;
}

XStr& XStr::operator=(const XURL& url)
{
    // A file URL's path is file-system bytes: decoded as every path is.
    std::string path = url.path();
    Empty();
    if (!path.empty()) {
        AllocBuffer(CheckedUnits(path.size() + 1));
        NumChars = static_cast<int32_t>(PathBytesToWide(path.data(), path.size(), p));
    }
    UserData = 0;
    return *this;
}

// `n` counts the terminator: 1 means empty, and 0 or less means measure the text up to its NUL.
// Only n - 1 units are read and the terminator is written here, so `text` may be a slice from the
// middle of a longer string, as Mid passes it.
void XStr::Assign(const wchar_t* text, int n)
{
    if (!text || n == 1) {
        Empty();
        return;
    }
    if (n <= 0) {
        n = CheckedUnits(wcslen(text) + 1);
        if (n == 1) {
            Empty();
            return;
        }
    }
    if (n > BufferSize) {
        wchar_t* nb = new wchar_t[n];
        wmemcpy(nb, text, n - 1);  // text may live in our old buffer
        if (BufferSize)
            delete[] p;
        p = nb;
        BufferSize = n;
    } else {
        // The source may be a part of this very buffer, so the ranges can overlap and a plain copy
        // would not do.
        wmemmove(p, text, n - 1);
    }
    p[n - 1] = 0;
    NumChars = n;
}

// Makes room for n units including the terminator, without keeping the text: growing leaves an
// empty string, while a block that is large enough stays untouched with its old NumChars. Callers
// therefore write the units, the terminator and NumChars themselves.
void XStr::AllocBuffer(int n)
{
    // With at least 1 requested, a string that owns nothing (BufferSize 0) always gets a block of
    // its own, so p can be written afterwards.
    if (n < 1)
        n = 1;
    if (n > BufferSize) {
        wchar_t* nb = new wchar_t[n];
        if (BufferSize)
            delete[] p;
        p = nb;
        BufferSize = n;
        p[0] = 0;
        NumChars = 1;
    }
}

// Unlike AllocBuffer this keeps the text and its count. The whole text is copied, so n has to
// cover at least NumChars units. The slack is added only when a new block is needed.
void XStr::Grow(int n, int slack)
{
    if (n <= BufferSize)
        return;
    if (slack < 0)
        slack = 0;
    int32_t cap = CheckedUnits(static_cast<uint64_t>(n) + slack);
    wchar_t* nb = new wchar_t[cap];
    wmemcpy(nb, p, NumChars);
    if (BufferSize)
        delete[] p;
    p = nb;
    BufferSize = cap;
}

void XStr::Empty()
{
    // An owned block is kept for reuse, so clearing and refilling a string need not allocate;
    // FreeBuffers is the call that gives the memory back.
    if (BufferSize)
        p[0] = 0;
    else
        p = SharedEmptyPtr();  // a shared text is let go, not cut
    NumChars = 1;
}

void XStr::FreeBuffers()
{
    if (BufferSize)
        delete[] p;
    p = SharedEmptyPtr();
    NumChars = 1;
    BufferSize = 0;
    AnsiC.Free();
}

const wchar_t* XStr::SharedEmpty()
{
    return g_sharedEmpty;
}

void XStr::AssignUTF8(const char* bytes, size_t length)
{
    if (length == 0 || bytes[0] == 0) {
        Empty();
        return;
    }
    // Never more units than bytes; the buffer is reused when large enough.
    AllocBuffer(CheckedUnits(length + 1));
    // Decoding stops at the first invalid byte: "ab" FF "cd" becomes "ab" with NumChars 3.
    // Utf8ToWideReplacing is the variant that carries on past such bytes.
    NumChars = static_cast<int32_t>(
        DecodeUtf8<true>(reinterpret_cast<const unsigned char*>(bytes), length, p));
}

void XStr::AssignAnsi(const char* bytes, size_t length)
{
    AssignSingleBytes(*this, bytes, length, AnsiByteToWide);
}

void XStr::AssignASCII(const char* bytes, size_t length)
{
    AssignSingleBytes(*this, bytes, length, [](unsigned char b) -> wchar_t { return b < 0x80 ? b : L'_'; });
}

XStr XStr::FromW(const wchar_t* text) { return XStr(text); }
XStr XStr::FromUTF8(const char* text) { return XStr(text, true); }
XStr XStr::FromAnsi(const char* text) { return XStr(text, false); }

XStr XStr::FromUTF8Bytes(const char* bytes, size_t length)
{
    XStr s;
    if (bytes)
        s.AssignUTF8(bytes, length);
    return s;
}

XStr XStr::FromAnsiBytes(const char* bytes, size_t length)
{
    XStr s;
    if (bytes)
        s.AssignAnsi(bytes, length);
    return s;
}

XStr XStr::FromUTF8Bytes(const XMem& mem)
{
    // The length is the buffer's `size`, not its dataLength, so the fill level plays no part; a
    // NUL within the bytes still ends the text.
    return FromUTF8Bytes(reinterpret_cast<const char*>(mem.ptr), mem.ptr ? mem.size : 0);
}

XStr XStr::FromAnsiBytes(const XMem& mem)
{
    return FromAnsiBytes(reinterpret_cast<const char*>(mem.ptr), mem.ptr ? mem.size : 0);
}

XStr XStr::FromASCII(const char* text)
{
    return FromASCIIBytes(text, text ? strlen(text) : 0);
}

XStr XStr::FromASCIIBytes(const char* bytes, size_t length)
{
    XStr s;
    if (bytes)
        s.AssignASCII(bytes, length);
    return s;
}

// ---------------------------------------------------------------------------
// Copies handed out

const char* XStr::Ansi() const
{
    uint64_t need = static_cast<uint64_t>(NumChars);
    // The scratch buffer is reused only when its size is exactly the one needed. Even when it is,
    // the text is converted again, so the result reflects the current contents.
    if (AnsiC.m_size != need)
        AnsiC.Alloc(need);
    WideToAnsi(p, AnsiC.m_ptr);
    return AnsiC.m_ptr;
}

const char* XStr::UTF8() const
{
    // A unit encodes to at most 4 bytes, so 6 per unit plus 12 leaves room to spare and no
    // counting pass is needed.
    uint64_t need = 12 + 6 * static_cast<uint64_t>(NumChars);
    if (AnsiC.m_size != need)
        AnsiC.Alloc(need);
    EncodeUtf8<true>(p, static_cast<size_t>(NumChars - 1), reinterpret_cast<unsigned char*>(AnsiC.m_ptr));
    return AnsiC.m_ptr;
}

const unsigned short* XStr::UCS2(size_t* units) const
{
    size_t len = static_cast<size_t>(NumChars - 1);
    size_t extra = 0;
    for (size_t i = 0; i < len; ++i) {
        uint32_t c = static_cast<uint32_t>(p[i]);
        // Units above 0xFFFF take two output units. Those beyond 0x10FFFF are not counted because
        // they become a single U+FFFD below, and this count must match what the writing loop
        // produces.
        if (c >= 0x10000 && c <= 0x10FFFF)
            ++extra;
    }
    uint64_t need = 2 * static_cast<uint64_t>(len + extra + 1);
    if (AnsiC.m_size != need)
        AnsiC.Alloc(need);
    unsigned short* out = reinterpret_cast<unsigned short*>(AnsiC.m_ptr);
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        uint32_t c = static_cast<uint32_t>(p[i]);
        if (c < 0x10000) {
            out[o++] = static_cast<unsigned short>(c);
        } else if (c <= 0x10FFFF) {
            c -= 0x10000;
            // Example: 0x1F600 less 0x10000 is 0xF600, which gives D800 + 0x3D = D83D and DC00 +
            // 0x200 = DE00.
            out[o++] = static_cast<unsigned short>(0xD800 + (c >> 10));
            out[o++] = static_cast<unsigned short>(0xDC00 + (c & 0x3FF));
        } else {
            out[o++] = 0xFFFD;
        }
    }
    out[o] = 0;
    if (units)
        *units = o;
    return out;
}

const char* XStr::CopyToAnsi(char* buffer) const
{
    const char* a = Ansi();
    // The caller's buffer needs room for up to NumChars bytes. The pointer returned is the
    // internal copy, not `buffer`.
    if (buffer)
        memcpy(buffer, a, strlen(a) + 1);
    return a;
}

void XStr::CopyTo(wchar_t* buffer) const
{
    if (buffer)
        wmemcpy(buffer, p, NumChars);
}

// ---------------------------------------------------------------------------
// Editing

// slackKind: 0 = += (25 units), 1 = Append (a third), 2 = insert (32 units)
void XStr::AppendUnits(const wchar_t* text, size_t length, int slackKind)
{
    if (length == 0)
        return;
    // NumChars already includes the terminator, so adding the new units gives the full need. The
    // limit is checked before anything changes, so an oversized append throws and leaves the
    // string as it was.
    uint64_t needed = static_cast<uint64_t>(NumChars) + length;
    int32_t need = CheckedUnits(needed);
    if (need > BufferSize) {
        // Appending 30 units to an empty string needs 31: += then allocates 56 and Append 41. The
        // proportional slack keeps the number of reallocations low when a long text is built piece
        // by piece.
        uint64_t cap = slackKind == 0 ? needed + 25 : slackKind == 1 ? needed + needed / 3 : needed + 32;
        int32_t c = CheckedUnits(cap);
        wchar_t* nb = new wchar_t[c];
        wmemcpy(nb, p, NumChars - 1);
        wmemcpy(nb + NumChars - 1, text, length);  // text may be in the old buffer
        if (BufferSize)
            delete[] p;
        p = nb;
        BufferSize = c;
    } else {
        wmemmove(p + NumChars - 1, text, length);
    }
    p[need - 1] = 0;
    NumChars = need;
}

XStr& XStr::operator+=(const wchar_t* text)
{
    if (text)  // null is not expected; appending nothing is the harmless reading
        AppendUnits(text, wcslen(text), 0);
    return *this;
}

void XStr::Append(const wchar_t* text)
{
    if (text && *text)
        AppendUnits(text, wcslen(text), 1);
}

void XStr::AppendChar(wchar_t c)
{
    AppendUnits(&c, 1, 1);
}

void XStr::EnsureEndsWith(wchar_t c)
{
    // The first test also guards the second: for an empty string the index would be -1. An empty
    // string therefore receives the character.
    if (NumChars <= 1 || p[NumChars - 2] != c)
        AppendChar(c);
}

void XStr::InsertUnits(int position, const wchar_t* text, size_t length)
{
    // position is 1..NumChars; text does not overlap our buffer
    uint64_t needed = static_cast<uint64_t>(NumChars) + length;
    int32_t need = CheckedUnits(needed);
    // Position 1 inserts before the first unit, and position NumChars inserts just before the
    // terminator, which is an append.
    int at = position - 1;
    if (need > BufferSize) {
        int32_t c = CheckedUnits(needed + 32);
        wchar_t* nb = new wchar_t[c];
        wmemcpy(nb, p, at);
        wmemcpy(nb + at, text, length);
        wmemcpy(nb + at + length, p + at, NumChars - at);
        if (BufferSize)
            delete[] p;
        p = nb;
        BufferSize = c;
    } else {
        // The tail has to move before the new units are written, or they would overwrite it. For
        // "abcd" at position 3 it is 5 - 2 = 3 units: 'c', 'd' and the terminator.
        wmemmove(p + at + length, p + at, NumChars - at);
        wmemcpy(p + at, text, length);
    }
    NumChars = need;
    p[need - 1] = 0;
}

void XStr::InsertChar(int position, wchar_t c)
{
    if (position == kEnd)
        position = NumChars;
    if (position < 1 || position > NumChars)
        return;
    InsertUnits(position, &c, 1);
}

void XStr::Insert(int position, const wchar_t* text)
{
    if (!text || !*text || position < 1 || position > NumChars)
        return;
    size_t len = wcslen(text);
    // Text from our own buffer is copied first, because InsertUnits shifts the tail before it
    // reads `text` and would insert units that have already moved.
    if (BufferSize && text >= p && text < p + BufferSize) {
        XStr copy(text);
        InsertUnits(position, copy.p, len);
    } else {
        InsertUnits(position, text, len);
    }
}

wchar_t XStr::DeleteChar(int position)
{
    int len = NumChars - 1;
    if (position == kEnd)
        position = len;
    if (position < 1 || position > len)
        return 0;
    wchar_t c = p[position - 1];
    // The count covers the terminator: deleting position 2 of "abc" moves 4 - 2 = 2 units, 'c' and
    // the NUL.
    wmemmove(p + position - 1, p + position, NumChars - position);
    --NumChars;
    return c;
}

// Deletes an inclusive range. Delete(2, 4) on "abcdef" moves "ef" and the terminator (7 - 4 = 3
// units) to index 1 and lowers NumChars from 7 to 4. A start outside the text or a reversed range
// changes nothing, while an end beyond the text is cut back.
void XStr::Delete(int from, int to)
{
    int len = NumChars - 1;
    if (from < 1 || from > len || to < from)
        return;
    if (to > len)
        to = len;
    wmemmove(p + from - 1, p + to, NumChars - to);
    NumChars -= to - from + 1;
}

void XStr::DeleteLeft(int n)
{
    Delete(1, n);
}

void XStr::DeleteRight(int n)
{
    int len = NumChars - 1;
    if (n <= 0)
        return;
    if (n >= len) {
        Empty();
        return;
    }
    NumChars -= n;
    p[NumChars - 1] = 0;
}

void XStr::Remove(int position, int count)
{
    int len = NumChars - 1;
    if (position < 1 || position > len || count <= 0)
        return;
    // Computed in 64 bits so that a very large count, meant as "the rest", cannot overflow before
    // it is limited to the length.
    int64_t to = static_cast<int64_t>(position) + count - 1;
    Delete(position, to > len ? len : static_cast<int>(to));
}

void XStr::SetLength(int n, bool pad, wchar_t fill)
{
    int len = NumChars - 1;
    if (n < 0)
        return;
    if (n < len) {
        NumChars = n + 1;
        p[n] = 0;
        return;
    }
    // Without `pad` the call can only shorten; asking for a longer text is then ignored.
    if (!pad || n == len)
        return;
    int32_t need = CheckedUnits(static_cast<uint64_t>(n) + 1);
    // Grow is used here rather than AllocBuffer because the existing units must survive.
    Grow(need);
    wmemset(p + len, fill, n - len);
    p[n] = 0;
    NumChars = need;
}

void XStr::TrimLeft()
{
    int len = NumChars - 1;
    int i = 0;
    while (i < len && p[i] == L' ')
        ++i;
    // Spaces are counted first and removed in one move instead of one move per space. Tabs and
    // other blanks are not trimmed.
    if (i)
        Delete(1, i);
}

void XStr::TrimRight()
{
    TrimRight(L' ');
}

void XStr::TrimRight(wchar_t c)
{
    int len = NumChars - 1;
    int n = len;
    while (n > 0 && p[n - 1] == c)
        --n;
    if (n < len) {
        NumChars = n + 1;
        p[n] = 0;
    }
}

// Builds the result in a separate string and moves it in at the end. The search goes on in the
// original text, so a replacement containing the search text is not replaced again: "a" by "aa"
// ends normally. A null `with` deletes the matches.
void XStr::Replace(const wchar_t* what, const wchar_t* with, bool noCase)
{
    if (!what || !*what)
        return;
    XStr findText(what);
    XStr repl(with ? with : L"");
    int wl = findText.Length();
    int rl = repl.Length();
    int pos = Find(findText.p, 1, noCase);
    if (!pos)
        return;
    XStr out;
    out.Grow(NumChars, NumChars / 3);
    int from = 1;
    while (pos) {
        // In "a-b-c" the first match is at 2 with from = 1, so one unit is copied; from then
        // becomes 3. A match directly at `from` copies nothing.
        out.AppendUnits(p + from - 1, pos - from, 1);
        out.AppendUnits(repl.p, rl, 1);
        from = pos + wl;
        pos = from <= Length() ? Find(findText.p, from, noCase) : 0;
    }
    out.AppendUnits(p + from - 1, NumChars - from, 1);
    uint64_t ud = UserData;
    *this = static_cast<XStr&&>(out);
    // The move assignment has taken over the UserData of the temporary, so the value saved before
    // it is put back.
    UserData = ud;
}

// ---------------------------------------------------------------------------
// Substrings

XStr XStr::Mid(int from, int to) const
{
    XStr r;
    int len = NumChars - 1;
    if (from < 1 || from > len || from > to)
        return r;
    if (to > len)
        to = len;
    // The inclusive range holds to - from + 1 units, and Assign wants the terminator counted too:
    // Mid(2, 4) passes 4.
    r.Assign(p + from - 1, to - from + 2);
    return r;
}

XStr XStr::Mid(int from) const
{
    return Mid(from, NumChars - 1);
}

XStr XStr::Left(int n) const
{
    return Mid(1, n);
}

XStr XStr::Right(int n) const
{
    int len = NumChars - 1;
    // Asking for the whole text or more returns a copy that carries UserData along, unlike the
    // partial results, which Mid builds from an empty string.
    if (n >= len)
        return XStr(*this);
    if (n <= 0)
        return XStr();
    return Mid(len - n + 1, len);
}

bool XStr::SplitAt(const wchar_t* separator, XStr& left, XStr& right, int start, bool noCase) const
{
    int pos = Find(separator, start, noCase);
    if (!pos) {
        left = *this;
        right.Empty();
        return false;
    }
    int sl = static_cast<int>(wcslen(separator));
    // Both parts are built before either target is written, because `left` or `right` may be this
    // very string. For "k=v" the match is at 2, giving Mid(1, 1) and Mid(3); a separator at the
    // very end gives an empty right part.
    XStr l = Mid(1, pos - 1);
    XStr r = Mid(pos + sl);
    left.Assign(l.p, l.NumChars);
    right.Assign(r.p, r.NumChars);
    return true;
}

// ---------------------------------------------------------------------------
// Search

int XStr::Find(const wchar_t* sub, int start, bool noCase) const
{
    int len = NumChars - 1;
    if (start < 1 || start > len)
        return 0;
    // An empty search text matches at `start`, but only after the range test, so nothing is found
    // in an empty string.
    if (!sub || !*sub)
        return start;
    size_t sl = wcslen(sub);
    if (sl > static_cast<size_t>(len - start + 1))
        return 0;
    // The length test above ensures last >= start - 1, so at least one start index is tried and no
    // comparison runs past the text. Finding "lo" in "hello" has last = 3 and returns 4.
    int last = len - static_cast<int>(sl);  // last 0-based start index
    if (!noCase) {
        wchar_t first = sub[0];
        for (int i = start - 1; i <= last;) {
            // Jumps to the next place where the first unit fits and compares the rest only there;
            // after a mismatch the search resumes one unit further.
            const wchar_t* hit = wmemchr(p + i, first, last - i + 1);
            if (!hit)
                return 0;
            i = static_cast<int>(hit - p);
            if (wmemcmp(hit + 1, sub + 1, sl - 1) == 0)
                return i + 1;
            ++i;
        }
        return 0;
    }
    for (int i = start - 1; i <= last; ++i) {
        size_t k = 0;
        while (k < sl && FoldLower(p[i + k]) == FoldLower(sub[k]))
            ++k;
        if (k == sl)
            return i + 1;
    }
    return 0;
}

int XStr::FindLast(const wchar_t* sub, bool noCase) const
{
    int found = 0;
    int pos = Find(sub, 1, noCase);
    while (pos) {
        found = pos;
        // Goes on one unit after the last hit rather than after its end, so overlapping matches
        // count: "aa" in "aaa" gives 2.
        pos = Find(sub, pos + 1, noCase);
    }
    return found;
}

int XStr::FindChar(wchar_t c, int start) const
{
    int len = NumChars - 1;
    if (start < 1 || start > len)
        return 0;
    const wchar_t* hit = wmemchr(p + start - 1, c, len - start + 1);
    return hit ? static_cast<int>(hit - p) + 1 : 0;
}

int XStr::FindLastChar(wchar_t c, int start) const
{
    int len = NumChars - 1;
    if (start == kEnd)
        start = len;
    if (start < 1 || start > len)
        return 0;
    // Looks backwards from `start`, which is itself included, so the result is the last occurrence
    // at or before that position.
    for (int i = start - 1; i >= 0; --i)
        if (p[i] == c)
            return i + 1;
    return 0;
}

bool XStr::EndsWith(const wchar_t* suffix, bool noCase) const
{
    if (!suffix || !*suffix)
        return true;
    size_t sl = wcslen(suffix);
    size_t len = static_cast<size_t>(NumChars - 1);
    if (sl > len)
        return false;
    const wchar_t* t = p + len - sl;
    for (size_t i = 0; i < sl; ++i) {
        wchar_t a = t[i], b = suffix[i];
        if (noCase) {
            a = FoldLower(a);
            b = FoldLower(b);
        }
        if (a != b)
            return false;
    }
    return true;
}

XStr XStr::ToUpper() const
{
    XStr r(*this);
    for (int i = 0; i < r.NumChars - 1; ++i)
        if (IsAsciiLower(r.p[i]))
            r.p[i] -= 32;
    return r;
}

XStr XStr::ToLower() const
{
    XStr r(*this);
    for (int i = 0; i < r.NumChars - 1; ++i)
        if (IsAsciiUpper(r.p[i]))
            r.p[i] += 32;
    return r;
}

XStr XStr::ToCommandLineArg() const
{
    int len = NumChars - 1;
    // An empty text is not plain: it has to become a pair of quotes, or the argument would vanish
    // from the command line.
    bool plain = len > 0;
    for (int i = 0; plain && i < len; ++i) {
        wchar_t c = p[i];
        plain = IsAsciiUpper(c) || IsAsciiLower(c) || (c >= L'0' && c <= L'9') || c == L'+' ||
                c == L'-' || c == L'.' || c == L'/' || c == L'_';
    }
    if (plain)
        return XStr(p);
    XStr r;
    // Room for the two quotes and the terminator; the extra third takes up escapes, which add a
    // unit each. The text a"b becomes "a\"b".
    r.Grow(len + 3, len / 3);
    r.AppendChar(L'"');
    // The command-line splitter takes a backslash as escaping the next unit,
    // so backslashes are escaped as well as quotes.
    for (int i = 0; i < len; ++i) {
        if (p[i] == L'"' || p[i] == L'\\')
            r.AppendChar(L'\\');
        r.AppendChar(p[i]);
    }
    r.AppendChar(L'"');
    return r;
}

// ---------------------------------------------------------------------------
// Encodings

size_t Utf8ToWide(const char* utf8, wchar_t* out)
{
    if (!utf8) {
        if (out)
            out[0] = 0;
        return 1;
    }
    return Utf8ToWideN(utf8, strlen(utf8), out);
}

size_t Utf8ToWideN(const char* utf8, size_t length, wchar_t* out)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
    if (!utf8)
        length = 0;
    // Without `out` the result is only counted, terminator included, so a caller can size a buffer
    // with a first call and fill it with a second.
    return out ? DecodeUtf8<true>(s, length, out) : DecodeUtf8<false>(s, length, nullptr);
}

size_t Utf8ToWideReplacing(const char* utf8, size_t length, wchar_t* out)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
    if (!utf8)
        length = 0;
    return out ? DecodeUtf8<true, Utf8Bad::Replace>(s, length, out)
               : DecodeUtf8<false, Utf8Bad::Replace>(s, length, nullptr);
}

size_t PathBytesToWide(const char* bytes, size_t length, wchar_t* out)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    if (!bytes)
        length = 0;
    // A valid sequence never yields units in U+DC80..U+DCFF, since encoded surrogates are rejected
    // and escaped byte by byte: ED B2 80 becomes DCED DCB2 DC80. WideToPathBytes can therefore
    // restore the exact bytes.
    return out ? DecodeUtf8<true, Utf8Bad::Escape>(s, length, out)
               : DecodeUtf8<false, Utf8Bad::Escape>(s, length, nullptr);
}

size_t WideToPathBytes(const wchar_t* text, char* out)
{
    if (!text)
        text = g_sharedEmpty;
    size_t len = wcslen(text);
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    return out ? EncodeUtf8<true, true>(text, len, o) : EncodeUtf8<false, true>(text, len, nullptr);
}

size_t WideToUtf8(const wchar_t* text, char* out)
{
    if (!text)
        text = g_sharedEmpty;
    size_t len = wcslen(text);
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    return out ? EncodeUtf8<true>(text, len, o) : EncodeUtf8<false>(text, len, nullptr);
}

size_t AnsiToWide(const char* ansi, wchar_t* out)
{
    size_t i = 0;
    if (ansi) {
        for (; ansi[i]; ++i)
            if (out)
                out[i] = AnsiByteToWide(static_cast<unsigned char>(ansi[i]));
    }
    if (out)
        out[i] = 0;
    return i + 1;
}

size_t WideToAnsi(const wchar_t* text, char* out)
{
    size_t i = 0;
    if (text) {
        for (; text[i]; ++i)
            if (out)
                out[i] = WideToAnsiByte(text[i]);
    }
    if (out)
        out[i] = 0;
    return i + 1;
}

// ---------------------------------------------------------------------------
// Comparison

int XStrCompare(const wchar_t* a, const wchar_t* b, int n, bool noCase)
{
    if (!b)
        return 1;
    if (!a)
        return -1;  // not expected; a null text sorts first rather than crashing
    // With -1 the length of `b` is the limit, which makes this a test for a prefix: "abcdef"
    // against "abc" gives 0. Other values of 0 or less compare to the end, and so does -1 when `b`
    // is empty.
    if (n == -1)
        n = static_cast<int>(wcslen(b));
    for (int i = 0; n <= 0 || i < n; ++i) {
        int32_t ca = static_cast<int32_t>(a[i]);
        int32_t cb = static_cast<int32_t>(b[i]);
        // The end of either text is checked before the units are compared, so the loop cannot run
        // past a terminator even when n is larger than both lengths. The shorter text sorts first.
        if (ca == 0)
            return cb == 0 ? 0 : -1;
        if (cb == 0)
            return 1;
        if (noCase) {
            // Folding goes to lower case, which affects the order as well as equality: '_' (0x5F)
            // sorts after 'A' (0x41) with case but before it without, as 'A' then counts as 0x61.
            ca = FoldLower(ca);
            cb = FoldLower(cb);
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
}

bool XStrEqual(const wchar_t* a, const wchar_t* b, int n, bool noCase)
{
    return XStrCompare(a, b, n, noCase) == 0;
}

bool XStrEqualExact(const wchar_t* a, const wchar_t* b)
{
    // Two null pointers are equal here, whereas XStrEqual and XStrEqualNoCase give false for them,
    // because XStrCompare returns 1 whenever `b` is null.
    if (!a || !b)
        return a == b;
    return wcscmp(a, b) == 0;
}

bool XStrEqualNoCase(const wchar_t* a, const wchar_t* b)
{
    return XStrCompare(a, b, 0, true) == 0;
}

int XStrCompareCase(const wchar_t* a, const wchar_t* b)
{
    return XStrCompare(a, b, 0, false);
}

int XStrCompareNoCase(const wchar_t* a, const wchar_t* b)
{
    return XStrCompare(a, b, 0, true);
}

// ---------------------------------------------------------------------------
// URL bridges

XURL NSURLFromXStr(const XStr& path)
{
    // The first pass returns the byte count with the terminator, hence the - 1. The second pass
    // writes its terminator onto the one std::string keeps behind its last character.
    std::string pathText(WideToPathBytes(path.p, nullptr) - 1, '\0');
    WideToPathBytes(path.p, pathText.data());
    XURL url;
    if (!pathText.empty()) {
        if (pathText[0] != '/') {
            // Relative paths are taken against the current folder.
            std::string cwd;
            char buf[4096];
            if (getcwd(buf, sizeof buf))
                cwd = buf;
            if (!cwd.empty()) {
                if (cwd.back() != '/')
                    cwd.push_back('/');
                pathText = cwd + pathText;
            } else {
                // Without a current folder a relative path cannot be made absolute, so the URL
                // stays empty, as it does for an empty path.
                pathText.clear();
            }
        }
    }
    if (!pathText.empty()) {
        static const char kHex[] = "0123456789ABCDEF";
        url.spec = "file://";
        // Works on bytes, so "é" stored as C3 A9 becomes %C3%A9 and an escaped path byte keeps its
        // value. The unsigned type keeps c >> 4 within 0..15 as an index. Encoding '?', '#' and
        // '%' is what stops XURL::path from cutting or decoding the path wrongly.
        for (unsigned char c : pathText) {
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
            if (keep) {
                url.spec.push_back(static_cast<char>(c));
            } else {
                url.spec.push_back('%');
                url.spec.push_back(kHex[c >> 4]);
                url.spec.push_back(kHex[c & 15]);
            }
        }
    }
    return CheckedURL(url, path);
}

XURL CheckedURL(const XURL& url, const XStr& path)
{
    // Diagnostic hook for paths that give no URL; nothing to report here.
    (void)path;
    return url;
}
