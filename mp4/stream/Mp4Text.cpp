/*
 * Checks and converts text unit by unit and compares it without regard to ASCII case. The
 * converter turns units or surrogate pairs into code points and hands them to one encoder, while
 * the validator decodes on its own and writes nothing. Equality and prefix tests both rest on the
 * same ordering function, and no state survives a call.
 */
#include "mp4/stream/Mp4Text.h"

namespace lib4pm {

namespace {

inline unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Fills the sequence from the back: six low bits go into each continuation byte and the rest joins
// the lead mark. For 0x20AC, extra is 2 and the bytes become 0xAC, 0x82, then 0xE2 in front.
void append_code_point(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
        return;
    }
    // Lead byte marks and the number of continuation bytes of the 2..6 byte forms.
    static const uint32_t limits[] = {0x800, 0x10000, 0x200000, 0x4000000, 0x80000000};
    static const unsigned char marks[] = {0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    int extra = 1;
    while (extra < 5 && cp >= limits[extra - 1])
        extra++;
    char bytes[6];
    for (int i = extra; i > 0; i--) {
        bytes[i] = char(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    bytes[0] = char(marks[extra - 1] | cp);
    out.append(bytes, size_t(extra) + 1);
}

} // namespace

bool is_valid_utf8(const uint8_t* p, const uint8_t* end)
{
    // Smallest code point each length may carry; anything below is overlong.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    while (p < end) {
        uint8_t c = *p;
        if (c == 0)
            return true;
        if (c < 0x80) {
            p++;
            continue;
        }
        int length;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else if ((c & 0xFC) == 0xF8) {
            length = 5;
            cp = c & 0x03;
        } else if ((c & 0xFE) == 0xFC) {
            length = 6;
            cp = c & 0x01;
        } else {
            return false;
        }
        // Checked before the continuation bytes are touched, so p[i] stays below end.
        if (end - p < length)
            return false;
        for (int i = 1; i < length; i++) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // 0xC0 0xAF decodes to 0x2F, below the 0x80 a two-byte form needs, and is refused.
        if (cp < minimum[length])
            return false;
        p += length;
    }
    return true;
}

std::string utf16_to_utf8(const uint16_t* units, size_t count)
{
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; i++) {
        uint32_t u = units[i];
        if (u == 0)
            break;
        // The i + 1 test comes before the look ahead, so a high surrogate in the last unit reads
        // nothing behind it. 0xD83C 0xDFB5 gives 0x10000 + 0xF000 + 0x3B5 = 0x1F3B5.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        }
        append_code_point(out, u);
    }
    return out;
}

int compare_nocase(std::string_view a, std::string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        unsigned char x = fold(static_cast<unsigned char>(a[i]));
        unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // When the common part is equal, the shorter text sorts first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool equal_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && compare_nocase(a, b) == 0; }

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && compare_nocase(text.substr(0, prefix.size()), prefix) == 0;
}

} // namespace lib4pm
