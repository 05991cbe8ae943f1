// Any bytes as an Ogg Vorbis file, through the Ogg Vorbis module (a stream
// of FLAC or Opus goes on to its own module): a comment written into the
// file reads back beside the comments that were there, with the decoded
// audio unchanged; the full set read back, written again, is written the
// same way a second time byte for byte; a write that is refused leaves the
// file as it was; every block is whole sample frames, no more come than the
// length the open reported, and a seek into the audio gives the samples
// decoding from the start gave there.
#include <cstdio>
#include <cstdlib>

#include "codecs/frame/CodecModules.h"
#include "codecs/opus/fuzz/OggFuzzSupport.h"
#include "codecs/vorbis/DecoderOggVorbis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The hand-over finds the FLAC and Opus modules in the table.
    static const bool registered = (RegisterCodecModules(), true);
    (void)registered;
    const oggfuzz::Cycle c = oggfuzz::RunCycle<clDecoder_OggVorbis>(data, size, ".ogg");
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
    // Vorbis seeks land on their frame; a stream handed to the FLAC or Opus
    // module (whose blocks are that module's) has its own target.
    if (const char* broken = oggfuzz::BrokenDecodeInvariant<clDecoder_OggVorbis>(
            data, size, ".ogg", [](const clDecoder_OggVorbis&) { return true; },
            [](const wchar_t* path) {
                return clDecoder_OggVorbis::IsOggFLAC(path) || clDecoder_OggVorbis::IsOggOpus(path);
            })) {
        std::fprintf(stderr, "invariant: %s\n", broken);
        abort();
    }
    return 0;
}
