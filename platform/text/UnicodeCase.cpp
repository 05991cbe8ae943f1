/*
 * Lower-cases UTF-8 text one code point at a time. ASCII is handled directly; other sequences are
 * decoded, mapped through a fixed Unicode locale and encoded again, while malformed bytes are
 * copied.
 */
#include "platform/text/UnicodeCase.h"

#include <locale.h>
#include <wctype.h>

namespace czplatform {

namespace {

// glibc's C.UTF-8 locale carries the Unicode mappings and, unlike the user's
// locale, does not depend on what the machine has installed or chosen.
locale_t UnicodeLocale()
{
    // Created once, on first use, and kept for the life of the process. It is null if the locale
    // cannot be made, and non-ASCII text then keeps its case.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

// One UTF-8 sequence at p (n bytes left); its length, 0 when invalid.
size_t Decode(const unsigned char* p, size_t n, char32_t& c)
{
    // Reads the first byte unchecked, so n must be at least 1.
    const unsigned char b = p[0];
    size_t len;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80.
    char32_t min;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 84 gives 3 << 6 | 4 = 0xC4.
        c = c << 6 | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return len;
}

// Expects a valid code point. U+00E4 becomes C3 A4: the top bits give 3, the low six 0x24.
void Encode(char32_t c, std::string& out)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string LowercaseUTF8(std::string_view text)
{
    std::string out;
    // An estimate, since a mapping can change the length: E1 BA 9E shrinks to C3 9F.
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const locale_t loc = UnicodeLocale();
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {  // the common case
            out += char(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + 32 : p[i]);
            ++i;
            continue;
        }
        char32_t c;
        const size_t len = Decode(p + i, n - i, c);
        if (len == 0) {
            // Skips a single byte, so a valid sequence right after it is still recognised.
            out += char(p[i]);
            ++i;
            continue;
        }
        Encode(loc ? char32_t(towlower_l(wint_t(c), loc)) : c, out);
        i += len;
    }
    return out;
}

} // namespace czplatform
