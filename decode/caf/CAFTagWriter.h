// Writing and removing the tags of a CAF file: the "info" chunk is rewritten
// in place, inserted or removed by the chunk handler.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "decode/host/DecoderModule.h"
#include "tags/model/NTag.h"

// Settings of the tag writer, under the "Tagging" key of the family.
inline constexpr const wchar_t* kCAFInfoPosSetting = L"CAFInfoPos";                 // 0 after the audio, 1 before it
inline constexpr const wchar_t* kCAFInfoPaddingSetting = L"CAFInfoPaddingSize";     // 0 none, 1..5 = 1..16 KB

// Padding bytes of a "CAFInfoPaddingSize" value.
uint32_t CAFInfoPaddingBytes(uint32_t setting);

// Parses a tag raw form and writes it; an empty set changes nothing.
bool CAFWriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink);
// Removes the named fields, or every field (and the "info" chunk).
bool CAFDeleteATag(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink);
// Writes tags into the "info" chunk: fields the request does not name keep
// their values; with deleteNamed the named fields are removed instead, with
// deleteAll everything is. The chunk holds texts only: a picture to write
// fails the write, naming it, with the file as it was.
bool CAFIDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll, const STNStdReport* sink);
// A change set (every tag or named fields removed, fields set) as one
// rewrite of the "info" chunk; a picture to set fails it as above.
bool CAFTagEditWriter(const wchar_t* path, const STTagEdit& edit, const STNStdReport* sink);
