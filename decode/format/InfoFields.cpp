/*
 * Translates between INFO codes and element names by searching one table from the top in either
 * direction. IPRD and ISRC are not in that table, because their meaning hangs on albumInISRC, so a
 * caller needs the AlbumSetting functions for them as well.
 */
#include "decode/format/InfoFields.h"

#include "base/text/XStr.h"
#include "decode/format/ChunkBytes.h"

namespace {

struct InfoRow {
    const char* code;
    const wchar_t* name;
};

// Codes and names each occur once, which makes the two lookups inverses of each other. The first
// match wins, so a second row with a name already present would never supply the code for writing.
const InfoRow kInfoRows[] = {
    {"IARL", L"Archival Location"}, {"IART", L"Artist"},          {"ICMS", L"Commissioned"},
    {"ICMT", L"Comment"},           {"ICOP", L"Copyright"},       {"ICRD", L"Year"},
    {"ICRP", L"Cropped"},           {"IDIM", L"Dimensions"},      {"IDPI", L"DPI"},
    {"IENG", L"Engineer"},          {"IGNR", L"Genre"},           {"IKEY", L"Keywords"},
    {"ILGT", L"Lightness"},         {"IMED", L"Medium"},          {"INAM", L"Title"},
    {"IPLT", L"Palette Setting"},   {"ISBJ", L"Subject"},         {"ISFT", L"Encoded By"},
    {"ISHP", L"Sharpness"},         {"ISRF", L"Source"},          {"ITCH", L"Technician"},
    {"DISP", L"Sound Scheme Title"}, {"TVER", L"Version"},        {"TLEN", L"Length"},
    {"TURL", L"URL"},               {"TORG", L"Label"},           {"LOCA", L"Location"},
};

} // namespace

const wchar_t* InfoFieldName(uint32_t code)
{
    for (const InfoRow& r : kInfoRows)
        if (code == MakeFourCC(r.code))
            return r.name;
    return nullptr;
}

uint32_t InfoFieldCode(const wchar_t* name)
{
    for (const InfoRow& r : kInfoRows)
        if (XStrEqualNoCase(name, r.name))
            return MakeFourCC(r.code);
    return 0;
}

const wchar_t* AlbumSettingFieldOf(uint32_t code, bool albumInISRC)
{
    if (code == MakeFourCC("IPRD"))
        return albumInISRC ? L"Product" : L"Album";
    if (code == MakeFourCC("ISRC"))
        return albumInISRC ? L"Album" : L"ISRC";
    return nullptr;
}

// With the album in ISRC, both "Album" and "ISRC" map to the ISRC code, and an entry written under
// either name reads back as "Album".
uint32_t AlbumSettingCodeOf(const wchar_t* name, bool albumInISRC)
{
    if (XStrEqualNoCase(name, L"Album"))
        return MakeFourCC(albumInISRC ? "ISRC" : "IPRD");
    if (XStrEqualNoCase(name, L"Product"))
        return albumInISRC ? MakeFourCC("IPRD") : 0;
    if (XStrEqualNoCase(name, L"ISRC"))
        return MakeFourCC("ISRC");
    return 0;
}
