// The two tag chunks of WAVE files: LIST-INFO (text sub-chunks) and the
// broadcast extension "bext", each read into and built from an NTag.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XMem.h"
#include "tags/model/NTag.h"

// Size of the fixed part of a "bext" body; the coding history follows.
inline constexpr uint32_t kBEXTFixedSize = 602;

// The largest LIST-INFO body read or written: its chunk, header and pad byte
// included, still fits the 32-bit sizes of a RIFF file.
inline constexpr uint32_t kRIFFInfoMaxBody = 0xFFFFFFF0u;

// LIST body ("INFO" + sub-chunks) to tags. False when the body is not an
// INFO list, is larger than kRIFFInfoMaxBody or is damaged beyond its last
// byte (the caller then ignores the tags of that chunk). Empty sub-chunks
// and values are passed over. Text that is valid UTF-8 with characters
// beyond ASCII (as ffmpeg and libsndfile write) reads as UTF-8, other text
// as Windows-1252.
bool RIFFInfoToTags(const void* body, uint32_t size, NTag& tags, const STNStdReport* report, bool albumInISRC);
// A LIST body from the tags; empty when no element maps to a sub-chunk.
// trackCode: 0 "ITRK", 1 "TRCK", other "itrk". Text is written as
// Windows-1252 where that holds it and reads back the same, else as UTF-8;
// a value that a text sub-chunk of `previous` (the LIST body being replaced,
// if any) with the same code reads as keeps that sub-chunk's bytes, so that
// an edit writes the items it does not change as they were.
// False (out empty) when the body would be larger than kRIFFInfoMaxBody.
bool TagsToLIST(XMem& out, const NTag& tags, const STNStdReport* report, bool albumInISRC, uint32_t trackCode,
                const void* previous = nullptr, uint32_t previousSize = 0);

bool BEXTToTags(const void* body, uint32_t size, NTag& tags, const STNStdReport* report);
// False (out empty) when no element names a "bext" field.
bool TagsToBEXT(XMem& out, const NTag& tags, const STNStdReport* report);
// Removes the seven "bext" element names.
bool RemoveTagsFromList(NTag& tags, const STNStdReport* report);
