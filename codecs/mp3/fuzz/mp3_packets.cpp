// MPEG audio packets of any content and any cut through the packet decoder.
// The first byte chooses the output format, the error handling and the
// packet size; the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "codecs/mp3/Mpg123Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    const int32_t code = control & 3;
    const uint32_t fatal = (control >> 2) & 1;
    const wchar_t* options = (control & 8) ? L"-dither=\"0\"" : nullptr;
    const size_t packet = size_t(1) << ((control >> 4) & 15);

    clMpg123Decoder decoder;
    if (!decoder.Init(nullptr, nullptr, code, fatal, options, true, 0, clMpg123Decoder::kRangeToEnd))
        return 0;
    PCMBuffer out;
    for (size_t pos = 0; pos < size;) {
        const size_t n = packet < size - pos ? packet : size - pos;
        uint32_t bitRate = 0;
        // The last packet carries the end mark: what the decoder holds comes out.
        if (!decoder.DecodePacket(data + pos, uint32_t(n), out, bitRate, pos + n == size))
            break;
        // Whole sample frames only.
        const uint32_t frame = decoder.Format()->nBlockAlign;
        if (out.used && frame && out.used % frame != 0)
            __builtin_trap();
        // Touch every byte handed out.
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < out.used; ++i)
            sink = sink ^ out.data[i];
        (void)decoder.OutputPosition();
        pos += n;
    }
    return 0;
}
