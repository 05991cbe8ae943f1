// Our own view of MPEG audio frames (Layers I to III of MPEG 1, 2 and 2.5):
// the four header bytes, the frame length and sample count they give, and
// the encoder headers a first frame may carry (Xing or Info with a LAME
// tag, or VBRI). Everything is read only from the bytes the caller has:
// a header whose fields run past them yields no values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/text/XStr.h"

struct STMpegFrameInfo
{
    // ---- the header fields ----
    uint32_t versionId = 0;     // 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1
    uint32_t layerBits = 0;     // 1 Layer III, 2 Layer II, 3 Layer I
    uint32_t crcPresent = 0;    // 1 when the protection bit is 0
    uint32_t bitRateIndex = 0;  // 0 free format
    uint32_t sampleRateIndex = 0;
    uint32_t paddingBit = 0;
    uint32_t privateBit = 0;
    uint32_t channelMode = 0;   // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    uint32_t modeExtension = 0;
    uint32_t copyright = 0;
    uint32_t original = 0;
    uint32_t emphasis = 0;

    // ---- derived ----
    uint32_t sampleRate = 0;    // Hz
    uint32_t channels = 0;      // 1 for mono, else 2
    uint32_t bitRate = 0;       // kbps (for free format the one found)
    uint8_t freeFormat = 0;
    uint32_t paddingSize = 0;   // bytes a set padding bit adds
    uint32_t frameLength = 0;   // bytes, header included
    uint32_t slotFactor = 0;    // 48 Layer I, 144 Layer II and MPEG 1 Layer III, 72 MPEG 2 / 2.5 Layer III

    // ---- Xing / Info ----
    uint32_t xingFound = 0;     // the tag "Xing"
    char xingTag[4] = {};
    uint32_t xingFlags = 0;
    uint32_t xingFrames = 0;
    uint32_t xingQuality = 0;
    uint32_t infoFound = 0;     // the tag "Info" (a constant bit rate stream)

    // ---- VBRI ----
    uint32_t vbriFound = 0;
    uint16_t vbriDelay = 0;
    uint16_t vbriQuality = 0;
    uint32_t vbriFrames = 0;

    // ---- LAME ----
    uint32_t lameFound = 0;
    uint8_t lame[36] = {};      // the tag's first 36 bytes as stored (big-endian fields)

    XStr encoder;               // "LAME 3.100", "Lavc59.37", "FhG", ...

    // Samples per channel of one frame: 384, 1152 or 576.
    uint32_t SamplesPerFrame() const { return slotFactor * 8; }
    // The LAME tag's fields (0 without a tag).
    uint32_t LameDelay() const;
    uint32_t LamePadding() const;
    double LameTrackGain() const;   // the radio gain, dB
    double LameAlbumGain() const;   // the audiophile gain, dB
    uint32_t LamePreset() const;    // the low 11 bits of bytes 26-27

    // Back to the state of a record that found nothing.
    void ClearEncoderHeaders();
};

// Where the Xing or Info tag of a first frame would stand: 36 bytes from the
// frame start for MPEG 1 (21 for mono), 21 (13 for mono) for MPEG 2 and 2.5.
uint32_t MpegXingOffset(const STMpegFrameInfo& f);

// Whether bytes (of which available are readable) begin with a frame
// header: sync bits, no reserved version or layer, bit rate index below 15,
// sample rate index below 3. With info, the header is parsed into it as
// well (see ParseMpegFrame), and the frame must then fit into available.
bool CheckMpegFrameHeader(const uint8_t* bytes, size_t available, STMpegFrameInfo* info,
                          uint32_t freeFormatKbps = 0);

// The highest bit rate a free-format frame is taken to have.
constexpr uint32_t kMaxFreeFormatKbps = 640;

// Parses the header at bytes: the fields, the derived values and, from the
// bytes of the frame itself, its Xing / Info (in a frame whose bytes before
// it are zero from the seventh on), LAME and VBRI headers. A free
// format header gets the first bit rate, from the lowest of its version and
// layer (8 or 32 kbps) up to kMaxFreeFormatKbps, at which another free-format
// header of the same version, layer and sample rate stands one frame length
// on (or freeFormatKbps when the caller knows it). False when it is no
// header, no free-format bit rate is found, or the frame is longer than
// available.
bool ParseMpegFrame(const uint8_t* bytes, size_t available, STMpegFrameInfo& info, uint32_t freeFormatKbps = 0);

// The first position from `from` (none in the last 64 bytes) where a whole
// frame parses; -1 when there is none.
int64_t FindMpegFrame(const uint8_t* bytes, size_t length, size_t from, STMpegFrameInfo& info,
                      uint32_t freeFormatKbps = 0);

// Whether a frame that parsed as `frame` at `at` is followed, one frame
// length on, by a header of the same version and layer (and, for free
// format, the same bit rate).
bool MpegFrameConfirmed(const uint8_t* bytes, size_t length, size_t at, const STMpegFrameInfo& frame);

// The first position from `from` where a whole frame parses that chains:
// one frame length on, a header of its version, layer and sample rate (free
// format again after a free-format frame) follows it, or the audio ends (at
// audioEnd, an offset into bytes, which may lie beyond them). -1 when there
// is none.
int64_t FindChainedMpegFrame(const uint8_t* bytes, size_t length, size_t from, uint64_t audioEnd,
                             STMpegFrameInfo& info);

// A stretch of a stream held in memory while its first frame is looked
// for: bytes holds `held` bytes of the stream from the offset `start` on
// (room for `capacity`), and readOn reads the bytes that follow them into
// `to`, up to count: the bytes read, fewer than asked only at the end of
// the stream or on a read error.
struct STMpegSearchWindow
{
    uint8_t* bytes = nullptr;
    uint32_t capacity = 0;
    uint32_t held = 0;
    uint64_t start = 0;
    std::function<uint32_t(uint8_t* to, uint32_t count)> readOn;
    bool ended = false;  // readOn gave fewer bytes than asked

    // Reads on until the window is full or the stream has ended.
    void Fill();
};

// The bytes that end one window of the search and begin the next: more than
// the longest frame with the header after it, so that any frame the search
// could not judge in one window is whole in the next.
constexpr uint32_t kMpegSearchOverlap = 8192;
// How far past its start the search for a first frame goes.
constexpr uint64_t kMaxMpegSearchBytes = 4ull << 20;

// The stream offset of the first frame from the stream offset `from` on (a
// place in the window, or its end) that FindChainedMpegFrame takes, searched
// as if all the stream's bytes were held at once: the window moves on
// through the stream (its last kMpegSearchOverlap bytes beginning the next
// one) until such a frame is found, the stream or the audio (at the stream
// offset audioEnd) ends, or kMaxMpegSearchBytes past `from` were searched.
// The window then holds the frame whole; -1 when there is none. The
// window's capacity must exceed kMpegSearchOverlap.
int64_t FindFirstMpegFrame(STMpegSearchWindow& window, uint64_t from, uint64_t audioEnd, STMpegFrameInfo& info);

// Where the audio of a stream of `end` bytes ends: before an ID3v1 block at
// its end and an APE tag (with its header) before that. readAt(offset,
// buffer, count) answers how many bytes it read there.
int64_t AudioEndBeforeTrailingTags(int64_t end, const std::function<uint32_t(uint64_t, uint8_t*, uint32_t)>& readAt);

// The name of the format whose signature the n bytes at b begin with, among
// those that hold no MPEG audio (mpg123 finds false syncs inside them and
// decodes noise), a WAVE file included unless its format chunk names MPEG
// audio; null for none.
const wchar_t* NonMpegFormatAt(const uint8_t* b, size_t n);
