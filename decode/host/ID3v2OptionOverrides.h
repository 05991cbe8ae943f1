// The two ID3v2 field-name switches a decoder module that writes ID3v2 tags
// accepts through its Set entry point ("TPE2OptionOverride" and
// "TIT1OptionOverride") and hands to every ID3v2 tag object it creates.
#pragma once

#include <cstdint>

#include "decode/host/DecoderModule.h"
#include "tags/model/BaseTag.h"

struct ID3v2OptionOverrides {
    // 0 not set, 1 off, 2 on.
    uint32_t TPE2 = 0;   // on: "TPE2" holds "Orchestra"
    uint32_t TIT1 = 0;   // on: "TIT1" holds "Style"

    // True when the key was one of the two (the module's Set ends there).
    bool SetOption(const wchar_t* key, const STDecoderQuery* query);
    void Apply(BaseTag& tag) const;
};
