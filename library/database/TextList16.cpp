#include "library/database/TextList16.h"

bool FitsOnText16Line(const wchar_t* text)
{
    for (const wchar_t* c = text; c && *c; ++c)
        if (*c == L'\r' || *c == L'\n')
            return false;
    return true;
}

namespace {

// Characters beyond U+FFFF travel as a surrogate pair.
constexpr bool NeedsPair(uint32_t v)
{
    return v >= 0x10000 && v <= 0x10FFFF;
}

// The text's characters as 16-bit little-endian units at `out`; with
// validOnly, the lone surrogates (a name's bytes that are not UTF-8) become
// U+FFFD. Gives the end of what was written.
char* PutUnits(char* out, const wchar_t* text, bool validOnly)
{
    auto unit = [&out](uint32_t u) {
        *out++ = char(u & 0xFF);
        *out++ = char(u >> 8);
    };
    for (const wchar_t* c = text; c && *c; ++c) {
        uint32_t v = uint32_t(*c);
        if (NeedsPair(v)) {
            v -= 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else if (v > 0x10FFFF || (validOnly && v >= 0xD800 && v <= 0xDFFF)) {
            unit(0xFFFD);
        } else {
            unit(v);
        }
    }
    return out;
}

// The same appended, sized once and written in place: a library's list
// runs to tens of megabytes.
void AppendUnits(std::string& out, const wchar_t* text, bool validOnly)
{
    const size_t at = out.size();
    out.resize(at + 2 * Text16Units(text));
    PutUnits(out.data() + at, text, validOnly);
}

} // namespace

size_t Text16Units(const wchar_t* text)
{
    size_t n = 0;
    for (const wchar_t* c = text; c && *c; ++c)
        n += NeedsPair(uint32_t(*c)) ? 2 : 1;
    return n;
}

char* PutText16Units(char* out, const wchar_t* text)
{
    return PutUnits(out, text, false);
}

void AppendText16Line(std::string& out, const wchar_t* text)
{
    AppendUnits(out, text, false);
    out.append("\r\0\n\0", 4);
}

void AppendUTF16Text(std::string& out, const wchar_t* text)
{
    AppendUnits(out, text, true);
}

void ParseText16List(const void* bytes, size_t size, XStrList& lines)
{
    lines.Clear();
    ForEachText16Line(bytes, size, [&lines](const wchar_t* text, size_t length) {
        if (length > 0)
            lines.AddN(text, int(length));
    });
}

std::string BuildText16List(const XStrList& lines)
{
    std::string out;
    for (int64_t i = 0; i < lines.Count(); ++i)
        if (lines.GetAt(i))
            AppendText16Line(out, lines[i].p);
    return out;
}
