/*
 * Pulls payload packets through two callbacks and pushes them into a decoder module until output
 * appears. Load comes first, then Start; the output is held until TakePending, Restart follows a
 * jump and Close ends the use. A payload that ends without output is still a success with nothing
 * held, so callers must look at the size.
 */
#include "decode/chunk/PacketSubDecoder.h"

#include "decode/chunk/ContainerModule.h"

bool clPacketSubDecoder::Load(const STNStdReport* report)
{
    LogLine(L"Loading MP3 Sub-Decoder", report);
    if (!decoder.LoadFor(L"abc.mp3", report)) {
        LogError(L"Error loading MP3 Sub-Decoder", report, "PrepareToDecodeAudio");
        return false;
    }
    // Set after a successful load only, since Close uses it to decide whether the decoder needs
    // closing.
    used = true;
    return true;
}

bool clPacketSubDecoder::Start(const BytesLeft& left, const ReadPacket& read, WaveFormatDesc& outputFormat,
                               const STNStdReport* report)
{
    ReportTraceScope trace(report, "InitializeExternalDecoder");
    if (!StartPacketDecoder(decoder, report))
        return false;
    LogLine(L"Decoding until first data with External Decoder", report);
    return DecodeUntilOutput(left, read, outputFormat, report);
}

bool clPacketSubDecoder::DecodeUntilOutput(const BytesLeft& left, const ReadPacket& read,
                                           WaveFormatDesc& outputFormat, const STNStdReport* report)
{
    if (!left())
        return true;
    for (;;) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (!read(data, size))
            return false;
        STDecodeBlock block{};
        block.Data = size ? const_cast<uint8_t*>(data) : nullptr;
        block.Size = size;
        // Asked after the read, so the last packet itself carries the mark: 5000 bytes read in
        // packets of 4096 give false, then true with the remaining 904.
        block.EndOfStream = !left();
        if (!decoder.DecodeBlock(&block)) {
            LogError(L"Error decoding audio with external Decoder.", report, "ExternalDecodeData");
            return false;
        }
        // DecodeBlock reuses the block: the fields that carried the packet now describe the
        // output. The pointer is held without a copy.
        if (block.Data && block.Size) {
            pendingData = block.Data;
            pendingSize = block.Size;
            // The format as the record holds it: the extensible part only
            // when the tag says so, never more bytes than the record has.
            const bool extensible = block.WFXEx.Format.wFormatTag == kWaveFormatExtensible;
            outputFormat.AssignFromChunk(&block.WFXEx,
                                         extensible ? uint32_t(sizeof block.WFXEx) : uint32_t(sizeof block.WFXEx.Format));
            return true;
        }
        if (!left())
            return true;
    }
}

void clPacketSubDecoder::TakePending(const uint8_t*& data, uint32_t& size)
{
    data = pendingData;
    size = pendingSize;
    pendingData = nullptr;
    pendingSize = 0;
}

// The held output is dropped before the reopen, so none of it survives even when that fails.
bool clPacketSubDecoder::Restart(const STNStdReport* report)
{
    pendingData = nullptr;
    pendingSize = 0;
    return RestartPacketDecoder(decoder, report);
}

void clPacketSubDecoder::Close(void* passOn)
{
    if (used && decoder.IsLoaded())
        decoder.Close(passOn);
    // Unloading comes after the close, which still needs the module, and also runs when Load
    // failed.
    decoder.Unload();
    used = false;
    pendingData = nullptr;
    pendingSize = 0;
}
