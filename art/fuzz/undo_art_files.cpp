// The readers of the album art undo files over any bytes: the record walk
// of both markers (heads, lengths past the end), the cover name field and
// the pictures kept in a record. The walk must stay inside the bytes, end,
// and report an append offset at a record boundary inside them; the append
// point gives up a tail only when no record head begins in it, and refuses
// only when one does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "art/engine/UndoArtFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto readAt = [&](uint64_t offset, void* buffer, uint64_t count) {
        if (offset > size || count > size - offset)
            return false;
        std::memcpy(buffer, data + offset, count);
        return true;
    };
    for (uint32_t marker : {kUndoArtMarker, kUndoExternalArtMarker}) {
        uint64_t lastEnd = 0;
        const uint64_t end = WalkUndoRecords(readAt, size, marker, [&](const UndoArtRecord& r) {
            if (r.Offset != lastEnd)
                std::abort();
            if (!r.Whole)
                return false;
            lastEnd = r.DataOffset() + r.Length;
            if (lastEnd > size)
                std::abort();
            const uint8_t* body = data + r.DataOffset();
            if (marker == kUndoExternalArtMarker && r.Length >= kUndoCoverNameBytes) {
                const XStr name = DecodeUndoCoverName(body);
                IsSingleFileName(name);
            } else if (marker == kUndoArtMarker && r.Length) {
                XMem pictures;
                PicturesOfRawTags(body, r.Length, pictures);
            }
            return true;
        });
        if (end != lastEnd)
            std::abort();

        const uint8_t pattern[4] = {uint8_t(marker), uint8_t(marker >> 8), uint8_t(marker >> 16),
                                    uint8_t(marker >> 24)};
        const bool laterHead = size - end >= kUndoRecordHeadBytes &&
                               memmem(data + end + 1, size - end - 1, pattern, sizeof pattern) != nullptr;
        uint64_t at = ~uint64_t(0);
        XStr why;
        const bool appendable = UndoAppendOffset(readAt, size, marker, at, why);
        if (appendable != !laterHead || (appendable && at != end) || (!appendable && why.IsEmpty()))
            std::abort();
    }
    return 0;
}
