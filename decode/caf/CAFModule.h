// The CAF decoder module (the "CAF" row of the module table): audio
// information, properties and "info" tags of ".caf" files, decoding of
// uncompressed ("lpcm") audio, and tag writing through the info chunk.
// Compressed payloads are described but not decoded; local files only.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "decode/caf/CAFHandler.h"
#include "decode/caf/CAFTagWriter.h"
#include "decode/host/DecoderModule.h"
#include "decode/input/DecoderInputFile.h"

// Reads one opened file: attached to the input's descriptor, not owning it.
class clCAFReader : public XFile {
public:
    STNStdReport report{0, 0, 0};
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = UINT64_MAX;   // all ones: to the end of the audio
    int64_t dataStart = 0;
    int64_t dataEnd = 0;
    int64_t current = 0;
    int64_t remaining = 0;
    NTag properties;
    NTag tagCopy;
    XMem decodeBuffer;
    clCAFHandler handler;

    clCAFReader() = default;
    ~clCAFReader();

    bool Initialize(int descriptor, const STNStdReport* sink, uint64_t start, uint64_t end);
    bool CAFScanFile();
    bool FillAudioInfo(STSnAudioInfo& info);
    // Fills properties (after ReadIDTags, whose tag copy it looks at).
    const NTag& FillAudioProps(const XStr& tagVersionText);
    const NTag& ReadIDTags(XStr& tagVersionText);
    bool PrepareToDecodeAudio(tWAVEFORMATEXTENSIBLE& format);
    bool DecodeBlock(STDecodeBlock* record);
    bool SetPosition(uint64_t frame);
    void Close();

    // Byte offsets of the decode range inside the audio data.
    int64_t RangeStartOffset() const;
    int64_t RangeEndOffset();
    int64_t RangeBytes();
    uint64_t SampleCount();
    // Frames of a compressed stream: from the packet table, or from the
    // audio bytes when every packet has the same size and frame count.
    int64_t Frames() const;

private:
    bool IsLPCM() const { return handler.formatID == kCAFFormatLPCM; }
};

class clDecoder_CAF : public clDecoderInstance {
public:
    explicit clDecoder_CAF(const STNStdReport* report);
    ~clDecoder_CAF() override;

    uint32_t Get(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    DecoderInputFile input;
    clCAFReader reader;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = UINT64_MAX;
};

extern const STDecoderModule gDecoderModuleCAF;
