/*
 * Converts text between UTF-8, UTF-16 and Windows-1252 with the code point as the common middle
 * form: one side decodes a sequence to a code point, the other encodes it. The single-sequence
 * functions hold no state and report how many units they used, and the whole-string functions loop
 * on that count. A count of 0 means no progress is possible, so every such loop has to stop on it.
 */
#include "kz/core/KZUnicode.h"

#include <cstring>

namespace KZ {

namespace {

// Code points of the bytes 0x80..0x9F; 0 marks the five unmapped bytes.
const uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// A lead byte belongs to a row when `lead & mask` equals `value`; `payload` then keeps its data
// bits. For 0xE2 the second row matches (0xE2 & 0xF0 = 0xE0), which gives k = 2 and data bits
// 0x02.
struct LeadForm {
    uint8_t mask, value, payload;
};
// Indexed by k - 1 (k = number of continuation bytes).
const LeadForm kLeads[5] = {
    {0xE0, 0xC0, 0x1F}, {0xF0, 0xE0, 0x0F}, {0xF8, 0xF0, 0x07},
    {0xFC, 0xF8, 0x03}, {0xFE, 0xFC, 0x01},
};

// Both utf8Decode overloads end here. `cp` is set to 0 first and gets a value only on success, so
// a refused sequence never leaves a partial result behind.
uint64_t decodeOne(const uint8_t* s, uint32_t& cp, uint64_t available, bool bounded)
{
    cp = 0;
    if (bounded && available == 0)
        return 0;
    const uint8_t lead = s[0];
    if (lead < 0x80) {
        cp = lead;
        return lead == 0 ? 0 : 1;
    }
    int k = 0;
    for (int i = 0; i < 5; ++i) {
        if ((lead & kLeads[i].mask) == kLeads[i].value) {
            // i + 2 is the full sequence length, lead byte included. Breaking with k still 0
            // refuses a truncated sequence before a byte past `available` is read.
            if (bounded && uint64_t(i + 2) > available)
                break;
            k = i + 1;
            break;
        }
    }
    // Also reached by a stray continuation byte (0x80..0xBF) and by 0xFE and 0xFF, which match no
    // row.
    if (k == 0)
        return 0;
    if (k == 1 && (lead & 0x1E) == 0)
        return 0; // C0, C1: overlong two-byte forms
    uint32_t v = lead & kLeads[k - 1].payload;
    for (int j = 0; j < k; ++j) {
        const uint8_t b = s[1 + j]; // a NUL here fails the continuation test
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 2, then 2 * 64 + 2 = 130, then 130 *
        // 64 + 44 = 0x20AC. The longest form yields 31 bits, so `v` cannot overflow.
        v = v * 64 + (b & 0x3F);
    }
    // Overlong forms (a value that fits a shorter sequence) are refused:
    // E0 80 AF would otherwise be a '/' that no check for "/" ever sees.
    static const uint32_t kSmallest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    if (v < kSmallest[k])
        return 0;
    cp = v;
    return uint64_t(k) + 1;
}

} // namespace

uint64_t utf8Encode(uint32_t cp, uint8_t* out)
{
    uint64_t len;
    if (cp < 0x80)
        len = 1;
    else if (cp < 0x800)
        len = 2;
    else if (cp < 0x10000)
        len = 3;
    else if (cp < 0x200000)
        len = 4;
    else if (cp < 0x4000000)
        len = 5;
    else if (cp < 0x80000000u)
        len = 6;
    else
        return 0;
    if (out) {
        if (len == 1) {
            out[0] = uint8_t(cp);
        } else {
            static const uint8_t leadBits[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
            // Filled from the last byte backwards, so that what is left of `cp` at the end is just
            // the lead byte's data: 0x20AC gives AC, then 82, then 0xE0 | 2 = E2.
            for (uint64_t i = len - 1; i > 0; --i) {
                out[i] = uint8_t(0x80 | (cp & 0x3F));
                cp >>= 6;
            }
            out[0] = uint8_t(leadBits[len] | cp);
        }
    }
    return len;
}

uint64_t utf8Decode(const uint8_t* s, uint32_t& cp)
{
    return decodeOne(s, cp, 0, false);
}

uint64_t utf8Decode(const uint8_t* s, uint32_t& cp, uint64_t available)
{
    return decodeOne(s, cp, available, true);
}

uint32_t utf8Next(const uint8_t* s, uint64_t& position, uint64_t length)
{
    uint32_t cp = 0;
    if (position >= length)
        return 0;
    // An invalid sequence adds 0, so `position` stays put; a caller that loops must stop when 0 is
    // returned.
    position += utf8Decode(s + position, cp, length - position);
    return cp;
}

uint64_t utf16Encode(uint32_t cp, uint16_t out[2])
{
    if (cp <= 0xFFFF) {
        out[0] = uint16_t(cp);
        return 1;
    }
    if (cp <= 0x10FFFF) {
        // The 20 bits left after the subtraction are split in halves: 0x1F600 becomes 0xF600,
        // giving 0xD83D and 0xDE00.
        cp -= 0x10000;
        out[0] = uint16_t(0xD800 + (cp >> 10));
        out[1] = uint16_t(0xDC00 + (cp & 0x3FF));
        return 2;
    }
    out[0] = '?';
    return 1;
}

uint64_t utf16Decode(const uint16_t* s, uint32_t& cp, uint64_t available)
{
    cp = 0;
    if (available == 0)
        return 0;
    // The pair test below reads s[1], so a last unit is handed back as it stands, even if it is
    // half of a pair.
    if (available == 1) {
        cp = s[0];
        return 1;
    }
    const uint16_t u = s[0];
    if (u == 0)
        return 0;
    // A surrogate without its partner falls through and is returned as its own value; utf16ToUtf8
    // relies on this to replace it.
    if (u >= 0xD800 && u < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
        cp = ((uint32_t(u & 0x3FF) << 10) | (s[1] & 0x3FF)) + 0x10000;
        return 2;
    }
    cp = u;
    return 1;
}

uint32_t utf16Next(const uint16_t* s, uint64_t& position, uint64_t length)
{
    uint32_t cp = 0;
    if (position >= length)
        return 0;
    position += utf16Decode(s + position, cp, length - position);
    return cp;
}

bool cp1252ToCodePoint(uint32_t& cp, uint8_t byte)
{
    if (byte == 0)
        return false;
    if (byte >= 0x80 && byte <= 0x9F) {
        const uint16_t v = kCp1252High[byte - 0x80];
        if (v == 0)
            return false;
        cp = v;
        return true;
    }
    cp = byte;
    return true;
}

bool codePointToCp1252(uint8_t& byte, uint32_t cp)
{
    if (cp == 0)
        return false;
    // Code points 0x80..0x9F are left to the table search, which has no entry for them, so they
    // are reported as unmappable.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        byte = uint8_t(cp);
        return true;
    }
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] != 0 && kCp1252High[i] == cp) {
            byte = uint8_t(0x80 + i);
            return true;
        }
    }
    return false;
}

std::string utf16ToUtf8(const uint16_t* s, uint64_t count)
{
    // Lone surrogates have no UTF-8 form; they become U+FFFD, which also
    // takes three bytes, so both passes agree on the length.
    auto next = [&](uint64_t& pos) -> uint32_t {
        uint32_t cp = 0;
        const uint64_t used = utf16Decode(s + pos, cp, count - pos);
        // Both tests are needed: a 0 in the very last unit comes back as one unit used with `cp`
        // 0.
        if (used == 0 || cp == 0)
            return 0;
        pos += used;
        if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        return cp;
    };
    // The first pass only measures, the second writes into a string of exactly that size, so both
    // must go through `next` to see the same code points.
    uint64_t total = 0;
    for (uint64_t pos = 0; pos < count;) {
        const uint32_t cp = next(pos);
        if (cp == 0)
            break;
        total += utf8Encode(cp, nullptr);
    }
    std::string out(total, '\0');
    uint64_t w = 0;
    for (uint64_t pos = 0; pos < count && w < total;) {
        const uint32_t cp = next(pos);
        if (cp == 0)
            break;
        w += utf8Encode(cp, reinterpret_cast<uint8_t*>(&out[w]));
    }
    return out;
}

std::string utf8ToCp1252(const uint8_t* s, uint64_t length)
{
    std::string out;
    // The length is only an upper bound (the text also ends at its NUL), so
    // the reservation must not trust it: a caller may pass all ones.
    out.reserve(::strnlen(reinterpret_cast<const char*>(s), length));
    uint64_t pos = 0;
    while (pos < length) {
        uint32_t cp = 0;
        const uint64_t used = utf8Decode(s + pos, cp, length - pos);
        if (used == 0)
            break;
        pos += used;
        uint8_t b = 0;
        out.push_back(codePointToCp1252(b, cp) ? char(b) : '?');
    }
    return out;
}

// Accepts whatever the decoder accepts, including surrogate values and five- and six-byte forms.
bool isValidUtf8(const uint8_t* s)
{
    while (*s) {
        uint32_t cp = 0;
        const uint64_t used = utf8Decode(s, cp);
        if (used == 0)
            return false;
        s += used;
    }
    return true;
}

bool convertBomToUtf8(std::vector<uint8_t>& data)
{
    if (data.size() < 2)
        return false;
    if (data[0] == 0xFE && data[1] == 0xFF) {
        // Swapping the mark along with the text turns FE FF into FF FE, so big-endian data
        // continues into the little-endian branch below.
        for (size_t i = 0; i + 1 < data.size(); i += 2)
            std::swap(data[i], data[i + 1]);
    }
    if (data[0] == 0xFF && data[1] == 0xFE) {
        // The mark is not counted and an odd last byte is dropped: 7 bytes give 3 - 1 = 2 units.
        // The size check above keeps this from going below 0.
        const size_t units = data.size() / 2 - 1;
        std::vector<uint16_t> u(units);
        for (size_t i = 0; i < units; ++i)
            u[i] = uint16_t(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
        const std::string s = utf16ToUtf8(u.data(), units);
        data.assign(s.begin(), s.end());
        return true;
    }
    if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        data.erase(data.begin(), data.begin() + 3);
        return true;
    }
    return false;
}

} // namespace KZ
