// The body of the DSD fuzz targets: any bytes parsed as a DSD container from
// memory, where the layout must stay inside the bytes (audio start and size,
// a channel count and block size the read buffer can hold), then opened and
// decoded by the module as DoP from a file of the run's folder, which must
// stay as it was. Every sixteenth input (by its size) is decoded as PCM too:
// the design of the resampler's filters at each open costs about a second
// in a fuzzing build, which would otherwise leave little time for the parsers.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "codecs/dsd/DecoderDSD.h"
#include "codecs/dsd/DsdContainer.h"
#include "codecs/frame/fuzz/CodecFuzzSupport.h"

namespace dsdfuzz {

class MemorySource : public DsdByteSource
{
public:
    MemorySource(const uint8_t* data, size_t size) : data(data), size(size) {}
    uint32_t Read(void* buffer, uint32_t n) override
    {
        const size_t got = at < size ? std::min<size_t>(n, size - at) : 0;
        if (got)
            std::memcpy(buffer, data + at, got);
        at += got;
        return uint32_t(got);
    }
    bool SeekTo(uint64_t offset) override
    {
        at = offset;
        return true;
    }
    uint64_t Position() override { return at; }
    bool Size(uint64_t& s) override
    {
        s = size;
        return true;
    }
    bool CanSeek() override { return true; }

private:
    const uint8_t* data;
    size_t size;
    uint64_t at = 0;
};

inline void Check(const uint8_t* data, size_t size, const char* name, const char* extension)
{
    MemorySource source(data, size);
    DsdLayout layout;
    if (ParseDsdContainer(source, layout)) {
        if (layout.dataStart > size || layout.dataSize > size - layout.dataStart)
            abort();  // the audio reaches past the bytes
        if (layout.channels == 0 || layout.channels > kDsdMaxChannels)
            abort();
        if (layout.isDsf && (layout.blockSize == 0 || layout.blockSize > kDsfMaxBlockSize))
            abort();
    } else if (layout.error.empty()) {
        abort();  // refused without a reason
    }
    codecfuzz::PrivateSettings();
    const std::string& folder = codecfuzz::Folder(name);
    if (folder.empty())
        return;
    const std::string path = folder + "/f" + extension;
    if (!codecfuzz::WriteAll(path, data, size))
        return;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // DoP always; PCM (whose open designs the resampler's filters) for one
    // input in sixteen.
    for (const wchar_t* setKey : {L"ForceDOP", L"ForceNoneDOP"}) {
        if (setKey[5] == L'N' && size % 16 != 0)
            continue;
        const codecfuzz::DecodeRun run = codecfuzz::DecodeFromStartTwice<clDecoder_DSD>(path, setKey);
        CZ_FUZZ_ASSERT_INVARIANT(codecfuzz::BrokenInvariant(run, path, bytes));
    }
    unlink(path.c_str());
}

} // namespace dsdfuzz
