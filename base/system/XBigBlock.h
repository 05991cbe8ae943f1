// Memory blocks of a megabyte and more that a program fills at once: mapped
// on their own, in whole 2 MiB units, with the hint that the kernel back
// them with huge pages where it has them. Filling such a block then faults
// in a page or two instead of hundreds, and a fault is costly (over ten
// microseconds each on some virtual machines). Smaller blocks come from the
// heap. Every block is aligned to 64 bytes and not zeroed.
#pragma once

#include <cstddef>
#include <new>

// Throws std::bad_alloc.
void* AllocBigBlock(size_t bytes);
// Takes back a block of AllocBigBlock with the same size.
void FreeBigBlock(void* block, size_t bytes) noexcept;

// An array of n trivial T in a big block, not initialised.
template <class T>
class XBigArray
{
public:
    XBigArray() = default;
    ~XBigArray() { Free(); }
    XBigArray(const XBigArray&) = delete;
    XBigArray& operator=(const XBigArray&) = delete;

    // Replaces the array by one of n elements; throws std::bad_alloc.
    void Allocate(size_t n)
    {
        Free();
        if (n > size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        data_ = static_cast<T*>(AllocBigBlock(n * sizeof(T)));
        size_ = n;
    }
    void Free() noexcept
    {
        FreeBigBlock(data_, size_ * sizeof(T));
        data_ = nullptr;
        size_ = 0;
    }
    T* data() const { return data_; }
    size_t size() const { return size_; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};
