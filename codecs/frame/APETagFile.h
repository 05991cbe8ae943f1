// The APEv2 tag at the end of a file whose module keeps no other tag kind
// (WavPack, Monkey's Audio): a set of changes merged into it, named fields
// or the whole tag removed. The file is opened for update under its
// exclusive lock (waiting while another writer holds it, never creating a
// missing file), so that a tag that changes size moves through a
// replacement beside the file that only the final commit puts in its place.
// Every failure is reported; an ID3v1 block behind the tag is kept.
#pragma once

#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "decode/host/DecoderModule.h"
#include "tags/model/NTag.h"

// The changes merged into the file's APEv2 tag (fields not named stay; an
// empty value removes its field). False, with the file as it was, when it
// cannot be opened, its tag does not parse or holds items that could not
// be read, or the write fails. context names the caller in the error lines.
bool WriteAPEv2TagFile(const wchar_t* path, NTag& changes, const STNStdReport* report, const char* context);

// A change set (every field or named ones removed, fields set) as one write
// of the file's APEv2 tag; the same failures as the two above.
bool EditAPEv2TagFile(const wchar_t* path, const STTagEdit& edit, const STNStdReport* report, const char* context);

// Removes the whole APEv2 tag (all) or the named fields from it. A file
// without an APEv2 tag is left alone and is no failure.
bool DeleteAPEv2TagFile(const wchar_t* path, bool all, const XStrList& names, const STNStdReport* report,
                        const char* context);
