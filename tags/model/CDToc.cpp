/*
 * Converts a CD table of contents between a binary record, the bytes of a tag element and
 * hexadecimal text. Reading runs from text through CDTocFromText into a record, which IsDiscTable
 * judges before its bytes are stored; writing loads the bytes back and builds new text when the
 * stored text no longer matches them. The record holds start sectors big-endian, while the text
 * holds them shifted by 150, or 300 for a closing data track. CDTocToText clamps its copy, and
 * IsDiscTable checks the range, before either indexes entries by LastTrack.
 */
#include "tags/model/CDToc.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "base/text/XList.h"

uint32_t CDTocTrack::Start() const
{
    return CDTocRecord::AddressToLBA(Address);
}

void CDTocTrack::SetStart(uint32_t sector)
{
    CDTocRecord::LBAToAddress(sector, Address);
}

CDTocRecord::CDTocRecord()
{
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

CDTocRecord::CDTocRecord(const CDTocRecord* source)
{
    Assign(*source);
}

void CDTocRecord::Assign(const CDTocRecord& source)
{
    // memcpy must not get overlapping blocks, so assigning a record to itself skips the copy but
    // still clamps.
    if (&source != this)
        std::memcpy(static_cast<void*>(this), &source, sizeof(*this));
    Clamp();
}

void CDTocRecord::Clamp()
{
    // Afterwards FirstTrack <= LastTrack <= 99. The last track is settled first because the first
    // is measured against it: 5 with a last of 3 becomes 3.
    if (LastTrack >= 100)
        LastTrack = 99;
    if (FirstTrack > 99 || FirstTrack > LastTrack)
        FirstTrack = std::min<uint8_t>(std::min<uint8_t>(FirstTrack, 99), LastTrack);
}

void CDTocRecord::FromBytes(const void* bytes, size_t count)
{
    // Zeroing first leaves the entries that a short element does not reach at zero.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    if (bytes && count)
        std::memcpy(static_cast<void*>(this), bytes, std::min(count, kSize));
}

size_t CDTocRecord::ElementSize() const
{
    if (LastTrack < FirstTrack)
        return 12;
    // Tracks 1 to 12 give 4 + 8 x 13 = 108 bytes, the lead-out being the thirteenth entry. Tracks
    // 0 to 99 would give 812, so the cap keeps ToElement inside the record.
    return std::min(kSize, 4 + 8 * static_cast<size_t>(LastTrack - FirstTrack + 2));
}

void CDTocRecord::ToElement(XMem& out) const
{
    out.Set(this, ElementSize());
}

void CDTocRecord::SetLength(uint16_t n)
{
    Length[0] = static_cast<uint8_t>(n >> 8);
    Length[1] = static_cast<uint8_t>(n);
}

void CDTocRecord::SwapLengthBytes()
{
    std::swap(Length[0], Length[1]);
}

bool CDTocRecord::IsDiscTable() const
{
    const int last = LastTrack;
    // With last at most 99, the highest index used below, the lead-out's, stays inside Tracks.
    if (FirstTrack != 1 || last < 1 || last > 99 || AudioTrackCount() < 1)
        return false;
    int dataTracks = 0;
    for (int i = 0; i <= last; ++i) {
        const CDTocTrack& t = Tracks[i];
        // A text number below 150 wraps when CDTocFromText subtracts 150 (0 becomes 0xFFFFFF6A);
        // the limit on the start catches it.
        if (t.TrackNumber != (i == last ? kLeadOut : i + 1) || t.Start() >= 0x80000000u ||
            (i > 0 && t.Start() <= Tracks[i - 1].Start()))
            return false;
        if (t.IsData()) {
            if (i != 0 && i != last - 1)
                return false;   // the lead-out, or a data track between audio tracks
            ++dataTracks;
        }
    }
    // Data tracks at both ends each pass the position test, so the count has to refuse them
    // together.
    return dataTracks <= 1;
}

bool CDTocRecord::IsEnhancedCD() const
{
    if (static_cast<int>(LastTrack) - static_cast<int>(FirstTrack) + 1 < 2)
        return false;
    for (const CDTocTrack& t : Tracks) {
        if (t.TrackNumber == LastTrack)
            return t.IsData();
        if (t.TrackNumber >= FirstTrack && t.TrackNumber < LastTrack && t.IsData())
            return false;
    }
    return true;
}

int CDTocRecord::AudioTrackCount() const
{
    // The entries of a zeroed record have number 0 and no data bit, so without this test they
    // would count as audio tracks of the range 0 to 0.
    if ((FirstTrack == 0 && LastTrack == 0) || LastTrack < FirstTrack)
        return 0;
    int n = 0;
    for (const CDTocTrack& t : Tracks) {
        if (!t.IsData() && t.TrackNumber >= FirstTrack && t.TrackNumber <= LastTrack)
            ++n;
        if (t.TrackNumber == LastTrack)
            break;
    }
    return n;
}

bool CDTocRecord::HasAudioTrack() const
{
    if ((FirstTrack == 0 && LastTrack == 0) || LastTrack < FirstTrack)
        return false;
    for (const CDTocTrack& t : Tracks) {
        if (!t.IsData() && t.TrackNumber >= FirstTrack && t.TrackNumber <= LastTrack)
            return true;
        if (t.TrackNumber == LastTrack)
            break;
    }
    return false;
}

void CDTocRecord::LBAToAddress(uint32_t sector, uint8_t out[4])
{
    out[0] = static_cast<uint8_t>(sector >> 24);
    out[1] = static_cast<uint8_t>(sector >> 16);
    out[2] = static_cast<uint8_t>(sector >> 8);
    out[3] = static_cast<uint8_t>(sector);
}

uint32_t CDTocRecord::AddressToLBA(const uint8_t bytes[4])
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

uint32_t CDTocRecord::MSFToLBA(uint32_t m, uint32_t s, uint32_t f, bool minus150)
{
    // A second has 75 sectors: 0:02:00 is 150 and becomes sector 0 with minus150. Smaller
    // positions also give 0 instead of wrapping.
    uint32_t v = (m * 60 + s) * 75 + f;
    if (minus150)
        v = v > 150 ? v - 150 : 0;
    return v;
}

void CDTocRecord::LBAToMSF(uint32_t sector, bool plus150, uint32_t& m, uint32_t& s, uint32_t& f)
{
    // Sector 10000 with plus150 is 10150: 2 minutes (9000), 15 seconds (1125) and 25 frames.
    uint32_t x = plus150 ? sector + 150 : sector;
    m = x / 4500;
    s = (x - m * 4500) / 75;
    f = x - m * 4500 - s * 75;
}

void CDTocRecord::LBAToMSFAddress(uint32_t sector, bool plus150, uint8_t out[4])
{
    uint32_t m, s, f;
    LBAToMSF(sector, plus150, m, s, f);
    out[0] = 0;
    out[1] = static_cast<uint8_t>(m);
    out[2] = static_cast<uint8_t>(s);
    out[3] = static_cast<uint8_t>(f);
}

uint64_t CDTocRecord::FramesToMilliseconds(uint64_t frames)
{
    // Multiplying before dividing keeps the precision: 1 frame gives 13 ms, 75 frames exactly
    // 1000.
    return frames * 1000 / 75;
}

uint64_t CDTocRecord::MSFToMilliseconds(uint32_t m, uint32_t s, uint32_t f)
{
    return uint64_t(m) * 60000 + uint64_t(s) * 1000 + uint64_t(f) * 1000 / 75;
}

bool CDTocRecord::PenultimateTrackDiffers(const CDTocRecord& a, const CDTocRecord& b)
{
    int last = std::min<int>(a.LastTrack, 99);
    if (last == 0)
        return false;
    for (int i = 0; i < kMaxEntries; ++i) {
        // Entries are paired by position in the two tables, not by track number.
        const CDTocTrack& t = a.Tracks[i];
        if (t.TrackNumber == last - 1 && std::memcmp(t.Address, b.Tracks[i].Address, 4) != 0)
            return true;
        if (t.TrackNumber == last)
            break;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Text form

namespace {

// Sectors between the lead-out of a disc's audio session and the start of
// its data session on an enhanced CD.
constexpr uint32_t kSessionGap = 11400;

void AppendHex(XStr& out, uint32_t value)
{
    out.AppendChar(L'+');
    out.Append(XStr::HexString(value).p);
}

// Leading hexadecimal digits of either case; 0 when there are none.
uint32_t ParseHexPiece(const wchar_t* text)
{
    uint32_t v = 0;
    for (const wchar_t* t = text; t && *t; ++t) {
        int d = HexDigitValue(*t);
        if (d < 0)
            break;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

} // namespace

// Two audio tracks at 0 and 10000 with the lead-out at 20000 give the count 2, then 0x96, 0x27A6
// and 0x4EB6.
XStr CDTocToText(const CDTocRecord& source, bool withDataTracks)
{
    CDTocRecord r(&source);   // clamped copy
    XStr text = XStr::HexString(static_cast<uint32_t>(r.AudioTrackCount()));
    XStr suffix;
    bool enhanced = r.IsEnhancedCD();
    for (int i = 0; i < 99; ++i) {
        const CDTocTrack& t = r.Tracks[i];
        uint32_t start = t.Start();
        // A leading data track drops out of the run of numbers; its suffix goes behind the
        // lead-out, where CDTocFromText looks for it.
        if (t.TrackNumber == r.FirstTrack && t.IsData()) {
            if (withDataTracks) {
                suffix = XStr(L"+X");
                suffix.Append(XStr::HexString(start + 150).p);
            }
            continue;
        }
        bool isLast = t.TrackNumber == r.LastTrack;
        if (enhanced && isLast && !withDataTracks) {
            // The audio session ends 11400 sectors (the gap between the two
            // sessions) before the data track: that is its lead-out, so a
            // reader, which takes the last number for the lead-out, still
            // sees every audio track.
            AppendHex(text, (start >= kSessionGap ? start - kSessionGap : start) + 150);
            break;
        }
        // CDTocFromText takes 300 off a number beyond the audio count, so the closing data track
        // must be written with the same offset.
        AppendHex(text, enhanced && isLast ? start + 300 : start + 150);
        if (isLast) {
            // The loop keeps i at 98 or below, so the entry after it exists.
            AppendHex(text, r.Tracks[i + 1].Start() + 150);
            break;
        }
    }
    text.Append(suffix.p);
    return text;
}

void CDTocFromText(const wchar_t* text, CDTocRecord& record)
{
    std::memset(static_cast<void*>(&record), 0, sizeof(record));
    XStrList pieces;
    pieces.Split(text, L"+");
    // The two track-number bytes follow the length field even in an empty table; each entry adds
    // 8.
    record.SetLength(2);
    if (pieces.Count() == 0)
        return;
    uint32_t audioCount = ParseHexPiece(pieces[0].p);
    pieces.RemoveAt(0);
    if (pieces.Count() == 0)
        return;
    uint16_t length = 2;
    // Entries already taken by a leading data track, which shifts the others by one.
    int k = 0;
    const XStr& lastPiece = pieces[pieces.Count() - 1];
    if (lastPiece.Length() >= 1 && lastPiece.p[0] == L'X') {
        CDTocTrack& t = record.Tracks[0];
        t.TrackNumber = 1;
        t.Control = 4;
        // The piece is read before RemoveAt, as lastPiece refers into the list.
        t.SetStart(ParseHexPiece(lastPiece.p + 1) - 150);
        length = 10;
        pieces.RemoveAt(pieces.Count() - 1);
        k = 1;
    }
    int64_t m = pieces.Count();
    int written = 0;   // entries other than the lead-out
    int64_t i = 0;
    for (; i < m && k + i < CDTocRecord::kMaxEntries; ++i) {
        length = static_cast<uint16_t>(length + 8);
        uint32_t value = ParseHexPiece(pieces[i].p);
        bool isLast = i == m - 1;
        CDTocTrack& t = record.Tracks[k + i];
        // The last number is the lead-out whatever the count says. For 2+96+27A6+4EB6 this gives
        // starts 0 and 10000, the lead-out at 20000, LastTrack 2 and a length of 26.
        if (isLast || static_cast<uint64_t>(i) < audioCount) {
            t.Control = 0;
            t.SetStart(value - 150);
        } else {
            t.Control = 4;
            t.SetStart(value - 300);
        }
        if (isLast) {
            t.TrackNumber = CDTocRecord::kLeadOut;
        } else {
            t.TrackNumber = static_cast<uint8_t>(k + i + 1);
            ++written;
        }
    }
    record.FirstTrack = i > 0 ? 1 : 0;
    record.LastTrack = static_cast<uint8_t>(k + written);
    record.SetLength(length);
}

bool CDTocFromTagText(const wchar_t* text, CDTocRecord& record)
{
    CDTocFromText(text, record);
    const wchar_t* plus = text ? std::wcschr(text, L'+') : nullptr;
    // The record stays filled even when the result is false, so callers must go by the result.
    if (plus && plus - text >= 4)
        return false;
    return record.IsDiscTable();
}

STInternalTag* AddCDTocElement(NTag& tags, const XStr& text)
{
    CDTocRecord record;
    XMem bytes;
    if (CDTocFromTagText(text.p, record))
        record.ToElement(bytes);
    STInternalTag* e = tags.AddData(kTagCDToc, std::move(bytes));
    e->Value = text;
    return e;
}

XStr CDTocTextToWrite(const STInternalTag& element, bool withDataTracks)
{
    if (element.Data.size == 0)
        return element.Value;
    CDTocRecord record;
    record.FromBytes(element.Data.ptr, size_t(std::min<uint64_t>(element.Data.size, CDTocRecord::kSize)));
    XMem bytes;
    record.ToElement(bytes);
    if (!element.Value.IsEmpty()) {
        CDTocRecord fromValue;
        // The value is parsed and compared as element bytes. Parsing sets Control to 0 or 4 and
        // leaves the reserved bytes zero, so a record with other bits there gets new text.
        CDTocFromText(element.Value.p, fromValue);
        XMem valueBytes;
        fromValue.ToElement(valueBytes);
        if (valueBytes == bytes)
            return element.Value;
    }
    return CDTocToText(record, withDataTracks);
}
