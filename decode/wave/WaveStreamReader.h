// The Wave module's reader of WAVE streams from an http(s) address: the
// chunks are read once from front to back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "decode/input/DecoderInputFile.h"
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
    // Bytes the scan passed in front of the audio, in pieces small enough to
    // be a "fmt " or "fact" body, with their offsets; the end of what passed.
    std::vector<std::pair<uint64_t, XMem>> passedPieces;
    uint64_t passedBytes = 0;
    uint64_t passedEnd = 0;

    bool ReadExact(void* buffer, uint32_t n);
    // The scan's reader: front to back, the bytes it steps over read and
    // kept (when small) or dropped.
    bool ReadPassing(uint64_t offset, uint8_t* out, uint32_t n);
};
