// Any bytes as a Monkey's Audio file: the module checks its header, hands
// it to the demuxer and decoder through its read-only adapter and decodes
// what it can; every block is whole sample frames within the buffer, a seek
// back to the start gives the same samples, and the file stays as it was.
#include <unistd.h>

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
    const codecfuzz::DecodeRun run = codecfuzz::DecodeFromStartTwice<clDecoder_APE>(path);
    if (!run.wholeBlocks)
        abort();  // a block of part frames, or larger than the decode buffer
    if (run.sought && !codecfuzz::SameStart(run.first, run.again))
        abort();  // the start decoded differently after the seek back to it
    if (codecfuzz::ReadAll(path) != std::string(reinterpret_cast<const char*>(data), size))
        abort();  // the read-only adapter let the file change
    unlink(path.c_str());
    return 0;
}
