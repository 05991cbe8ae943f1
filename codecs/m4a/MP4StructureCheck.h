// The walk over an MP4 file's top-level boxes that the M4A tag writer makes
// before it changes a file: what is wrong with the file, as messages, and
// the one fault it repairs, a 128-byte ID3v1 block ("TAG") appended after
// the last box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mp4/stream/Mp4Stream.h"

// Walks the boxes from the start and appends a message per fault met; the
// walk ends at the first fault. truncateAt (all ones when the caller sets
// it) becomes the position of a trailing ID3v1 block. The reader's own
// exceptions pass to the caller.
void CheckMP4Structure(lib4pm::file_reader& file, uint64_t& truncateAt, std::vector<std::string>& messages);

// The walk alone; the truncation point is not wanted.
void CheckMP4File(lib4pm::file_reader& file, std::vector<std::string>& messages);

// The walk, then the file cut before a trailing ID3v1 block when there is
// one; `removed` (when given) receives the bytes cut off. True when
// something was cut.
bool RemoveMP4TrailingGarbage(lib4pm::file_reader_writer& file, std::vector<std::string>& messages,
                              std::string* removed = nullptr);

// Whether a message of the walk means the boxes do not describe the file
// (a bad header or a box running past the end): such a file is not written.
bool MP4StructureIsDamaged(const std::vector<std::string>& messages);
