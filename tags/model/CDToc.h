// The CD table of contents a ripped track may carry: a fixed 804-byte record
// (a drive's table of contents in sector-address form), kept in a tag as the
// "_cdtoc" element and written as "+"-joined hexadecimal text ("CDTOC") where
// a tag format holds only text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

// One track entry (8 bytes).
struct CDTocTrack {
    uint8_t Reserved;
    uint8_t Control;       // bit 2 (value 4) set: data track
    uint8_t TrackNumber;   // 1..99, 170 (0xAA) for the lead-out
    uint8_t Reserved1;
    uint8_t Address[4];    // start sector (LBA), big-endian

    bool IsData() const { return (Control & 4) != 0; }
    uint32_t Start() const;
    void SetStart(uint32_t sector);
};

struct CDTocRecord {
    static constexpr size_t kSize = 804;
    static constexpr int kMaxEntries = 100;
    static constexpr uint8_t kLeadOut = 0xAA;

    uint8_t Length[2];      // bytes after this field, big-endian
    uint8_t FirstTrack;
    uint8_t LastTrack;
    CDTocTrack Tracks[kMaxEntries];

    // All zero.
    CDTocRecord();
    // A clamped copy of the source (Assign); plain copies are not clamped.
    explicit CDTocRecord(const CDTocRecord* source);

    // Copies the record and clamps: last track at most 99; a first track
    // above 99 or above the last becomes min(first, 99, last).
    void Assign(const CDTocRecord& source);
    void Clamp();

    // The record from a "_cdtoc" element's bytes: zeroed, then at most 804
    // bytes copied in (not clamped).
    void FromBytes(const void* bytes, size_t count);
    // Bytes of the "_cdtoc" element: the header and every entry up to the
    // lead-out, 4 + 8 x (last - first + 2), at most the whole record; 12
    // when last < first.
    size_t ElementSize() const;
    // Those bytes into out.
    void ToElement(XMem& out) const;

    uint16_t GetLength() const { return static_cast<uint16_t>(Length[0] << 8 | Length[1]); }
    void SetLength(uint16_t n);
    void SwapLengthBytes();

    // A table of contents a disc can have: tracks 1 to n (n at most 99) in
    // order, then the lead-out; starts that rise and never went below
    // sector 0; an audio track or more, and at most one data track, which
    // comes first or is the last track.
    bool IsDiscTable() const;
    // At least two tracks, first..last-1 audio, the last one data.
    bool IsEnhancedCD() const;
    int AudioTrackCount() const;
    bool HasAudioTrack() const;

    // Sector arithmetic (32 bits).
    static void LBAToAddress(uint32_t sector, uint8_t out[4]);
    static uint32_t AddressToLBA(const uint8_t bytes[4]);
    static uint32_t MSFToLBA(uint32_t m, uint32_t s, uint32_t f, bool minus150);
    static void LBAToMSF(uint32_t sector, bool plus150, uint32_t& m, uint32_t& s, uint32_t& f);
    static void LBAToMSFAddress(uint32_t sector, bool plus150, uint8_t out[4]);
    static uint64_t FramesToMilliseconds(uint64_t frames);
    static uint64_t MSFToMilliseconds(uint32_t m, uint32_t s, uint32_t f);
    // Whether the entry of a's second-to-last track has another address in b.
    static bool PenultimateTrackDiffers(const CDTocRecord& a, const CDTocRecord& b);
};

static_assert(sizeof(CDTocTrack) == 8, "track entry layout");
static_assert(sizeof(CDTocRecord) == CDTocRecord::kSize, "table of contents layout");

// The CDTOC text: audio-track count, each track's start + 150 (an enhanced
// CD's closing data track at start + 300), the lead-out + 150, and with
// data tracks a leading data track as "+X" + start + 150 at the end.
XStr CDTocToText(const CDTocRecord& record, bool withDataTracks);
// Fills an 804-byte record from such a text.
void CDTocFromText(const wchar_t* text, CDTocRecord& record);
// The same for a text read from a tag: false where the text gives no table
// a disc can have (a count alone, an empty, made-up or damaged text, a count
// of four digits or more). Such a text is no table: written from a record,
// it would come back as another text at every rewrite.
bool CDTocFromTagText(const wchar_t* text, CDTocRecord& record);

// The "_cdtoc" element of a CDTOC text read from a tag: the text as its
// value, so that a write gives back the text the file had, and the table's
// bytes where the text gives a table a disc can have (none otherwise).
STInternalTag* AddCDTocElement(NTag& tags, const XStr& text);
// The CDTOC text a tag writer gives a "_cdtoc" element: its value where it
// has no bytes (a text that gave no table, kept as it was) or where the
// value still reads as its bytes; else the text of the bytes.
XStr CDTocTextToWrite(const STInternalTag& element, bool withDataTracks);
