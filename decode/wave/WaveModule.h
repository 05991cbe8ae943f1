// The "Wave" row of the decoder module table: WAVE and Broadcast Wave files
// (RIFF or RF64) from a local path or an http(s) address. Audio information
// and property texts, the tags of the LIST-INFO, "bext" and "id3 " chunks
// with the file's other chunks as internal elements, block decoding and
// seeking, and tag writes and removal by in-place chunk edits.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "base/text/XMem.h"
#include "decode/chunk/AudioByteRange.h"
#include "decode/convert/ACMDecoder.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/host/SnDecoder.h"
#include "decode/input/DecoderInputFile.h"
#include "decode/riff/RIFFHandler.h"
#include "tags/model/NTag.h"

extern const STDecoderModule gDecoderModuleWave;

// The "Tagging" values the module reads at every write.
inline constexpr const wchar_t* kWaveTagDefault = L"WaveTagDefault";
inline constexpr const wchar_t* kWaveLISTPos = L"WaveLISTPos";
inline constexpr const wchar_t* kWaveLISTAlbum = L"WaveLISTAlbum";
inline constexpr const wchar_t* kWaveLISTTrack = L"WaveLISTTrack";
inline constexpr const wchar_t* kWaveLISTPadding = L"WaveLISTPadding";
inline constexpr const wchar_t* kWaveLISTPaddingSize = L"WaveLISTPaddingSize";
inline constexpr const wchar_t* kWaveID3v2Version = L"WaveID3v2Version";

// Body bytes an internal "_riff_" element keeps at most; a larger chunk
// keeps its code alone (the database stores every element of every file).
inline constexpr uint64_t kWaveRiffElementLimit = 1u << 20;

// What ReadWaveTagChunks found.
struct STWaveTagChunks {
    int listIndex = -1;   // the LIST chunk that gave tags
    int id3Index = -1;    // the last non-empty "id3 " chunk
};

// Reads the tag chunks of a scanned file: ID3 before LIST before "bext"
// (elements read first win).
void ReadWaveTagChunks(clRIFFHandler& handler, NTag& tags, STWaveTagChunks& found, const ID3v2OptionOverrides* id3,
                       const STNStdReport* report);

enum class WaveTagMode { Keep, Remove, RemoveAll };

bool WaveBEXTWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const STNStdReport* report);
bool WaveIDTagWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                     const STNStdReport* report);
// Both of them in one update of the file: the broadcast elements go into the
// "bext" chunk, the others into the LIST and ID3 chunks, and either every
// change reaches the file or none does.
bool WaveTagWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                   const STNStdReport* report);

// Members shared by the local and the streaming reader.
class clWaveReaderBase {
public:
    STNStdReport report{0, 0, 0};
    XMem formatBytes;          // the "fmt " body; non-empty once the walk is done
    WaveFormatDesc fileFormat;
    WaveFormatDesc outputFormat;
    uint32_t factCount = 0;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = ~0ull;
    uint64_t dataStart = 0;
    uint64_t dataEnd = 0;
    uint64_t position = 0;
    uint64_t remaining = 0;
    // MPEG in a local file: the range's ends on frame headers (see
    // MPEGRangeBoundary); -1 where the byte rate's guess stands.
    int64_t mpegRangeStart = -1;
    int64_t mpegRangeEnd = -1;
    PCMBuffer readBuffer;       // raw bytes of the current block
    clACMDecoder acm;
    XMem tagBuffer;
    XMem propertyBuffer;
    NTag tags;
    NTag properties;
    XStr idTagText;
    bool endless = false;
    // MPEG payloads go through the MP3 module in packet mode.
    bool useSubDecoder = false;
    clSnDecoder subDecoder;
    const uint8_t* pendingData = nullptr;
    uint32_t pendingSize = 0;

    uint64_t BlockAlign() const { return fileFormat->nBlockAlign ? fileFormat->nBlockAlign : 1; }
    uint64_t ByteAlign() const { return PayloadByteAlign(fileFormat); }
    // Byte offset of a sample frame from the start of the audio, at most `limit`.
    uint64_t FrameOffset(uint64_t frame, uint64_t limit) const;
    uint64_t RangeStartByte() const;
    uint64_t RangeEndByte() const;
    uint64_t RangeBytes() const;
    int64_t LengthMs() const;
    bool IsPCMOrFloat() const;

    bool FillAudioInfo(STSnAudioInfo& info);
    void FillAudioProps(bool local, const clRIFFHandler* handler);
    bool PrepareToDecode(bool local);
    // Reads the next block of at most 64 KiB (whole blocks) at the position.
    bool ReadDataBlock(uint32_t& got);
    bool DecodeBlock(STDecodeBlock* block);
    bool SetPosition(uint64_t frame);

    virtual ~clWaveReaderBase() = default;
    virtual bool PullOutFMTnDATA() = 0;
    virtual bool ReadAt(uint64_t offset, void* buffer, uint32_t n) = 0;
    virtual bool SeekTo(uint64_t offset) = 0;

protected:
    bool AssignFormat(const uint8_t* body, uint32_t size);
    bool InitializeExternalDecoder();
    bool ExternalDecodeData();
    bool RestartExternalDecoder();
    void CloseSubDecoder(void* passOn);
};

class clWaveReader : public clWaveReaderBase {
public:
    ID3v2OptionOverrides id3;
    clRIFFHandler riff;
    XFile file;               // attached to the input's descriptor

    bool Initialize(const STNStdReport* report, int descriptor, uint64_t start, uint64_t end);
    bool PullOutFMTnDATA() override;
    bool ReadAt(uint64_t offset, void* buffer, uint32_t n) override;
    bool SeekTo(uint64_t offset) override;
    const XMem* ReadIDTags();
    void Close();
};

class clWaveStreamReader : public clWaveReaderBase {
public:
    DecoderInputFile* input = nullptr;
    bool dataReached = false;

    bool Initialize(const STNStdReport* report, DecoderInputFile* input, uint64_t start, uint64_t end);
    bool PullOutFMTnDATA() override;
    bool ReadAt(uint64_t offset, void* buffer, uint32_t n) override;
    bool SeekTo(uint64_t offset) override;
    const XMem* ReadIDTags();
    void Close();

private:
    bool ReadExact(void* buffer, uint32_t n);
};

class clDecoder_Wave : public clDecoderInstance {
public:
    explicit clDecoder_Wave(const STNStdReport* report);
    ~clDecoder_Wave() override;

    uint32_t Get(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

private:
    DecoderInputFile input;
    clWaveReader local;
    clWaveStreamReader stream;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = ~0ull;
    ID3v2OptionOverrides id3;

    clWaveReaderBase* Active();
    bool WriteIDTags(const wchar_t* path, const void* raw, uint32_t size);
};
