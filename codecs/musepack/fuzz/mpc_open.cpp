// Any bytes as a Musepack file: libmpcdec reads it through the module's
// reader and decodes what it can; every block is whole sample frames within
// the buffer, a seek back to the start gives the same samples, no more
// frames come than the length the open reported, a seek into the audio
// gives the samples decoding from the start gave there, and the file stays
// as it was.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "codecs/frame/fuzz/CodecFuzzSupport.h"
#include "codecs/musepack/DecoderMusepack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codecfuzz::PrivateSettings();
    const std::string& folder = codecfuzz::Folder("mpc");
    if (folder.empty())
        return 0;
    const std::string path = folder + "/f.mpc";
    if (!codecfuzz::WriteAll(path, data, size))
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const codecfuzz::DecodeRun run = codecfuzz::DecodeFromStartTwice<clDecoder_Musepack>(
        path, nullptr, size ? data[size / 2] : 0, [](const clDecoder_Musepack&) { return true; });
    if (const char* broken = codecfuzz::BrokenInvariant(run, path, bytes)) {
        std::fprintf(stderr, "invariant: %s\n", broken);
        std::abort();
    }
    unlink(path.c_str());
    return 0;
}
