// The Wave module's reader of WAVE streams from an http(s) address: the
// chunks are read once from front to back.
#pragma once

#include <cstdint>
#include "decode/input/DecoderInputFile.h"
#include "decode/input/StreamScanReader.h"
#include "decode/riff/RIFFLimits.h"
#include "decode/wave/WaveReader.h"

class clWaveStreamReader : public clWaveReaderBase {
public:
    DecoderInputFile* input = nullptr;
    bool dataReached = false;

    bool Initialize(const STNStdReport* report, DecoderInputFile* input, uint64_t start, uint64_t end);
    bool PullOutFMTnDATA() override;
    bool ReadAt(uint64_t offset, void* buffer, uint32_t n) override;
    bool SeekTo(uint64_t offset) override;
    void ReadIDTags();
    void Close();

private:
    // Reads the chunks in front of the audio, keeping what may be a "fmt "
    // or "fact" body.
    StreamScanReader scanReader{kRIFFStreamMaxSkippedChunk, kRIFFMaxFormatBody};
};
