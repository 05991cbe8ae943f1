/*
 * Keeps a wave format of variable length in one of two stores: a fixed member when there are no
 * extra bytes, or the extra buffer when there are. The pointer active names the store in use, and
 * the accessors and conversions work through it, so whatever replaces a store must also set
 * active. Loading a format passes through CopyFrom, which makes the block align and byte rate
 * usable. STSnAudioInfo is separate: it is turned into a fixed little-endian byte record and back.
 */
#include "decode/format/WaveFormat.h"

#include <cstring>

namespace {

// Putting the value together from single bytes gives little-endian order on any host and needs no
// alignment of p.
uint16_t GetU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t GetU64(const uint8_t* p)
{
    return uint64_t(GetU32(p)) | uint64_t(GetU32(p + 4)) << 32;
}

// The Put functions return the position after the bytes written, so that calls can be chained.
uint8_t* PutU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    return p + 2;
}

uint8_t* PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
    return p + 4;
}

uint8_t* PutU64(uint8_t* p, uint64_t v)
{
    p = PutU32(p, uint32_t(v));
    return PutU32(p, uint32_t(v >> 32));
}

// The last 12 bytes of a sub-format GUID as they stand in a file: two for Data2, two for Data3 and
// eight for Data4. KnownSubFormat varies only Data1.
const uint8_t kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint16_t kKnownKinds[] = {kWaveFormatPCM, kWaveFormatIEEEFloat, kWaveFormatALaw,
                                kWaveFormatMuLaw, kWaveFormatADPCM, kWaveFormatMPEG};

} // namespace

bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

GUID KnownSubFormat(uint16_t kind)
{
    GUID g;
    g.Data1 = kind;
    g.Data2 = GetU16(kSubFormatTail);
    g.Data3 = GetU16(kSubFormatTail + 2);
    std::memcpy(g.Data4, kSubFormatTail + 4, 8);
    return g;
}

// Builds the GUID of each known kind and compares it whole, so a GUID that matches only in Data1
// is not taken. 0 means unknown.
uint16_t KnownSubFormatKind(const GUID& guid)
{
    for (uint16_t kind : kKnownKinds)
        if (guid == KnownSubFormat(kind))
            return kind;
    return 0;
}

bool IsValidBitDepth(uint32_t bits, bool isFloat)
{
    if (isFloat)
        return bits == 32 || bits == 64;
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// ---------------------------------------------------------------------------
// WaveFormatDesc

WaveFormatDesc::WaveFormatDesc() : inlineFormat{}, active(&inlineFormat)
{
    // Assigning a zeroed format, rather than keeping the zeroed member, lets CopyFrom raise the
    // byte rate and block align to 1.
    tWAVEFORMATEX zero{};
    Assign(&zero);
}

WaveFormatDesc::WaveFormatDesc(uint16_t channels, uint32_t rate, uint16_t bits) : inlineFormat{}, active(&inlineFormat)
{
    SetPCM(channels, rate, bits);
}

WaveFormatDesc::WaveFormatDesc(const tWAVEFORMATEX* format) : inlineFormat{}, active(&inlineFormat)
{
    Assign(format);
}

WaveFormatDesc::WaveFormatDesc(const tWAVEFORMATEX& format) : WaveFormatDesc(&format)
{
}

WaveFormatDesc::WaveFormatDesc(const WAVEFORMAT* format) : inlineFormat{}, active(&inlineFormat)
{
    // The 14 bytes end before the bit depth, so AssignFromChunk derives it from the block align.
    AssignFromChunk(format, format ? 14 : 0);
}

WaveFormatDesc::WaveFormatDesc(const void* bytes, uint32_t size) : inlineFormat{}, active(&inlineFormat)
{
    AssignFromChunk(bytes, size);
}

// Copies the format into this object's own store. A memberwise copy would leave active pointing
// into the other object.
WaveFormatDesc::WaveFormatDesc(const WaveFormatDesc& other) : inlineFormat{}, active(&inlineFormat)
{
    Assign(other.active);
}

WaveFormatDesc& WaveFormatDesc::operator=(const WaveFormatDesc& other)
{
    if (&other != this)
        Assign(other.active);
    return *this;
}

// Null, or the format already in use, changes nothing and just returns the current tag.
uint16_t WaveFormatDesc::Assign(const tWAVEFORMATEX* f)
{
    if (!f || f == active)
        return EffectiveFormatTag();
    return CopyFrom(*f);
}

// Takes the header and its extra bytes into the extra buffer. If there are none, or the buffer
// cannot be set, it keeps the header alone with cbSize 0, so that cbSize never promises bytes that
// are not held.
uint16_t WaveFormatDesc::CopyFrom(const tWAVEFORMATEX& src)
{
    const tWAVEFORMATEX* f = &src;
    if (f->cbSize != 0 && extra.Set(f, 18u + f->cbSize)) {
        active = reinterpret_cast<tWAVEFORMATEX*>(extra.ptr);
    } else {
        std::memcpy(&inlineFormat, f, sizeof inlineFormat);
        inlineFormat.cbSize = 0;
        active = &inlineFormat;
    }
    // PCM and float have their block align and byte rate computed afresh, whatever the source
    // said. Other formats keep their own values, which do not follow from the bit depth. A zero
    // left in either field becomes 1, because both serve as divisors.
    uint16_t tag = EffectiveFormatTag();
    if (tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat)
        RecalcBlockAlign();
    if (active->nAvgBytesPerSec == 0)
        active->nAvgBytesPerSec = 1;
    if (active->nBlockAlign == 0)
        active->nBlockAlign = 1;
    return tag;
}

// Accepts format chunks of any length. From 18 bytes on the header is complete; from 14 bytes on
// the fields are read one by one; anything shorter, or null, yields a zeroed format that CopyFrom
// then adjusts.
uint16_t WaveFormatDesc::AssignFromChunk(const void* bytes, uint32_t size)
{
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    if (b && size >= 18) {
        uint16_t cbSize = GetU16(b + 16);
        // A 20-byte chunk that claims 22 extra bytes would need 40, so only its header is taken.
        if (18u + cbSize <= size)
            return Assign(reinterpret_cast<const tWAVEFORMATEX*>(b));
        // The chunk holds fewer extra bytes than it claims: take none.
        tWAVEFORMATEX f;
        std::memcpy(&f, b, sizeof f);
        f.cbSize = 0;
        return CopyFrom(f);
    }
    tWAVEFORMATEX f{};
    if (b && size >= 14) {
        f.wFormatTag = GetU16(b);
        f.nChannels = GetU16(b + 2);
        f.nSamplesPerSec = GetU32(b + 4);
        f.nAvgBytesPerSec = GetU32(b + 8);
        f.nBlockAlign = GetU16(b + 12);
        // Without a stored bit depth it comes from the block align: 4 bytes for 2 channels give 4
        // * 8 / 2 = 16 bits. With no channels 16 is assumed, which avoids a division by zero.
        if (size == 16)
            f.wBitsPerSample = GetU16(b + 14);
        else if (size == 14)
            f.wBitsPerSample = f.nChannels ? static_cast<uint16_t>(f.nBlockAlign * 8 / f.nChannels) : 16;
    }
    return CopyFrom(f);
}

void WaveFormatDesc::SetPCM(uint16_t channels, uint32_t rate, uint16_t bits)
{
    tWAVEFORMATEX f{};
    f.wFormatTag = kWaveFormatPCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    CopyFrom(f);
}

// Both conditions are needed: the tag alone does not prove that the extension's bytes are present.
// Extensible and MutableExtensible rely on this before they cast.
bool WaveFormatDesc::IsExtensible() const
{
    return active->wFormatTag == kWaveFormatExtensible && active->cbSize >= kExtensibleExtraSize;
}

const tWAVEFORMATEXTENSIBLE* WaveFormatDesc::Extensible() const
{
    return IsExtensible() ? reinterpret_cast<const tWAVEFORMATEXTENSIBLE*>(active) : nullptr;
}

tWAVEFORMATEXTENSIBLE* WaveFormatDesc::MutableExtensible()
{
    return IsExtensible() ? reinterpret_cast<tWAVEFORMATEXTENSIBLE*>(active) : nullptr;
}

// Callers can treat plain and extensible formats alike. An extensible format with an unknown
// sub-format gives the extensible tag itself.
uint16_t WaveFormatDesc::EffectiveFormatTag() const
{
    if (const tWAVEFORMATEXTENSIBLE* x = Extensible()) {
        GUID sub = x->SubFormat;
        if (uint16_t kind = KnownSubFormatKind(sub))
            return kind;
    }
    return active->wFormatTag;
}

bool WaveFormatDesc::IsSubFormat(const GUID& guid) const
{
    const tWAVEFORMATEXTENSIBLE* x = Extensible();
    if (!x)
        return false;
    GUID sub = x->SubFormat;
    return sub == guid;
}

// The pointer leads into the current store and holds only until the format is next assigned or
// converted.
const uint8_t* WaveFormatDesc::ExtraBytes() const
{
    return active->cbSize ? reinterpret_cast<const uint8_t*>(active) + 18 : nullptr;
}

bool WaveFormatDesc::HasValidBitDepth() const
{
    uint16_t tag = EffectiveFormatTag();
    if (tag == kWaveFormatPCM)
        return IsValidBitDepth(active->wBitsPerSample, false);
    if (tag == kWaveFormatIEEEFloat)
        return IsValidBitDepth(active->wBitsPerSample, true);
    return true;
}

// Multiplies before dividing, so that bits are lost only from the whole block: 12 bits in 2
// channels give 24 / 8 = 3 bytes. At 48000 samples per second the byte rate is then 144000.
void WaveFormatDesc::RecalcBlockAlign()
{
    active->nBlockAlign = static_cast<uint16_t>((uint32_t(active->wBitsPerSample) * active->nChannels) / 8);
    active->nAvgBytesPerSec = uint32_t(active->nBlockAlign) * active->nSamplesPerSec;
}

void WaveFormatDesc::SetChannels(uint16_t n, bool recalc)
{
    // The mask names speakers for the old channel count, so a new count clears it. The comparison
    // has to come before nChannels is overwritten.
    if (tWAVEFORMATEXTENSIBLE* x = MutableExtensible(); x && n != active->nChannels)
        x->dwChannelMask = 0;
    active->nChannels = n;
    if (recalc)
        RecalcBlockAlign();
}

void WaveFormatDesc::SetFormatTag(uint16_t tag)
{
    active->wFormatTag = tag;
}

void WaveFormatDesc::SetAvgBytesPerSec(uint32_t n)
{
    active->nAvgBytesPerSec = n;
}

void WaveFormatDesc::SetBlockAlign(uint16_t n)
{
    active->nBlockAlign = n;
}

void WaveFormatDesc::SetSampleRate(uint32_t rate, bool recalc)
{
    active->nSamplesPerSec = rate;
    if (recalc)
        RecalcBlockAlign();
}

void WaveFormatDesc::SetBitsPerSample(uint16_t bits, bool recalc)
{
    // The tag and the old bit depth are examined before the new one is stored, as the valid bits
    // follow only a real change in PCM or float.
    uint16_t tag = EffectiveFormatTag();
    if (tWAVEFORMATEXTENSIBLE* x = MutableExtensible();
        x && (tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat) && bits != active->wBitsPerSample)
        x->Samples.wValidBitsPerSample = bits;
    active->wBitsPerSample = bits;
    if (recalc)
        RecalcBlockAlign();
}

// In an extensible format only the sub-format changes and the outer tag stays; a kind not listed
// here is ignored. A plain format takes any kind as its tag.
void WaveFormatDesc::SetSampleKind(uint16_t kind)
{
    if (tWAVEFORMATEXTENSIBLE* x = MutableExtensible()) {
        if (kind == kWaveFormatPCM || kind == kWaveFormatADPCM || kind == kWaveFormatIEEEFloat ||
            kind == kWaveFormatALaw || kind == kWaveFormatMuLaw)
            x->SubFormat = KnownSubFormat(kind);
        return;
    }
    active->wFormatTag = kind;
}

// Replaces the extensible tag by the kind its sub-format stands for and drops the extension,
// keeping extra bytes that follow it. With cbSize 30, 8 bytes remain and the result is 26 bytes
// long. On false the format is unchanged.
bool WaveFormatDesc::ToPlainFormat()
{
    const tWAVEFORMATEXTENSIBLE* x = Extensible();
    if (!x)
        return false;
    GUID sub = x->SubFormat;
    uint16_t kind = KnownSubFormatKind(sub);
    if (!kind)
        return false;
    uint16_t rest = static_cast<uint16_t>(active->cbSize - kExtensibleExtraSize);
    XMem plain;
    if (!plain.SetSize(18u + rest))
        return false;
    // The first 16 bytes run through the bit depth; cbSize comes after them and is set separately.
    std::memcpy(plain.ptr, active, 16);
    tWAVEFORMATEX* f = reinterpret_cast<tWAVEFORMATEX*>(plain.ptr);
    f->wFormatTag = kind;
    f->cbSize = rest;
    if (rest)
        std::memcpy(plain.ptr + 18, reinterpret_cast<const uint8_t*>(active) + 40, rest);
    // The result was built in a buffer of its own because active may still point into extra until
    // this step.
    if (rest) {
        extra = static_cast<XMem&&>(plain);
        active = reinterpret_cast<tWAVEFORMATEX*>(extra.ptr);
    } else {
        std::memcpy(&inlineFormat, plain.ptr, 18);
        active = &inlineFormat;
    }
    return true;
}

// Converts only plain PCM and float. An extensible format counts as done if its extension is
// complete. Extra bytes of a plain format are not carried over.
bool WaveFormatDesc::ToExtensible()
{
    uint16_t tag = active->wFormatTag;
    if (tag == kWaveFormatExtensible)
        return IsExtensible();
    if (tag != kWaveFormatPCM && tag != kWaveFormatIEEEFloat)
        return false;
    XMem ext;
    if (!ext.SetSize(sizeof(tWAVEFORMATEXTENSIBLE), false, true))
        return false;
    tWAVEFORMATEXTENSIBLE* x = reinterpret_cast<tWAVEFORMATEXTENSIBLE*>(ext.ptr);
    std::memcpy(&x->Format, active, 16);
    x->Format.wFormatTag = kWaveFormatExtensible;
    x->Format.cbSize = kExtensibleExtraSize;
    x->Samples.wValidBitsPerSample = active->wBitsPerSample;
    x->dwChannelMask = 0x80000000u;
    x->SubFormat = KnownSubFormat(tag);
    // The old format has been read in full by now, so its store may be replaced; active must then
    // follow the new buffer.
    extra = static_cast<XMem&&>(ext);
    active = reinterpret_cast<tWAVEFORMATEX*>(extra.ptr);
    return true;
}

// Shortens the claimed size without moving the format: bytes past the extension stay in memory but
// no longer count.
void WaveFormatDesc::ResetExtraSize()
{
    active->cbSize = IsExtensible() ? kExtensibleExtraSize : 0;
}

// The setters can bring back a zero after CopyFrom, so these conversions check their divisor again
// and store 1 in its place, which is why they are not const.
int64_t WaveFormatDesc::BytesToMs(int64_t bytes)
{
    if (active->nAvgBytesPerSec == 0)
        active->nAvgBytesPerSec = 1;
    return bytes * 1000 / int64_t(active->nAvgBytesPerSec);
}

// Rounds down to a whole block, so that a position never falls inside one. At 176400 bytes per
// second and 4-byte blocks, 5 ms is 882 bytes, cut to 880.
int64_t WaveFormatDesc::MsToBytes(int64_t ms)
{
    if (active->nBlockAlign == 0)
        active->nBlockAlign = 1;
    int64_t bytes = int64_t(active->nAvgBytesPerSec) * ms / 1000;
    return bytes / active->nBlockAlign * active->nBlockAlign;
}

int64_t WaveFormatDesc::AlignToBlock(int64_t bytes)
{
    if (active->nBlockAlign == 0)
        active->nBlockAlign = 1;
    return bytes / active->nBlockAlign * active->nBlockAlign;
}

int64_t WaveFormatDesc::AlignToChannels(int64_t n)
{
    if (active->nChannels == 0)
        active->nChannels = 1;
    return n / active->nChannels * active->nChannels;
}

// A sample here is one channel's value, not a frame: 100 samples of 16 bits are 200 bytes whatever
// the channel count. Depths below 8 bits count as one byte, which also keeps BytesToSamples from
// dividing by zero.
int64_t WaveFormatDesc::SamplesToBytes(int64_t samples) const
{
    int64_t width = active->wBitsPerSample / 8;
    return samples * (width < 1 ? 1 : width);
}

int64_t WaveFormatDesc::BytesToSamples(int64_t bytes) const
{
    int64_t width = active->wBitsPerSample / 8;
    return bytes / (width < 1 ? 1 : width);
}

XStr WaveFormatDesc::Dump() const
{
    XStr s = XStrFormat(L"Format Tag: %u  Channels: %u  Bits per Sample: %u  Samples Per Second: %u  "
                        L"Bytes Per Second: %u  Block Align: %u  CB Size: %u",
                        unsigned(active->wFormatTag), unsigned(active->nChannels), unsigned(active->wBitsPerSample),
                        unsigned(active->nSamplesPerSec), unsigned(active->nAvgBytesPerSec),
                        unsigned(active->nBlockAlign), unsigned(active->cbSize));
    if (IsExtensible())
        s.Append(XStrFormat(L"  Extensible Sub-Format: %u", unsigned(EffectiveFormatTag())).p);
    return s;
}

// ---------------------------------------------------------------------------
// STSnAudioInfo

void STSnAudioInfo::ToBytes(uint8_t out[kStoredSize]) const
{
    // Writes field by field, so neither padding nor the host's byte order reaches the record. The
    // fields take 68 bytes, and their order must match the offsets in FromBytes.
    const tWAVEFORMATEX& f = WFXEx.Format;
    uint8_t* p = out;
    p = PutU16(p, f.wFormatTag);
    p = PutU16(p, f.nChannels);
    p = PutU32(p, f.nSamplesPerSec);
    p = PutU32(p, f.nAvgBytesPerSec);
    p = PutU16(p, f.nBlockAlign);
    p = PutU16(p, f.wBitsPerSample);
    p = PutU16(p, f.cbSize);
    p = PutU16(p, WFXEx.Samples.wValidBitsPerSample);
    p = PutU32(p, WFXEx.dwChannelMask);
    GUID sub = WFXEx.SubFormat;
    p = PutU32(p, sub.Data1);
    p = PutU16(p, sub.Data2);
    p = PutU16(p, sub.Data3);
    std::memcpy(p, sub.Data4, 8);
    p += 8;
    p = PutU32(p, static_cast<uint32_t>(bps));
    p = PutU64(p, static_cast<uint64_t>(Lengthmsec));
    p = PutU64(p, static_cast<uint64_t>(FileSize));
    p = PutU32(p, static_cast<uint32_t>(Blank0));
    PutU32(p, static_cast<uint32_t>(Blank1));
}

void STSnAudioInfo::ToMem(XMem& out) const
{
    uint8_t bytes[kStoredSize];
    ToBytes(bytes);
    out.Set(bytes, kStoredSize);
}

// Resets the record first, so false leaves default values rather than old ones. Input longer than
// kStoredSize is accepted and its tail ignored.
bool STSnAudioInfo::FromBytes(const void* data, size_t size)
{
    *this = STSnAudioInfo{};
    if (!data || size < kStoredSize)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    tWAVEFORMATEX& f = WFXEx.Format;
    f.wFormatTag = GetU16(p);
    f.nChannels = GetU16(p + 2);
    f.nSamplesPerSec = GetU32(p + 4);
    f.nAvgBytesPerSec = GetU32(p + 8);
    f.nBlockAlign = GetU16(p + 12);
    f.wBitsPerSample = GetU16(p + 14);
    f.cbSize = GetU16(p + 16);
    WFXEx.Samples.wValidBitsPerSample = GetU16(p + 18);
    WFXEx.dwChannelMask = GetU32(p + 20);
    GUID sub;
    sub.Data1 = GetU32(p + 24);
    sub.Data2 = GetU16(p + 28);
    sub.Data3 = GetU16(p + 30);
    std::memcpy(sub.Data4, p + 32, 8);
    WFXEx.SubFormat = sub;
    bps = static_cast<int32_t>(GetU32(p + 40));
    Lengthmsec = static_cast<int64_t>(GetU64(p + 44));
    FileSize = static_cast<int64_t>(GetU64(p + 52));
    Blank0 = static_cast<int32_t>(GetU32(p + 60));
    Blank1 = static_cast<int32_t>(GetU32(p + 64));
    return true;
}
