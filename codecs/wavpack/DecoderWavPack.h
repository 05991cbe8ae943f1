// The module of the "WavPack" row: ".wv" files through libwavpack, which
// reads them through the module's own stream reader over the decoder input
// (a local path or an http(s) address) and a ".wvc" correction file beside
// a local file. Lossless, hybrid and float streams decode to PCM; DSD
// streams either to PCM through the program's DSD decimator or packed as
// DoP. The chunks of the source WAV file that the stream stores become
// "_riff_N" elements of the tags; APEv2 and ID3v1 tags are read, APEv2 tags
// written and removed; a decode range, seeking, and passing over damaged
// blocks while counting them.
#pragma once

#include <cstdint>
#include <vector>

#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "codecs/frame/CodecModule.h"
#include "codecs/frame/DsdOutput.h"
#include "decode/input/DecoderInputFile.h"

typedef struct WavpackContext WavpackContext;

extern const STDecoderModule gDecoderModuleWavPack;

// The decoding options (under "CodecOptions"), value indexes.
inline constexpr const wchar_t* kWavPackIgnoreErrors = L"WavPackIgnoreErrors";   // non-zero: go on past errors
inline constexpr const wchar_t* kWavPackDSDProcessing = L"WavPackDSDProcessing"; // 1: DoP, else PCM

class clDecoder_WavPack : public clCodecModule
{
public:
    explicit clDecoder_WavPack(const STNStdReport* report);
    ~clDecoder_WavPack() override;

    // "ForceDOP" and "ForceNoneDOP" choose the DSD output for the life of
    // the instance; the other keys as every module.
    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    WaveFormatDesc GetOutputFormat() const { return outputFormat; }

    // "Audio Quality" of a lossy stream from its average bit rate (the
    // correction file counted) per output channel.
    static const wchar_t* LossyQualityText(double averageBitrate, uint32_t channels);

    // Attempts of one DecodeBlock that pass over damaged samples.
    static constexpr int kMaxAttempts = 101;
    // Body bytes a "_riff_" element keeps at most (a larger chunk keeps its id).
    static constexpr uint32_t kMaxRiffElementBody = 1u << 20;

    // ---- per-file state ----
    bool ignoreErrors = false;
    uint32_t errorCount = 0;
    XStrList errorTexts;
    DecoderInputFile correctionInput;
    WavpackContext* context = nullptr;
    uint64_t totalFrames = 0;     // library samples of the stream
    bool lengthKnown = true;
    uint64_t position = 0;        // next library sample, from the stream start
    XMem unpackBuffer;            // 32-bit samples of one unpack
    XMem dsdSamples;              // decimated DSD samples (doubles) of one unpack
    uint32_t mode = kDsdModeUnset; // kept for the life of the instance
    bool isDsd = false;
    bool isDoP = false;
    bool isFloat = false;
    uint32_t libraryRate = 0;     // samples per second as the library delivers them
    uint32_t libraryChannels = 0;
    uint32_t libraryBytes = 0;    // bytes per sample of an integer stream
    int libraryMode = 0;          // WavpackGetMode
    XStr riffText;                // the "Riff Chunks" property
    DsdDecimators decimators;     // one per channel of a DSD stream decoded to PCM

protected:
    void ResetForOpen() override;
    bool InitLibrary(uint32_t flags) override;
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    bool StartDecoding() override;
    bool WriteTagSet(const wchar_t* path, NTag& changes) override;
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;

private:
    // The closing half of Close (the error summary left out); 0 when the
    // library counted damaged blocks and errors are not ignored.
    uint32_t CloseFile();
    // The end of the decode range (exclusive), in library samples.
    uint64_t RangeEnd() const;
    // Moves the library to a sample; the DSD filters start afresh.
    bool SeekTo(uint64_t target);
    // The chunks of the stored WAV header and trailer.
    void WalkStoredHeader(int& number);
    void WalkStoredTrailer(int& number);
    void AddRiffEntry(const uint8_t* id, uint32_t size);
    void AddRiffElement(int number, const uint8_t* id, const uint8_t* body, uint32_t size);
    // The format of a stored "fmt " chunk, when it describes the stream.
    void TakeStoredFormat(const uint8_t* body, uint32_t size);
    // Turns got library samples of unpackBuffer into the decode buffer.
    uint32_t PackOutput(uint32_t got);
};
