// The readers of the Wave module: what the local and the streaming reader
// share (the format, the decode range, blocks and the MP3 sub-decoder), and
// the reader of local files over the RIFF chunk handler.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "base/text/XMem.h"
#include "decode/chunk/AudioByteRange.h"
#include "decode/chunk/PacketSubDecoder.h"
#include "decode/convert/ACMDecoder.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/host/SnDecoder.h"
#include "decode/riff/RIFFHandler.h"
#include "tags/model/NTag.h"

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
    XMem propertyBuffer;
    NTag tags;
    NTag properties;
    XStr idTagText;
    bool endless = false;
    // MPEG payloads go through the MP3 module in packet mode.
    clPacketSubDecoder subDecoder;
    // The chunks: of the whole file for the local reader, up to the audio
    // for the streaming one.
    clRIFFHandler riff;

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
    // From the scanned chunks: the "fmt " body (read through ReadAt), the
    // place of the audio and the "fact" count.
    bool TakeFormatAndData();
    // The payload as the sub-decoder takes it: from the position on, in
    // blocks of ReadDataBlock.
    clPacketSubDecoder::BytesLeft PayloadLeft();
    clPacketSubDecoder::ReadPacket PayloadPacket();
};

class clWaveReader : public clWaveReaderBase {
public:
    ID3v2OptionOverrides id3;
    XFile file;               // attached to the input's descriptor

    bool Initialize(const STNStdReport* report, int descriptor, uint64_t start, uint64_t end);
    bool PullOutFMTnDATA() override;
    bool ReadAt(uint64_t offset, void* buffer, uint32_t n) override;
    bool SeekTo(uint64_t offset) override;
    // Reads the tags into `tags` (the module hands them out).
    void ReadIDTags();
    void Close();
};
