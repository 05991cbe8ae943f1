#include "codecs/mp3/MpegFrame.h"

#include <algorithm>
#include <cstring>

namespace {

// Bit rates in kbps by [MPEG 1 / MPEG 2 and 2.5][layer I, II, III][index]
// (ISO/IEC 11172-3 and 13818-3); index 0 is free format.
constexpr uint16_t kBitRates[2][3][15] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
};

// Sample rates by version id (0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1) and index.
constexpr uint32_t kSampleRates[4][3] = {
    {11025, 12000, 8000},
    {0, 0, 0},
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

uint32_t BE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t BE16(const uint8_t* p)
{
    return uint16_t(uint32_t(p[0]) << 8 | p[1]);
}

// The sync and the fields a header may not hold.
bool IsHeader(const uint8_t* b, size_t available)
{
    if (available < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return false;
    const uint32_t version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
    const uint32_t bitRate = b[2] >> 4, sampleRate = (b[2] >> 2) & 3;
    return version != 1 && layer != 0 && bitRate != 15 && sampleRate != 3;
}

// The lowest bit rate of the header's version and layer, where the search
// for a free-format rate starts.
uint32_t LowestBitRate(const STMpegFrameInfo& f)
{
    return kBitRates[f.versionId == 3 ? 0 : 1][3 - f.layerBits][1];
}

// The frame length for a bit rate: Layer I counts in 4-byte slots.
uint32_t FrameLength(const STMpegFrameInfo& f, uint32_t kbps)
{
    const uint64_t rate = f.sampleRate ? f.sampleRate : 1;
    if (f.layerBits == 3)
        return uint32_t((12ull * kbps * 1000 / rate + f.paddingBit) * 4);
    return uint32_t(uint64_t(f.slotFactor) * kbps * 1000 / rate + (f.paddingBit ? f.paddingSize : 0));
}

// The header fields and the values derived from them (without the bit rate
// of a free-format frame).
void DecodeHeader(const uint8_t* b, STMpegFrameInfo& f)
{
    f.versionId = (b[1] >> 3) & 3;
    f.layerBits = (b[1] >> 1) & 3;
    f.crcPresent = (b[1] & 1) ? 0 : 1;
    f.bitRateIndex = b[2] >> 4;
    f.sampleRateIndex = (b[2] >> 2) & 3;
    f.paddingBit = (b[2] >> 1) & 1;
    f.privateBit = b[2] & 1;
    f.channelMode = b[3] >> 6;
    f.modeExtension = (b[3] >> 4) & 3;
    f.copyright = (b[3] >> 3) & 1;
    f.original = (b[3] >> 2) & 1;
    f.emphasis = b[3] & 3;
    f.sampleRate = kSampleRates[f.versionId][f.sampleRateIndex];
    f.channels = f.channelMode == 3 ? 1 : 2;
    const bool mpeg1 = f.versionId == 3;
    const uint32_t layerRow = 3 - f.layerBits;  // 0 Layer I, 1 Layer II, 2 Layer III
    f.bitRate = kBitRates[mpeg1 ? 0 : 1][layerRow][f.bitRateIndex];
    f.freeFormat = 0;
    switch (f.layerBits) {
    case 3:
        f.slotFactor = 48;
        f.paddingSize = 4;
        break;
    case 2:
        f.slotFactor = 144;
        f.paddingSize = 1;
        break;
    default:
        f.slotFactor = mpeg1 ? 144 : 72;
        f.paddingSize = 1;
        break;
    }
}

// The Xing / Info header and the LAME tag after it, or the VBRI header,
// read from the frame's own bytes only.
void ReadEncoderHeaders(const uint8_t* b, size_t length, STMpegFrameInfo& f)
{
    const size_t at = MpegXingOffset(f);
    // As mpg123 has it, an Xing or Info header counts only when the bytes
    // before it from the frame's seventh on are zero (the side information
    // of a frame of silence): a frame with other bytes there is audio,
    // which mpg123 decodes.
    bool silent = at + 8 <= length;
    for (size_t i = 6; silent && i < at; ++i)
        silent = b[i] == 0;
    if (silent && (std::memcmp(b + at, "Xing", 4) == 0 || std::memcmp(b + at, "Info", 4) == 0)) {
        const uint32_t flags = BE32(b + at + 4);
        size_t p = at + 8;
        uint32_t frames = 0, quality = 0;
        bool whole = true;
        if (flags & 1) {
            whole = p + 4 <= length;
            if (whole)
                frames = BE32(b + p);
            p += 4;
        }
        if (whole && (flags & 2))
            whole = (p += 4) <= length;
        if (whole && (flags & 4))
            whole = (p += 100) <= length;
        if (whole && (flags & 8)) {
            whole = p + 4 <= length;
            if (whole)
                quality = BE32(b + p);
            p += 4;
        }
        // A header cut off by the end of the frame gives nothing.
        if (whole) {
            std::memcpy(f.xingTag, b + at, 4);
            f.xingFound = b[at] == 'X' ? 1 : 0;
            f.infoFound = b[at] == 'I' ? 1 : 0;
            f.xingFlags = flags;
            f.xingFrames = frames;
            f.xingQuality = quality;
            if (p >= 36 && p + 36 <= length && b[p] >= '0' && b[p] <= 'z') {
                f.lameFound = 1;
                std::memcpy(f.lame, b + p, sizeof f.lame);
                XStr encoder;
                for (int i = 0; i < 9; ++i) {
                    const uint8_t c = b[p + i];
                    if (i == 4 && std::memcmp(b + p, "LAME", 4) == 0)
                        encoder.AppendChar(L' ');
                    if (c >= 32 && c < 127)
                        encoder.AppendChar(wchar_t(c));
                }
                f.encoder = encoder;
            }
        }
        return;
    }
    if (54 <= length && std::memcmp(b + 36, "VBRI", 4) == 0) {
        f.vbriFound = 1;
        f.vbriDelay = BE16(b + 42);
        f.vbriQuality = BE16(b + 44);
        f.vbriFrames = BE32(b + 50);
        f.encoder = L"FhG";
    }
}

} // namespace

uint32_t STMpegFrameInfo::LameDelay() const
{
    return lameFound ? uint32_t(lame[21]) << 4 | lame[22] >> 4 : 0;
}

uint32_t STMpegFrameInfo::LamePadding() const
{
    return lameFound ? uint32_t(lame[22] & 15) << 8 | lame[23] : 0;
}

namespace {

double ReplayGainField(const uint8_t* p)
{
    const double value = double((p[0] & 1) * 256 + p[1]) / 10.0;
    return (p[0] & 2) ? -value : value;
}

} // namespace

double STMpegFrameInfo::LameTrackGain() const
{
    return lameFound ? ReplayGainField(lame + 15) : 0.0;
}

double STMpegFrameInfo::LameAlbumGain() const
{
    return lameFound ? ReplayGainField(lame + 17) : 0.0;
}

uint32_t STMpegFrameInfo::LamePreset() const
{
    return lameFound ? uint32_t(BE16(lame + 26)) & 0x7FF : 0;
}

void STMpegFrameInfo::ClearEncoderHeaders()
{
    xingFound = infoFound = vbriFound = lameFound = 0;
    std::memset(xingTag, 0, sizeof xingTag);
    xingFlags = xingFrames = xingQuality = 0;
    vbriDelay = vbriQuality = 0;
    vbriFrames = 0;
    std::memset(lame, 0, sizeof lame);
    encoder.Empty();
}

uint32_t MpegXingOffset(const STMpegFrameInfo& f)
{
    const bool mono = f.channelMode == 3;
    if (f.versionId == 3)
        return mono ? 21 : 36;
    return mono ? 13 : 21;
}

bool ParseMpegFrame(const uint8_t* bytes, size_t available, STMpegFrameInfo& f, uint32_t freeFormatKbps)
{
    if (!bytes || !IsHeader(bytes, available))
        return false;
    f.ClearEncoderHeaders();
    DecodeHeader(bytes, f);
    if (f.bitRateIndex == 0) {
        // Free format: the bit rate is where the next frame begins.
        f.bitRate = 0;
        if (freeFormatKbps) {
            f.bitRate = freeFormatKbps;
        } else {
            // From the lowest rate the layer has: a stream of a lower rate
            // than the one the search starts at would read as frames two or
            // more real frames long. The next header is free format too, as
            // every header of a free-format stream is.
            for (uint32_t kbps = LowestBitRate(f); kbps <= kMaxFreeFormatKbps; ++kbps) {
                const uint32_t length = FrameLength(f, kbps);
                if (length < 4 || size_t(length) + 4 > available)
                    break;
                const uint8_t* next = bytes + length;
                if (IsHeader(next, 4) && ((next[1] >> 3) & 3) == f.versionId && ((next[1] >> 1) & 3) == f.layerBits &&
                    ((next[2] >> 2) & 3) == f.sampleRateIndex && (next[2] >> 4) == 0) {
                    f.bitRate = kbps;
                    break;
                }
            }
        }
        if (f.bitRate == 0)
            return false;
        f.freeFormat = 1;
    }
    f.frameLength = FrameLength(f, f.bitRate);
    if (f.frameLength < 4 || f.frameLength > available)
        return false;
    ReadEncoderHeaders(bytes, f.frameLength, f);
    return true;
}

bool CheckMpegFrameHeader(const uint8_t* bytes, size_t available, STMpegFrameInfo* info, uint32_t freeFormatKbps)
{
    if (!info)
        return bytes && IsHeader(bytes, available);
    return ParseMpegFrame(bytes, available, *info, freeFormatKbps);
}

int64_t FindMpegFrame(const uint8_t* bytes, size_t length, size_t from, STMpegFrameInfo& info, uint32_t freeFormatKbps)
{
    if (!bytes || length < 64)
        return -1;
    const size_t end = length - 64;
    for (size_t at = from; at < end; ++at) {
        // Runs without a sync byte (silence, text) are passed over at once.
        const void* sync = std::memchr(bytes + at, 0xFF, end - at);
        if (!sync)
            break;
        at = size_t(static_cast<const uint8_t*>(sync) - bytes);
        if (ParseMpegFrame(bytes + at, length - at, info, freeFormatKbps))
            return int64_t(at);
    }
    return -1;
}

bool MpegFrameConfirmed(const uint8_t* bytes, size_t length, size_t at, const STMpegFrameInfo& frame)
{
    const size_t next = at + frame.frameLength;
    if (!bytes || frame.frameLength == 0 || next + 4 > length || next < at)
        return false;
    const uint8_t* b = bytes + next;
    if (!IsHeader(b, 4) || ((b[1] >> 3) & 3) != frame.versionId || ((b[1] >> 1) & 3) != frame.layerBits)
        return false;
    // A free-format stream keeps its bit rate: the next header is free format too.
    return !frame.freeFormat || (b[2] >> 4) == 0;
}

namespace {

// Whether a header of the stream's version, layer and sample rate (and, for
// free format, free format again) stands at `at`.
bool HeaderOfStream(const uint8_t* bytes, size_t length, uint64_t at, const STMpegFrameInfo& stream)
{
    if (at + 4 > length)
        return false;
    const uint8_t* b = bytes + at;
    return IsHeader(b, 4) && ((b[1] >> 3) & 3) == stream.versionId && ((b[1] >> 1) & 3) == stream.layerBits &&
           ((b[2] >> 2) & 3) == stream.sampleRateIndex && (!stream.freeFormat || (b[2] >> 4) == 0);
}

} // namespace

int64_t FindChainedMpegFrame(const uint8_t* bytes, size_t length, size_t from, uint64_t audioEnd,
                             STMpegFrameInfo& info)
{
    // One header of the stream after the frame, as mpg123 itself looks
    // ahead: a stream whose frames after the first two are damaged, or that
    // is cut in its second frame, still plays. Files of other formats, in
    // whose bytes such pairs do occur, are told by their signatures
    // (NonMpegFormatAt).
    for (;;) {
        const int64_t at = FindMpegFrame(bytes, length, from, info);
        if (at < 0)
            return -1;
        const uint64_t next = uint64_t(at) + info.frameLength;
        if (next == audioEnd || HeaderOfStream(bytes, length, next, info))
            return at;
        from = size_t(at) + 1;
    }
}

void STMpegSearchWindow::Fill()
{
    while (!ended && held < capacity) {
        const uint32_t want = capacity - held;
        const uint32_t got = readOn ? readOn(bytes + held, want) : 0;
        held += std::min(got, want);
        if (got < want)
            ended = true;
    }
}

static_assert(72ull * kMaxFreeFormatKbps * 1000 / 8000 + 1 + 4 + 64 <= kMpegSearchOverlap,
              "the overlap holds the longest frame, the header after it and the 64 bytes never searched");

int64_t FindFirstMpegFrame(STMpegSearchWindow& w, uint64_t from, uint64_t audioEnd, STMpegFrameInfo& info)
{
    if (!w.bytes || w.capacity <= kMpegSearchOverlap || w.held > w.capacity || from < w.start ||
        from > w.start + w.held)
        return -1;
    const uint64_t limit = from + kMaxMpegSearchBytes;
    for (;;) {
        w.Fill();
        const uint64_t end = w.start + w.held;
        // The last window: nothing comes after it, or the search has gone
        // as far as it goes.
        const bool last = w.ended || end >= audioEnd || end >= limit;
        const uint64_t relativeEnd = audioEnd > w.start ? audioEnd - w.start : 0;
        const int64_t at = FindChainedMpegFrame(w.bytes, w.held, size_t(from - w.start), relativeEnd, info);
        // A frame in the overlap is taken only in the last window: the next
        // one judges the places there with all the bytes they need.
        if (at >= 0 && (last || size_t(at) + kMpegSearchOverlap < w.held))
            return int64_t(w.start) + at;
        if (last)
            return -1;
        const uint32_t keepFrom =
            uint32_t(std::max<uint64_t>(w.held - kMpegSearchOverlap, from - w.start));
        std::memmove(w.bytes, w.bytes + keepFrom, w.held - keepFrom);
        w.held -= keepFrom;
        w.start += keepFrom;
        from = w.start;
    }
}

int64_t AudioEndBeforeTrailingTags(int64_t end, const std::function<uint32_t(uint64_t, uint8_t*, uint32_t)>& readAt)
{
    const auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    uint8_t tail[131];
    if (end >= 131 && readAt(uint64_t(end - 131), tail, 131) == 131) {
        if (std::memcmp(tail + 3, "TAG", 3) == 0 && std::memcmp(tail, "APE", 3) != 0)
            end -= 128;
    }
    uint8_t footer[32];
    if (end >= 32 && readAt(uint64_t(end - 32), footer, 32) == 32 && std::memcmp(footer, "APETAGEX", 8) == 0) {
        const uint32_t version = le32(footer + 8), size = le32(footer + 12), flags = le32(footer + 20);
        if ((version == 1000 || version == 2000) && size >= 32 && int64_t(size) <= end) {
            end -= size;
            // The size does not count a header in front of the items.
            uint8_t header[8];
            if ((flags & 0x80000000u) && end >= 32 && readAt(uint64_t(end - 32), header, 8) == 8 &&
                std::memcmp(header, "APETAGEX", 8) == 0)
                end -= 32;
        }
    }
    return end;
}

namespace {

// Whether the n bytes at b begin a WAVE file whose format chunk (among
// them) names another format than MPEG audio (tags 0x50 and 0x55; in an
// extensible format, the first two bytes of its sub-format). A WAVE file
// of MPEG audio plays through its frames.
bool WaveOfOtherAudio(const uint8_t* b, size_t n)
{
    const auto le16 = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; };
    if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
        return false;
    for (uint64_t at = 12; at + 8 <= n;) {
        const uint64_t size = le16(b + at + 4) | le16(b + at + 6) << 16;
        if (std::memcmp(b + at, "fmt ", 4) == 0) {
            if (size < 2 || at + 10 > n)
                return false;
            uint32_t tag = le16(b + at + 8);
            if (tag == 0xFFFE) {
                if (size < 26 || at + 8 + 26 > n)
                    return false;
                tag = le16(b + at + 8 + 24);
            }
            return tag != 0x50 && tag != 0x55;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

} // namespace

const wchar_t* NonMpegFormatAt(const uint8_t* b, size_t n)
{
    static const struct {
        const char* signature;
        size_t at;
        const wchar_t* name;
    } kSignatures[] = {
        {"MP+", 0, L"Musepack"}, {"MPCK", 0, L"Musepack"},  {"fLaC", 0, L"FLAC"}, {"OggS", 0, L"Ogg"},
        {"MAC ", 0, L"Monkey's Audio"}, {"wvpk", 0, L"WavPack"}, {"FORM", 0, L"AIFF"}, {"caff", 0, L"CAF"},
        {"DSD ", 0, L"DSF"},     {"FRM8", 0, L"DSDIFF"},    {"ftyp", 4, L"MPEG-4"},
    };
    if (!b)
        return nullptr;
    for (const auto& k : kSignatures) {
        const size_t length = std::strlen(k.signature);
        if (n >= k.at + length && std::memcmp(b + k.at, k.signature, length) == 0)
            return k.name;
    }
    return WaveOfOtherAudio(b, n) ? L"WAVE" : nullptr;
}
