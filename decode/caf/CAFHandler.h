// The chunk structure of a Core Audio Format file: the "caff" header and the
// chunks after it (12-byte headers with big-endian 64-bit sizes, -1 meaning
// "to the end of the file"), the audio description ("desc"), the packet
// table ("pakt") and the key/value texts of the information chunk ("info"),
// and in-place chunk edits for the tag writer.
//
// The handler is the file it reads and edits, attached to a descriptor that
// its caller owns and closes.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "decode/caf/CAFLimits.h"
#include "decode/format/WaveFormat.h"
#include "tags/model/NTag.h"

struct STCAFChunk {
    uint32_t type;       // the four type characters as in the file, first in the lowest byte
    uint64_t size;       // payload bytes after the 12-byte header
    uint64_t position;   // file offset of the header
    // The size the header in the file states: -1 for "to the end of the
    // file", or more than the file holds when the scan clamped the chunk.
    // Before anything is written after such a chunk its header gets the real
    // size, or the new bytes would count as part of it.
    int64_t statedSize;
};

struct STCAFPacket {
    uint64_t offset;     // from the start of the audio data
    uint32_t frames;
};

// Format identifiers of "desc", read big-endian.
inline constexpr uint32_t kCAFFormatLPCM = 0x6C70636D;   // "lpcm"
inline constexpr uint32_t kCAFFormatALAC = 0x616C6163;   // "alac"

class clCAFHandler : public XFile {
public:
    XObj<STCAFChunk> chunks;        // in file order; ActiveObj is the current chunk
    STNStdReport report{0, 0, 0};
    uint32_t formatID = 0;          // from "desc"; 0 until one has been read
    WaveFormatDesc format;
    bool littleEndian = false;      // "desc" flags bit 1 ("lpcm" only)
    XMem packets;                   // STCAFPacket entries; dataLength = their bytes
    int64_t totalFrames = 0;        // from "pakt"; 0 without one
    NTag infoTags;
    // From "desc": the values "pakt" is read with and the decoder checks the
    // sample layout against.
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bitsPerChannel = 0;
    // An "info" chunk was found but not read in full (too large, or a read
    // failed): its entries are unknown, so it must not be rewritten.
    bool infoUnread = false;

    clCAFHandler();
    ~clCAFHandler();
    clCAFHandler(const clCAFHandler&) = delete;
    clCAFHandler& operator=(const clCAFHandler&) = delete;

    // Scans the file of a descriptor it attaches to (not owned), or of its
    // own handle when given its own descriptor (a writer that opened the
    // handler by path: moves of the contents then wait for Commit).
    bool Initialize(const STNStdReport* sink, int descriptor, bool readInfo);
    bool ScanFile(bool readInfo);
    void CalcAllChunks();
    int FindChunk(const char* name);
    int FindDataChunk() { return FindChunk("data"); }
    // Offset of the first audio byte (after the edit count) and the audio
    // byte count of the "data" chunk; both 0 (and -1) without one.
    int GetDataChunkRange(int64_t& offset, int64_t& size);

    bool RemoveChunkFromFile(int index);
    bool AddNewChunkToFile(int index, const char* name, const XMem& data, uint32_t padding);
    bool ResizeExistingChunkOnFile(int index, const XMem& data, uint32_t padding);

    // Fills the info tags from an "info" payload followed by one NUL byte
    // (size counts the payload only).
    void ReadInfoChunk(const uint8_t* buffer, uint64_t size);

    void Close();
    void Clear();

    // Whether the chunk at index has that type (either letter case).
    bool IsType(int index, const char* name) const;

    int64_t PacketCount() const { return int64_t(packets.dataLength / sizeof(STCAFPacket)); }
    const STCAFPacket* Packet(int64_t index) const
    {
        return reinterpret_cast<const STCAFPacket*>(packets.ptr) + index;
    }

private:
    void ReadDesc(const uint8_t* payload);
    void ReadPacketTable(uint64_t size, int64_t fileSize);
    // Writes header, payload and padding zeros (and an optional trailing
    // chunk header) at position in one write.
    bool WriteChunkAt(uint64_t position, uint32_t type, const XMem& data, uint64_t padding,
                      const uint8_t* trailer = nullptr, uint32_t trailerSize = 0);
    // Puts the real size of a chunk into its header when the file states
    // another; false when the write fails.
    bool FixStatedSize(STCAFChunk* chunk);
    bool RestoreStatedSize(STCAFChunk* chunk, int64_t stated);
};

// Reads one variable-length integer (seven bits a byte, most significant
// group first, bit 7 on every byte another follows) of at most four bytes;
// never moves pos past end; 0 when the buffer ends inside the number.
uint32_t ReadCAFVarInt(const uint8_t* buffer, uint64_t end, uint64_t& pos);

// An "info" payload from the text elements of tags (binary ones skipped).
// False when the payload would pass kCAFMaxInfoSize or memory runs out.
bool TagsToCAFInfo(const NTag& tags, XMem& out);
