// The fuzz input as a file: an anonymous memory file holding the bytes, so
// the code under test reads and edits a real descriptor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// The descriptor (the caller closes it), or -1.
inline int MemoryFileWith(const uint8_t* data, size_t size)
{
    int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd >= 0 && size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return -1;
    }
    return fd;
}
