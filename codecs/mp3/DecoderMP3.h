// The module of the "MP3-mpeg123" row: MPEG audio through mpg123. For now it
// serves the external-packet mode, in which another module (a WAVE file
// carrying MPEG audio) hands in the compressed bytes and gets PCM back;
// opening MPEG files and their tags are refused with an error line.
#pragma once

#include <cstdint>

#include "codecs/frame/CodecModule.h"
#include "codecs/mp3/Mpg123Decoder.h"
#include "decode/input/DecoderInputFile.h"

class clDecoder_MP3 : public clCodecModule
{
public:
    clMpg123Decoder decoder;
    bool packetMode = false;  // from an Open with kOpenExternalPackets to the next Open

    explicit clDecoder_MP3(const STNStdReport* report);

    // Tags of MPEG files are not written yet: an error line and 0.
    uint32_t WriteIDTags(const wchar_t* path, const void* data, uint32_t size) override;
    // With kOpenExternalPackets: no file, no tags, properties or audio
    // information; the decoder waits for packets.
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    // Packet mode: Data / Size (when both are set) is the next piece of the
    // MPEG stream; on return they are the PCM decoded so far (Size 0 while
    // more input is needed). EndOfStream on entry: no more input follows,
    // and the answer carries the end mark.
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    // A packet stream cannot seek: 0.
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;
};

extern const STDecoderModule gDecoderModuleMP3;
