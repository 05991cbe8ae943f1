// Writing and removing the tags of a Wave64 file: its SUMMARYLIST chunk,
// rewritten, inserted or removed by the chunk handler.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "decode/host/DecoderModule.h"
#include "tags/model/NTag.h"

// Names of the tag settings under the family key's "Tagging".
inline constexpr const wchar_t* kWave64TagDefaultSetting = L"Wave64TagDefault";
inline constexpr const wchar_t* kWave64ListPosSetting = L"Wave64LISTPos";
inline constexpr const wchar_t* kWave64ListAlbumSetting = L"Wave64LISTAlbum";
inline constexpr const wchar_t* kWave64ListTrackSetting = L"Wave64LISTTrack";
inline constexpr const wchar_t* kWave64ListPaddingSetting = L"Wave64LISTPadding";
inline constexpr const wchar_t* kWave64ListPaddingSizeSetting = L"Wave64LISTPaddingSize";

// The padding bytes of a "Wave64LISTPaddingSize" value (0: the default).
uint32_t Wave64PaddingBytes(uint32_t setting);

// Parses a tag raw form and writes it; an empty set changes nothing.
bool Wave64WriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink);
// Removes the named fields, or every field (and the SUMMARYLIST chunk).
bool Wave64DeleteTags(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink);
// Writes tags into the SUMMARYLIST chunk: fields the request does not name
// keep their values; with deleteNamed the named fields are removed instead,
// with deleteAll everything is.
bool Wave64IDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll, const STNStdReport* sink);
// A change set (every tag or named fields removed, fields set) as one
// rewrite of the SUMMARYLIST chunk.
bool Wave64TagEditWriter(const wchar_t* path, const STTagEdit& edit, const STNStdReport* sink);
