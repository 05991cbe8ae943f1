// The Apple Lossless track of an MPEG-4 file for the M4A module, decoded by
// libavcodec's "alac" decoder: configured from the track's magic cookie,
// checked against what the module's buffers hold, decoded packet by packet
// into the module's decode buffer in the WAVE channel order (libavcodec
// already delivers that order), seeking to any frame.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "codecs/m4a/MP4InputFile.h"
#include "decode/host/DecoderModule.h"
#include "decode/pcm/PCMBuffer.h"
#include "tags/model/NTag.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

class clDecoder_ALAC
{
public:
    static constexpr uint32_t kPacketBytes = 393216;
    // A decoded packet must fit in this many bytes; the decode buffer
    // holds at least this much free room before each packet.
    static constexpr uint32_t kMaxPacketOutput = 131072;

    STNStdReport report{0, 0, 0};
    MP4InputFile* input = nullptr;
    uint32_t channels = 0;
    uint32_t bits = 0;
    uint32_t sampleRate = 0;
    uint32_t frameLength = 0;        // frames per packet, from the cookie
    AVCodecContext* codec = nullptr; // null when closed
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    uint32_t nextSample = 0;
    uint32_t sampleCount = 0;
    uint32_t skip = 0;               // frames still to drop from the next packet (set by a seek)
    XMem packetBuffer;               // one packet as read
    uint64_t track = 0;
    uint64_t totalFrames = 0;
    uint64_t framesDelivered = 0;

    clDecoder_ALAC() = default;
    ~clDecoder_ALAC() { Close(); }
    clDecoder_ALAC(const clDecoder_ALAC&) = delete;
    clDecoder_ALAC& operator=(const clDecoder_ALAC&) = delete;

    static bool IsALACTrack(MP4InputFile* in);
    // The first ALAC track configured from its cookie; the stream's bits,
    // channels, rate and length handed out. False (with an information
    // line when the stream is refused) otherwise.
    bool Open(MP4InputFile* in, const STNStdReport* sink, uint32_t& outBits, uint32_t& outChannels,
              uint32_t& outRate, uint64_t& outTotal);
    // Packets into the buffer while more than kMaxPacketOutput bytes are
    // free; 0 with the error line when a packet cannot be read or decoded
    // and errors are not ignored, else 1.
    uint32_t DecodeBlock(STDecodeBlock* block, PCMBuffer& buffer, bool ignoreErrors, XStrList& errors);
    void SetPosition(uint64_t frame);
    // "Encoder", "Audio Quality", "Sample Count", "ID Tag", "Contains",
    // "Gapless", with their trace lines.
    void FillAudioProps(const XStr& versionText, NTag& props, NTag& tags);
    void Close();

    // The 36-byte ALACSpecificConfig libavcodec takes as extradata, built
    // from a cookie that starts with the "alac" box's version and flags
    // (a cookie holding a whole "alac" box or a "frma" box first is found
    // inside); false when no 24-byte configuration is there.
    static bool BuildExtradata(const uint8_t* cookie, uint64_t length, uint8_t out[36]);
};
