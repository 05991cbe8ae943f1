// The AAC track of an MPEG-4 file for the M4A module: picks the track,
// configures the AAC decoder with the track's AudioSpecificConfig, trims the
// encoder delay and end padding the iTunes gapless item ("ITUNSMPB") gives,
// decodes the track's access units into the module's decode buffer, seeks
// through the track's time-to-sample table, and builds the property texts
// of AAC files.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "codecs/m4a/FDKAACDecoder.h"
#include "codecs/m4a/MP4InputFile.h"
#include "decode/host/DecoderModule.h"
#include "decode/pcm/PCMBuffer.h"
#include "tags/model/NTag.h"

class clDecoder_AACInMP4
{
public:
    static constexpr uint64_t kAll = ~uint64_t(0);
    // The decoder delay SBR adds (in output frames).
    static constexpr uint64_t kSBRDelay = 481;
    // Samples in a row that cannot be read or decoded before decoding ends
    // even with errors ignored: a damaged table can claim billions of
    // samples that all lie outside the file.
    static constexpr uint32_t kMaxFailedRun = 256;

    STNStdReport report{0, 0, 0};
    clFDKAACDecoder decoder;
    uint32_t timeScale = 0;
    uint32_t outputRate = 0;         // twice the time scale for HE-AAC tracks that run at the core rate
    uint32_t endOfStream = 0;
    uint64_t nextSample = 0;
    uint64_t sampleCount = 0;
    uint64_t durationMs = 0;
    uint32_t averageBitRate = 0;     // bits per second
    uint64_t framesDelivered = 0;
    uint64_t totalFrames = 0;
    MP4InputFile* input = nullptr;
    int32_t track = -1;
    uint64_t gaplessDelay = 0;
    uint64_t gaplessLength = kAll;   // all ones: the file gives none
    uint64_t skipLeft = 0;
    uint64_t validLeft = kAll;
    uint8_t sbr = 0, ps = 0;          // of the last decoded block
    uint32_t objectType = 0;
    XMem sampleBuffer;               // one access unit as read
    uint32_t lastFrameBytes = 0;     // output bytes of the last decoded frame
    uint32_t failedRun = 0;          // samples in a row that failed

    clDecoder_AACInMP4() = default;
    ~clDecoder_AACInMP4() { Close(); }
    clDecoder_AACInMP4(const clDecoder_AACInMP4&) = delete;
    clDecoder_AACInMP4& operator=(const clDecoder_AACInMP4&) = delete;

    // Per-file state reset; the gapless delay and length read from the
    // "ITUNSMPB" element of the tags (words 1 and 3, hexadecimal). True.
    bool ReadITunSMPB(MP4InputFile* in, NTag& tags, const STNStdReport* sink);
    // Some track is MPEG-4 audio of object type 0x40, 0x66, 0x67 or 0x68.
    static bool HasAACTrack(MP4InputFile* in);
    // The first MPEG-4 audio track, whatever its object type.
    bool SelectAACTrack();
    // Decoder made and configured, the first access unit that decodes (of
    // the first kMaxFailedRun) decoded for the output rate and channels, the
    // gapless values moved into output frames; false on a time scale of 0 or
    // when none decodes. Without a decoder the values come from
    // the configuration and the sample entry, and decoding fails later.
    bool ReadAACAttributes(uint32_t& channels, uint32_t& rate, uint64_t& total, uint64_t fileSize);
    bool CreateDecoder();
    // Bytes the decoder took of access unit n, 0 on failure.
    uint32_t DecodeSample(uint64_t n);
    // Fills the buffer with whole frames; 0 (with the error line) when a
    // sample fails and errors are not ignored, else 1.
    uint32_t DecodeBlock(STDecodeBlock* block, PCMBuffer& buffer, bool ignoreErrors, XStrList& errors);
    void SetPosition(uint64_t frame);
    // Where the output ends (exclusive): the gapless length, else the total
    // from the track's duration; kAll when neither is known.
    uint64_t LastFrame() const;
    // "Audio Quality", "Encoder", "Sample Count", "ID Tag", "Contains",
    // "Gapless" of the track, from a decoder of its own over the input.
    static void FillAudioProps(const XStr& versionText, NTag& props, NTag& tags, MP4InputFile* in);
    static XStr QualityText(uint32_t bitRate, bool sbr, bool ps, uint32_t channels, bool he);
    // "AAC (LC)" and the others by object type, empty for none.
    static XStr ProfileText(uint32_t objectType);
    // The sampling frequency of an AudioSpecificConfig (0 when it has none).
    static uint32_t ConfigSampleRate(const uint8_t* config, uint64_t length);
    void Close() { decoder.Close(); }
};
