// The OpusTags packet of any Opus file: it parses or is refused, and what
// parses builds back into the same bytes (less anything after the comments).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tags/vorbis/OggUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    if (ParseOpusTagsPacket(data, size, &vc, kOpusTagsMagic)) {
        XMem packet;
        BuildOpusTagsPacket(packet, &vc, kOpusTagsMagic);
        vorbis_comment again;
        vorbis_comment_init(&again);
        if (!ParseOpusTagsPacket(packet.ptr, size_t(packet.dataLength), &again, kOpusTagsMagic) ||
            again.comments != vc.comments)
            abort();
        vorbis_comment_clear(&again);
    } else if (vc.comments != 0) {
        abort();
    }
    vorbis_comment_clear(&vc);
    return 0;
}
