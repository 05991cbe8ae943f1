// Byte-string tools shared by the HTTP pieces of the KZ namespace: ASCII
// case-blind and "natural" comparisons, strict number parsers, a splitter,
// the Basic authorization value, readers of authentication challenges,
// header lookup, request-target escaping, the User-Agent token registry and
// an owned byte buffer. Only A-Z are folded; bytes at or above 0x80 compare
// as signed values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace KZ {

// ---- comparisons ---------------------------------------------------------------
// -1, 0 or 1; the first differing byte (A-Z folded) decides, compared signed.
int compareNoCase(const char* a, const char* b);
// Ordering by compareNoCase, for maps whose keys ignore ASCII case.
struct compareNoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return compareNoCase(a.c_str(), b.c_str()) < 0;
    }
};
// An empty prefix is always a match.
bool startsWithNoCase(const char* text, const char* prefix);
// Runs of digits compare as numbers (so 1.10 is above 1.9 and 007 equals 7);
// everything else byte by byte. A length of all ones means up to the NUL.
int compareNatural(const char* a, std::size_t aLen, const char* b, std::size_t bLen,
                   bool ignoreCase);

// ---- numbers ---------------------------------------------------------------------
// Every byte a digit (invalid_input otherwise); a value that does not fit
// throws overflow. An empty text is 0.
std::uint32_t parseUInt32(const char* text, std::size_t len);
std::uint64_t parseUInt64(const char* text, std::size_t len);
// Hexadecimal of either case; leading zeros are free.
std::uint64_t parseHex64(const char* text, std::size_t len);
void appendDecimal(std::string& out, std::uint64_t value);

// ---- splitting -------------------------------------------------------------------
// Appends the fields of [first, last) separated by the (non-empty) byte
// sequence [sepFirst, sepLast); empty fields are kept, so there is always at
// least one.
void split(std::list<std::string>& out, const char* first, const char* last, const char* sepFirst,
           const char* sepLast);

// ---- authorization ---------------------------------------------------------------
// out = "Basic " and the Base64 of the credentials ("user:password").
void basicAuthorization(const char* credentials, std::string& out);
// The first token of a challenge ("Digest", "Basic" ...); false when none.
bool authScheme(const char* challenge, std::string& out);
// The value of the first name=value token of the challenge. With quotedOnly
// only a quoted value counts and out receives it without its quotes.
bool authParam(const char* challenge, const char* name, std::string& out, bool quotedOnly);

// ---- headers and request line ----------------------------------------------------
// Searches a header block (lines ended by CR LF) for the first line whose name
// before its first ':' equals name ignoring A-Z case; out = the value after
// the ':' with the leading blanks skipped. False (out untouched) when none.
bool headerValue(const char* headerBlock, const char* name, std::string& out);
// The text as it may stand in a request line: every byte at or below 0x20,
// 0x7F, every byte at or above 0x80 and the characters " < > \ ^ ` { | } #
// become '%' and two lower-case hex digits; '%' and everything else stay, so
// an escape already present is sent unchanged. No text can thereby end the
// request line or add a header line.
std::string encodeRequestTarget(const char* text);
std::string encodeRequestTarget(const std::string& text);

// ---- User-Agent registry ---------------------------------------------------------
// A token of the default User-Agent value. Every token links itself into one
// process-wide list that has no lock: create tokens as static objects, before
// any request runs. Tokens are never unlinked.
class userAgentToken {
public:
    userAgentToken(const char* text, double order);
    userAgentToken(const userAgentToken&) = delete;
    userAgentToken& operator=(const userAgentToken&) = delete;

    static const userAgentToken* first();

    std::string text;
    double order;
    const userAgentToken* next;
};

// The default User-Agent value: the tokens grouped by order, groups from the
// highest order to the lowest, texts within a group in byte order, joined by
// single blanks; empty without tokens.
std::string userAgentText();

// ---- owned bytes -----------------------------------------------------------------
struct byteBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t size = 0;

    // Frees the bytes, then allocates n uninitialised ones (none for 0).
    void reset(std::uint64_t n);
};

} // namespace KZ
