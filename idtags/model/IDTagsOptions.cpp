/*
 * Turns four settings into typed values and back, straight from and to the settings store: no copy
 * is kept here, so each call reads or writes the store itself.
 */
#include "idtags/model/IDTagsOptions.h"

#include "base/settings/XRegistry.h"

namespace {

std::string ReadText(const wchar_t* name)
{
    XStr value;
    if (!XRegistry::GetString(value, name))
        return std::string();
    return value.UTF8();
}

}  // namespace

bool CZIDTagsOptions::EnableUndo()
{
    return XRegistry::GetDWORD(L"Tag-NoUndo") == 0;
}

void CZIDTagsOptions::SetEnableUndo(bool on)
{
    // The stored flag is the inverse of the option: on writes 0 and off writes 1.
    XRegistry::SetDWORD(on ? 0 : 1, L"Tag-NoUndo");
}

bool CZIDTagsOptions::PreserveModifiedDate()
{
    return XRegistry::GetDWORD(L"Tag-WritePreserveModDate") != 0;
}

void CZIDTagsOptions::SetPreserveModifiedDate(bool on)
{
    XRegistry::SetDWORD(on ? 1 : 0, L"Tag-WritePreserveModDate");
}

std::string CZIDTagsOptions::Delimiter()
{
    return ReadText(L"Tag-MultiValDelimiter");
}

void CZIDTagsOptions::SetDelimiter(bool enabled, const std::string& text)
{
    // An enabled delimiter with an empty text is removed too, so Delimiter() then yields an empty
    // string, as when it is off.
    if (enabled && !text.empty())
        XRegistry::SetString(XStr(text).p, L"Tag-MultiValDelimiter");
    else
        XRegistry::DeleteValue(L"Tag-MultiValDelimiter");
}

std::string CZIDTagsOptions::CustomTags()
{
    return ReadText(L"Tag-CustomTags");
}

void CZIDTagsOptions::SetCustomTags(const std::string& text)
{
    XRegistry::SetString(XStr(text).p, L"Tag-CustomTags");
}
