// The six "TP-" settings of the rip verification as its options panel shows
// them: the engine reads four at the start of every run, the result panel
// the two about deleting corrupted files. Every value is stored so that an
// absent one (read as 0) gives the default.
#pragma once

#include <memory>

class SNCPanel;

struct CZTrueprintSettings {
    bool albumMatchByFolder = true;   // "TP-NoGroupAlbums" is 0
    bool useTrueprintTag = true;      // "TP-NoQuickLookupBasedOnCRCInTag" is 0
    bool deleteToRecycleBin = true;   // "TP-NoRecyle" is 0
    bool confirmDeletion = true;      // "TP-NoConfirmFileDelete" is 0
    bool skipReportingLossy = false;  // "TP-SkipNonCDQualityReport" is not 0
    bool requireConfidence2 = false;  // "TP-ReqTwoOrMore" is not 0

    static CZTrueprintSettings Load();
    // All six values in one settings transaction.
    bool Commit() const;

    bool operator==(const CZTrueprintSettings&) const = default;
};

// The options panel (TrueprintConfig.h).
std::shared_ptr<SNCPanel> NewTrueprintConfig();
