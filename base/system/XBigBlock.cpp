#include "base/system/XBigBlock.h"

#include <new>

#include <sys/mman.h>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// From this size on a block is mapped on its own.
constexpr size_t kMapped = size_t(1) << 20;

size_t MappedSize(size_t bytes)
{
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

} // namespace

void* AllocBigBlock(size_t bytes)
{
    if (bytes < kMapped)
        return ::operator new(bytes ? bytes : 1, std::align_val_t(64));
    if (bytes > size_t(-1) - kHugePage)
        throw std::bad_alloc();
    // Whole huge pages: the kernel places mappings of such lengths on huge
    // page boundaries, so that all of the block can have them.
    const size_t size = MappedSize(bytes);
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(block, size, MADV_HUGEPAGE);  // a hint: without huge pages the block still works
#endif
    return block;
}

void FreeBigBlock(void* block, size_t bytes) noexcept
{
    if (!block)
        return;
    if (bytes < kMapped)
        ::operator delete(block, std::align_val_t(64));
    else
        munmap(block, MappedSize(bytes));
}
