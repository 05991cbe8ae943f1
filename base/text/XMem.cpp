/*
 * Manages heap buffers in two forms: a growable byte block, and a block whose data starts at a
 * requested alignment. Set, Assign and WriteAt get their room from the first SetSize and copy only
 * once it succeeds. Size is tracked apart from capacity, so a smaller request can stay in the same
 * block, while growth moves the data and leaves earlier pointers into it stale. A failed malloc is
 * reported as false.
 */
#include "base/text/XMem.h"

#include <cstdlib>
#include <cstring>
#include <limits>

XMem::XMem(XMem&& other) noexcept
    : ptr(other.ptr), size(other.size), capacity(other.capacity),
      dataLength(other.dataLength), mark(other.mark)
{
    // The source must give up its pointer, or both destructors would free the same block.
    other.ptr = nullptr;
    other.size = other.capacity = other.dataLength = other.mark = 0;
}

XMem& XMem::operator=(XMem&& other) noexcept
{
    if (this != &other) {
        std::free(ptr);
        ptr = other.ptr;
        size = other.size;
        capacity = other.capacity;
        dataLength = other.dataLength;
        mark = other.mark;
        other.ptr = nullptr;
        other.size = other.capacity = other.dataLength = other.mark = 0;
    }
    return *this;
}

XMem::~XMem()
{
    std::free(ptr);
    ptr = nullptr;
    size = capacity = dataLength = mark = 0;
}

bool XMem::SetSize(uint64_t newSize, bool keep, bool zeroFill, uint64_t extra, bool exact)
{
    // With exact set, a block larger than newSize is replaced too: capacity 64 and newSize 10 lead
    // to a fresh 10-byte block.
    if (capacity != 0 && ptr && capacity >= newSize && (!exact || capacity <= newSize)) {
        size = newSize;
    } else {
        uint64_t want = newSize + extra;
        uint8_t* block = nullptr;
        if (want >= newSize && want <= std::numeric_limits<size_t>::max())  // no wrap-around
            block = static_cast<uint8_t*>(std::malloc(want ? want : 1));
        // A buffer that was to keep its contents keeps them, and its block,
        // when no larger one can be had: a growing holder loses nothing.
        if (!block && keep && ptr)
            return false;
        if (block && keep && ptr) {
            uint64_t n = size < want ? size : want;
            if (n)
                std::memcpy(block, ptr, n);
        }
        std::free(ptr);
        ptr = block;
        if (block) {
            // A new block counts extra into size, whereas the reuse branch sets size to newSize
            // alone.
            size = want;
            capacity = want ? want : 1;
        } else {
            size = capacity = 0;
        }
    }
    // Clears the whole buffer, including bytes just carried over by keep.
    if (zeroFill && ptr && size)
        std::memset(ptr, 0, size);
    if (dataLength > size)
        dataLength = size;
    if (mark > size)
        mark = size;
    return ptr != nullptr;
}

bool XMem::Set(const void* src, uint64_t length, uint64_t extra, bool zeroExtra)
{
    if (length + extra < length) {  // would wrap: nothing sensible can be allocated
        SetSize(0);
        dataLength = 0;
        return false;
    }
    if (src && ptr && length && static_cast<const uint8_t*>(src) >= ptr &&
        static_cast<const uint8_t*>(src) < ptr + capacity) {
        // The source lives in our own block, which the resize may free.
        std::string tmp(static_cast<const char*>(src), length);
        return Set(tmp.data(), length, extra, zeroExtra);
    }
    // Size covers length plus extra, dataLength only length: 5 bytes with 3 extra give size 8 and
    // dataLength 5. A null src still sizes the buffer but leaves those 5 bytes unwritten.
    bool ok = SetSize(length + extra, false, false, 0, false);
    if (ok && src && length)
        std::memcpy(ptr, src, length);
    if (ok && zeroExtra && extra)
        std::memset(ptr + length, 0, extra);
    dataLength = ok ? length : 0;
    return ok;
}

bool XMem::Assign(const XMem& other)
{
    if (this == &other) {
        dataLength = size;
        return ptr != nullptr;
    }
    bool ok = SetSize(other.size);
    if (ok && other.ptr && other.size)
        std::memcpy(ptr, other.ptr, other.size);
    dataLength = size;
    return ok;
}

bool XMem::WriteAt(int64_t position, const void* src, uint64_t length, uint64_t extra)
{
    // Position -1 appends at the current size; it is resolved here because SetSize changes size.
    uint64_t pos = position == -1 ? size : static_cast<uint64_t>(position);
    if (position < -1 || pos + length < pos || pos + length + extra < pos + length)
        return false;
    uint64_t end = pos + length;
    // With size 8, writing 4 bytes at 2 ends at 6 and stays in place; at 6 it ends at 10 and has
    // to grow.
    if (ptr && end <= size) {
        // A write inside the buffer does not cut off what follows it.
        if (src && length)
            std::memmove(ptr + pos, src, length);
        return true;
    }
    if (src && ptr && static_cast<const uint8_t*>(src) >= ptr &&
        static_cast<const uint8_t*>(src) < ptr + capacity) {
        // The source lives in the block that the growth may replace.
        std::string tmp(static_cast<const char*>(src), length);
        bool ok = SetSize(end, true, false, extra);
        if (ok && length)
            std::memcpy(ptr + pos, tmp.data(), length);
        return ok;
    }
    bool ok = SetSize(end, true, false, extra);
    if (ok && src && length)
        std::memcpy(ptr + pos, src, length);
    return ok;
}

bool XMem::operator==(const XMem& other) const
{
    if (size != other.size)
        return false;
    // Two empty buffers are equal even if only one of them owns a block.
    if (size == 0)
        return true;
    if (!ptr || !other.ptr)
        return ptr == other.ptr;
    return std::memcmp(ptr, other.ptr, size) == 0;
}

std::string NSDataFromXMem(const XMem& mem)
{
    // Copies size bytes; dataLength plays no part.
    if (!mem.ptr || !mem.size)
        return std::string();
    return std::string(reinterpret_cast<const char*>(mem.ptr), mem.size);
}

XMem XMemFromNSData(std::string_view data)
{
    XMem m;
    m.Set(data.data(), data.size());
    return m;
}

XAlignedMem::~XAlignedMem()
{
    std::free(block);
    block = nullptr;
    data = nullptr;
    size = 0;
}

bool XAlignedMem::SetSize(uint64_t newSize, uint64_t alignment, bool zeroFill)
{
    if (alignment == 0)
        alignment = 1;
    // Reuse is judged by size, as no capacity is kept: after shrinking from 100 to 50, a request
    // for 80 allocates again. Old contents are not carried into a new block.
    if (size != 0 && data && size >= newSize) {
        size = newSize;
    } else {
        std::free(block);
        block = nullptr;
        data = nullptr;
        size = 0;
        // The added alignment leaves room for the skip below, which is at most alignment - 1
        // bytes.
        uint64_t want = (newSize ? newSize : 1) + alignment;
        if (want > newSize && want <= std::numeric_limits<size_t>::max())
            block = std::malloc(want);
        if (block) {
            uintptr_t a = reinterpret_cast<uintptr_t>(block);
            uintptr_t r = a % alignment;
            // For alignment 16 and a block address ending in hex 8, r is 8 and data starts 8 bytes
            // in. Only block may be passed to free.
            data = static_cast<uint8_t*>(block) + (r ? alignment - r : 0);
            size = newSize;
        }
    }
    if (zeroFill && data && size)
        std::memset(data, 0, size);
    return data != nullptr;
}
