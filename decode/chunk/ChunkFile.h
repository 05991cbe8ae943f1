// File work every container handler does the same way: the trace line of a
// chunk header or data write, and writing a chunk's data at its place.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XStr.h"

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
