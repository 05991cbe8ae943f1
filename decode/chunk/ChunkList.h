// The chunk list every container handler keeps (RIFF, Wave64, AIFF): one
// record a chunk in file order with its header and data positions, a
// changed flag and held bytes. What the handlers do alike with such a list
// lives here once: lookups, the changed marks, laying the chunks out one
// after the other, the check that a scanned file lies where its sizes place
// its chunks, and writing the held bytes of chunks after the audio.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/system/StdReport.h"
#include "base/text/XList.h"

// Index of the first record for which match(record) holds; -1 when none.
template <class Chunk, class Match>
int FindChunkIndex(const XObj<Chunk>& chunks, Match match)
{
    for (int64_t i = 0; i < chunks.Count(); ++i)
        if (match(*chunks.GetAt(i)))
            return int(i);
    return -1;
}

// The same, the found record becoming the list's current one (ActiveObj).
template <class Chunk, class Match>
int FindChunkIndexMakeCurrent(XObj<Chunk>& chunks, Match match)
{
    const int i = FindChunkIndex(chunks, match);
    if (i >= 0)
        chunks.ActiveObj = chunks.GetAt(i);
    return i;
}

// The first record for which match(record) holds; null when none.
template <class Chunk, class Match>
Chunk* FindChunkRecord(const XObj<Chunk>& chunks, Match match)
{
    const int i = FindChunkIndex(chunks, match);
    return i < 0 ? nullptr : chunks.GetAt(i);
}

// Index of a record of the list; -1 when it is none of them.
template <class Chunk>
int ChunkRecordIndex(const XObj<Chunk>& chunks, const Chunk* chunk)
{
    return FindChunkIndex(chunks, [chunk](const Chunk& c) { return &c == chunk; });
}

// A new record at index (at the end when the index lies outside the list),
// its positions still to be computed and its header to be written.
template <class Chunk>
Chunk* InsertChunkRecord(XObj<Chunk>& chunks, int64_t index)
{
    if (index < 0 || index > chunks.Count())
        index = -1;
    Chunk* c = chunks.New(nullptr, false, index);
    c->chunkPosition = 0;
    c->dataPosition = 0;
    c->changed = 1;
    return c;
}

// Every header from the index on must be written again.
template <class Chunk>
void MarkChunksChangedFrom(XObj<Chunk>& chunks, int64_t index)
{
    for (int64_t i = index < 0 ? 0 : index; i < chunks.Count(); ++i)
        chunks.GetAt(i)->changed = 1;
}

// Places the chunks one after the other from start: each header at the
// running position, its data headerSize bytes later, the next chunk
// footprint(record) bytes on. Returns the position after the last chunk.
template <class Chunk, class Position, class Footprint>
Position LayOutChunks(XObj<Chunk>& chunks, Position start, Position headerSize, Footprint footprint)
{
    Position position = start;
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        Chunk* c = chunks.GetAt(i);
        c->chunkPosition = position;
        c->dataPosition = position + headerSize;
        position += Position(footprint(*c));
    }
    return position;
}

// The positions a scan found, to be compared with those the list computes.
template <class Chunk>
auto ChunkPositionsAsRead(const XObj<Chunk>& chunks)
{
    using Position = decltype(chunks.GetAt(0)->chunkPosition);
    std::vector<std::pair<Position, Position>> read;
    read.reserve(size_t(chunks.Count()));
    for (int64_t i = 0; i < chunks.Count(); ++i)
        read.emplace_back(chunks.GetAt(i)->chunkPosition, chunks.GetAt(i)->dataPosition);
    return read;
}

// Whether every chunk still lies where the scan found it, after the list
// computed the positions again; an error line for each that does not (an
// edit would write headers at places that are not headers).
template <class Chunk, class Read>
bool ChunkPositionsMatch(const XObj<Chunk>& chunks, const Read& read, const STNStdReport* report)
{
    bool match = true;
    for (int64_t i = 0; i < chunks.Count() && size_t(i) < read.size(); ++i) {
        if (chunks.GetAt(i)->chunkPosition != read[size_t(i)].first) {
            LogError(L"Error calculated sub-chunk ChunkPosition differs from file.", report, "ScanFile");
            match = false;
        }
        if (chunks.GetAt(i)->dataPosition != read[size_t(i)].second) {
            LogError(L"Error calculated sub-chunk FileDataPosition differs from file.", report, "ScanFile");
            match = false;
        }
    }
    return match;
}

// Writes the held bytes of the chunks after the first index (the audio
// chunk) whose bytes are as many as their size says, through
// write(record); false at the first failed write.
template <class Chunk, class Size, class Write>
bool WriteHeldChunksAfter(XObj<Chunk>& chunks, int64_t index, bool skipEmpty, Size size, Write write)
{
    for (int64_t i = index + 1; i < chunks.Count(); ++i) {
        Chunk* c = chunks.GetAt(i);
        if (c->data.ptr && (!skipEmpty || c->data.dataLength) && c->data.dataLength == uint64_t(size(*c)) &&
            !write(*c))
            return false;
    }
    return true;
}
