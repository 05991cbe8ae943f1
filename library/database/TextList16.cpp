#include "library/database/TextList16.h"

bool FitsOnText16Line(const wchar_t* text)
{
    for (const wchar_t* c = text; c && *c; ++c)
        if (*c == L'\r' || *c == L'\n')
            return false;
    return true;
}

void AppendText16Line(std::string& out, const wchar_t* text)
{
    auto unit = [&out](uint32_t u) {
        out.push_back(char(u & 0xFF));
        out.push_back(char(u >> 8));
    };
    for (const wchar_t* c = text; c && *c; ++c) {
        uint32_t v = uint32_t(*c);
        if (v >= 0x10000 && v <= 0x10FFFF) {
            v -= 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else if (v > 0x10FFFF) {
            unit(0xFFFD);
        } else {
            unit(v);
        }
    }
    unit(L'\r');
    unit(L'\n');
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
