// Growable byte buffer of the core, and an aligned byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A plain record of five fields; holders that keep their own fill level work
// on the fields directly. The block is malloc'ed and owned by the record.
struct XMem
{
    uint8_t* ptr = nullptr;   // the block, null when nothing is allocated
    uint64_t size = 0;        // usable size in bytes
    uint64_t capacity = 0;    // bytes allocated in the block
    uint64_t dataLength = 0;  // valid bytes from the start (holder's fill level)
    uint64_t mark = 0;        // a second position for the holder's use

    XMem() = default;
    XMem(const XMem&) = delete;             // the block has one owner
    XMem& operator=(const XMem&) = delete;  // use Assign to copy
    XMem(XMem&& other) noexcept;
    XMem& operator=(XMem&& other) noexcept;
    ~XMem();

    // Makes `size` bytes usable (size + extra when a new block is needed).
    // keep: preserve the old contents; zeroFill: clear the first `size` bytes
    // afterwards; exact: reuse the block only when it fits exactly.
    // True when the size was had; a failed resize with keep leaves all as it was.
    bool SetSize(uint64_t newSize, bool keep = false, bool zeroFill = false,
                 uint64_t extra = 0, bool exact = false);

    // Resizes to length + extra (contents not kept), copies `length` bytes from
    // src, optionally clears the extra bytes; dataLength becomes length.
    bool Set(const void* src, uint64_t length, uint64_t extra = 0, bool zeroExtra = false);

    // Copy of the other buffer's first `size` bytes; dataLength becomes that size.
    bool Assign(const XMem& other);

    // Writes `length` bytes at `position` (-1 = the current size), growing the
    // buffer to position + length + extra and keeping what was there.
    bool WriteAt(int64_t position, const void* src, uint64_t length, uint64_t extra = 0);

    // Equal sizes and equal first `size` bytes (dataLength is not considered).
    bool operator==(const XMem& other) const;
    bool operator!=(const XMem& other) const { return !(*this == other); }
};

// Bridges to a byte string (the platform data object on other systems).
std::string NSDataFromXMem(const XMem& mem);
XMem XMemFromNSData(std::string_view data);

// Byte buffer whose start is aligned to a given boundary.
struct XAlignedMem
{
    uint8_t* data = nullptr;   // aligned start inside the block
    void* block = nullptr;     // the malloc'ed block
    uint64_t size = 0;         // usable size from `data`

    XAlignedMem() = default;
    XAlignedMem(const XAlignedMem&) = delete;
    XAlignedMem& operator=(const XAlignedMem&) = delete;
    ~XAlignedMem();

    // Returns true when `data` is not null afterwards.
    bool SetSize(uint64_t newSize, uint64_t alignment, bool zeroFill = false);
};
