// "fmt " chunks come from any Wave, Wave64 or CAF file and the audio
// information from the database files: any bytes must be taken without
// reading outside them, and the stored information must write back as read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decode/format/WaveFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WaveFormatDesc d(data, static_cast<uint32_t>(size));
    if (d->nBlockAlign == 0 || d->nAvgBytesPerSec == 0)
        abort();
    if (d.FormatSize() > 18 && (d.FormatSize() > size || std::memcmp(d.Format(), data, 8) != 0 ||
                                std::memcmp(d.ExtraBytes(), data + 18, d.FormatSize() - 18) != 0))
        abort();   // extra bytes are only ever taken from inside the chunk
    WaveFormatDesc copy(d);
    d.Dump();
    d.HasValidBitDepth();
    d.MsToBytes(1000);
    d.BytesToMs(int64_t(size));
    d.SetChannels(static_cast<uint16_t>(size), true);
    d.SetBitsPerSample(static_cast<uint16_t>(size * 3), true);
    d.ToPlainFormat();
    copy.ToExtensible();
    copy.SetSampleKind(3);
    copy.ToPlainFormat();

    STSnAudioInfo info;
    if (info.FromBytes(data, size)) {
        uint8_t out[STSnAudioInfo::kStoredSize];
        info.ToBytes(out);
        if (std::memcmp(out, data, sizeof out) != 0)
            abort();
    }
    return 0;
}
