/*
 * Turns two option keys into stored switches and replays the ones that are on as option names on a
 * tag object; a null query or a Number of 0 stores off.
 */
#include "decode/host/ID3v2OptionOverrides.h"

#include <cwchar>

bool ID3v2OptionOverrides::SetOption(const wchar_t* key, const STDecoderQuery* query)
{
    if (!key)
        return false;
    uint32_t* target = nullptr;
    if (std::wcscmp(key, L"TPE2OptionOverride") == 0)
        target = &TPE2;
    else if (std::wcscmp(key, L"TIT1OptionOverride") == 0)
        target = &TIT1;
    if (!target)
        return false;
    *target = query && query->Number >= 1 ? 2 : 1;
    return true;
}

void ID3v2OptionOverrides::Apply(BaseTag& tag) const
{
    if (TPE2 == 2)
        tag.SetOption(L"TPE2Orchestra");
    if (TIT1 == 2)
        tag.SetOption(L"TIT1Style");
}
