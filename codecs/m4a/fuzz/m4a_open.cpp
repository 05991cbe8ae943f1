// The M4A module's open over any bytes (the atom scan, the "udta" tags, the
// "Atoms" property) and its tag writer over the same file: a write that
// fails leaves the file byte for byte; tags read, written and read again
// are written back unchanged (read -> write -> read is stable).
#include <cstdlib>
#include <memory>

#include "codecs/frame/fuzz/CodecFuzzSupport.h"
#include "codecs/m4a/DecoderM4A.h"

namespace {

// The decoding side stands still: only the module's own work is fuzzed.
class StillTrack : public clM4ATrackDecoder
{
public:
    bool Open(const wchar_t*, uint32_t, NTag&, Format& f) override
    {
        f.channels = 2;
        f.sampleRate = 44100;
        return true;
    }
    void FillAudioProps(const XStr&, NTag&, NTag&) override {}
    uint32_t DecodeBlock(STDecodeBlock*, PCMBuffer&, bool, XStrList&) override { return 0; }
    bool SetPosition(uint64_t) override { return true; }
    void Close() override {}
};

std::string Raw(const NTag& tags)
{
    XMem raw;
    if (!tags.ToRaw(raw))
        abort();
    return std::string(reinterpret_cast<const char*>(raw.ptr), raw.dataLength);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codecfuzz::PrivateSettings();
    static const bool registered = [] {
        STM4ADecoders d;
        d.newTrack = [](const STNStdReport*) -> std::unique_ptr<clM4ATrackDecoder> {
            return std::make_unique<StillTrack>();
        };
        SetM4ADecoders(d);
        return true;
    }();
    (void)registered;
    const std::string& folder = codecfuzz::Folder("m4a_open");
    if (folder.empty())
        return 0;
    const std::string path = folder + "/x.m4a";
    const codecfuzz::RemovedAtEnd removed{path};
    if (!codecfuzz::WriteAll(path, data, size))
        return 0;
    const XStr wpath(path.c_str(), true);
    {
        clDecoder_M4A module(nullptr);
        STDecoderOpen open{};
        open.Path = wpath.p;
        open.Flags = kOpenTags | kOpenProperties;
        module.Open(&open);
        module.Close(nullptr);
    }
    if (codecfuzz::ReadAll(path) != std::string(reinterpret_cast<const char*>(data), size))
        abort();

    NTag first;
    if (!clDecoder_M4A::ReadFileTags(first, wpath.p))
        return 0;
    if (!clDecoder_M4A::WriteTheseTags(first, wpath.p, nullptr, false)) {
        if (codecfuzz::ReadAll(path) != std::string(reinterpret_cast<const char*>(data), size))
            abort();
        return 0;
    }
    NTag second, third;
    if (!clDecoder_M4A::ReadFileTags(second, wpath.p))
        abort();
    if (!clDecoder_M4A::WriteTheseTags(second, wpath.p, nullptr, false))
        abort();
    if (!clDecoder_M4A::ReadFileTags(third, wpath.p) || Raw(second) != Raw(third))
        abort();
    return 0;
}
