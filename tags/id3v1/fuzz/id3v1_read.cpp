// The ID3v1 reader takes the last bytes of any file: every tail must read
// (or be found to hold no tag), and merging what was read back into the file
// must keep everything in front of the tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "tags/id3v1/TagID3v1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("id3v1", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    {
        TagID3v1 tag(fd);
        NTag fields;
        if (!tag.Read(fields, 1))
            abort();
        bool had = tag.HasTag();
        size_t front = had ? size - TagID3v1::kTagSize : size;
        fields.Add(L"Comment", L"added");
        if (!tag.Write(fields, 1))
            abort();
        std::string after(front + TagID3v1::kTagSize, '\0');
        if (pread(fd, after.data(), after.size(), 0) != ssize_t(after.size()) ||
            std::memcmp(after.data(), data, front) != 0)
            abort();   // the bytes before the tag never change
        // The tag test reads 131 bytes and takes "APE" in front of "TAG" for
        // an APE tag header, so a tag behind fewer than 3 bytes or behind
        // bytes ending in "APE" is not found again.
        bool findable = front >= 3 && std::memcmp(data + front - 3, "APE", 3) != 0;
        NTag again;
        if (!tag.Read(again, 0) || (findable && again.GetValue(L"Comment").IsEmpty()))
            abort();
    }
    close(fd);
    return 0;
}
