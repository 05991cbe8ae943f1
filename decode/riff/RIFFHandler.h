// The chunk structure of a WAVE file in the RIFF or RF64 container: the scan
// into a chunk list, the header writer (with the move to RF64 when a file
// outgrows 32-bit sizes and may), and in-place chunk edits that take room
// from "JUNK" / "PAD " chunks before moving the rest of the file.
//
// The handler works on a file it is given: a descriptor its caller owns
// (attached, never closed), or an open XFile of the caller's. A tag writer
// hands over its own XFile opened for update, so that contents moved by an
// edit go into a replacement that only the caller's Commit makes final.
#pragma once

#include <cstdint>
#include <functional>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/NewChunkList.h"
#include "decode/format/WaveFormat.h"
#include "decode/riff/RIFFLimits.h"

struct STRIFFChunk {
    uint32_t code;           // four characters, the first in the lowest byte
    uint64_t size;           // body bytes
    uint64_t chunkPosition;  // file offset of the 8-byte header
    uint64_t dataPosition;   // chunkPosition + 8
    uint8_t changed;         // the next WriteChunkHeaders writes this header
    XMem data;               // body bytes held in memory (chunks added by the program)
};

// Padding kinds of the tag writers' settings.
enum : uint32_t {
    kRIFFPaddingJUNK = 0,
    kRIFFPaddingPAD = 1,
    kRIFFPaddingNone = 2,
};

// Bytes a chunk of that body size takes in the file: header, body, pad byte.
inline uint64_t RIFFFootprint(uint64_t size)
{
    return 8 + size + (size & 1);
}

// Size of a new padding chunk (header included): 0 means 2048; at least 256,
// and even.
uint32_t RIFFPaddingBytes(uint32_t paddingSize);

class clRIFFHandler {
public:
    uint32_t riffCode;       // "RIFF" or "RF64"
    uint64_t riffSize = 0;
    uint32_t formType;       // "WAVE"
    XObj<STRIFFChunk> chunks;
    bool mayBecomeRF64 = false;
    STNStdReport report{0, 0, 0};
    bool isRF64 = false;
    uint64_t ds64RiffSize = 0;
    uint64_t ds64DataSize = 0;
    uint64_t ds64SampleCount = 0;

    // Why the scanned file must not be edited (its chunk list does not
    // describe the file: chunks at other places than the list computes, a
    // chunk cut at the end of the RIFF area or of the file, a RIFF size the
    // chunks do not add up to); empty when edits are safe.
    XStr editRefusal;

    clRIFFHandler();
    ~clRIFFHandler();
    clRIFFHandler(const clRIFFHandler&) = delete;
    clRIFFHandler& operator=(const clRIFFHandler&) = delete;

    // Attaches a descriptor (not owned) and scans it.
    bool Initialize(int descriptor, const STNStdReport* report);
    // Works on the caller's open file and scans it.
    bool Initialize(XFile& file, const STNStdReport* report);
    void Close();

    bool ScanFile();
    // Scans a stream read from front to back: read(offset, out, n) is asked
    // for offsets that only grow, size is the stream's (a guess when it is
    // unknown), and the scan ends with the "data" chunk's header, before the
    // audio. The list it leaves is not one to edit.
    bool ScanStream(const std::function<bool(uint64_t offset, uint8_t* out, uint32_t n)>& read, uint64_t size,
                    const STNStdReport* report);
    void CalcAllChunks();
    void Reset() { CalcAllChunks(); }

    STRIFFChunk* GetChunk(const char* code, bool anyCase);
    int FindChunk(const char* code);
    int FindDataChunk();
    int Count() const { return int(chunks.Count()); }
    STRIFFChunk* At(int index) const { return chunks.GetAt(index); }
    bool IsCode(int index, const char* code, bool anyCase) const;

    bool ReadFormat(WaveFormatDesc& out);
    // Reads a chunk's body (at most limit bytes; false when it is larger or
    // cannot be read in full).
    bool ReadChunkBody(int index, XMem& out, uint64_t limit);

    void AddChunk(const char* code, uint32_t size, const void* data, int index);
    bool WriteChunkHeaders(bool stopAfterData);
    bool WriteChunkData(STRIFFChunk* chunk, const void* data, uint64_t size);
    bool WriteThisCompleteChunk(int index, const void* bytes, uint32_t length, bool insert,
                                bool withNextHeader = false);
    bool AddNewChunkToFile(int index, const void* bytes, uint32_t length, uint32_t paddingType, uint32_t paddingSize);
    bool ResizeExistingChunkOnFile(int index, const void* bytes, uint32_t length, uint32_t paddingType,
                                   uint32_t paddingSize);
    bool RemoveChunkFromFile(int index, uint32_t paddingType);
    bool InitializeNewWAV(int descriptor, const tWAVEFORMATEX* format, bool mayBecomeRF64, const STNStdReport* report,
                          XObj<STNewChunk>& newChunks, bool plainFormat);

    void MarkChangedFrom(int index);
    void MarkChangedFromChunk(const char* code, bool anyCase);
    bool NeedsRF64() const { return riffSize > kRIFFMaxSize; }
    uint64_t GetDataSize();
    bool HasChunk(const char* code);
    bool WriteChunksAfterData();

    // The file worked on (valid between Initialize and Close).
    XFile& File() { return *file; }

private:
    XFile ownFile;           // the attached descriptor
    XFile* file = &ownFile;
    // While ScanStream runs: the stream's bytes and size.
    std::function<bool(uint64_t, uint8_t*, uint32_t)> streamRead;
    uint64_t streamSize = 0;

    bool BeginEdit(const char* context);
    // Whether the file may grow by delta bytes without passing the size a
    // RIFF header can state (or may become RF64).
    bool GrowthAllowed(uint64_t delta, const char* context);
    bool WriteChunkBody(const char* code, const void* data, uint64_t size, bool atLeast);
    bool MakeFrontRoom(uint64_t n);
    bool WriteHeader12(uint64_t size, const char* context);
    bool WritePadding(int index, uint32_t padding, uint32_t paddingType);
    STRIFFChunk* InsertRecord(int index, uint32_t code, uint64_t size);
};

// out := code, u32 size, the data, and a zero byte when the size is odd and
// pad is set.
bool BuildChunk(XMem& out, const char* code, const void* data, uint32_t size, bool pad);
