// An APE tag at the end of any file: the bytes become a file that is read,
// and a read tag must survive a rewrite into a copy and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "tags/ape/TagAPEv2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("ape", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    {
        TagAPEv2 tag(fd);
        NTag tags;
        if (tag.Read(tags, 1)) {
            tag.HasTag();
            NTag raw;
            if (tag.ReadItems(raw, false, true) && tag.Write(raw, 0)) {
                NTag back;
                if (!tag.ReadItems(back, false, true))
                    abort();
            }
        }
    }
    close(fd);
    return 0;
}
