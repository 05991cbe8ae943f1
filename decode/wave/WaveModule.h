// The "Wave" row of the decoder module table: WAVE and Broadcast Wave files
// (RIFF or RF64) from a local path or an http(s) address. Audio information
// and property texts, the tags of the LIST-INFO, "bext" and "id3 " chunks
// with the file's other chunks as internal elements, block decoding and
// seeking, and tag writes and removal by in-place chunk edits.
#pragma once

#include <cstdint>

#include "decode/host/DecoderModule.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/input/DecoderInputFile.h"
#include "decode/wave/WaveReader.h"
#include "decode/wave/WaveStreamReader.h"
#include "decode/wave/WaveTagWriter.h"

extern const STDecoderModule gDecoderModuleWave;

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
