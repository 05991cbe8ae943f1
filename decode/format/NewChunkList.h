// The chunk list a caller hands to the containers' new-file writers (RIFF,
// Wave64, AIFF): one entry per chunk in file order, a four-character code and
// the bytes of chunks that carry their own data.
#pragma once

#include <cstdint>
#include <functional>

#include "base/text/XList.h"
#include "base/text/XMem.h"

struct STNewChunk {
    uint32_t code;   // first character in the lowest byte
    XMem data;
};

// Whether a code is the four bytes of name; with ignoreCase also name in
// capitals or in small letters (ASCII).
bool CompareFourCC(uint32_t code, const char* name, bool ignoreCase);

// Adds an entry with a copy of the bytes (when bytes and a size are given).
// With beforeAudio and a non-empty list the entry goes in front of the last
// entry whose code is audioName (letter case ignored), else at the end.
void AddNewChunkEntry(XObj<STNewChunk>& list, uint32_t code, const void* bytes, uint32_t size, bool beforeAudio,
                      const char* audioName = "data");
// Index of the first entry whose code matches name; -1 when none.
int FindNewChunkEntry(const XObj<STNewChunk>& list, const char* name, bool ignoreCase);

// Lays a new file's chunk list out as records, through add(code, size,
// bytes, index) (index -1: at the end): the format chunk (formatName) with
// formatSize bytes to be filled later, the audio chunk (audioName) empty,
// every other entry with its own bytes; then a format chunk of
// missingFormatSize bytes in front of the audio chunk when the list has
// none, and an empty audio chunk at the end when it has none. find(name)
// is the index of the record of that name, -1 when none. Names are matched
// in either letter case.
void AddNewChunkRecords(const XObj<STNewChunk>& list, const char* formatName, uint64_t formatSize,
                        uint64_t missingFormatSize, const char* audioName,
                        const std::function<void(const char* code, uint64_t size, const void* bytes, int64_t index)>& add,
                        const std::function<int(const char* name)>& find);
