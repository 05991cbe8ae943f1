/*
 * Swaps the text that joins several values of one field, in place, across a whole tag set. Both
 * directions end in the same replace helper; the overloads without a delimiter look the setting up
 * on each call.
 */
#include "library/tagwrite/MultiValDelimiter.h"

#include "base/settings/XRegistry.h"
#include "tags/model/NTag.h"

namespace {

void ReplaceInValues(NTag& tags, const wchar_t* what, const wchar_t* with)
{
    for (int64_t i = 0; i < tags.Count(); ++i) {
        XStr& value = tags.GetAt(i)->Value;
        if (value.Find(what))
            value.Replace(what, with);
    }
}

} // namespace

XStr GetMultiValDelimiter()
{
    XStr text;
    XRegistry::GetString(text, L"Tag-MultiValDelimiter");
    return text;
}

void ConvertMultiValDelimiterToCR(NTag& tags, const XStr& delimiter)
{
    if (!delimiter.IsEmpty())
        ReplaceInValues(tags, delimiter.p, L"\r");
}

void ConvertMultiValDelimiterToCR(NTag& tags)
{
    ConvertMultiValDelimiterToCR(tags, GetMultiValDelimiter());
}

void ConvertCRToMultiValDelimiter(NTag& tags, const XStr& delimiter)
{
    // With "; " as delimiter "A\rB" becomes "A; B"; an empty one would run the values together as
    // "AB".
    if (!delimiter.IsEmpty())
        ReplaceInValues(tags, L"\r", delimiter.p);
}

void ConvertCRToMultiValDelimiter(NTag& tags)
{
    ConvertCRToMultiValDelimiter(tags, GetMultiValDelimiter());
}
