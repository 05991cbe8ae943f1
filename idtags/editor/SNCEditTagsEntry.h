// One row of the tag editor's tables (a field name and its value over the
// files being edited) and the rule that merges the files' tags into rows.
#pragma once

#include <string>
#include <vector>

#include "tags/ui/SNTag.h"

struct SNCEditTagsEntry {
    // A row of the configured field list: it is never removed, only emptied.
    bool isFixedField = false;
    // The name written; empty for a row just added whose field is not chosen.
    std::string name;
    // "" for none; strDifferent() when the files hold different values.
    std::string value;
    // The user set the value (or the row is new): only such rows go into
    // the files, so an untouched row never rewrites what a file holds
    // (several entries of one name, a name spelled in another case).
    bool changed = false;

    // "<different>".
    static const std::string& strDifferent();
    // "" for no values; the first when all are equal (case-sensitive);
    // otherwise strDifferent(). A value missing in some files counts as "".
    static std::string mergeValues(const std::vector<std::string>& values);
    static SNCEditTagsEntry newWithName(const std::string& name, const std::vector<std::string>& values);
    // One row per field name (case-insensitive) in any of the tag sets: the
    // fixed fields first, in their order and spelling, present even when no
    // file has them; the others after, in natural name order, each named by
    // its first spelling that is not all lower-case. Binary elements are
    // not rows.
    static std::vector<SNCEditTagsEntry> makeEntries(const std::vector<SNTagRef>& tags,
                                                     const std::vector<std::string>& fixedFields);

    // A named row whose value is not the marker: its value goes into the
    // files (an empty value removes the field).
    bool shouldWrite() const { return !name.empty() && value != strDifferent(); }
};
