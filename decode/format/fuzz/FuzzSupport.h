// Helpers of the container fuzz targets: the input as a real file, and the
// comparison of the tags a codec read with those it reads back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/text/XStr.h"
#include "tags/model/NTag.h"

// The fuzz input as an anonymous memory file, so the code under test reads
// and edits a real descriptor. The descriptor (the caller closes it), or -1.
inline int MemoryFileWith(const uint8_t* data, size_t size)
{
    int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd >= 0 && size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The same names and values in the same order (and the same bytes of data
// elements when withData is set).
inline bool SameTags(const NTag& a, const NTag& b, bool withData = false)
{
    if (a.Count() != b.Count())
        return false;
    for (int64_t i = 0; i < a.Count(); ++i)
        if (!XStrEqualExact(a.GetAt(i)->Name.p, b.GetAt(i)->Name.p) ||
            !XStrEqualExact(a.GetAt(i)->Value.p, b.GetAt(i)->Value.p) ||
            (withData && a.GetAt(i)->Data != b.GetAt(i)->Data))
            return false;
    return true;
}
