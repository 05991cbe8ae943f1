// The chunk layout of Wave64 files: a 40-byte header (riff GUID, 64-bit total
// size, wave GUID) and chunks named by 16-byte GUIDs with 64-bit sizes that
// count their 24-byte header, each starting on a multiple of 8. In-place
// chunk edits that take their room from JUNK or PAD chunks, and the codec of
// the SUMMARYLIST tag chunk.
//
// The handler is the file it reads and edits, attached to a descriptor that
// its owner opened and closes.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "decode/format/NewChunkList.h"
#include "decode/format/WaveFormat.h"
#include "decode/wave64/Wave64Limits.h"
#include "tags/model/NTag.h"

struct STWave64Chunk {
    GUID id;
    int64_t dataSize;       // chunk size minus 24, alignment not counted
    int64_t chunkPosition;  // file offset of the header
    int64_t dataPosition;   // chunkPosition + 24
    uint8_t changed;        // the header must be rewritten
    XMem data;              // bytes of a chunk made in memory
};

// The code that stands for the SUMMARYLIST GUID.
inline constexpr uint32_t kWave64SummaryListCode = 0x925F94BCu;

// The GUID a four-character code (first letter in the lowest byte) stands
// for in a Wave64 file.
GUID Wave64ChunkGUID(uint32_t code);
// The text of a GUID: its first four bytes as letters.
XStr Wave64GUIDText(const GUID& id);

class clWave64Handler : public XFile {
public:
    uint32_t formCode;
    int64_t totalSize = 0;
    uint32_t formType;
    XObj<STWave64Chunk> chunks;
    STNStdReport report{0, 0, 0};
    // After a scan: the list describes the file exactly (every chunk read
    // whole where the header says, nothing clamped, nothing after the last
    // chunk that an edit would cut off). Edits of users' files are refused
    // otherwise.
    bool layoutMatchesFile = false;

    clWave64Handler();
    ~clWave64Handler();
    clWave64Handler(const clWave64Handler&) = delete;
    clWave64Handler& operator=(const clWave64Handler&) = delete;

    void Reset();
    void Close();
    // Scans the file of a descriptor it attaches to (not owned), or of its
    // own handle when given its own descriptor (a writer that opened the
    // handler by path: moves of the contents then wait for Commit).
    bool Initialize(int descriptor, const STNStdReport* sink);
    bool ScanFile();
    void CalcAllChunks();

    static bool IsChunk(const GUID& id, uint32_t code) { return id == Wave64ChunkGUID(code); }
    bool IsChunkAt(int64_t index, const char* code) const;
    bool IsPaddingAt(int64_t index) const;
    int FindChunk(const char* code);
    int FindDataChunk() { return FindChunk("data"); }
    STWave64Chunk* GetChunk(const char* code);
    void AddChunk(const char* code, int64_t dataSize, const void* data, int64_t index);

    bool WriteChunkHeaders(bool onlyUntilData);
    bool WriteChunkData(STWave64Chunk* chunk, const void* bytes, uint64_t count);
    // withNextHeader: the header of the chunk after it goes out in the same
    // write (a chunk that grew into the padding behind it and the padding's
    // new header change together).
    bool WriteThisCompleteChunk(int64_t index, const uint8_t* bytes, uint64_t size, bool insertNew,
                                bool withNextHeader = false);
    // SetFileEndThroughMove, with the failure reported.
    bool SetEndThroughMove(int64_t newEnd);

    // bytes/size: a whole chunk, 24-byte header then data. Padding type: 0
    // JUNK, 1 PAD, 2 none; padding size 0 means the default.
    bool AddNewChunkToFile(int64_t index, const uint8_t* bytes, uint64_t size, int paddingType,
                           uint32_t paddingSize);
    bool ResizeExistingChunkOnFile(int64_t index, const uint8_t* bytes, uint64_t size, int paddingType,
                                   uint32_t paddingSize);
    bool RemoveChunkFromFile(int64_t index, int paddingType);

    // The fields of a SUMMARYLIST body; entries of codes without a field
    // are passed over. True when it gave a field.
    static bool InitFrom(const uint8_t* body, uint64_t size, NTag& out, const STNStdReport* sink, bool albumInISRC);
    // A SUMMARYLIST body of the fields that have a code (empty when none
    // has). Written over previous (the body being replaced, if any), it
    // keeps that body's entries of codes without a field, byte for byte and
    // in their order, and a value that an entry of the same code there
    // reads as keeps that entry's bytes (an empty one too, which is
    // otherwise left out): an edit writes what it does not change as it
    // was.
    static bool TagsToLIST(XMem& out, const NTag& tags, const STNStdReport* sink, bool albumInISRC,
                           bool trackAsTRCK, const uint8_t* previous = nullptr, uint64_t previousSize = 0);

    bool InitializeNewWAV(int descriptor, const WaveFormatDesc& format, const STNStdReport* sink,
                          XObj<STNewChunk>& newChunks, uint32_t simplifyExtensible);
    void MarkChangedFrom(int64_t index);
    STWave64Chunk* MarkChangedFromChunk(const char* code);
    bool WriteChunksAfterData();

    static int64_t Footprint(int64_t dataSize) { return 24 + ((dataSize + 7) & ~int64_t(7)); }
    // The footprint of a padding chunk for a padding size setting.
    static int64_t PaddingChunkSize(uint32_t paddingSize);

private:
    bool WritePaddingChunk(int64_t index, int64_t footprint, int paddingType);
};
