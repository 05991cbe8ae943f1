// CDTOC texts come from Vorbis comments, FLAC and RIFF tags of any origin:
// every text must read into the 100 entries of a record, and the record
// must write back to text in both modes. Where the text gives a table of
// contents a disc can have, the text written with the data tracks reads
// back as the same table, and each mode's text, read and written again, is
// the same text. A tag reader takes a text for a table only where it gives
// one a disc can have, and the element it keeps writes back, in either
// mode, as the very text it was read from (a FLAC file's CDTOC survives a
// tag rewrite, whatever it holds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tags/model/CDToc.h"

namespace {

// Tracks 1 to n in order, then the lead-out; starts that rise and never went
// below sector 0; an audio track or more, and at most one data track, which
// comes first (a leading data track) or last (an enhanced CD).
bool DiscCanHave(const CDTocRecord& r)
{
    const int last = r.LastTrack;
    if (r.FirstTrack != 1 || last < 1 || last > 99 || r.AudioTrackCount() < 1)
        return false;
    int dataTracks = 0;
    for (int i = 0; i <= last; ++i) {
        const CDTocTrack& t = r.Tracks[i];
        if (t.TrackNumber != (i == last ? CDTocRecord::kLeadOut : i + 1) || t.Start() >= 0x80000000u ||
            (i > 0 && t.Start() <= r.Tracks[i - 1].Start()))
            return false;
        if (t.IsData()) {
            if (i == last || (i != 0 && i != last - 1))
                return false;
            ++dataTracks;
        }
    }
    return dataTracks <= 1;
}

bool SameElement(const CDTocRecord& a, const CDTocRecord& b)
{
    XMem x, y;
    a.ToElement(x);
    b.ToElement(y);
    return x == y;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XStr text = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(data), size);
    CDTocRecord record;
    CDTocFromText(text.p, record);
    if (record.GetLength() > CDTocRecord::kSize - 2)
        abort();
    if (record.ElementSize() > CDTocRecord::kSize)
        abort();
    record.AudioTrackCount();
    record.IsEnhancedCD();
    const bool checked = DiscCanHave(record);
    for (const bool withData : {false, true}) {
        const XStr written = CDTocToText(record, withData);
        CDTocRecord again;
        CDTocFromText(written.p, again);
        if (!checked)
            continue;
        if (withData && !SameElement(record, again))
            abort();
        if (!XStrEqualExact(CDTocToText(again, withData).p, written.p))
            abort();
    }
    CDTocRecord fromTag;
    if (CDTocFromTagText(text.p, fromTag) && (!checked || !SameElement(record, fromTag)))
        abort();
    NTag tags;
    const STInternalTag* kept = AddCDTocElement(tags, text);
    for (const bool withData : {false, true})
        if (!XStrEqualExact(CDTocTextToWrite(*kept, withData).p, text.p))
            abort();
    // The binary element as a tag reader stores it reads back unchanged.
    XMem element;
    record.ToElement(element);
    CDTocRecord fromElement;
    fromElement.FromBytes(element.ptr, element.size);
    if (!SameElement(record, fromElement))
        abort();
    return 0;
}
