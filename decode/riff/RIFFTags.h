// The two tag chunks of WAVE files: LIST-INFO (text sub-chunks) and the
// broadcast extension "bext", each read into and built from an NTag.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XMem.h"
#include "tags/model/NTag.h"

// Size of the fixed part of a "bext" body; the coding history follows.
inline constexpr uint32_t kBEXTFixedSize = 602;

// LIST body ("INFO" + sub-chunks) to tags. False when the body is not an
// INFO list or is damaged beyond its last byte (the caller then ignores the
// tags of that chunk).
bool RIFFInfoToTags(const void* body, uint32_t size, NTag& tags, const STNStdReport* report, bool albumInISRC);
// A LIST body from the tags; empty when no element maps to a sub-chunk.
// trackCode: 0 "ITRK", 1 "TRCK", other "itrk".
bool TagsToLIST(XMem& out, const NTag& tags, const STNStdReport* report, bool albumInISRC, uint32_t trackCode);

bool BEXTToTags(const void* body, uint32_t size, NTag& tags, const STNStdReport* report);
// False (out empty) when no element names a "bext" field.
bool TagsToBEXT(XMem& out, const NTag& tags, const STNStdReport* report);
// Removes the seven "bext" element names.
bool RemoveTagsFromList(NTag& tags, const STNStdReport* report);
