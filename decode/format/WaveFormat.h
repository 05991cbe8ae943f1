// The wave format records of the WAVE file format (the 14-byte old header,
// the 18-byte WAVEFORMATEX, the 40-byte extensible layout), the descriptor
// that holds one format with its extra bytes, and the audio information of an
// open file (STSnAudioInfo, a stored 68-byte format).
//
// The format records are the file layouts themselves: packed, little-endian
// (the only byte order this program runs on). STSnAudioInfo is an in-memory
// record; its stored bytes are written and read field by field.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/text/XMem.h"
#include "base/text/XStr.h"

static_assert(std::endian::native == std::endian::little, "the wave format records are little-endian layouts");

// Format tags.
inline constexpr uint16_t kWaveFormatPCM = 1;
inline constexpr uint16_t kWaveFormatADPCM = 2;
inline constexpr uint16_t kWaveFormatIEEEFloat = 3;
inline constexpr uint16_t kWaveFormatALaw = 6;
inline constexpr uint16_t kWaveFormatMuLaw = 7;
inline constexpr uint16_t kWaveFormatMPEG = 0x50;
inline constexpr uint16_t kWaveFormatMPEGLayer3 = 0x55;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

bool operator==(const GUID& a, const GUID& b);

#pragma pack(push, 1)

// The old 14-byte header of a "fmt " chunk.
struct WAVEFORMAT {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
};

struct tWAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;      // bytes per sample frame (compressed: per block)
    uint16_t wBitsPerSample;   // container size of one sample
    uint16_t cbSize;           // extra bytes after these 18
};

// Meaningful after Format only when wFormatTag is 0xFFFE and cbSize >= 22.
struct tWAVEFORMATEXTENSIBLE {
    tWAVEFORMATEX Format;
    union {
        uint16_t wValidBitsPerSample;
        uint16_t wSamplesPerBlock;
        uint16_t wReserved;
    } Samples;
    uint32_t dwChannelMask;    // bit 0 front left, 1 front right, 2 front centre, 3 LFE, ...
    GUID SubFormat;
};

#pragma pack(pop)

static_assert(sizeof(WAVEFORMAT) == 14);
static_assert(sizeof(tWAVEFORMATEX) == 18);
static_assert(sizeof(tWAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(tWAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(offsetof(tWAVEFORMATEXTENSIBLE, SubFormat) == 24);

inline constexpr uint16_t kExtensibleExtraSize = 22;

// The sub-format of a known kind (1 PCM, 2 ADPCM, 3 float, 6 A-law, 7
// mu-law, 0x50 MPEG): xxxxxxxx-0000-0010-8000-00AA00389B71.
GUID KnownSubFormat(uint16_t kind);
// The kind of a known sub-format; 0 for any other GUID.
uint16_t KnownSubFormatKind(const GUID& guid);

// Integer: 8, 16, 24 or 32 bits; float: 32 or 64.
bool IsValidBitDepth(uint32_t bits, bool isFloat);

// One wave format and the extra bytes that follow it.
class WaveFormatDesc {
public:
    WaveFormatDesc();
    WaveFormatDesc(uint16_t channels, uint32_t rate, uint16_t bits);
    explicit WaveFormatDesc(const tWAVEFORMATEX* format);
    explicit WaveFormatDesc(const tWAVEFORMATEX& format);
    explicit WaveFormatDesc(const WAVEFORMAT* format);
    // From the bytes of a "fmt " chunk.
    WaveFormatDesc(const void* bytes, uint32_t size);
    WaveFormatDesc(const WaveFormatDesc& other);
    WaveFormatDesc& operator=(const WaveFormatDesc& other);

    // Takes a copy of the format and its cbSize extra bytes (the caller
    // guarantees they follow it); integer PCM and float get block align and
    // byte rate recomputed; block align and byte rate are at least 1.
    // Returns the effective format tag.
    uint16_t Assign(const tWAVEFORMATEX* format);
    // From chunk bytes that may be shorter than the header or claim more
    // extra bytes than they hold (cbSize is then taken as 0).
    uint16_t AssignFromChunk(const void* bytes, uint32_t size);
    void SetPCM(uint16_t channels, uint32_t rate, uint16_t bits);

    // The format in use (18 + cbSize bytes).
    const tWAVEFORMATEX* Format() const { return active; }
    tWAVEFORMATEX* Format() { return active; }
    const tWAVEFORMATEX* operator->() const { return active; }
    // The extensible view; null unless IsExtensible.
    const tWAVEFORMATEXTENSIBLE* Extensible() const;
    // The whole format's bytes (18 + cbSize).
    uint32_t FormatSize() const { return 18u + active->cbSize; }

    uint16_t EffectiveFormatTag() const;
    bool IsExtensible() const;
    bool IsSubFormat(const GUID& guid) const;
    // The bytes after the 18-byte header; null when cbSize is 0.
    const uint8_t* ExtraBytes() const;
    bool HasValidBitDepth() const;

    void RecalcBlockAlign();
    void SetChannels(uint16_t n, bool recalc);
    void SetFormatTag(uint16_t tag);
    void SetAvgBytesPerSec(uint32_t n);
    void SetBlockAlign(uint16_t n);
    void SetSampleRate(uint32_t rate, bool recalc);
    void SetBitsPerSample(uint16_t bits, bool recalc);
    void SetSampleKind(uint16_t kind);
    bool ToPlainFormat();
    bool ToExtensible();
    void ResetExtraSize();

    int64_t BytesToMs(int64_t bytes);
    int64_t MsToBytes(int64_t ms);
    int64_t AlignToBlock(int64_t bytes);
    int64_t AlignToChannels(int64_t n);
    int64_t SamplesToBytes(int64_t samples) const;
    int64_t BytesToSamples(int64_t bytes) const;

    XStr Dump() const;

private:
    XMem extra;               // a format with extra bytes (18 + cbSize)
    tWAVEFORMATEX inlineFormat;
    tWAVEFORMATEX* active;    // inlineFormat or the start of extra

    tWAVEFORMATEXTENSIBLE* MutableExtensible();
    // Takes a copy of a format that is not this one's own (a caller's local or bytes).
    uint16_t CopyFrom(const tWAVEFORMATEX& format);
};

// The audio information of an open file. Its stored form is 68 bytes,
// little-endian, without padding:
//   0 WFXEx (40: the extensible layout), 40 bps (i32), 44 Lengthmsec (i64),
//   52 FileSize (i64), 60 Blank0 (i32), 64 Blank1 (i32).
struct STSnAudioInfo {
    static constexpr size_t kStoredSize = 68;

    tWAVEFORMATEXTENSIBLE WFXEx;   // the format DecodeBlock delivers
    int32_t bps;                   // bit rate of the source
    int64_t Lengthmsec;            // playing time of the decode range
    int64_t FileSize;              // audio bytes of the decode range
    int32_t Blank0;
    int32_t Blank1;

    void ToBytes(uint8_t out[kStoredSize]) const;
    void ToMem(XMem& out) const;
    // False (record zeroed) when fewer than 68 bytes are given.
    bool FromBytes(const void* bytes, size_t size);
};
