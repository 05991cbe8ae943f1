// The module of the "Opus" row: Ogg Opus files through libopusfile fed from
// the module's input, as 16-bit or float PCM at the 48 kHz Opus decodes to
// or (by default) resampled to the rate the stream header records; the
// comment header read as tags and rewritten to write or delete them.
#pragma once

#include <opusfile.h>

#include <cstdint>

#include "codecs/frame/CodecModule.h"
#include "decode/resample/SampleRateConverter.h"

extern const STDecoderModule gDecoderModuleOpus;

// The decoding options (under "CodecOptions"): 1 for float output, 1 for
// output at 48 kHz whatever the stream header says.
inline constexpr const wchar_t* kOpusDecodeTo = L"OpusDecodeTo";
inline constexpr const wchar_t* kOpusDecode48K = L"OpusDecode48K";

class clDecoder_Opus : public clCodecModule
{
public:
    // The rate libopusfile decodes to.
    static constexpr uint32_t kDecodeRate = 48000;
    // Sample frames of the decode buffer (240 ms at 48 kHz).
    static constexpr uint32_t kDecodeFrames = 11520;
    // The most one packet decodes to (120 ms at 48 kHz).
    static constexpr uint32_t kPacketFrames = 5760;

    explicit clDecoder_Opus(const STNStdReport* report);
    ~clDecoder_Opus() override;

    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    // Output sample frames from the start of the stream (mapped to 48 kHz
    // frames when the output is resampled).
    uint32_t SetPosition(uint64_t frame) override;
    // Removes the named comments (every comment without names) in one
    // rewrite of the comment header.
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    // ---- per-file state ----
    OggOpusFile* handle = nullptr;
    int link = 0;                  // the link current after opening; another one ends the decoding
    WaveFormatDesc decodeFormat;   // outputFormat's samples at 48 kHz
    SampleRateConverter resampler; // 48 kHz to the output rate, when they differ
    bool resampling = false;
    bool inputFailed = false;
    bool ended = false;            // the last block went out
    int pendingError = 0;          // a decoding error met after audio that was delivered first
    uint64_t position = 0;         // output frames from the stream start
    uint64_t dropLeft = 0;         // output frames a seek decodes before its target
    int64_t totalFrames = 0;       // of the link, at 48 kHz; 0 when libopusfile cannot tell

protected:
    void ResetForOpen() override;
    bool InitLibrary(uint32_t flags) override;
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    bool CreateDecodeBuffers() override;
    bool WriteTagSet(const wchar_t* path, NTag& changes) override;
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;

private:
    void CloseFile();
    // Fills the decode buffer with whole packets; the libopusfile error of
    // the first read when it fails at once, else 0. eof: nothing follows.
    int FillDecodeBuffer(bool& eof);

    static int ReadCallback(void* stream, unsigned char* ptr, int nbytes);
    static int SeekCallback(void* stream, opus_int64 offset, int whence);
    static opus_int64 TellCallback(void* stream);
    static int CloseCallback(void* stream);
};
