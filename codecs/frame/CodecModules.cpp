/*
 * Hands the descriptors of the compressed-format modules to RegisterDecoderModule one by one, in
 * the order of the list below. A further codec needs its header included here and its descriptor
 * added to that list.
 */
#include "codecs/frame/CodecModules.h"

#include "codecs/ape/DecoderAPE.h"
#include "codecs/dsd/DecoderDSD.h"
#include "codecs/flac/DecoderFLAC.h"
#include "codecs/m4a/DecoderM4A.h"
#include "codecs/mp3/DecoderMP3.h"
#include "codecs/musepack/DecoderMusepack.h"
#include "codecs/opus/DecoderOpus.h"
#include "codecs/vorbis/DecoderOggVorbis.h"
#include "codecs/wavpack/DecoderWavPack.h"

void RegisterCodecModules()
{
    for (const STDecoderModule* module : {&gDecoderModuleMP3, &gDecoderModuleFLAC, &gDecoderModuleOggVorbis,
                                          &gDecoderModuleOpus, &gDecoderModuleWavPack, &gDecoderModuleAPE,
                                          &gDecoderModuleMusepack, &gDecoderModuleDSD, &gDecoderModuleM4A})
        RegisterDecoderModule(module);
}
