// The AIFF decoder module (the "AIFF" row of the module table): audio
// information, properties and tags of ".aif", ".aiff" and ".aifc" files and
// of AIFF streams over HTTP(S), decoding of integer PCM and float audio
// handed out little-endian, seeking, and tag writing through the ID3v2 tag
// of the "ID3 " chunk. Local files are read over the chunk
// handler; streams once from front to back.
#pragma once

#include <cstdint>

#include "decode/aiff/AIFFReader.h"
#include "decode/aiff/AIFFStreamReader.h"
#include "decode/aiff/AIFFTagWriter.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/input/DecoderInputFile.h"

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
