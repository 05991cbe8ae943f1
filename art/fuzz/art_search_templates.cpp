// The search template reader and the page cutter over any text: the file is
// split into templates, each usable template builds its search path and
// header lines, and the page (the same bytes) is cut into picture addresses.
// Every address must be non-empty, unique ignoring case, free of the
// template's host, and the list within its cap; a usable template's header
// lines never hold a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "art/lookup/LookupHttp.h"
#include "art/lookup/ServerArt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (64u << 10))
        return 0;
    const XStr text = DecodeReplyText(data, size);
    for (const SearchTemplate& t : ParseSearchTemplates(text)) {
        if (!IsUsableTemplate(t))
            continue;
        const XStrList headers = TemplateHeaderLines(t);
        for (int64_t i = 0; i < headers.Count(); ++i)
            if (headers[i].FindChar(L'\r') || headers[i].FindChar(L'\n'))
                std::abort();
        const XStr path = TemplateSearchPath(t, EscapeTemplateQuery(text.Left(64)));
        if (path.IsEmpty() || path.p[0] != L'/')
            std::abort();
        const XStrList urls = CutCandidateUrls(text, t, 50);
        if (urls.Count() > 50)
            std::abort();
        for (int64_t i = 0; i < urls.Count(); ++i) {
            if (urls[i].IsEmpty() || urls[i].Find(t.host.p, 1, true) > 0 || urls[i].Find(L"://") == 0)
                std::abort();
            for (int64_t k = 0; k < i; ++k)
                if (XStrEqual(urls[i].p, urls[k].p, 0, true))
                    std::abort();
        }
    }
    // The query escape leaves nothing that could end or split a URL.
    const XStr escaped = EscapeTemplateQuery(text.Left(256));
    for (int i = 0; i < escaped.Length(); ++i)
        if (escaped.p[i] <= 0x20 || escaped.p[i] >= 0x7F || escaped.p[i] == L'#' || escaped.p[i] == L'&')
            std::abort();
    return 0;
}
