// Naming patterns come from the user and their values from the tags of any
// file: whatever both hold, the expansion must end, stay bounded, and give a
// path that no value can lead out of its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text/XStr.h"
#include "tags/naming/NamingPattern.h"

namespace {

const wchar_t* const kFields[] = {L"artist", L"album", L"title", L"track", L"disc", L"genre",
                                  L"compilation", L"subpath", L"source_date", L"origpath"};

size_t Utf8Length(wchar_t c)
{
    uint32_t u = uint32_t(c);
    return u < 0x80 ? 1 : u < 0x800 ? 2 : (u < 0x10000 || u > 0x10FFFF) ? 3 : 4;
}

} // namespace

// Input: a flag byte, then the pattern and the field values separated by
// zero bytes, each read as UTF-8 when valid, else as Windows-1252.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool fileNameMode = data[0] & 1;
    const bool withOrigin = data[0] & 2;
    const bool withExtra = data[0] & 4;
    std::vector<XStr> texts;
    size_t start = 1;
    for (size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            const char* p = reinterpret_cast<const char*>(data + start);
            std::string bytes(p, i - start);
            XStr text(bytes.data(), bytes.size());
            if (bytes != text.UTF8())
                text = XStr::FromAnsiBytes(bytes.data(), bytes.size());
            texts.push_back(text);
            start = i + 1;
        }
    }
    XStr pattern = texts[0];
    NTag tag;
    for (size_t i = 1; i < texts.size() && i <= std::size(kFields); ++i) {
        if (kFields[i - 1] == std::wstring(L"origpath") && !withOrigin)
            break;
        tag.Add(kFields[i - 1], texts[i].p);
    }
    XStrList extra;
    if (withExtra)
        extra.Add(L"[genre2]");

    XStr result;
    ExpandNamingPattern(result, pattern.p, tag, withExtra ? &extra : nullptr, fileNameMode);

    XStr shape = pattern;
    shape.Replace(L"\\", L"/");
    const bool mayClimb = shape.Find(L"..");
    const bool mayBeAbsolute = shape.p[0] == L'/' || shape.Find(L"//") || shape.Find(L"origpath", 1, true) ||
                               shape.Find(L"origdrive", 1, true);
    if (result.p[0] == L'/' && !mayBeAbsolute)
        abort();
    std::wstring text(result.p);
    size_t from = 0;
    for (;;) {
        size_t slash = text.find(L'/', from);
        std::wstring part = text.substr(from, slash == std::wstring::npos ? std::wstring::npos : slash - from);
        size_t bytes = 0;
        for (wchar_t c : part) {
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                abort();
            bytes += Utf8Length(c);
        }
        if (bytes > 255 || (part == L".." && !mayClimb))
            abort();
        if (slash == std::wstring::npos)
            break;
        from = slash + 1;
    }

    XStr help;
    NamingTokenHelp(help, pattern.p);
    NamingTokenList(pattern.p);
    return 0;
}
