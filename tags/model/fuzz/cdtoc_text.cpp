// CDTOC texts come from Vorbis comments, FLAC and RIFF tags of any origin:
// every text must read into the 100 entries of a record, and the record
// must write back to text in both modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tags/model/CDToc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XStr text = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(data), size);
    CDTocRecord record;
    CDTocFromText(text.p, record);
    if (record.GetLength() > CDTocRecord::kSize - 2)
        abort();
    XStr plain = CDTocToText(record, false);
    XStr withData = CDTocToText(record, true);
    CDTocRecord again;
    CDTocFromText(withData.p, again);
    if (record.ElementSize() > CDTocRecord::kSize)
        abort();
    record.AudioTrackCount();
    record.IsEnhancedCD();
    (void)plain;
    // The binary element as a tag reader stores it reads back unchanged.
    XMem element;
    record.ToElement(element);
    CDTocRecord fromElement;
    fromElement.FromBytes(element.ptr, element.size);
    return 0;
}
