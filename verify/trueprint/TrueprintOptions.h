// The rip verification's options, read from the settings store at the start
// of every run (missing values are 0).
#pragma once

#include <cstdint>

struct STTPOptions
{
    uint32_t NoGroupAlbums = 0;                // "TP-NoGroupAlbums": folders do not split albums
    uint32_t NoQuickLookupBasedOnCRCInTag = 0; // "TP-NoQuickLookupBasedOnCRCInTag"
    uint32_t SkipNonCDQualityReport = 0;       // "TP-SkipNonCDQualityReport"
    uint32_t ReqTwoOrMore = 0;                 // "TP-ReqTwoOrMore": confidence 1 never matches
};

// The process-wide options.
STTPOptions& TrueprintOptions();
