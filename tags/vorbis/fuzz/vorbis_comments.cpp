// Comments come from any Ogg or FLAC file: each line of the input is one
// comment. Reading them must not fail, and what is read, written into a new
// comment block, reads back as the same elements, in any order (internal
// elements other than pictures and the CD table of contents are never
// written); written over the comments they were read from, they leave
// those as they were.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "tags/model/NTag.h"
#include "tags/vorbis/VorbisComments.h"

namespace {

// Name, value and bytes of every element, sorted.
std::vector<std::string> Elements(const NTag& tags)
{
    std::vector<std::string> out;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const STInternalTag* e = tags.GetAt(i);
        // Names are compared with their letters folded, as tag sets do.
        std::string one = std::string(e->Name.ToLower().UTF8()) + '\1' + e->Value.UTF8() + '\1';
        one.append(reinterpret_cast<const char*>(e->Data.ptr), e->Data.ptr ? size_t(e->Data.size) : 0);
        out.push_back(std::move(one));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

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
    NTag back;
    VorbisCommentsToTags(back, &out);
    NTag expected(tags);
    expected.RemoveInternalEntries(kKeepCDToc | kKeepArtwork);
    if (Elements(expected) != Elements(back)) {
        if (getenv("FUZZ_DEBUG"))
            fprintf(stderr, "%s\n----\n%s\n", expected.Dump().UTF8(), back.Dump().UTF8());
        abort();
    }
    // Written over the comments they were read from, the same elements
    // leave those comments as they were, byte for byte and in order.
    vorbis_comment over;
    vorbis_comment_init(&over);
    for (int i = 0; i < vc.comments; ++i)
        vorbis_comment_add(&over, vc.user_comments[i]);
    TagsToVorbisComments(&over, tags);
    if (over.comments != vc.comments)
        abort();
    for (int i = 0; i < vc.comments; ++i)
        if (std::string(over.user_comments[i], size_t(over.comment_lengths[i])) !=
            std::string(vc.user_comments[i], size_t(vc.comment_lengths[i])))
            abort();
    vorbis_comment_clear(&over);
    RemoveVorbisComments(&out, L"GENRE\0TITLE\0_albumart_1\0");
    vorbis_comment_clear(&out);
    vorbis_comment_clear(&vc);
    return 0;
}
