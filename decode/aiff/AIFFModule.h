// The AIFF decoder module (the "AIFF" row of the module table): audio
// information, properties and tags of ".aif", ".aiff" and ".aifc" files and
// of AIFF streams over HTTP(S), decoding of integer PCM and float audio
// handed out little-endian, seeking, and tag writing through the ID3v2 tag
// of the "ID3 " chunk. Local files are read over the chunk
// handler; streams once from front to back.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "decode/aiff/AIFFHandler.h"
#include "decode/chunk/AudioByteRange.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/host/DecoderModule.h"
#include "decode/input/DecoderInputFile.h"

// The format of a "COMM" chunk and the AIFC compression it names; shared by
// both readers.
struct STAIFFFormat {
    WaveFormatDesc format;
    XStr compressionName{L"no compression"};
    uint32_t compressionType = 0x454E4F4E;   // "NONE"
    bool littleEndian = false;

    void Reset();
    // comm: the "COMM" data; aifc: the form type is "AIFC" (any case).
    void Assign(const uint8_t* comm, uint64_t size, bool aifc);
    // Turns a block of samples as stored into what the format's label says:
    // little-endian, 8-bit samples unsigned.
    void ToLittleEndian(uint8_t* bytes, uint64_t count) const;
    uint16_t Tag() const { return format.EffectiveFormatTag(); }
};

// What both readers share: the format, the range and the block that
// DecodeBlock hands out.
class clAIFFReaderBase {
public:
    STNStdReport report{0, 0, 0};
    XMem commBytes;   // not empty once the format has been read
    STAIFFFormat fmt;
    XMem rawBlock;
    STAudioByteRange range;
    XMem properties;
    XMem tags;

    virtual ~clAIFFReaderBase() = default;
    virtual bool PullOutCOMMnSSND() = 0;
    bool FillAudioInfo(STSnAudioInfo& info);
    // The next block of at most 64 KiB of whole frames.
    bool ReadDataBlock();
    bool DecodeBlock(STDecodeBlock* record);

protected:
    // Reads n bytes at the current offset; the count read, -1 on an error.
    virtual int64_t ReadRaw(uint8_t* out, int64_t n) = 0;
    // A short read ends the audio instead of failing.
    virtual bool EndsWhereInputEnds() const { return false; }
    virtual bool Endless() const { return false; }
};

class clAIFFReader : public clAIFFReaderBase {
public:
    XFile file;   // attached to the input's descriptor, not owning it
    clAIFFHandler handler;

    bool Initialize(int descriptor, const STNStdReport* sink, uint64_t start, uint64_t end);
    bool PullOutCOMMnSSND() override;
    XMem* FillAudioProps(const XStr& tagVersionText);
    XMem* ReadIDTags(XStr& tagVersionText);
    bool PrepareToDecodeAudio(STSnAudioInfo& info);
    bool SetPosition(uint64_t frame);
    void Close();

    const ID3v2OptionOverrides* overrides = nullptr;   // the instance's

    // Reads every non-empty "ID3 " chunk into tags; index: the last one
    // (-1 when none).
    static bool InternalReadTags(clAIFFHandler& handler, NTag& tags, int& index, const STNStdReport* sink,
                                 const ID3v2OptionOverrides* overrides);
    static bool WriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink,
                            const ID3v2OptionOverrides* overrides);
    static bool DeleteTags(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink,
                           const ID3v2OptionOverrides* overrides);
    static bool IDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll,
                            const STNStdReport* sink, const ID3v2OptionOverrides* overrides);

protected:
    int64_t ReadRaw(uint8_t* out, int64_t n) override;
};

class clAIFFStreamReader : public clAIFFReaderBase {
public:
    DecoderInputFile* input = nullptr;
    bool ssndFound = false;
    bool endless = false;

    bool Initialize(DecoderInputFile* in, const STNStdReport* sink, uint64_t start, uint64_t end);
    bool PullOutCOMMnSSND() override;
    XMem* FillAudioProps(const XStr& tagVersionText);
    XMem* ReadIDTags(XStr& tagVersionText);
    bool PrepareToDecodeAudio(STSnAudioInfo& info);
    bool SetPosition(uint64_t frame);
    void Close();

protected:
    int64_t ReadRaw(uint8_t* out, int64_t n) override;
    bool EndsWhereInputEnds() const override { return endless; }
    bool Endless() const override { return endless; }

private:
    bool formIsAIFC = false;
    // Reads and drops count bytes of the input.
    bool Skip(uint64_t count);
};

// Chunks other than "COMM" and "SSND" in front of the audio of a stream are
// read past up to this size; a larger one is refused.
inline constexpr uint64_t kAIFFStreamMaxSkippedChunk = 16u << 20;

class clDecoder_AIFF : public clDecoderInstance {
public:
    explicit clDecoder_AIFF(const STNStdReport* report);
    ~clDecoder_AIFF() override;

    uint32_t Get(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    DecoderInputFile input;
    ID3v2OptionOverrides overrides;
    clAIFFReader reader;
    clAIFFStreamReader streamReader;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = UINT64_MAX;
};

extern const STDecoderModule gDecoderModuleAIFF;
