// The module of the "DSD-sacd" row: 1-bit DSD audio in DSF (".dsf") and
// DSDIFF (".dff") files, parsed by the program itself, handed on as DoP
// (24-bit frames carrying 16 DSD bits per channel under a marker byte) or
// decimated to PCM and converted to the chosen rate and sample type. DSF
// files carry an ID3v2 tag, read, written and removed here; DSDIFF files
// decode without tags and are never written. DST-compressed DSDIFF is
// refused.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "codecs/dsd/DsdContainer.h"
#include "codecs/frame/CodecModule.h"
#include "codecs/frame/DsdOutput.h"
#include "decode/convert/WaveFormatConverter.h"

extern const STDecoderModule gDecoderModuleDSD;

// The decoding options (under "CodecOptions"), value indexes.
inline constexpr const wchar_t* kDSDProcessing = L"DSDProcessing";   // 1: DoP, else PCM
inline constexpr const wchar_t* kDSDDownSample = L"DSDDownSample1";  // PCM rate
inline constexpr const wchar_t* kDSDDecodeTo = L"DSDDecodeTo";       // PCM sample type

class clDecoder_DSD : public clCodecModule
{
public:
    explicit clDecoder_DSD(const STNStdReport* report);
    ~clDecoder_DSD() override;

    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    // The PCM rate and sample type of the two options.
    static uint32_t TargetRate(uint32_t option);
    static void SampleType(uint32_t option, uint16_t& bits, bool& isFloat);

    uint32_t mode = kDsdModeUnset;   // kept for the life of the instance
    DsdLayout layout;
    uint64_t bytesLeft = 0;          // DSD bytes not read yet
    uint64_t totalFrames = 0;        // output frames of the whole stream
    uint64_t position = 0;           // output frames delivered, from the stream start
    bool ended = false;
    uint64_t dropFrames = 0;         // frames between a seek's read unit and its target
    WaveFormatDesc decimatedFormat;  // one sample per DSD byte (or the DoP format)
    WaveFormatDesc stageFormat;      // 192000 Hz stage; rate 0 when not used
    WaveFormatConverter stageConverter;
    WaveFormatConverter finalConverter;
    // PCM: the decimated samples go to the first converter's resampler as
    // doubles (set at open when that converter only changes the rate).
    bool doublesToResampler = false;
    // PCM the long way, as the fast paths must match: DSF blocks
    // interleaved before decimation, the samples stored as bytes of the
    // decimated type and converted from those.
    bool referencePath = false;
    XMem readBuffer;                 // raw DSD bytes of one read
    // PCM from DSF: several block groups per read (fewer, larger reads),
    // handed to the decimators one group at a time where they lie.
    XMem bulk;
    uint32_t bulkAt = 0, bulkEnd = 0;  // the next group, the end of what was read
    bool bulkLast = false;             // the read that filled bulk was the last
    uint8_t* group = nullptr;          // the group ReadDsfBlocks handed out
    XMem interleaved;                // the same, one byte per channel in turn, earliest bit highest
    XMem filtered;                   // decimated doubles of one read
    XMem workBuffer;                 // decimated samples in decimatedFormat
    XStr tagVersionText;
    ID3v2OptionOverrides overrides;
    DsdDecimators decimators;

protected:
    void ResetForOpen() override;
    bool InitLibrary(uint32_t flags) override;
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    bool CreateDecodeBuffers() override;
    bool StartDecoding() override;
    bool WriteTagSet(const wchar_t* path, NTag& changes) override;
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;
    // The fields written into the DSF file's ID3v2 tag with the writer's
    // flags (TagID3v2::Write), and the header patched, in one update.
    bool WriteTags(const wchar_t* path, NTag& changes, int flags);

private:
    uint64_t RangeEnd() const;
    bool SetupPCM();
    // Both converters prepared for the start of a stream (their history
    // and end mark cleared).
    bool SetupConverters();
    // One read of the audio into `interleaved`; the frames (bytes per
    // channel) it holds, 0 at the end.
    uint32_t ReadDsd(bool padForPCM);
    // One read of at most limit bytes into to, as the file stores them; the
    // bytes read. Sets `ended` after the last.
    uint32_t ReadRaw(uint8_t* to, uint32_t limit);
    // PCM from DSF: the next group of whole blocks (from `bulk`, read when
    // it is used up) at `group`, each channel's block filled up with the
    // idle pattern (as ReadDsd pads); the frames per channel, 0 at the end.
    uint32_t ReadDsfBlocks();
    bool DecodeDoP(STDecodeBlock* block);
    bool DecodePCM(STDecodeBlock* block);
    bool Append(const PCMBuffer& pcm);
};
