// Any bytes as a Monkey's Audio file: the module checks its header, hands
// it to the demuxer and decoder through its read-only adapter and decodes
// what it can; every block is whole sample frames within the buffer, a seek
// back to the start gives the same samples, no more frames come than the
// length the open reported, a seek into the audio gives the samples
// decoding from the start gave there, and the file stays as it was.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "codecs/ape/DecoderAPE.h"
#include "codecs/frame/fuzz/CodecFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codecfuzz::PrivateSettings();
    const std::string& folder = codecfuzz::Folder("ape");
    if (folder.empty())
        return 0;
    const std::string path = folder + "/f.ape";
    if (!codecfuzz::WriteAll(path, data, size))
        return 0;
    const codecfuzz::DecodeRun run = codecfuzz::DecodeFromStartTwice<clDecoder_APE>(
        path, nullptr, size ? data[size / 2] : 0, [](const clDecoder_APE&) { return true; });
    // Whole blocks, the same start after a seek back, the length, exact
    // seeks, and the file as it was: the adapter only reads.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (const char* broken = codecfuzz::BrokenInvariant(run, path, bytes)) {
        std::fprintf(stderr, "invariant: %s\n", broken);
        std::abort();
    }
    unlink(path.c_str());
    return 0;
}
