// The body of the DSD fuzz targets: any bytes parsed as a DSD container from
// memory, where the layout must stay inside the bytes (audio start and size,
// a channel count and block size the read buffer can hold), then opened and
// decoded by the module as DoP from a file of the run's folder (never more
// frames than the length the open reported, from the start or from a seek),
// which must stay as it was. Every sixteenth input (by its size) is decoded as PCM too:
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

// What of the container's and the decoder's invariants the bytes break
// (the audio within the bytes, a sane channel count and block size, a
// reason for every refusal, then the decoder's own), or null.
inline const char* Check(const uint8_t* data, size_t size, const char* name, const char* extension)
{
    MemorySource source(data, size);
    DsdLayout layout;
    if (ParseDsdContainer(source, layout)) {
        if (layout.dataStart > size || layout.dataSize > size - layout.dataStart)
            return "the audio reaches past the bytes";
        if (layout.channels == 0 || layout.channels > kDsdMaxChannels)
            return "a channel count beyond the limits";
        if (layout.isDsf && (layout.blockSize == 0 || layout.blockSize > kDsfMaxBlockSize))
            return "a block size beyond the limits";
    } else if (layout.error.empty()) {
        return "refused without a reason";
    }
    codecfuzz::PrivateSettings();
    const std::string& folder = codecfuzz::Folder(name);
    if (folder.empty())
        return nullptr;
    const std::string path = folder + "/f" + extension;
    if (!codecfuzz::WriteAll(path, data, size))
        return nullptr;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // DoP always; PCM (whose open designs the resampler's filters) for one
    // input in sixteen.
    const char* broken = nullptr;
    for (const wchar_t* setKey : {L"ForceDOP", L"ForceNoneDOP"}) {
        if (broken || (setKey[5] == L'N' && size % 16 != 0))
            continue;
        broken = codecfuzz::BrokenInvariant(
            codecfuzz::DecodeFromStartTwice<clDecoder_DSD>(path, setKey, size ? data[size / 2] : 0), path, bytes);
    }
    unlink(path.c_str());
    return broken;
}

} // namespace dsdfuzz
