// The chunk list a caller hands to the containers' new-file writers (RIFF,
// Wave64, AIFF): one entry per chunk in file order, a four-character code and
// the bytes of chunks that carry their own data.
#pragma once

#include <cstdint>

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
