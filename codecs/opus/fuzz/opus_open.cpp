// Any bytes as an Opus file, through the Opus module: see OggFuzzSupport.h
// for what must hold.
#include "codecs/opus/DecoderOpus.h"
#include "codecs/opus/fuzz/OggFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    oggfuzz::CheckFile<clDecoder_Opus>(data, size, ".opus");
    return 0;
}
