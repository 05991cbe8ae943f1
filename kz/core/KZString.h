// Narrow-string tools of the KZ namespace: searches, number text, URL and
// HTML escaping, trimming and splitting, ASCII case mapping and a small
// scanf-like matcher. Nothing here looks at the locale; bytes at or above
// 0x80 are never letters, digits or white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace KZ {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// ---- searches --------------------------------------------------------------
std::size_t strFindChar(const char* s, char c, std::size_t pos = 0);
std::size_t strFindChar(const char* s, std::size_t len, char c, std::size_t pos);
std::size_t strFindCharOrEnd(const char* s, char c, std::size_t pos = 0);
std::size_t strFindOrEnd(const char* s, const char* needle, std::size_t pos = 0);
std::size_t strFind(const char* s, const char* needle, std::size_t pos = 0);
std::size_t strFind(const char* s, std::size_t sLen, const char* needle, std::size_t nLen,
                    std::size_t pos = 0);
std::size_t strRFindChar(const char* s, char c, std::size_t pos = npos);
std::size_t strRFindChar(const char* s, std::size_t len, char c, std::size_t pos);
std::size_t strRFind(const char* s, const char* needle, std::size_t pos = npos);
std::size_t strRFind(const char* s, std::size_t sLen, const char* needle, std::size_t nLen,
                     std::size_t pos = npos);
std::size_t memFind(const void* buf, std::size_t len, const void* needle, std::size_t nLen,
                    std::size_t pos = 0);
std::size_t memRFind(const void* buf, std::size_t len, const void* needle, std::size_t nLen,
                     std::size_t pos = npos);
std::size_t memFindChar(const void* buf, std::size_t len, char c, std::size_t pos = 0);

// ---- digits and numbers ----------------------------------------------------
unsigned decimalDigitValue(char c);
unsigned hexDigitValue(char c);
char hexDigitChar(unsigned v, bool upper);
char decimalDigitChar(unsigned v);

std::string toDecimal(std::uint64_t value, unsigned minDigits = 1);
std::string toHex(std::uint64_t value, unsigned minDigits = 1, bool upper = false);
std::string toDecimalSigned(std::int64_t value);
std::string toFixed(double v, unsigned minIntDigits, unsigned fracDigits);
std::string toText(double v);
std::string bytesToHex(const std::uint8_t* data, std::size_t len, const char* separator = nullptr,
                       bool upper = false);

std::uint8_t parseHex(const char* text, std::size_t count);
std::int32_t parseDecimal32(const char* text, std::size_t len);
std::int32_t parseInt32(const char* text, std::size_t len);
double parseDouble(const char* text, std::size_t len);

// ---- encodings ---------------------------------------------------------------
bool isUrlUnreserved(char c);
void appendFormEncoded(std::string& out, const void* data, std::size_t len);
void appendFormEncoded(std::string& out, const char* cstr);
void formEncode(std::string& out, const char* cstr);
std::string formEncodeAlnum(const char* cstr);
std::string uriComponentEncode(const char* cstr);
std::string percentDecode(const char* cstr);
// Appends the bytes, each one that keep refuses as '%' and two hex digits.
void appendPercentEncoded(std::string& out, const void* data, std::size_t len,
                          bool (*keep)(unsigned char), bool upperHex = true);
// Decodes every "%hh" escape except "%00"; unlike percentDecode a '+' stays
// a '+' (URI components other than form data).
std::string uriDecode(const char* data, std::size_t len);
std::string htmlEscape(const char* cstr);
std::string htmlEscapeAttribute(const char* cstr);
std::string htmlLink(const char* url, const char* text);

// ---- other text tools ------------------------------------------------------
std::string trim(const char* cstr);
void ensureTrailingChar(std::string& s, char c);
std::string ensureTrailingChar(const char* cstr, char c);
void stripTrailingChar(std::string& s, char c);
std::string stripTrailingChar(const char* cstr, char c);
std::string toUpperAscii(const char* cstr);
std::string toLowerAscii(const char* cstr);
std::wstring toUpperAscii(const wchar_t* wstr);
std::wstring toLowerAscii(const wchar_t* wstr);
std::list<std::string> splitNonEmpty(const char* cstr, char sep);
std::list<std::string> splitPath(const char* cstr);
const char* findUnquoted(const char* cstr, char c);
std::string removeQuotes(const char* cstr);
std::size_t utf8BomLength(const void* data, std::size_t len);
void zeroMemory(void* p, std::size_t n);

// ---- pattern matcher ----------------------------------------------------------
// One capture of matchPattern: where in the text a conversion matched and how
// many bytes it took.
struct capture {
    const char* ptr = nullptr;
    std::size_t len = 0;
};

// Matches text against a pattern of literal bytes and the conversions %d, %u,
// %i, %x, %s ("%%" is a literal '%'). The pattern must hold exactly capCount
// conversions (else invalid_input); true when pattern and text are both used up.
bool matchPattern(const char* text, const char* pattern, capture* caps, std::size_t capCount,
                  bool ignoreCase);
bool matchPatternNoCase(const char* text, const char* pattern, capture* caps,
                        std::size_t capCount);

} // namespace KZ
