// The MP3 module as the sub-decoder of a container's MPEG payload (WAVE and
// Wave64 files): loaded for the payload, fed its bytes in packets, and its
// first output held until the container's DecodeBlock hands it out.
#pragma once

#include <cstdint>
#include <functional>

#include "base/system/StdReport.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/SnDecoder.h"

class clPacketSubDecoder {
public:
    clSnDecoder decoder;
    bool used = false;                      // loaded for the open file's payload
    const uint8_t* pendingData = nullptr;   // output held for the next DecodeBlock
    uint32_t pendingSize = 0;

    // Whether payload bytes are left to read.
    using BytesLeft = std::function<bool()>;
    // Reads the payload's next packet: its bytes and size (0 when none could
    // be taken); false on a read error (with its error line).
    using ReadPacket = std::function<bool(const uint8_t*& data, uint32_t& size)>;

    // Loads the MP3 module ("Loading MP3 Sub-Decoder"); false with the error
    // line when it is not there.
    bool Load(const STNStdReport* report);
    // Creates and opens the instance for packets, then decodes until its
    // first output.
    bool Start(const BytesLeft& left, const ReadPacket& read, WaveFormatDesc& outputFormat,
               const STNStdReport* report);
    // Feeds packets until output comes out (held, its format in
    // outputFormat) or the payload ends, the last packet with the end mark.
    bool DecodeUntilOutput(const BytesLeft& left, const ReadPacket& read, WaveFormatDesc& outputFormat,
                           const STNStdReport* report);
    // Gives the held output away (null and 0 when none is held).
    void TakePending(const uint8_t*& data, uint32_t& size);
    // After a jump the instance's buffered input and output belong to the
    // old place: a fresh packet-mode open drops them, and the held output.
    bool Restart(const STNStdReport* report);
    // Closes the instance (passOn goes to the module) and unloads it.
    void Close(void* passOn);
};
