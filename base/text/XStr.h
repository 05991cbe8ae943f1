// Wide string of the core (one Unicode scalar per 32-bit unit), its narrow and
// 16-bit conversions, formatting, number text and natural ordering.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/XMem.h"

// Cache for the last narrow or 16-bit copy a string handed out.
struct XSimpleCStrBuffer
{
    char* m_ptr = nullptr;  // allocated with array new
    uint64_t m_size = 0;    // bytes

    XSimpleCStrBuffer() = default;
    XSimpleCStrBuffer(const XSimpleCStrBuffer&) = delete;
    XSimpleCStrBuffer& operator=(const XSimpleCStrBuffer&) = delete;
    ~XSimpleCStrBuffer() { delete[] m_ptr; }

    // Frees the old block and allocates exactly n bytes (0 allowed).
    void Alloc(uint64_t n);
    // Frees the block (back to null, size 0).
    void Free();
};

// A file URL ("file://" + percent-encoded absolute path); stands in for the
// platform URL object. An empty `spec` is the null URL.
struct XURL
{
    std::string spec;
    // The decoded path of a file URL (no trailing '/' except for the root);
    // empty when the URL is not a file URL.
    std::string path() const;
};

class XStr
{
public:
    // Sentinel position meaning "the end of the text" where accepted.
    static constexpr int kEnd = -12345;

    wchar_t* p;              // NUL-terminated text, or the shared empty string
    int32_t NumChars;        // units including the terminator
    uint64_t UserData;       // holder's value (string lists keep item values here)
    mutable XSimpleCStrBuffer AnsiC;  // last narrow / 16-bit copy handed out
    int32_t BufferSize;      // owned capacity in units; 0 while p is shared

    // ---- construction, assignment, destruction ----
    XStr() noexcept;
    XStr(const wchar_t* text);
    XStr(const XStr& other);
    XStr(XStr&& other) noexcept;
    XStr(const wchar_t* a, const wchar_t* b);          // concatenation
    XStr(const char* text, bool utf8);                 // UTF-8 or Windows-1252
    XStr(const char* utf8Bytes, size_t length);        // UTF-8 bytes of given length
    explicit XStr(const unsigned short* utf16);        // 16-bit units, pairs combined
    explicit XStr(int value);                          // decimal
    explicit XStr(long value);                         // decimal
    explicit XStr(long long value);                    // decimal
    XStr(const wchar_t* format, va_list args);         // formatted
    explicit XStr(const std::string& utf8);            // UTF-8 text
    explicit XStr(const XURL& url);                    // the URL's path
    ~XStr();

    XStr& operator=(const XStr& other);
    XStr& operator=(XStr&& other) noexcept;
    XStr& operator=(const wchar_t* text);              // UserData unchanged
    XStr& operator=(const char* ansi);                 // Windows-1252; UserData unchanged
    XStr& operator=(const std::string& utf8);          // UTF-8; UserData becomes 0
    XStr& operator=(const XURL& url);                  // the URL's path; UserData becomes 0

    // Copies n units where n counts the terminator (0 = measure the source).
    void Assign(const wchar_t* text, int n = 0);
    // Makes the buffer hold at least n units (minimum 1). When a new buffer is
    // needed the text is discarded (the string is then empty).
    void AllocBuffer(int n);
    // Grows the buffer to n + slack units when it holds fewer than n, keeping the text.
    void Grow(int n, int slack = 0);
    // Empties the text, keeping the buffer.
    void Empty();
    // Frees the buffer and the narrow cache; back to the shared empty string.
    void FreeBuffers();

    int Length() const { return NumChars - 1; }
    bool IsEmpty() const { return NumChars <= 1; }

    static const wchar_t* SharedEmpty();
    static XStr FromW(const wchar_t* text);
    static XStr FromUTF8(const char* text);
    static XStr FromAnsi(const char* text);
    static XStr FromUTF8Bytes(const char* bytes, size_t length);
    static XStr FromAnsiBytes(const char* bytes, size_t length);
    static XStr FromUTF8Bytes(const XMem& mem);
    static XStr FromAnsiBytes(const XMem& mem);
    static XStr FromASCII(const char* text);           // high-bit bytes become '_'
    static XStr FromASCIIBytes(const char* bytes, size_t length);

    // ---- copies handed out (pointers into AnsiC, valid until the next conversion) ----
    const char* Ansi() const;                          // Windows-1252, '_' for unmapped
    const char* UTF8() const;                          // UTF-8
    // 16-bit units with terminator; characters beyond U+FFFF become surrogate
    // pairs. `units`, when given, receives the number of units before the terminator.
    const unsigned short* UCS2(size_t* units = nullptr) const;
    const char* CopyToAnsi(char* buffer) const;        // copies Ansi() bytes with NUL
    void CopyTo(wchar_t* buffer) const;                // copies NumChars units

    // ---- editing ----
    XStr& operator+=(const wchar_t* text);            // null appends nothing
    void Append(const wchar_t* text);                  // null/empty ignored
    void AppendChar(wchar_t c);
    void EnsureEndsWith(wchar_t c);
    void InsertChar(int position, wchar_t c);         // before position 1..NumChars, or kEnd
    void Insert(int position, const wchar_t* text);   // before position 1..NumChars
    wchar_t DeleteChar(int position);                  // kEnd = last; returns the unit or 0
    void Delete(int from, int to);                     // inclusive positions
    void DeleteLeft(int n);
    void DeleteRight(int n);
    void Remove(int position, int count);
    void SetLength(int n, bool pad = false, wchar_t fill = L' ');
    void TrimLeft();
    void TrimRight();
    void TrimRight(wchar_t c);
    void Replace(const wchar_t* what, const wchar_t* with, bool noCase = false);

    // ---- substrings ----
    XStr Mid(int from, int to) const;
    XStr Mid(int from) const;
    XStr Left(int n) const;
    XStr Right(int n) const;
    // left = text before the first separator at or after start, right = after it.
    // Returns true when the separator was found.
    bool SplitAt(const wchar_t* separator, XStr& left, XStr& right, int start = 1,
                 bool noCase = false) const;

    // ---- search (1-based positions, 0 = absent) ----
    int Find(const wchar_t* sub, int start = 1, bool noCase = false) const;
    int FindLast(const wchar_t* sub, bool noCase = false) const;
    int FindChar(wchar_t c, int start = 1) const;
    int FindLastChar(wchar_t c, int start = kEnd) const;
    bool EndsWith(const wchar_t* suffix, bool noCase = false) const;

    XStr ToUpper() const;                              // ASCII letters only
    XStr ToLower() const;                              // ASCII letters only

    // The text quoted for a command line when it holds anything other than
    // ASCII letters, digits and + - . / _ (an empty text gives ""): wrapped in
    // double quotes, with '"' and '\\' escaped by a backslash, so that
    // XStrList::AddCommandLine gives back the original text.
    XStr ToCommandLineArg() const;

    // ---- formatting and number text ----
    static void FormatV(XStr& target, const wchar_t* format, va_list args);
    void Format(const wchar_t* format, ...);

    static XStr FromInt64(int64_t value);
    static XStr FromUInt64(uint64_t value);
    static XStr FromUInt32(uint32_t value);
    // Fixed-point text: |value| x 10^decimals + 0.49, truncated; without
    // keepZeros trailing zeros and a trailing point are removed; never "-0".
    static XStr FromDouble(int decimals, bool keepZeros, double value);
    // The same with the value first (mixed-up argument orders then fail to
    // compile instead of converting silently).
    static XStr FromDouble(double value, int decimals, bool keepZeros);
    static XStr FromHex32(uint32_t value);
    static XStr FromHex(uint64_t value, int digits);
    static XStr HexString(uint64_t value);
    static XStr FromBytesHex(const void* bytes, size_t n);

    int64_t ToInt64() const;
    uint64_t ToUInt64() const;
    bool ToBool() const;
    double ToDouble() const;
    double ToDoubleExp() const;
    uint64_t HexToUInt64() const;
    uint32_t HexToUInt() const;

    // ---- accent folding ----
    // Copy with every unit >= 128 replaced by its unaccented letter, or '_'.
    static XStr FoldAccents(const wchar_t* text);

private:
    void AssignUTF8(const char* bytes, size_t length);
    void AssignAnsi(const char* bytes, size_t length);
    void AssignASCII(const char* bytes, size_t length);
    void AppendUnits(const wchar_t* text, size_t length, int slackKind);
    void InsertUnits(int position, const wchar_t* text, size_t length);
};

// A path; the same as XStr.
class XFileName : public XStr
{
public:
    using XStr::XStr;
    using XStr::operator=;
    XFileName() noexcept = default;
    XFileName(const XStr& s) : XStr(s) {}
    XFileName(XStr&& s) noexcept : XStr(static_cast<XStr&&>(s)) {}
};

// ---- encodings: each returns the count written including the terminator;
// with a null output it only counts. Decoding stops at the first NUL. ----
// UTF-8 to wide; stops (terminating the text) at the first invalid, overlong,
// surrogate or out-of-range sequence. The output needs at most strlen + 1 units.
size_t Utf8ToWide(const char* utf8, wchar_t* out);
// The same for a byte range (a NUL inside it ends the text).
size_t Utf8ToWideN(const char* utf8, size_t length, wchar_t* out);
// The same, but every byte that starts no valid sequence becomes U+FFFD and
// decoding goes on (text that must not be lost over one bad byte).
size_t Utf8ToWideReplacing(const char* utf8, size_t length, wchar_t* out);
// Wide to UTF-8 (RFC 3629); surrogates and values beyond U+10FFFF become U+FFFD.
size_t WideToUtf8(const wchar_t* text, char* out);
// File-system names are byte strings that need not be UTF-8. Valid UTF-8 is
// decoded as usual and every other byte b becomes the unit U+DC00 + b (a lone
// surrogate, which valid UTF-8 never yields); encoding turns U+DC80..U+DCFF
// back into those bytes, so every name survives the round trip unchanged.
size_t PathBytesToWide(const char* bytes, size_t length, wchar_t* out);
size_t WideToPathBytes(const wchar_t* text, char* out);
size_t AnsiToWide(const char* ansi, wchar_t* out);
size_t WideToAnsi(const wchar_t* text, char* out);

// ---- comparison ----
int XStrCompare(const wchar_t* a, const wchar_t* b, int n = 0, bool noCase = false);
bool XStrEqual(const wchar_t* a, const wchar_t* b, int n = 0, bool noCase = false);
bool XStrEqualExact(const wchar_t* a, const wchar_t* b);
bool XStrEqualNoCase(const wchar_t* a, const wchar_t* b);
int XStrCompareCase(const wchar_t* a, const wchar_t* b);
int XStrCompareNoCase(const wchar_t* a, const wchar_t* b);

// ---- formatting and hexadecimal helpers ----
XStr XStrFormat(const wchar_t* format, ...);
// 0 to 15 for an ASCII hexadecimal digit of either case; -1 for anything else.
int HexDigitValue(wchar_t c);
uint64_t HexToUInt64(const wchar_t* text);
bool HexToBytes(const wchar_t* text, uint8_t* out, int n);

// ---- accent folding and natural order ----
wchar_t FoldAccentChar(wchar_t c, wchar_t def);
wchar_t SortFoldChar(wchar_t c);
int XStrNaturalCompare(const wchar_t* a, const wchar_t* b);

// ---- URL bridges ----
XURL NSURLFromXStr(const XStr& path);
XURL CheckedURL(const XURL& url, const XStr& path);
