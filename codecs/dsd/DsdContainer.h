// The two containers of 1-bit DSD audio: DSF (little-endian chunks, the
// audio in blocks of one channel each with the earliest bit lowest, an
// ID3v2 tag at the end or in front) and DSDIFF (a big-endian "FRM8" form,
// the audio interleaved byte by byte with the earliest bit highest). The
// parsers take no size from the file on trust: chunks are passed over by
// seeking (or by bounded reads on a stream that cannot seek), never through
// a buffer of the claimed size, and the audio is cut to what the file holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bytes a parser reads from.
class DsdByteSource
{
public:
    virtual ~DsdByteSource() = default;
    // Up to n bytes at the current position (fewer only at the end).
    virtual uint32_t Read(void* buffer, uint32_t n) = 0;
    // Moves to an absolute offset; false when that cannot be done.
    virtual bool SeekTo(uint64_t offset) = 0;
    virtual uint64_t Position() = 0;
    // The total size; false when it is not known (a stream).
    virtual bool Size(uint64_t& size) = 0;
    // Whether SeekTo works forward past what was read (a local file).
    virtual bool CanSeek() = 0;
};

// Passes over n bytes: a seek when the source can, else bounded reads.
bool DsdSkip(DsdByteSource& source, uint64_t n);

inline constexpr uint32_t kDsdDefaultRate = 2822400;
inline constexpr uint32_t kDsdMaxChannels = 32;
// The largest DSF block per channel taken (the format has 4096).
inline constexpr uint32_t kDsfMaxBlockSize = 65536;
// DSDIFF audio is read in steps of this many bytes per channel.
inline constexpr uint32_t kDsdiffReadBytes = 16384;

struct DsdChunkEntry {
    std::string id;   // four characters as in the file
    uint64_t size = 0;
};

struct DsdLayout {
    bool isDsf = false;
    uint32_t rate = kDsdDefaultRate;
    uint16_t channels = 2;
    uint32_t blockSize = 0;       // DSF: bytes per channel block
    uint64_t dataStart = 0;
    uint64_t dataSize = 0;        // cut to the file when its size is known
    // DSF only.
    uint64_t dsdChunkOffset = 0;  // 0, or after a leading ID3v2 tag
    uint64_t leadingTagSize = 0;  // bytes of an ID3v2 tag in front (0: none)
    uint64_t headerFileSize = 0;  // total size the "DSD " chunk claims
    uint64_t tagOffset = 0;       // where the "DSD " chunk says the tag is (0: none)
    std::vector<DsdChunkEntry> chunks;
    // Why the file is refused (empty when it was taken).
    std::string error;
};

// Size (header and footer counted) of an ID3v2 tag whose first ten bytes
// are given; 0 when they do not form a valid tag header.
uint64_t ID3v2HeaderTagSize(const uint8_t* header10);

// Where the "DSD " chunk of a DSF file lies: at 0, or right after a leading
// ID3v2 tag (leadingTag its size then). False when neither place holds one.
bool FindDsfHeader(DsdByteSource& source, uint64_t& chunkOffset, uint64_t& leadingTag);

// Parses either container from offset 0; on success the source stands at
// dataStart. False with layout.error set when the file is refused.
bool ParseDsdContainer(DsdByteSource& source, DsdLayout& layout);

// The 28-byte "DSD " chunk of a DSF file with its two offsets.
struct DsfHeaderChunk {
    uint8_t bytes[28] = {};
    bool Parse();  // false unless it starts with "DSD "
    uint64_t FileSize() const;
    uint64_t TagOffset() const;
    void Set(uint64_t fileSize, uint64_t tagOffset);
};
