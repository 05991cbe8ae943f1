// Raw AAC files of any content through the raw AAC decoder as the M4A
// module drives it: the first frame found (behind an ID3v2 tag), the probe,
// the length scan and the decode to the end. Decoding ends, hands out whole
// sample frames within the decode buffer with positions that only grow,
// never more frames than the frame headers and the bytes allow nor than the
// length the open reported, and leaves the file as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codecs/frame/fuzz/CodecFuzzSupport.h"
#include "codecs/m4a/DecoderAAC.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codecfuzz::PrivateSettings();
    const std::string& folder = codecfuzz::Folder("adts_scan");
    if (folder.empty())
        return 0;
    const std::string path = folder + "/input.aac";
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const codecfuzz::RemovedAtEnd removed{path};
    if (!codecfuzz::WriteAll(path, data, size))
        return 0;
    {
        STNStdReport none{0, 0, 0};
        clDecoder_AAC dec(&none);
        const XStr wide(path.c_str(), true);
        STDecoderOpen open{};
        open.Path = wide.p;
        open.Flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
        if (dec.Open(&open)) {
            uint64_t frames = 0, lastPosition = 0;
            for (int calls = 0;; ++calls) {
                Check(calls < 100000);
                STDecodeBlock block{};
                if (!dec.DecodeBlock(&block))
                    break;
                const uint32_t align = block.WFXEx.Format.nBlockAlign;
                Check(align != 0 && block.Size % align == 0 && block.Size <= dec.decodeBuffer.capacity);
                Check(block.PositionMsec >= lastPosition);
                lastPosition = block.PositionMsec;
                frames += block.Size / align;
                if (block.EndOfStream)
                    break;
            }
            // Every frame of at least 7 bytes (ADTS) or 1 byte (ADIF) gives
            // at most 2048 sample frames (4096 with SBR), plus the decoder's
            // first frame.
            Check(frames <= (uint64_t(size) + 1) * 4096);
            const int64_t reported = ReportedFrames(dec.properties);
            Check(reported < 0 || frames <= uint64_t(reported));
        }
        dec.ReportAndClose(nullptr);
    }
    Check(codecfuzz::ReadAll(path) == bytes);
    return 0;
}
