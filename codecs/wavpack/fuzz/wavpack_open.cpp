// Any bytes as a WavPack file: the module opens it through its stream
// reader and decodes what it can, as PCM and as DoP; every block is whole
// sample frames within the buffer, a seek back to the start gives the same
// samples, no more frames come than the length the open reported, a seek
// into the audio gives the samples decoding from the start gave there (but
// for DSD: made PCM, its filters start afresh at a seek; as DoP, a seek
// counts library samples, two to an output frame, and the markers start
// again), and the file stays as it was.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "codecs/frame/fuzz/CodecFuzzSupport.h"
#include "codecs/wavpack/DecoderWavPack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codecfuzz::PrivateSettings();
    const std::string& folder = codecfuzz::Folder("wavpack");
    if (folder.empty())
        return 0;
    const std::string path = folder + "/f.wv";
    if (!codecfuzz::WriteAll(path, data, size))
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const wchar_t* setKey : {static_cast<const wchar_t*>(nullptr), L"ForceDOP"}) {
        const codecfuzz::DecodeRun run = codecfuzz::DecodeFromStartTwice<clDecoder_WavPack>(
            path, setKey, size ? data[size / 2] : 0, [](const clDecoder_WavPack& m) { return !m.isDsd; });
        if (const char* broken = codecfuzz::BrokenInvariant(run, path, bytes)) {
            std::fprintf(stderr, "invariant: %s\n", broken);
            std::abort();
        }
    }
    unlink(path.c_str());
    return 0;
}
