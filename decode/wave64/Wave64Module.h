// The Wave64 decoder module (the "Wave64" row of the module table): audio
// information, properties and SUMMARYLIST tags of ".w64" files, decoding of
// integer PCM and float audio, MPEG payloads through the MP3 module, seeking,
// and tag writing through the SUMMARYLIST chunk. Local files only.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "decode/host/DecoderModule.h"
#include "decode/wave64/Wave64Reader.h"
#include "decode/wave64/Wave64TagWriter.h"

class clDecoder_Wave64 : public clDecoderInstance {
public:
    explicit clDecoder_Wave64(const STNStdReport* report);
    ~clDecoder_Wave64() override;

    uint32_t Get(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    XFile file;
    clWave64Reader reader;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = UINT64_MAX;
};

extern const STDecoderModule gDecoderModuleWave64;
