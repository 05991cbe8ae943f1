/*
 * Compares, parses, splits and escapes the raw bytes of HTTP text, mostly in free functions that
 * keep no state. The comparisons share one ASCII fold and one signed compare, so their order
 * depends neither on the locale nor on whether plain char is signed. The two challenge readers
 * share a tokenizer that hands tokens to a callback until it accepts one. The User-Agent tokens do
 * share state: constructing one pushes it onto a process-wide list, which userAgentText collects
 * and sorts anew on each call.
 */
#include "kz/http/KZHttpText.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"
#include "kz/streams/KZCodecs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace KZ {

namespace {

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

// Taking signed char keeps the order the same where plain char is unsigned: byte 0xE9 is -23, so
// it sorts below every ASCII byte and even below the NUL that ends a shorter string.
int compareSigned(signed char a, signed char b) { return a > b ? 1 : (a < b ? -1 : 0); }

} // namespace

// ---- comparisons ---------------------------------------------------------------

int compareNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const int d = compareSigned(static_cast<signed char>(foldAscii(*a)),
                                    static_cast<signed char>(foldAscii(*b)));
        if (d != 0)
            return d;
        // The folded bytes are equal here, so a NUL in a is a NUL in b too. A shorter string has
        // already returned above, which keeps both pointers inside their strings.
        if (*a == 0)
            return 0;
    }
}

bool startsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix)
        if (*text == 0 || foldAscii(*text) != foldAscii(*prefix))
            return false;
    return true;
}

// Each text has its own index because equal numbers may have runs of different lengths: after 007
// against 7, i has moved by three and j by one. A NUL before the given length ends a text just as
// the length does.
int compareNatural(const char* a, std::size_t aLen, const char* b, std::size_t bLen, bool ignoreCase)
{
    std::size_t i = 0, j = 0;
    for (;;) {
        char ca = i < aLen ? a[i] : 0;
        char cb = j < bLen ? b[j] : 0;
        if (ca == 0 && cb == 0)
            return 0;
        // A digit against a non-digit lands here and always differs, as does an end (0) against
        // any other byte. The indexes therefore advance only over matching bytes and never beyond
        // an end.
        if (!isDigitByte(ca) || !isDigitByte(cb)) {
            if (ignoreCase) {
                ca = foldAscii(ca);
                cb = foldAscii(cb);
            }
            const int d = compareSigned(static_cast<signed char>(ca), static_cast<signed char>(cb));
            if (d != 0)
                return d;
            ++i;
            ++j;
            continue;
        }
        // Both runs of digits compare as numbers: right-aligned, the shorter
        // one padded with '0' on the left.
        std::size_t ei = i, ej = j;
        while (ei < aLen && isDigitByte(a[ei]))
            ++ei;
        while (ej < bLen && isDigitByte(b[ej]))
            ++ej;
        const std::size_t la = ei - i, lb = ej - j, width = std::max(la, lb);
        // For 10 against 9 the width is 2, and k = 0 compares '1' with a padding '0' and returns
        // 1. No number is built, so long runs cannot overflow.
        for (std::size_t k = 0; k < width; ++k) {
            const char da = k < width - la ? '0' : a[i + k - (width - la)];
            const char db = k < width - lb ? '0' : b[j + k - (width - lb)];
            if (da != db)
                return da > db ? 1 : -1;
        }
        i = ei;
        j = ej;
    }
}

// ---- numbers ---------------------------------------------------------------------

namespace {

// T must be unsigned. With 32 bits, 429496729 followed by '5' gives 4294967295, which divides back
// to 429496729; followed by '6' it wraps to 0, which does not, and throws.
template <typename T>
T parseDecimalAs(const char* text, std::size_t len)
{
    T value = 0;
    for (std::size_t k = 0; k < len; ++k) {
        const T previous = value;
        value = static_cast<T>(value * 10u + decimalDigitValue(text[k]));
        // In unsigned arithmetic a wrapped value never divides back.
        if (value / 10u != previous)
            throwOverflow();
    }
    return value;
}

} // namespace

std::uint32_t parseUInt32(const char* text, std::size_t len)
{
    return parseDecimalAs<std::uint32_t>(text, len);
}

std::uint64_t parseUInt64(const char* text, std::size_t len)
{
    return parseDecimalAs<std::uint64_t>(text, len);
}

std::uint64_t parseHex64(const char* text, std::size_t len)
{
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < len; ++k) {
        const unsigned digit = hexDigitValue(text[k]);
        // A bit set in the top four would be shifted out. Sixteen significant digits therefore fit
        // and a seventeenth throws, while zeros in front leave value at 0 and pass.
        if (value >> 60)
            throwOverflow();
        value = (value << 4) | digit;
    }
    return value;
}

void appendDecimal(std::string& out, std::uint64_t value) { out += toDecimal(value); }

// ---- splitting -------------------------------------------------------------------

void split(std::list<std::string>& out, const char* first, const char* last, const char* sepFirst,
           const char* sepLast)
{
    // std::search finds an empty pattern right where it starts, so fieldStart would never advance
    // and the loop would append fields without end.
    if (sepFirst == sepLast)
        throwInvalidInput();
    const char* fieldStart = first;
    for (;;) {
        const char* hit = std::search(fieldStart, last, sepFirst, sepLast);
        out.emplace_back(fieldStart, hit);
        // With a non-empty separator, last means not found. Splitting "a;" at ';' first adds "a",
        // then searches from last and adds the empty final field.
        if (hit == last)
            return;
        fieldStart = hit + (sepLast - sepFirst);
    }
}

// ---- authorization ---------------------------------------------------------------

void basicAuthorization(const char* credentials, std::string& out)
{
    out = "Basic ";
    base64Encode(out, reinterpret_cast<const std::uint8_t*>(credentials), std::strlen(credentials));
}

namespace {

// Calls f(tokenStart, tokenEnd) for every token of a challenge until f
// returns true. A token is a run of bytes other than ',' and ' ', except
// that inside double quotes both belong to it; the quotes are part of it.
template <typename F>
bool forEachChallengeToken(const char* s, F f)
{
    const char* p = s;
    for (;;) {
        while (*p == ',' || *p == ' ')
            ++p;
        if (*p == 0)
            return false;
        const char* start = p;
        bool quoted = false;
        // The end of the text closes a token even inside quotes, so an unpaired '"' makes the rest
        // of the challenge one token.
        while (*p && (quoted || (*p != ',' && *p != ' '))) {
            if (*p == '"')
                quoted = !quoted;
            ++p;
        }
        if (f(start, p))
            return true;
    }
}

} // namespace

bool authScheme(const char* challenge, std::string& out)
{
    return forEachChallengeToken(challenge, [&](const char* b, const char* e) {
        out.assign(b, e);
        return true;
    });
}

bool authParam(const char* challenge, const char* name, std::string& out, bool quotedOnly)
{
    const std::size_t nameLen = std::strlen(name);
    return forEachChallengeToken(challenge, [&](const char* b, const char* e) {
        const std::size_t len = static_cast<std::size_t>(e - b);
        // The length test comes first so that b[nameLen] lies inside the token; it also refuses an
        // empty value. Wanting '=' exactly there keeps nonce from matching cnonce. Returning false
        // only moves the search on to the next token.
        if (len <= nameLen + 1 || b[nameLen] != '=')
            return false;
        for (std::size_t k = 0; k < nameLen; ++k)
            if (foldAscii(b[k]) != foldAscii(name[k]))
                return false;
        const char* value = b + nameLen + 1;
        // Here the value is taken as written, including any quotes around it.
        if (!quotedOnly) {
            out.assign(value, e);
            return true;
        }
        if (*value != '"')
            return false;
        const char* close = std::find(value + 1, e, '"');
        if (close == e)
            return false;
        out.assign(value + 1, close);
        return true;
    });
}

// ---- headers and request line ----------------------------------------------------

bool headerValue(const char* headerBlock, const char* name, std::string& out)
{
    const std::size_t nameLen = std::strlen(name);
    const char* line = headerBlock;
    while (*line) {
        const char* eol = std::strstr(line, "\r\n");
        const char* end = eol ? eol : line + std::strlen(line);
        // The search ends at the line's end, so a line without ':' cannot borrow one from the
        // next. The length check below then keeps std::equal from reading past name.
        const char* colon = std::find(line, end, ':');
        if (colon != end && static_cast<std::size_t>(colon - line) == nameLen &&
            std::equal(line, colon, name, [](char x, char y) { return foldAscii(x) == foldAscii(y); })) {
            const char* v = colon + 1;
            while (v < end && (*v == ' ' || *v == '\t'))
                ++v;
            out.assign(v, end);
            return true;
        }
        if (!eol)
            break;
        line = eol + 2;
    }
    return false;
}

namespace {

bool keepInRequestTarget(unsigned char c)
{
    return c > 0x20 && c < 0x7F && std::strchr("\"<>\\^`{|}#", c) == nullptr;
}

} // namespace

std::string encodeRequestTarget(const char* text)
{
    std::string out;
    appendPercentEncoded(out, text, std::strlen(text), keepInRequestTarget, false);
    return out;
}

// The size is passed on, so a NUL inside the string is encoded instead of ending the text as it
// does in the overload above.
std::string encodeRequestTarget(const std::string& text)
{
    std::string out;
    appendPercentEncoded(out, text.data(), text.size(), keepInRequestTarget, false);
    return out;
}

// ---- User-Agent registry ---------------------------------------------------------

namespace {

// A function-local static is ready at its first use, so static tokens in different source files
// find a valid head whatever order they are constructed in.
const userAgentToken*& tokenListHead()
{
    static const userAgentToken* head = nullptr;
    return head;
}

} // namespace

// next takes the old head before the body replaces it, so the list runs from newest to oldest. It
// holds the object's address, so a token must outlive every later walk.
userAgentToken::userAgentToken(const char* t, double o) : text(t), order(o), next(tokenListHead())
{
    tokenListHead() = this;
}

const userAgentToken* userAgentToken::first() { return tokenListHead(); }

std::string userAgentText()
{
    std::vector<const userAgentToken*> tokens;
    for (const userAgentToken* t = userAgentToken::first(); t; t = t->next)
        tokens.push_back(t);
    // Sorting makes the text independent of the order of construction. Tokens equal in order and
    // text all appear.
    std::sort(tokens.begin(), tokens.end(), [](const userAgentToken* x, const userAgentToken* y) {
        if (x->order != y->order)
            return x->order > y->order;
        return x->text < y->text;
    });
    std::string out;
    for (const userAgentToken* t : tokens) {
        if (!out.empty())
            out += ' ';
        out += t->text;
    }
    return out;
}

// ---- owned bytes -----------------------------------------------------------------

void byteBuffer::reset(std::uint64_t n)
{
    // Freeing first avoids holding two blocks at once. size stays 0 until the allocation has
    // succeeded, so a throwing new leaves an empty buffer.
    data.reset();
    size = 0;
    if (n > 0)
        data.reset(new std::uint8_t[n]);
    size = n;
}

} // namespace KZ
