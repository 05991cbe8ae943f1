// A lookup answer comes from the server. An answer the check lets through
// splits into identifiers of the program's own form and 1 to 99 decimal
// lengths, and the lookup cache takes it and gives it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text/XList.h"
#include "verify/trueprint/TrueprintCaches.h"
#include "verify/trueprint/TrueprintDiscID.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const XStr answer = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(data), size);
    if (!IsValidTocAnswer(answer.p))
        return 0;
    XStrList pieces;
    pieces.Split(answer.p, L";");
    if (pieces.Count() < 2 || pieces.Count() > 100 || !IsTrueprintDiscIDList(pieces[0].p))
        abort();
    for (int64_t i = 1; i < pieces.Count(); ++i)
        for (int k = 0; k < pieces[i].Length(); ++k)
            if (pieces[i].p[k] < L'0' || pieces[i].p[k] > L'9')
                abort();
    TPTocLookupCache cache;
    cache.Path = XStr(L"/nonexistent/never-written");
    cache.Add(XStr(L"00000001;1"), answer);
    const std::string bytes = cache.Build();
    cache.Parse(bytes.data(), bytes.size());
    if (cache.Records.size() != 1 || !XStrEqualExact(cache.Records[0].Answer.p, answer.p))
        abort();
    cache.Changed = 0;
    return 0;
}
