// A METADATA_BLOCK_PICTURE value: base64 text of a picture block whose
// lengths are the file's word; a block that decodes must encode back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tags/vorbis/VorbisComments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VorbisPictureBlock block;
    if (!DecodeVorbisPictureBlock(reinterpret_cast<const char*>(data), size, block))
        return 0;
    std::string text = EncodeVorbisPictureBlock(block);
    VorbisPictureBlock again;
    if (text.empty() || !DecodeVorbisPictureBlock(text.data(), text.size(), again) ||
        again.data != block.data || again.type != block.type)
        abort();
    return 0;
}
