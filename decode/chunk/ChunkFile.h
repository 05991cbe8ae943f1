// File work every container handler does the same way: the trace line of a
// chunk header or data write, and writing a chunk's data at its place.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

// "Writing Chunk " + kind + " '" + name + "'  Length: " + length +
// "  ChunkPosition: " + chunkPosition + "  ChunkDataPos: " + dataPosition.
void LogChunkWrite(const wchar_t* kind, const XStr& name, uint64_t length, uint64_t chunkPosition,
                   uint64_t dataPosition, const STNStdReport* report);

// Seeks to the data position and writes count bytes there (context
// "WriteChunkData" on the error lines); with seekPast the file position ends
// after them.
bool WriteChunkBytes(XFile& file, uint64_t dataPosition, const void* bytes, uint64_t count, bool seekPast,
                     const STNStdReport* report);

// Gives a file a new end by a move of the contents there: on a file the
// handle opened for update, the rest of the edit then goes into the
// replacement that XFile::Commit makes the file's, so a crash in the middle
// of an edit at the file's end never leaves a file whose end and headers
// disagree.
bool SetFileEndThroughMove(XFile& file, int64_t newEnd);

// Makes the steps that follow one update of the file: the handle (one that
// opened the file for update) then works on a replacement beside it, which
// its commit puts in the file's place, so that a failure in a later step
// leaves the file as it was. Where no replacement can be made (a file with
// several names, an owner or attribute it cannot be given, no room for the
// copy), the steps go in place: room for `growth` more bytes is then
// reserved first, so that a full disk fails here, with the file as it was,
// rather than between two steps. False when the file cannot be read or
// the room cannot be had.
bool BeginSharedUpdate(XFile& file, uint64_t growth);
// A bound of the bytes a write of these fields adds to a file, whatever
// its tag format: their text in UTF-16 and UTF-8 and their data, with room
// for the headers and padding of the writers.
uint64_t TagGrowthBound(const NTag& fields);
