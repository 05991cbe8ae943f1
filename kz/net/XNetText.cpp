/*
 * Splits HTTP URLs into their parts and encodes text for requests. The encoders work on UTF-8
 * bytes made by WideToUtf8String or edit the caller's string in place. String positions returned
 * by the XStr searches count from 1, with 0 for not found, and the offsets here depend on that.
 */
#include "kz/net/XNetText.h"

#include "kz/core/KZUnicode.h"

void SplitHttpURL(const wchar_t* url, XStr& host, uint32_t& port, XStr& path, XStr* scheme)
{
    const XStr u(url);
    uint32_t defaultPort = 80;
    const int colon = u.FindChar(L':');
    if (colon > 0) {
        const XStr s = u.Left(colon - 1).ToLower();
        if (scheme)
            *scheme = s;
        if (XStrEqualExact(s.p, L"https"))
            defaultPort = 443;
    }
    XStr hostPart;
    const int slashes = u.Find(L"//");
    hostPart = slashes > 0 ? u.Mid(slashes + 2) : u;
    const int slash = hostPart.FindChar(L'/');
    if (slash > 0) {
        path = hostPart.Mid(slash);
        hostPart = hostPart.Left(slash - 1);
    } else {
        path = L"/";
    }
    port = defaultPort;
    const int pc = hostPart.FindChar(L':');
    if (pc > 0) {
        int64_t n = 0;
        // The 1-based position of the colon is also the 0-based index of the character after it.
        // Growth stops once n reaches 100000, so a long run of digits cannot overflow and is still
        // out of range below, which keeps the scheme's default port.
        for (int i = pc; i < hostPart.Length() && hostPart.p[i] >= L'0' && hostPart.p[i] <= L'9'; ++i)
            n = n < 100000 ? n * 10 + (hostPart.p[i] - L'0') : n;
        hostPart = hostPart.Left(pc - 1);
        if (n > 0 && n <= 0xFFFF)
            port = uint32_t(n);
    }
    host = hostPart;
}

XStr UrlEncodeAlnum(const wchar_t* text)
{
    const std::string utf8 = WideToUtf8String(text, size_t(-1));
    XStr out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        // Everything but ASCII letters and digits is escaped byte by byte: a space gives %20, and
        // U+00E9 gives %C3%A9.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.AppendChar(wchar_t(c));
        } else {
            out.AppendChar(L'%');
            out.AppendChar(wchar_t(hex[c >> 4]));
            out.AppendChar(wchar_t(hex[c & 15]));
        }
    }
    return out;
}

void EscapeFormValue(XStr& text, bool escapeAmpersand)
{
    text.Replace(L"@", L"+");
    text.Replace(L" ", L"+");
    if (escapeAmpersand)
        text.Replace(L"&", L"&amp;");
}

std::string WideToUtf8String(const wchar_t* text, size_t count)
{
    std::string out;
    if (!text)
        return out;
    // A skipped code point still uses up one of the count.
    for (size_t i = 0; i < count && text[i] != 0; ++i) {
        const uint32_t cp = uint32_t(text[i]);
        // Only scalar values have a UTF-8 form (RFC 3629).
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            continue;
        uint8_t buf[6];
        const uint64_t n = KZ::utf8Encode(cp, buf);
        out.append(reinterpret_cast<const char*>(buf), size_t(n));
    }
    return out;
}
