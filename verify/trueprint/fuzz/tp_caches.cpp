// The cache files are read back from the disk, where anything may have been
// left. Loading keeps only well-formed records; saving what was loaded and
// loading it again gives the same records, and a lookup answer that is not
// of the checked form never survives a load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "verify/trueprint/TrueprintCaches.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        TPResultCache cache;
        cache.Path = XStr(L"/nonexistent/never-written");
        cache.Parse(data, size);
        const std::string once = cache.Build();
        const auto records = cache.Records;
        cache.Parse(once.data(), once.size());
        if (cache.Build() != once || cache.Records.size() != records.size())
            abort();
        for (size_t i = 0; i < records.size(); ++i)
            if (cache.Records[i].FileKey != records[i].FileKey || cache.Records[i].Status != records[i].Status ||
                cache.Records[i].FileStamp != records[i].FileStamp)
                abort();
    }
    {
        TPTocLookupCache cache;
        cache.Path = XStr(L"/nonexistent/never-written");
        cache.Parse(data, size);
        for (const STTPTocRecord& r : cache.Records)
            if (!IsValidTocAnswer(r.Answer.p))
                abort();
        const std::string once = cache.Build();
        cache.Parse(once.data(), once.size());
        if (cache.Build() != once)
            abort();
    }
    return 0;
}
