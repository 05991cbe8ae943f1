// The readers of the AIFF module: the "COMM" format, what the local and the
// streaming reader share (the format, the decode range and the block that
// DecodeBlock hands out), and the reader of local files over the chunk
// handler.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "decode/aiff/AIFFHandler.h"
#include "decode/chunk/AudioByteRange.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/ID3v2OptionOverrides.h"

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

protected:
    int64_t ReadRaw(uint8_t* out, int64_t n) override;
};

// Integer PCM of 8 to 32 bits or float of 32 or 64; the error line otherwise.
bool AIFFCheckDecodable(const STAIFFFormat& fmt, const STNStdReport* report);
