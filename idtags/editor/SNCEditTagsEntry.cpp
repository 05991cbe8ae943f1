/*
 * Turns the tag sets of the edited files into table rows, one per field name. makeEntries first
 * gathers, under each lower-cased name, a value slot for every file, then emits the configured
 * fields in their given order and after them the rest in natural order. mergeValues reduces a
 * field's slots to the one value its row shows. Nothing but the marker text is kept between calls.
 */
#include "idtags/editor/SNCEditTagsEntry.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text/XStr.h"

namespace {

// Natural order as the desktop's file manager sorts names: digit runs by
// value, case and accents folded; the exact spelling only breaks ties.
int CompareNatural(const std::string& a, const std::string& b)
{
    // Both names are folded in copies first, so "disc 2" sorts before "Disc 10"; the original
    // spellings are compared only when the folded ones come out equal.
    XStr fa(a), fb(b);
    for (int i = 0; i < fa.Length(); ++i)
        fa.p[i] = SortFoldChar(fa.p[i]);
    for (int i = 0; i < fb.Length(); ++i)
        fb.p[i] = SortFoldChar(fb.p[i]);
    const int folded = XStrNaturalCompare(fa.p, fb.p);
    return folded ? folded : XStrNaturalCompare(XStr(a).p, XStr(b).p);
}

}  // namespace

const std::string& SNCEditTagsEntry::strDifferent()
{
    static const std::string different = SNTag::strDifferent();
    return different;
}

std::string SNCEditTagsEntry::mergeValues(const std::vector<std::string>& values)
{
    if (values.empty())
        return {};
    for (const std::string& v : values)
        if (v != values.front())
            return strDifferent();
    return values.front();
}

SNCEditTagsEntry SNCEditTagsEntry::newWithName(const std::string& name, const std::vector<std::string>& values)
{
    SNCEditTagsEntry e;
    e.name = name;
    e.value = mergeValues(values);
    return e;
}

std::vector<SNCEditTagsEntry> SNCEditTagsEntry::makeEntries(const std::vector<SNTagRef>& tags,
                                                            const std::vector<std::string>& fixedFields)
{
    const size_t n = tags.size();
    struct Field {
        std::vector<std::string> values;
        std::string displayName;
    };
    std::map<std::string, Field> fields;
    std::vector<std::string> order;
    for (size_t i = 0; i < n; ++i) {
        const SNTagRef& t = tags[i];
        for (int64_t j = 0; t && j < t->tagCount(); ++j) {
            if (t->isTagBinary(j))
                continue;
            const std::string name = t->tagNameAt(j);
            if (name.empty())
                continue;
            const std::string key = LowerAscii(name);
            auto [it, added] = fields.try_emplace(key);
            if (added) {
                // One slot per file, empty at first, so a field that only the first of two files
                // has gives {"calm", ""} and merges to the marker.
                it->second.values.assign(n, std::string());
                order.push_back(key);
            }
            // A name repeated within one file overwrites its slot, so the row shows the last of
            // its values.
            it->second.values[i] = t->tagValueAt(j);
            if (it->second.displayName.empty() && name != key)
                it->second.displayName = name;
        }
    }
    std::vector<SNCEditTagsEntry> rows;
    std::set<std::string> used;
    for (const std::string& fixed : fixedFields) {
        const std::string key = LowerAscii(fixed);
        // A field configured twice, even in another case, gives one row; the set also keeps these
        // names out of the second pass.
        if (!used.insert(key).second)
            continue;
        auto it = fields.find(key);
        SNCEditTagsEntry e = newWithName(fixed, it == fields.end() ? std::vector<std::string>() : it->second.values);
        e.isFixedField = true;
        rows.push_back(std::move(e));
    }
    std::vector<SNCEditTagsEntry> others;
    for (const std::string& key : order) {
        if (used.count(key))
            continue;
        const Field& f = fields[key];
        others.push_back(newWithName(f.displayName.empty() ? key : f.displayName, f.values));
    }
    std::stable_sort(others.begin(), others.end(), [](const SNCEditTagsEntry& a, const SNCEditTagsEntry& b) {
        return CompareNatural(a.name, b.name) < 0;
    });
    rows.insert(rows.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    return rows;
}
