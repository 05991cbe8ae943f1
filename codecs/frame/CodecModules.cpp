#include "codecs/frame/CodecModules.h"

#include "codecs/flac/DecoderFLAC.h"
#include "codecs/mp3/DecoderMP3.h"

void RegisterCodecModules()
{
    for (const STDecoderModule* module : {&gDecoderModuleMP3, &gDecoderModuleFLAC})
        RegisterDecoderModule(module);
}
