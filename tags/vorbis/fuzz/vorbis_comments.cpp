// Comments come from any Ogg or FLAC file: each line of the input is one
// comment; reading them must not fail, and what is read must write back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tags/model/NTag.h"
#include "tags/vorbis/VorbisComments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        vorbis_comment_add(&vc, all.substr(start, end - start).c_str());
        start = end + 1;
    }
    NTag tags;
    VorbisCommentsToTags(tags, &vc);
    vorbis_comment out;
    vorbis_comment_init(&out);
    TagsToVorbisComments(&out, tags);
    RemoveVorbisComments(&out, L"GENRE\0TITLE\0_albumart_1\0");
    vorbis_comment_clear(&out);
    vorbis_comment_clear(&vc);
    return 0;
}
