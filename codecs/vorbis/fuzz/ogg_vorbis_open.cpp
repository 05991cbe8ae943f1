// Any bytes as an Ogg Vorbis file, through the Ogg Vorbis module (a stream
// of FLAC or Opus goes on to its own module): see OggFuzzSupport.h for what
// must hold.
#include "codecs/opus/fuzz/OggFuzzSupport.h"
#include "codecs/frame/CodecModules.h"
#include "codecs/vorbis/DecoderOggVorbis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The hand-over finds the FLAC and Opus modules in the table.
    static const bool registered = (RegisterCodecModules(), true);
    (void)registered;
    oggfuzz::CheckFile<clDecoder_OggVorbis>(data, size, ".ogg");
    return 0;
}
