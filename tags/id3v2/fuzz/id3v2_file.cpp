// The tag class over a file holding any bytes: reading must not fail, and a
// write either fails with the file as it was, or leaves a file that begins
// with a tag we can read and continues with exactly the bytes that followed
// the old tag's room. What is read, written back, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "base/text/XList.h"
#include "decode/format/fuzz/FuzzSupport.h"
#include "tags/id3v2/TagID3v2.h"

namespace {

// Pictures apart, by their bytes: their numbers follow the order the
// writer puts them in.
void SplitPictures(const NTag& all, NTag& items, NTag& pictures)
{
    for (int64_t i = 0; i < all.Count(); ++i) {
        const STInternalTag* e = all.GetAt(i);
        if (TagNameStartsWith(e->Name.p, kTagArtPrefix))
            pictures.AddData(L"picture", e->Data);
        else
            items.Append(*e);
    }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("id3v2_file", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    // The last byte chooses the options, so that both versions, the
    // alignment, the padding allowance and removal are explored.
    const uint8_t choice = size ? data[size - 1] : 0;
    {
        TagID3v2 tag(fd, 0);
        if (choice & 1)
            tag.SetOption(L"ID3v2WriteV24");
        if (choice & 2)
            tag.SetOption(L"ID3v2EncodeUni");
        tag.SizeAlignment = (choice & 4) ? 2 : 1;
        tag.MaxPadding = (choice & 8) ? 1024 : 0;
        NTag read;
        if (!tag.Read(read, 1))
            abort();
        const uint64_t claim = tag.ID3v2TagSize();

        NTag fields;
        fields.Add(L"Title", L"Fuzz title");
        fields.Add(L"Year", L"2004-05-06");
        static const uint8_t png[16] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
        fields.AddBytes(L"_albumart_1_Front Album Cover", png, sizeof png);
        const std::string before = Contents(fd);
        const bool written = tag.Write(fields, (choice & 16) ? 1 : 0);
        const std::string after = Contents(fd);
        if (!written) {
            if (after != before)
                abort();
        } else {
            if (after.compare(0, 3, "ID3") != 0)
                abort();
            uint64_t room = std::min<uint64_t>(claim, before.size());
            if (room && tag.SizeAlignment == 2 && (claim & 1) && claim < before.size())
                room = claim + 1;
            const uint64_t now = tag.ID3v2TagSize();
            const uint64_t used = now + (tag.SizeAlignment == 2 && (now & 1) ? 1 : 0);
            if (now == 0 || after.compare(std::min<uint64_t>(used, after.size()), std::string::npos, before,
                                          room, std::string::npos) != 0)
                abort();
            NTag again;
            tag.Read(again, 1);
            if (!again.Find(L"TagVersion"))
                abort();
        }
    }
    {
        TagID3v2 tag(fd, 0);
        tag.SetOption(L"WriteFullDateInYearTag");
        NTag read;
        tag.Read(read, 0);
        if (read.Count() && tag.Write(read, 0)) {
            NTag back;
            tag.Read(back, 0);
            NTag items, pictures, backItems, backPictures;
            SplitPictures(read, items, pictures);
            SplitPictures(back, backItems, backPictures);
            // A genre name of digits alone reads back as the built-in genre
            // of that number: the format has no way to write it otherwise.
            XStrList genres;
            genres.Split(read.GetValue(L"Genre").p, L"\r");
            bool numberName = false;
            for (int64_t k = 0; k < genres.Count(); ++k) {
                bool digits = !genres[k].IsEmpty();
                for (const wchar_t* p = genres[k].p; *p; ++p)
                    digits = digits && *p >= L'0' && *p <= L'9';
                numberName = numberName || digits;
            }
            if (numberName) {
                items.RemoveAll(L"Genre");
                backItems.RemoveAll(L"Genre");
            }
            if (!SameTags(items, backItems, true) || pictures.Count() != backPictures.Count()) {
                if (getenv("FUZZ_DEBUG")) {
                    for (const NTag* one : {&items, &backItems}) {
                        for (int64_t i = 0; i < one->Count(); ++i) {
                            fprintf(stderr, "%s=", one->GetAt(i)->Name.UTF8());
                            for (const char* c = one->GetAt(i)->Value.UTF8(); *c; ++c)
                                fprintf(stderr, uint8_t(*c) < 0x20 || uint8_t(*c) >= 0x7F ? "<%02x>" : "%c", uint8_t(*c));
                            fprintf(stderr, "\n");
                        }
                        fprintf(stderr, "----\n");
                    }
                }
                abort();
            }
        }
    }
    close(fd);
    return 0;
}
