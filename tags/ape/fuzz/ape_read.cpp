// An APE tag at the end of any file: the bytes become a file that is read,
// and the items read are written back. The write either fails with the file
// as it was, or leaves the bytes before the tag alone and a tag that reads
// back as the same items: duplicates of one key are one item (the last
// value wins), and a picture keeps its bytes, in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "decode/format/fuzz/FuzzSupport.h"
#include "tags/ape/TagAPEv2.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    if (getenv("FUZZ_DEBUG"))
        fprintf(stderr, "%s\n", what);
    abort();
}

std::string Contents(int fd)
{
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return out;
        out.append(buf, size_t(n));
        at += n;
    }
}

// Pictures apart: their names follow the key they are written with.
void SplitPictures(const NTag& all, NTag& items, NTag& pictures)
{
    for (int64_t i = 0; i < all.Count(); ++i) {
        const STInternalTag* e = all.GetAt(i);
        if (TagNameStartsWith(e->Name.p, kTagArtPrefix))
            pictures.AddData(L"picture", e->Data)->Value = e->Value;
        else
            items.Append(*e);
    }
}

void WriteBack(TagAPEv2& tag, int fd)
{
    NTag raw;
    if (!tag.ReadItems(raw, false, true))
        return;
    const bool complete = tag.Complete;
    const int64_t start = tag.TagStart;
    const std::string before = Contents(fd);
    if (!tag.Write(raw, 0)) {
        if (Contents(fd) != before)
            Fail("a failed write changed the file");
        return;
    }
    if (!complete || start < 0)
        Fail("a tag with items passed over was replaced");
    if (Contents(fd).compare(0, size_t(start), before, 0, size_t(start)) != 0)
        Fail("bytes before the tag changed");
    NTag expected;
    expected.Merge(raw, true);
    // With nothing to write the tag went; what is read now is whatever
    // stood before it.
    if (expected.Count() == 0)
        return;
    NTag back;
    if (!tag.ReadItems(back, false, true))
        Fail("the tag written does not read");
    NTag expectedItems, expectedPictures, backItems, backPictures;
    SplitPictures(expected, expectedItems, expectedPictures);
    SplitPictures(back, backItems, backPictures);
    if (!SameTags(expectedItems, backItems, true) || !SameTags(expectedPictures, backPictures, true)) {
        if (getenv("FUZZ_DEBUG"))
            fprintf(stderr, "%s\n----\n%s\n", expected.Dump().UTF8(), back.Dump().UTF8());
        Fail("the items read back differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = MemoryFileWith(data, size);
    if (fd < 0)
        return 0;
    {
        TagAPEv2 tag(fd);
        NTag tags;
        tag.Read(tags, 1);
        tag.HasTag();
        WriteBack(tag, fd);
    }
    close(fd);
    return 0;
}
