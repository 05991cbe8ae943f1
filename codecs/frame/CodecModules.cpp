#include "codecs/frame/CodecModules.h"

#include "codecs/flac/DecoderFLAC.h"
#include "codecs/mp3/DecoderMP3.h"
#include "codecs/opus/DecoderOpus.h"
#include "codecs/vorbis/DecoderOggVorbis.h"

void RegisterCodecModules()
{
    for (const STDecoderModule* module :
         {&gDecoderModuleMP3, &gDecoderModuleFLAC, &gDecoderModuleOggVorbis, &gDecoderModuleOpus})
        RegisterDecoderModule(module);
}
