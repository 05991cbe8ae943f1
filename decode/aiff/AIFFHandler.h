// The chunk layout of AIFF and AIFC files: the big-endian "FORM" container
// with 8-byte chunk headers and a pad byte after odd-sized data, the "COMM"
// format chunk with its 80-bit extended sample rate, the AIFC compression
// types, and in-place chunk edits.
//
// The handler is the file it reads and edits, attached to a descriptor that
// its owner opened and closes.
#pragma once

#include <cstdint>
#include <functional>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "decode/aiff/AIFFLimits.h"
#include "decode/format/NewChunkList.h"
#include "decode/format/WaveFormat.h"
#include "decode/pcm/PCMBuffer.h"

struct STAIFFChunk {
    uint32_t code;          // the four characters as stored, first in the lowest byte
    uint64_t dataSize;      // the pad byte not counted
    int64_t chunkPosition;  // file offset of the header
    int64_t dataPosition;   // chunkPosition + 8
    uint8_t changed;        // the header must be rewritten
    XMem data;              // bytes of a chunk made in memory
};

class clAIFFHandler : public XFile {
public:
    uint32_t formCode;
    int64_t formSize = 0;
    uint32_t formType;
    XObj<STAIFFChunk> chunks;
    STNStdReport report{0, 0, 0};
    // After a scan: the chunk list describes the file exactly (every chunk
    // read whole where the FORM header and the file say, nothing clamped,
    // and no bytes beyond the last chunk that an edit would cut off). Edits
    // of users' files are refused otherwise.
    bool layoutMatchesFile = false;

    clAIFFHandler();
    ~clAIFFHandler();
    clAIFFHandler(const clAIFFHandler&) = delete;
    clAIFFHandler& operator=(const clAIFFHandler&) = delete;

    void Reset();
    void Close();
    // Scans the file of a descriptor it attaches to (not owned), or of its
    // own handle when given its own descriptor (a writer that opened the
    // handler by path: moves of the contents then wait for Commit).
    bool Initialize(int descriptor, const STNStdReport* sink);
    bool ScanFile();
    // Scans a stream read from front to back: read(offset, out, n) is asked
    // for offsets that only grow, size is the stream's (a guess when it is
    // unknown), and the scan ends with the "SSND" chunk's header, before the
    // audio. The list it leaves is not one to edit.
    bool ScanStream(const std::function<bool(uint64_t offset, uint8_t* out, uint32_t n)>& read, uint64_t size,
                    const STNStdReport* sink);
    void CalcAllChunks();

    STAIFFChunk* GetChunk(const char* code, bool ignoreCase);
    int FindChunk(const char* code);
    int FindSSNDChunk() { return FindChunk("SSND"); }
    void AddChunk(const char* code, uint64_t dataSize, const void* data, int64_t index);

    bool WriteChunkHeaders(bool onlyUntilSSND);
    bool WriteChunkData(STAIFFChunk* chunk, const void* bytes, uint64_t count);

    // Appends a chunk of size zero bytes after the last chunk.
    bool AddNewChunkToFile(const char* code, uint64_t size);
    // Sets the size of a chunk whose contents its own writer already put in
    // place (0 removes it); the size is kept even.
    bool ResizeExistingChunkOnFile(int index, uint64_t size);
    // Replaces the data of a chunk: the chunks after it move by the change
    // of its footprint, and the headers are brought up to date.
    bool ReplaceChunkDataOnFile(int index, const void* bytes, uint64_t size);
    bool RemoveChunkFromFile(int index);

    bool UpdateCOMMChunkData(STAIFFChunk* comm, const WaveFormatDesc& format, uint64_t soundBytes);
    bool UpdateCOMMChunk(const WaveFormatDesc& format, uint64_t soundBytes);
    bool InitializeNewAIFF(int descriptor, const WaveFormatDesc& format, const STNStdReport* sink,
                           XObj<STNewChunk>& newChunks);
    uint32_t WriteSTSoundData();
    bool WriteChunksAfterSSND();
    void MarkChangedFrom(int64_t index);
    STAIFFChunk* MarkChangedFromChunk(const char* code, bool ignoreCase);

    // The footprint of a chunk of that data size: header, data, pad byte.
    static uint64_t Footprint(uint64_t dataSize) { return 8 + dataSize + (dataSize & 1); }

private:
    // While ScanStream runs: the stream's bytes and size.
    std::function<bool(uint64_t, uint8_t*, uint32_t)> streamRead;
    uint64_t streamSize = 0;

    int IndexOf(const STAIFFChunk* chunk) const;
    bool EditAllowed(uint64_t newFormSize, const char* context);
};

// 80-bit IEEE 754 extended, big-endian (the "COMM" sample rate).
void ExtendedFromDouble(uint8_t out[10], double value);
int64_t ExtendedToRate(const uint8_t bytes[10]);

// The wave format tag of an AIFC compression type (first character in the
// lowest byte): 1 "NONE"/"none", 12288 "sowt"/"SOWT", 3 for the float types,
// 6 A-law, 7 mu-law, 65535 for any other.
uint16_t AIFCFormatTag(uint32_t compressionType);
inline constexpr uint16_t kAIFCFormatLittleEndianPCM = 12288;
inline constexpr uint16_t kAIFCFormatUnknown = 65535;

// Reverses the bytes of every 16-, 24- or 32-bit sample that begins tail +
// i * width bytes into the used data and stores it at i * width, dropping
// the tail bytes in front.
void SwapAndCompactSamples(PCMBuffer& buffer, int bitsPerSample);
void SwapAndCompactSamples(PCMBuffer& buffer);
