// Trueprint disc identifiers: the text that names one CD layout (track count
// and the start of every track), computed from an album's track lengths, and
// the check that an identifier from outside (a tag, a server answer) has the
// only form this program ever makes.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XStr.h"

// "NNN-id1-id2-id3;len1;len2..." for the track lengths in CD frames (588
// samples), track 1 first; the low 32 bits of every length count.
XStr MakeTrueprintDiscID(const XList& lengths);

// Whether the text is one identifier proper: three decimal digits, then three
// groups of "-" and 8 lower-case hexadecimal digits (nothing more).
bool IsTrueprintDiscID(const wchar_t* text);
// Whether every "#"-separated piece of the text is an identifier proper; an
// empty text is not. Identifiers that fail never reach a path, a request
// line or a cache line.
bool IsTrueprintDiscIDList(const wchar_t* text);
