// The sub-chunk codes of the RIFF "INFO" list and the element names they
// are read and written as, shared by the LIST-INFO chunk of Wave files and
// the SUMMARYLIST chunk of Wave64 files. The album and ISRC codes depend on
// a setting (below); the track codes are left to the callers, which differ.
#pragma once

#include <cstdint>

// The element name of a code (first character in the lowest byte); null for
// a code that is not in the table.
const wchar_t* InfoFieldName(uint32_t code);
// The code of an element name (ASCII letter case ignored); 0 for a name that
// is not in the table.
uint32_t InfoFieldCode(const wchar_t* name);

// The element name IPRD or ISRC reads as: "Album" and "ISRC", or, with the
// album kept in ISRC, "Product" and "Album"; null for any other code.
const wchar_t* AlbumSettingFieldOf(uint32_t code, bool albumInISRC);
// The code "Album", "ISRC" or "Product" is written under, the other way
// round; 0 for any other name. With the album in ISRC an IPRD entry reads
// as "Product" and goes back as IPRD, or a rewrite for any other field would
// drop it; otherwise "Product" has no entry of its own (0).
uint32_t AlbumSettingCodeOf(const wchar_t* name, bool albumInISRC);
