// Writing and removing the tags of an AIFF file: the ID3v2 tag of its
// "ID3 " chunk, rewritten, inserted or removed by the chunk handler.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "tags/model/NTag.h"

// Parses a tag raw form and writes it; an empty set changes nothing.
bool AIFFWriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink,
                     const ID3v2OptionOverrides* overrides);
// Removes the named fields, or every field (and the "ID3 " chunk).
bool AIFFDeleteTags(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink,
                    const ID3v2OptionOverrides* overrides);
// Writes tags into the "ID3 " chunk: fields the request does not name keep
// their values; with deleteNamed the named fields are removed instead, with
// deleteAll everything is.
bool AIFFIDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll, const STNStdReport* sink,
                     const ID3v2OptionOverrides* overrides);
// A change set (every tag or named fields removed, fields set) as one
// rewrite of the "ID3 " chunk.
bool AIFFTagEditWriter(const wchar_t* path, const STTagEdit& edit, const STNStdReport* sink,
                       const ID3v2OptionOverrides* overrides);
