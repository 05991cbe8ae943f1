// Naming patterns: a text such as "[artist]/[album]/[track] [title]" from
// which the name and folder path of a file written for a source file are
// built. Bracketed tokens stand for tag fields, the forms [tag]NAME[],
// [multitag]NAME[] and [tags]NAME,SEP[] read any field, and bracketed
// functions ("[UPPER]", "[IFVALUE]", "[SPLIT]" ...) close with "[]" and are
// evaluated from the innermost out. The preparing operations put computed
// fields (dates, source path, a running number, lengths) into the NTag first.
//
// The result is always a path that stays where the pattern puts it: every
// "/"-separated component is cleaned of control characters and cut to 255
// UTF-8 bytes, and a component made from a value that is ".", ".." or empty
// becomes "_" (empty ones between two separators are dropped, as the file
// system reads "a//b"). Only the pattern's own "/", "." and ".." components,
// a trailing "/" and the leading "/" of the source folder ("origpath",
// "origdrive") shape the path as written; a value that would make it absolute
// or climb out of its folder cannot. The source-path fields are the caller's
// to set (AddOriginFields replaces any "origpath" or "origfilename" that a
// file's own tag brought along).
#pragma once

#include <cstdint>

#include "base/system/XSystem.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

// Expands pattern against tag into result. extraFields (may be null) names
// fields that are tokens as written (matched against the lower-cased pattern)
// and may bring "/" into the result. With fileNameMode, "/" and "\" in other
// values become "-", so tag values cannot add folders.
void ExpandNamingPattern(XStr& result, const wchar_t* pattern, const NTag& tag, const XStrList* extraFields,
                         bool fileNameMode);

// The pattern with its tokens and function names as colour-marked labels
// ("_RGB_-RGB-r-g-b" runs, see SNStringTools::importColorsW), for display.
void NamingTokenHelp(XStr& out, const wchar_t* pattern);

// Whether the pattern needs what is read from the file's tag and audio
// properties.
bool NamingTokenList(const wchar_t* pattern);

// "date", "time", "day_of_week" and "now_year" from the current local time.
void AddNowFields(NTag& tag);
// "source_date" as "year,month,day,hour,minute,second,milliseconds".
void AddSourceDateField(NTag& tag, const STSystemTime& time);
void AddDateFields(NTag& tag, const STSystemTime& time);
// The now fields, and "source_date" from the file's creation time unless the
// path is empty, "-" or the time cannot be read.
void AddFileDateFields(NTag& tag, const XStr& path);
// "origpath" (the folder part up to and including the last "/", when the
// path has one) and "origfilename" (the name without folder and extension).
void AddOriginFields(NTag& tag, const XStr& path);
// "unique": the persistent "Unique" counter of the settings store, raised by
// one; distinct for every call, also across processes.
void AddUniqueField(NTag& tag);
// "length", "length_seconds", "length_mmss" and "length_hhmmss"; nothing for
// a duration below 1 ms.
void AddLengthFields(NTag& tag, int64_t milliseconds);
