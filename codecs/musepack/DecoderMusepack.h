// The module of the "Musepack" row: stream versions 7 and 8 decoded by
// libmpcdec, which reads the file through the module's own reader over the
// decoder input (a local path or an http(s) address). APEv2 and ID3v1 tags
// are read, APEv2 tags written and both removed. The ReplayGain values of
// the stream header become the ReplayGain tags on reading; ReplayGain tags
// written by the user go into the header of an SV7 stream, not the tag.
#pragma once

#include <cstdint>

#include <mpc/mpcdec.h>

#include "codecs/frame/CodecModule.h"
#include "decode/pcm/PCMSampleView.h"

extern const STDecoderModule gDecoderModuleMusepack;

// The output setting (under "CodecOptions"): kCodecOutputValues.
inline constexpr const wchar_t* kMusepackDecodeTo = L"MPCDecodeTo";

class clDecoder_Musepack : public clCodecModule
{
public:
    explicit clDecoder_Musepack(const STNStdReport* report);
    ~clDecoder_Musepack() override;

    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;
    uint32_t WriteIDTags(const wchar_t* path, const void* data, uint32_t size) override;

    // A value not to store.
    static constexpr double kNoValue = -123.0;
    // Stores the values other than kNoValue into bytes 8 to 19 of an SV7
    // header under the file's exclusive lock; other files are left alone
    // (true). False when the file cannot be opened or written.
    bool WriteReplayGainHeader(const wchar_t* path, double trackGain, double albumGain, double trackPeak,
                               double albumPeak);
    // The same on a file open for update, written but not committed (a
    // handle that works on a replacement writes it there, for its commit).
    bool PatchReplayGainHeader(XFile& file, double trackGain, double albumGain, double trackPeak, double albumPeak);
    // "Audio Quality" from the average bit rate per channel.
    static const wchar_t* AudioQualityText(double averageBitrate, uint32_t channels);

    // The size of the file at Open and the module, for the reader; the
    // reader shows the bytes at hideKeysAt (those not -1) as 'X', so that
    // the library skips the packets of those keys as ones it does not know.
    struct ReaderData {
        clDecoder_Musepack* self = nullptr;
        uint32_t fileSize = 0;
        int64_t hideKeysAt[2] = {-1, -1};
    };

    ReaderData readerData;
    mpc_reader reader{};
    mpc_demux* demux = nullptr;
    mpc_streaminfo info{};
    uint64_t totalFrames = 0;
    uint64_t position = 0;   // from the stream start
    // SV8, found at the first seek of an open: the audio packets lying whole
    // in the file (-1 before), and where the keys of the packets before the
    // audio that give a seek table (the table itself, or where it lies) are
    // (-1: none).
    int64_t wholeAudioPackets = -1;
    int64_t seekTableKeysAt[2] = {-1, -1};
    bool ended = false;
    // Decoding stopped at an error (reported) after the frames before it
    // went out: the next block fails.
    bool stopped = false;
    XStr optionText;
    PCMSampleView view;
    MPC_SAMPLE_FORMAT frameSamples[MPC_DECODER_BUFFER_LENGTH];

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

private:
    void CloseFile();
    uint64_t Limit() const;
    // SV8: whether the library's seek to the frame finds every audio packet
    // it walks through in the file.
    bool Sv8SeekStaysInTheFile(uint64_t frame);
    void WalkSv8Packets();
};
