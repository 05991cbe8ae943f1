// The Wave64 module's reader of one opened file over the chunk handler: the
// format, the decode range, the SUMMARYLIST tags, the properties and the
// blocks DecodeBlock hands out.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "decode/chunk/AudioByteRange.h"
#include "decode/chunk/PacketSubDecoder.h"
#include "decode/convert/ACMDecoder.h"
#include "decode/host/DecoderModule.h"
#include "decode/pcm/PCMBuffer.h"
#include "decode/wave64/Wave64Handler.h"

// Reads one opened file: attached to the instance's descriptor, not owning it.
class clWave64Reader : public XFile {
public:
    STNStdReport report{0, 0, 0};
    clWave64Handler handler;
    XMem fmtBytes;
    WaveFormatDesc fileFormat;
    WaveFormatDesc outputFormat;
    uint32_t factCount = 0;
    clACMDecoder converter;
    PCMBuffer rawBlock;
    clPacketSubDecoder subDecoder;   // MPEG payloads go through the MP3 module
    STAudioByteRange range;
    XMem properties;
    XMem tags;

    clWave64Reader() = default;
    ~clWave64Reader();

    bool Initialize(int descriptor, const STNStdReport* sink, uint64_t start, uint64_t end);
    bool PullOutFMTnDATA();
    bool FillAudioInfo(STSnAudioInfo& info);
    XMem* FillAudioProps(const XStr& tagVersionText);
    XMem* ReadIDTags(XStr& tagVersionText);
    bool PrepareToDecodeAudio(STSnAudioInfo& info);
    bool ReadDataBlock();
    bool DecodeBlock(STDecodeBlock* record);
    bool SetPosition(uint64_t frame);
    void Close(void* passOn);

    int64_t RangeStartOffset();
    int64_t RangeEndOffset();
    int64_t RangeBytes();

    // Reads every SUMMARYLIST chunk into tags; index: the chunk of the last
    // one that gave fields (-1 when none), whose body goes to indexBody when
    // given.
    static bool ReadSummaryTags(XFile& file, clWave64Handler& handler, NTag& tags, int& index,
                                const STNStdReport* sink, XMem* indexBody = nullptr);

private:
    // Reads bytes of the file for the MPEG frame search.
    AudioByteReader FileBytes();
    // The payload as the sub-decoder takes it: from the current offset on,
    // in blocks of ReadDataBlock.
    clPacketSubDecoder::BytesLeft PayloadLeft();
    clPacketSubDecoder::ReadPacket PayloadPacket();
    void CopyOutputFormat(tWAVEFORMATEXTENSIBLE& out) const;
};
