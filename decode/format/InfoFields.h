// The sub-chunk codes of the RIFF "INFO" list and the element names they
// are read and written as, shared by the LIST-INFO chunk of Wave files and
// the SUMMARYLIST chunk of Wave64 files. The album, track and ISRC codes are
// left to the callers: their mapping depends on settings.
#pragma once

#include <cstdint>

// The element name of a code (first character in the lowest byte); null for
// a code that is not in the table.
const wchar_t* InfoFieldName(uint32_t code);
// The code of an element name (ASCII letter case ignored); 0 for a name that
// is not in the table.
uint32_t InfoFieldCode(const wchar_t* name);
