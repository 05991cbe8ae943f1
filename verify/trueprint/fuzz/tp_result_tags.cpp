// The two tags the rip verification writes into a track and reads back
// from the library ("TrueprintResult" and "TrueprintDiscID") may hold any
// text another program put there.  Any disc identifier taken from a tag is
// of the program's own form, and one written back as the program writes it
// ("<identifier>-<track>") reads back unchanged; the checksum of the
// program's own result text reads back as the checksum it was written with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintDiscID.h"

namespace {

void CheckWrittenBack(const XStr& id, uint32_t track)
{
    const XStr written = XStrFormat(L"%ls-%d", id.p, int(track));
    if (!XStrEqualExact(DiscIDFromTag(written).p, id.p))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const XStr text = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(data), size);
    TagCRCFromResultText(text);
    const XStr id = DiscIDFromTag(text);
    if (!id.IsEmpty()) {
        if (!IsTrueprintDiscIDList(id.p))
            abort();
        CheckWrittenBack(id, 1);
    }
    if (IsTrueprintDiscIDList(text.p))
        CheckWrittenBack(text, size % 100);

    if (size >= 11) {
        uint32_t crc, confidence;
        int32_t offset;
        std::memcpy(&crc, data, 4);
        std::memcpy(&confidence, data + 4, 4);
        std::memcpy(&offset, data + 7, 4);
        const int version = 1 + data[size - 1] % 2;
        if (TagCRCFromResultText(TrueprintVerifiedText(confidence % 1000, offset, crc, version)) != crc)
            abort();
    }
    return 0;
}
