// Any bytes as an Opus file, through the Opus module: a comment written
// into the file reads back beside the comments that were there, with the
// decoded audio unchanged; the full set read back, written again, is written
// the same way a second time byte for byte; a write that is refused leaves
// the file as it was; every block is whole sample frames, and no more come
// than the length the open reported.
#include <cstdio>
#include <cstdlib>

#include "codecs/opus/DecoderOpus.h"
#include "codecs/opus/fuzz/OggFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const oggfuzz::Cycle c = oggfuzz::RunCycle<clDecoder_Opus>(data, size, ".opus");
    if (!c.ran)
        return 0;
    if (!c.WholeBlocks())
        abort();  // a block of part frames, without data or beyond any buffer
    if (!c.written && c.refused != std::string(reinterpret_cast<const char*>(data), size))
        abort();  // a refused write touched the file
    if (c.written && c.before.opened &&
        (!c.after.opened || c.after.pcm != c.before.pcm || oggfuzz::Sorted(c.after.tags) != oggfuzz::Sorted(c.expected)))
        abort();  // the write changed the audio or the other comments, or lost the new one
    if (c.rewrote && (!c.rewroteAgain || c.twice != c.once))
        abort();  // what was read back, written back, is not written the same way again
    if (const char* broken = oggfuzz::BrokenDecodeInvariant<clDecoder_Opus>(data, size, ".opus")) {
        std::fprintf(stderr, "invariant: %s\n", broken);
        abort();
    }
    return 0;
}
