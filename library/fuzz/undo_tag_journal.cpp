// "Undo-Tag.bin" is read by the undo and the previously-edited view from
// the library folder, where another program (or a cut write) may have left
// anything. The reader takes whole records up to the first damage; the
// records written again give the same bytes as the part read, and reading
// those gives the same records. A payload that parses as a tag set gives
// the same set after a round trip through its raw form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "library/tagwrite/UndoTagJournal.h"
#include "tags/model/NTag.h"

namespace {

bool SameTags(const NTag& a, const NTag& b)
{
    if (a.Count() != b.Count())
        return false;
    for (int64_t i = 0; i < a.Count(); ++i) {
        const STInternalTag* x = a.GetAt(i);
        const STInternalTag* y = b.GetAt(i);
        if (!XStrEqualExact(x->Name.p, y->Name.p) || !XStrEqualExact(x->Value.p, y->Value.p) ||
            x->Data.size != y->Data.size || (x->Data.size && std::memcmp(x->Data.ptr, y->Data.ptr, x->Data.size)))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto records = ParseUndoTagRecords(data, size);
    XMem rebuilt;
    uint64_t expectedOffset = 0;
    for (const UndoTagRecord& r : records) {
        if (r.offset != expectedOffset)
            std::abort();
        AppendUndoTagRecord(rebuilt, r.undoIndex, r.payload);
        expectedOffset = rebuilt.size;
    }
    if (rebuilt.size > size || (rebuilt.size && std::memcmp(rebuilt.ptr, data, size_t(rebuilt.size)) != 0))
        std::abort();
    const auto again = ParseUndoTagRecords(rebuilt.ptr, size_t(rebuilt.size));
    if (again.size() != records.size())
        std::abort();
    for (size_t i = 0; i < records.size(); ++i) {
        const UndoTagRecord& a = records[i];
        const UndoTagRecord& b = again[i];
        if (a.offset != b.offset || a.undoIndex != b.undoIndex || a.payload.size != b.payload.size ||
            (a.payload.size && std::memcmp(a.payload.ptr, b.payload.ptr, size_t(a.payload.size)) != 0))
            std::abort();
        NTag tags;
        if (!tags.FromRaw(a.payload.ptr, int64_t(a.payload.size)))
            continue;
        XMem raw;
        NTag back;
        if (!tags.ToRaw(raw) || !back.FromRaw(raw.ptr, int64_t(raw.dataLength)) || !SameTags(tags, back))
            std::abort();
    }
    return 0;
}
