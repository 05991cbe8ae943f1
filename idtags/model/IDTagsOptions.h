// The ID tags module's four tag-writing options, in the settings store
// under the names the tag-write queue and the library read; each is written
// as soon as its control changes (its own locked write of the settings).
#pragma once

#include <string>

struct CZIDTagsOptions {
    // Keep undo records of tag writes ("Tag-NoUndo" absent or 0).
    static bool EnableUndo();
    static void SetEnableUndo(bool on);
    // Keep the files' modification time ("Tag-WritePreserveModDate").
    static bool PreserveModifiedDate();
    static void SetPreserveModifiedDate(bool on);
    // The text that joins several values inside the files
    // ("Tag-MultiValDelimiter"); empty when none is used.
    static std::string Delimiter();
    // Stored when enabled with a text; removed otherwise.
    static void SetDelimiter(bool enabled, const std::string& text);
    // Extra field names separated by ';' ("Tag-CustomTags"); stored also
    // when empty.
    static std::string CustomTags();
    static void SetCustomTags(const std::string& text);
};
