// "DeDupHidden.bin" comes from the disk, possibly cut, unsorted or damaged:
// whatever loads must be a strictly ascending set holding exactly the
// distinct hashes of the whole records, its file form must load again as
// the same set without repair, and every stored hash must be found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "verify/dedup/DeDup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HiddenPairList list;
    list.FromBytes(data, size);
    std::set<uint64_t> expected;
    if (size % 8 == 0)
        for (size_t i = 0; i + 8 <= size; i += 8) {
            uint64_t h = 0;
            for (int b = 7; b >= 0; --b)
                h = (h << 8) | data[i + size_t(b)];
            expected.insert(h);
        }
    if (size_t(list.Count()) != expected.size())
        abort();
    int64_t position = 0;
    for (uint64_t h : expected) {
        if (list.At(position) != h || list.Find(h) != position)
            abort();
        ++position;
    }
    const std::string bytes = list.ToBytes();
    HiddenPairList again;
    if (again.FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        abort();  // a saved set never needs repair
    if (again.Count() != list.Count() || again.ToBytes() != bytes)
        abort();
    // Adding a hash keeps the order.
    const uint64_t extra = size >= 8 ? expected.empty() ? 1 : *expected.begin() + 1 : 7;
    const int64_t at = again.Add(extra);
    if (again.Find(extra) != at)
        abort();
    for (int64_t i = 1; i < again.Count(); ++i)
        if (!(again.At(i - 1) < again.At(i)))
            abort();
    return 0;
}
