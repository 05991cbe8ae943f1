// AAC access units of any content through the decoder wrapper as an MP4
// track feeds it: the first byte gives the length of the decoder
// configuration that follows, then access units each after a 2-byte
// length. A decoded frame never holds more samples than the output buffer,
// is copied out whole at every width into memory of exactly its size, and
// takes the whole access unit; a damaged frame muted is silence; a flush
// in the middle changes nothing of that.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/m4a/FDKAACDecoder.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t configLength = data[0] % 16;
    if (size < 1 + configLength)
        return 0;
    clFDKAACDecoder dec;
    if (!dec.OpenRaw())
        return 0;
    if (!dec.ConfigRaw(data + 1, uint32_t(configLength)))
        return 0;
    size_t at = 1 + configLength;
    for (int unit = 0; at + 2 <= size && unit < 200; ++unit) {
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t n = std::min(length, size - at);
        const uint32_t taken = dec.FillAndDecode(data + at, uint32_t(n));
        at += n;
        if (!taken)
            continue;
        Check(taken == n);
        const uint64_t samples = uint64_t(dec.FrameSize()) * dec.Channels();
        Check(dec.Channels() > 0 && samples * 2 <= clFDKAACDecoder::kOutputBytes);
        for (uint32_t bits : {8u, 16u, 24u, 32u}) {
            std::vector<uint8_t> out(size_t(samples * bits / 8));
            dec.CopyOut(out.data(), 0, dec.FrameSize(), bits);
            if (bits == 16 && dec.LastFrameMuted())
                for (uint8_t b : out)
                    Check(b == 0);
        }
        if (unit == 5)
            dec.DecodeFrameFlush();
    }
    return 0;
}
