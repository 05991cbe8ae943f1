// "IDTagBrowseTree.txt" is a file the user may edit. Whatever it holds: the
// tree starts with its two root lines, every line lies below the root and
// holds no token, a level line with "{_no_track_list_}" is followed by the
// line of its values (its text and "\", only that flag), and the sub-levels
// offered below any line extend its path by one segment that is not empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "library/browse/BrowseTree.h"

namespace {

bool StartsWith(const XStr& text, const XStr& prefix)
{
    return text.Length() >= prefix.Length() && std::wcsncmp(text.p, prefix.p, size_t(prefix.Length())) == 0;
}

bool EndsWithBackslash(const XStr& text)
{
    return text.Length() > 0 && text.p[text.Length() - 1] == L'\\';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BrowseTreeLines lines;
    ParseBrowseTree(data, size, lines);
    if (lines.Count() < 2 || std::wcscmp(lines.GetAt(0)->Text.p, L"0") != 0 ||
        std::wcscmp(lines.GetAt(1)->Text.p, L"0\\") != 0)
        abort();
    if (size_t(lines.Count()) > 2 + size)
        abort();
    for (int64_t i = 2; i < lines.Count(); ++i) {
        const STBrowseTreeLine* line = lines.GetAt(i);
        if (!StartsWith(line->Text, XStr(L"0\\")))
            abort();
        for (const wchar_t* token : {kTokenAToZ, kTokenNoTrackList, kTokenNoList})
            if (line->Text.Find(token))
                abort();
        if (line->NoTrackList && !EndsWithBackslash(line->Text)) {
            if (i + 1 >= lines.Count())
                abort();
            const STBrowseTreeLine* values = lines.GetAt(i + 1);
            const XStr expected(line->Text.p, L"\\");
            if (std::wcscmp(values->Text.p, expected.p) != 0 || !values->NoTrackList || values->NoList ||
                values->AToZ)
                abort();
        }
    }
    // The sub-levels below the first lines' paths.
    XStrList paths;
    for (int64_t n = 1; n < lines.Count() && n < 10; ++n) {
        XStr path = lines.GetAt(n)->Text;
        SubLevelPaths(lines, path, paths);
        path.EnsureEndsWith(L'\\');
        for (int64_t i = 0; i < paths.Count(); ++i) {
            const XStr& candidate = paths[i];
            XStr cut(candidate);
            const XStr segment = PathLastSegment(cut, true);
            if (!StartsWith(candidate, path) || segment.IsEmpty() || segment.FindChar(L'\\') ||
                std::wcscmp(cut.p, path.p) != 0)
                abort();
            for (int64_t j = 0; j < i; ++j)
                if (std::wcscmp(paths[j].p, candidate.p) == 0)
                    abort();
        }
    }
    return 0;
}
