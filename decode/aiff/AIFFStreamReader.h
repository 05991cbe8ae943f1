// The AIFF module's reader of AIFF streams from an http(s) address: read
// once from front to back.
#pragma once

#include <cstdint>

#include "decode/aiff/AIFFReader.h"
#include "decode/aiff/AIFFLimits.h"
#include "decode/input/DecoderInputFile.h"
#include "decode/input/StreamScanReader.h"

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
    // Reads the chunks in front of the audio, keeping a "COMM" body.
    StreamScanReader scanReader{kAIFFStreamMaxSkippedChunk, kAIFFMaxCommonBody};
};

