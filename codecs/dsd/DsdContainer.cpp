/*
 * Walks the chunks of either container and fills a DsdLayout with the format, the place of the
 * audio and a list of the chunks met. ParseDsdContainer looks for a DSF header first and hands
 * everything else to the DSDIFF walk, so bytes of neither kind are refused with a DSDIFF reason.
 * The source's position is the state all steps share: each branch has to consume exactly its
 * chunk's payload, or the next header is read from the wrong place. Both walks stop at the audio
 * chunk, so a format chunk counts only when it comes before it.
 */
#include "codecs/dsd/DsdContainer.h"

#include <algorithm>
#include <cstring>

namespace {

// Starts at the last byte, so the first ends up lowest: 00 10 00 00 gives 0x1000, 4096. n may be
// at most 8.
uint64_t LE(const uint8_t* b, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

uint64_t BE(const uint8_t* b, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b[i];
    return v;
}

// For the chunk list only; the walks compare the raw bytes, so a '?' put in here cannot make an id
// match.
std::string Id(const uint8_t* b)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += char(b[i] >= 32 && b[i] < 127 ? b[i] : '?');
    return s;
}

// A short read counts as failure, though the source may have moved on by then.
bool ReadAll(DsdByteSource& s, void* p, uint32_t n)
{
    return s.Read(p, n) == n;
}

// A DSF chunk larger than this (100 GB) ends the walk.
constexpr uint64_t kDsfMaxPayload = 100000000000ull;

// Returns false so that a parser can refuse and leave in one statement.
bool Fail(DsdLayout& layout, const char* text)
{
    layout.error = text;
    return false;
}

bool ParseDsf(DsdByteSource& s, DsdLayout& L, uint64_t chunkOffset, uint64_t leadingTag)
{
    L.isDsf = true;
    L.dsdChunkOffset = chunkOffset;
    L.leadingTagSize = leadingTag;
    if (leadingTag)
        L.chunks.push_back({"ID3 ", leadingTag});
    if (!s.SeekTo(chunkOffset))
        return Fail(L, "Error reading Riff Chunk");
    DsfHeaderChunk h;
    if (!ReadAll(s, h.bytes, 28))
        return Fail(L, "Error reading Riff Chunk");
    if (!h.Parse())
        return Fail(L, "Error DSF DSD Riff Chunk Invalid");
    const uint64_t chunkSize = LE(h.bytes + 4, 8);
    // DSF sizes count the chunk's own 12-byte header, and odd ones are rounded up. A size of 28
    // leaves nothing to skip and 30 skips 2 bytes; a size outside the accepted range is ignored
    // and the walk goes on right after the 28 bytes read.
    const uint64_t even = chunkSize + (chunkSize & 1);
    if (even >= 29 && even <= 1000000027ull && !DsdSkip(s, even - 28))
        return Fail(L, "Error reading Riff Chunk");
    L.chunks.push_back({"DSD ", chunkSize});
    L.headerFileSize = h.FileSize();
    L.tagOffset = h.TagOffset();
    uint64_t fileSize = 0;
    const bool sized = s.Size(fileSize);
    bool haveFormat = false;
    for (;;) {
        uint8_t head[12];
        if (!ReadAll(s, head, 12))
            break;
        const uint64_t size = LE(head + 4, 8);
        L.chunks.push_back({Id(head), size});
        const uint64_t even2 = size + (size & 1);
        // Also catches the largest 64-bit size, which is odd and wraps to 0 when rounded up; the
        // subtraction below would otherwise underflow.
        if (even2 < 12)
            break;
        const uint64_t payload = even2 - 12;
        // The audio is cut to the file below; any other chunk this large
        // means the walk has lost its way.
        if (payload > kDsfMaxPayload && std::memcmp(head, "data", 4) != 0)
            break;
        // A "fmt " chunk with less than 40 bytes of payload is skipped like an unknown one, and
        // the audio chunk is then refused for want of a format.
        if (std::memcmp(head, "fmt ", 4) == 0 && payload >= 40) {
            uint8_t f[40];
            if (!ReadAll(s, f, 40))
                break;
            if (LE(f + 4, 4) != 0)
                return Fail(L, "Error Only format id: 0 (raw) supported");
            if (LE(f + 20, 4) != 1)
                return Fail(L, "Error Only 1 bits per sample supported");
            const uint32_t channels = uint32_t(LE(f + 12, 4));
            const uint32_t block = uint32_t(LE(f + 32, 4));
            // The read buffer holds one block per channel: a block size or
            // channel count out of bounds would make it absurd.
            if (channels == 0 || channels > kDsdMaxChannels || block == 0 || block > kDsfMaxBlockSize)
                return Fail(L, "Error DSF format chunk invalid");
            L.blockSize = block;
            L.channels = uint16_t(channels);
            L.rate = uint32_t(LE(f + 16, 4));
            haveFormat = true;
            if (!DsdSkip(s, payload - 40))
                break;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!haveFormat)
                return Fail(L, "Error DSF format chunk missing");
            L.dataStart = s.Position();
            L.dataSize = payload;
            // With the audio at 92 in a file of 1000 bytes, a claim of 5000 becomes 908; a start
            // at or past the end gives 0.
            if (sized)
                L.dataSize = std::min(L.dataSize, fileSize > L.dataStart ? fileSize - L.dataStart : 0);
            // A tag after the audio is listed too.
            if (sized && !leadingTag && L.tagOffset && L.tagOffset + 10 <= fileSize && s.CanSeek()) {
                uint8_t t[10];
                if (s.SeekTo(L.tagOffset) && ReadAll(s, t, 10)) {
                    const uint64_t tag = ID3v2HeaderTagSize(t);
                    if (tag)
                        L.chunks.push_back({"ID3 ", tag});
                }
                // Reading the tag header moved the source, and the caller expects it at the first
                // audio byte.
                if (!s.SeekTo(L.dataStart))
                    return Fail(L, "Cannot find DSD data chunk");
            }
            return true;
        } else if (!DsdSkip(s, payload)) {
            break;
        }
    }
    // Every break above ends here: a short read, an impossible size or a failed skip.
    return Fail(L, "Cannot find DSD data chunk");
}

// Sizes here leave out the 12-byte header, unlike DSF. `left` counts what remains of the form, and
// no chunk may claim more than that.
bool ParseDsdiff(DsdByteSource& s, DsdLayout& L)
{
    L.isDsf = false;
    if (!s.SeekTo(0))
        return Fail(L, "Error reading Format Chunk");
    uint8_t form[16];
    if (!ReadAll(s, form, 16))
        return Fail(L, "Error reading Format Chunk");
    if (std::memcmp(form, "FRM8", 4) != 0 || std::memcmp(form + 12, "DSD ", 4) != 0)
        return Fail(L, "Error Format Chunk Invalid");
    const uint64_t formSize = BE(form + 4, 8);
    L.chunks.push_back({"FRM8", formSize});
    uint64_t fileSize = 0;
    const bool sized = s.Size(fileSize);
    // The form's size includes the 4-byte type already read.
    uint64_t left = formSize >= 4 ? formSize - 4 : 0;
    // A chunk may be empty (a file of no audio has a "DSD " chunk of 0 bytes).
    while (left >= 12) {
        uint8_t head[12];
        if (!ReadAll(s, head, 12))
            break;
        const uint64_t raw = BE(head + 4, 8);
        // Only the largest value fails this; rounding it up to even would wrap to 0.
        if (raw > UINT64_MAX - 1)
            break;
        const uint64_t size = raw + (raw & 1);
        L.chunks.push_back({Id(head), size});
        left -= 12;
        if (size > left)
            break;
        if (std::memcmp(head, "PROP", 4) == 0) {
            uint8_t type[4];
            if (size < 4 || !ReadAll(s, type, 4))
                break;
            // `prop` and `left` go down together, one for the property chunk and one for the form.
            // A PROP of 30 bytes holding one 4-byte "FS  " runs 26, 14, 10; the last 10 are too
            // few for a header and are skipped after the loop.
            uint64_t prop = size - 4;
            left -= 4;
            bool ok = true;
            while (ok && prop >= 12 && left >= 12) {
                uint8_t sub[12];
                if (!ReadAll(s, sub, 12)) {
                    ok = false;
                    break;
                }
                const uint64_t sraw = BE(sub + 4, 8);
                const uint64_t ssize = sraw + (sraw & 1);
                prop -= 12;
                left -= 12;
                if (sraw > UINT64_MAX - 1 || ssize > prop || ssize > left) {
                    ok = false;
                    break;
                }
                // Payload bytes already read, so that the skip below covers just the rest: a
                // "CHNL" of 10 bytes reads 2 and skips 8.
                uint64_t used = 0;
                if (std::memcmp(sub, "FS  ", 4) == 0 && ssize >= 4) {
                    uint8_t v[4];
                    if (!ReadAll(s, v, 4)) {
                        ok = false;
                        break;
                    }
                    L.rate = uint32_t(BE(v, 4));
                    used = 4;
                } else if (std::memcmp(sub, "CHNL", 4) == 0 && ssize >= 2) {
                    uint8_t v[2];
                    if (!ReadAll(s, v, 2)) {
                        ok = false;
                        break;
                    }
                    L.channels = uint16_t(BE(v, 2));
                    used = 2;
                } else if (std::memcmp(sub, "CMPR", 4) == 0 && ssize >= 4) {
                    uint8_t v[4];
                    if (!ReadAll(s, v, 4)) {
                        ok = false;
                        break;
                    }
                    // Returns at once instead of clearing `ok`, which would end in the general
                    // "Cannot find" reason.
                    if (std::memcmp(v, "DSD ", 4) != 0)
                        return Fail(L, "DSD is not uncompressed, cannot decode");
                    used = 4;
                }
                if (!DsdSkip(s, ssize - used)) {
                    ok = false;
                    break;
                }
                prop -= ssize;
                left -= ssize;
            }
            if (!ok)
                break;
            // What is left of a property chunk too short for a sub-chunk.
            if (prop && (prop > left || !DsdSkip(s, prop)))
                break;
            left -= prop;
            continue;
        }
        if (std::memcmp(head, "DSD ", 4) == 0) {
            L.dataStart = s.Position();
            // The unrounded size, since a padding byte is not audio.
            L.dataSize = raw;
            if (sized)
                L.dataSize = std::min(L.dataSize, fileSize > L.dataStart ? fileSize - L.dataStart : 0);
            // Zero can only come from a "CHNL" chunk; without one the layout keeps its default of
            // 2.
            if (L.channels == 0)
                return Fail(L, "Cannot find DSD data chunk");
            L.channels = std::min<uint16_t>(L.channels, kDsdMaxChannels);
            return true;
        }
        if (!DsdSkip(s, size))
            break;
        left -= size;
    }
    return Fail(L, "Cannot find DSD data chunk");
}

} // namespace

bool DsdSkip(DsdByteSource& source, uint64_t n)
{
    if (n == 0)
        return true;
    if (source.CanSeek()) {
        uint64_t size = 0;
        const uint64_t at = source.Position();
        // `at > size` is tested first so that `size - at` cannot wrap. At 90 of 100 bytes,
        // skipping 10 lands on the end and succeeds, while 11 fails.
        if (source.Size(size) && (at > size || n > size - at))
            return false;
        return source.SeekTo(at + n);
    }
    uint8_t buffer[4096];
    while (n) {
        // 10000 bytes go as 4096, 4096 and 1808.
        const uint32_t step = uint32_t(std::min<uint64_t>(n, sizeof buffer));
        if (source.Read(buffer, step) != step)
            return false;
        n -= step;
    }
    return true;
}

uint64_t ID3v2HeaderTagSize(const uint8_t* h)
{
    if (std::memcmp(h, "ID3", 3) != 0 || (h[5] & 0x0F) != 0)
        return 0;
    // Each size byte carries 7 bits, so a set top bit means this is no tag header.
    for (int i = 6; i < 10; ++i)
        if (h[i] >= 0x80)
            return 0;
    // Size bytes 00 00 02 01 give 257, so 267 with the header, or 277 when flag 0x10 announces a
    // footer.
    const uint64_t body = uint64_t(h[6]) << 21 | uint64_t(h[7]) << 14 | uint64_t(h[8]) << 7 | h[9];
    return body + ((h[5] & 0x10) ? 20 : 10);
}

// Both outputs stay 0 unless a header is found behind a tag, and the source is put back where it
// stood either way.
bool FindDsfHeader(DsdByteSource& source, uint64_t& chunkOffset, uint64_t& leadingTag)
{
    chunkOffset = leadingTag = 0;
    const uint64_t was = source.Position();
    uint8_t b[10];
    bool found = false;
    if (source.SeekTo(0) && source.Read(b, 10) == 10) {
        if (std::memcmp(b, "DSD ", 4) == 0) {
            found = true;
        } else if (const uint64_t tag = ID3v2HeaderTagSize(b)) {
            uint8_t id[4];
            if (source.SeekTo(tag) && source.Read(id, 4) == 4 && std::memcmp(id, "DSD ", 4) == 0) {
                found = true;
                chunkOffset = leadingTag = tag;
            }
        }
    }
    source.SeekTo(was);
    return found;
}

bool ParseDsdContainer(DsdByteSource& source, DsdLayout& layout)
{
    // Clears the chunks and error of an earlier parse, as both walks only append to the list.
    layout = DsdLayout();
    uint64_t chunkOffset = 0, leadingTag = 0;
    if (FindDsfHeader(source, chunkOffset, leadingTag))
        return ParseDsf(source, layout, chunkOffset, leadingTag);
    return ParseDsdiff(source, layout);
}

bool DsfHeaderChunk::Parse()
{
    return std::memcmp(bytes, "DSD ", 4) == 0;
}

uint64_t DsfHeaderChunk::FileSize() const
{
    return LE(bytes + 12, 8);
}

uint64_t DsfHeaderChunk::TagOffset() const
{
    return LE(bytes + 20, 8);
}

// Writes both values lowest byte first and leaves the id and chunk size in bytes 0 to 11 alone, so
// `bytes` must already hold a header read from the file.
void DsfHeaderChunk::Set(uint64_t fileSize, uint64_t tagOffset)
{
    for (int i = 0; i < 8; ++i) {
        bytes[12 + i] = uint8_t(fileSize >> (8 * i));
        bytes[20 + i] = uint8_t(tagOffset >> (8 * i));
    }
}
