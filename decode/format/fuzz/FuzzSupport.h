// Helpers of the container fuzz targets: the input as a real file, the
// comparison of the tags a codec read with those it reads back, and the
// length an open reported.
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

// The length an open reported: its "Sample Count" in sample frames (the
// digits of the text, separators left out); -1 when it gave none, or 0 (the
// count of a stream whose length the module does not know, as a FLAC
// STREAMINFO total of 0 or raw AAC that holds no count).
inline int64_t ReportedFrames(const NTag& properties)
{
    const int64_t at = properties.IndexOf(L"Sample Count");
    const STInternalTag* count = at >= 0 ? properties.GetAt(at) : nullptr;
    if (!count)
        return -1;
    int64_t frames = -1;
    for (const wchar_t* c = count->Value.p; c && *c; ++c)
        if (*c >= L'0' && *c <= L'9')
            frames = (frames < 0 ? 0 : frames) * 10 + (*c - L'0');
    return frames > 0 ? frames : -1;
}
