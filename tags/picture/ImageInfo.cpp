/*
 * Tells a picture's format, size, bit depth and transparency from its leading bytes. GetImageInfo
 * and GetImageInfoFromFile wrap a buffer or an open file in a fileIn and hand it to ProbeImage,
 * which reads two bytes and picks the format's probe. A probe therefore starts at offset 2 and
 * walks forward; the TIFF one also seeks. Bad data throws invalid_input, which ProbeImage catches
 * and turns into an empty result, so fields a probe had already set are dropped. The type code is
 * derived from the format name afterwards.
 */
#include "tags/picture/ImageInfo.h"

#include "base/files/XFile.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Malformed or truncated picture data; caught at the probe's entry points.
struct invalid_input {};

// Forward-only byte source. read and skip return how many bytes they managed, which may be fewer
// than asked at the end of the data; the Exact variants turn a short count into invalid_input.
// Probes use the Exact ones for data they cannot do without, and the plain ones where running out
// is an acceptable end.
class streamIn
{
public:
    virtual ~streamIn() = default;
    virtual uint64_t read(void* buffer, uint64_t n) = 0;
    void readExact(void* buffer, uint64_t n)
    {
        if (read(buffer, n) != n)
            throw invalid_input();
    }
    virtual uint64_t skip(uint64_t n) = 0;
    void skipExact(uint64_t n)
    {
        if (skip(n) != n)
            throw invalid_input();
    }
};

// Adds absolute positions, counted from the first byte of the picture, which TIFF needs because
// its directory and value lists are found by offset.
class fileIn : public streamIn
{
public:
    virtual bool isSeekable() const = 0;
    virtual void seek(uint64_t position) = 0;
    virtual uint64_t tell() const = 0;
    virtual uint64_t size() const = 0;
};

// Reads through a borrowed XFile, which must outlive this object. The position is kept here and
// passed with each read.
class fileInFile final : public fileIn
{
public:
    explicit fileInFile(XFile& f) : file(f)
    {
        bool error = false;
        int64_t s = file.GetSize(&error);
        // With an unknown size the length is 0, so a skip of one byte or more comes back short.
        length = error || s < 0 ? 0 : uint64_t(s);
    }
    uint64_t read(void* buffer, uint64_t n) override
    {
        uint64_t got = 0;
        if (!file.ReadFull(position, buffer, n, &got))
            throw invalid_input();
        position += got;
        return got;
    }
    uint64_t skip(uint64_t n) override
    {
        // seek accepts a position beyond the end, so the remainder is tested before subtracting;
        // the unsigned difference would otherwise wrap to a huge count.
        uint64_t step = std::min(n, length > position ? length - position : 0);
        position += step;
        return step;
    }
    bool isSeekable() const override { return true; }
    void seek(uint64_t p) override { position = p; }
    uint64_t tell() const override { return position; }
    uint64_t size() const override { return length; }

private:
    XFile& file;
    uint64_t position = 0;
    uint64_t length = 0;
};

// Reads the caller's buffer in place, so that must stay alive during the probe. position never
// exceeds length: read and skip clamp their step and seek refuses anything larger, which is why
// length - position cannot wrap. A null pointer counts as an empty buffer whatever size is passed.
class fileInMemRef final : public fileIn
{
public:
    fileInMemRef(const void* p, uint64_t n) : data(static_cast<const uint8_t*>(p)), length(p ? n : 0) {}
    uint64_t read(void* buffer, uint64_t n) override
    {
        uint64_t step = std::min(n, length - position);
        // An empty buffer may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (step)
            memcpy(buffer, data + position, size_t(step));
        position += step;
        return step;
    }
    uint64_t skip(uint64_t n) override
    {
        uint64_t step = std::min(n, length - position);
        position += step;
        return step;
    }
    bool isSeekable() const override { return true; }
    void seek(uint64_t p) override
    {
        if (p > length)
            throw invalid_input();
        position = p;
    }
    uint64_t tell() const override { return position; }
    uint64_t size() const override { return length; }

private:
    const uint8_t* data;
    uint64_t length;
    uint64_t position = 0;
};

uint8_t Byte(fileIn& in)
{
    uint8_t b;
    in.readExact(&b, 1);
    return b;
}

// These assemble unsigned values byte by byte, so neither the host's byte order nor the alignment
// of p matters. The bytes 01 2C give 300 through BE16 and 11265 through LE16.
uint32_t LE16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t BE16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t LE24(const uint8_t* p) { return LE16(p) | uint32_t(p[2]) << 16; }
uint32_t LE32(const uint8_t* p) { return LE16(p) | LE16(p + 2) << 16; }
uint32_t BE32(const uint8_t* p) { return BE16(p) << 16 | BE16(p + 2); }

uint32_t ReadBE16(fileIn& in)
{
    uint8_t b[2];
    in.readExact(b, 2);
    return BE16(b);
}

// Reads the screen size, then walks the extension blocks before the first image, since
// transparency is announced there and not in the header. The two bytes already consumed leave four
// of the six-byte signature to skip.
void ProbeGIF(fileIn& in, XBitmapInfo& r)
{
    uint8_t h[7];
    in.skipExact(4);
    in.readExact(h, 5);
    int w = int(LE16(h)), ht = int(LE16(h + 2));
    if (w == 0 || ht == 0)
        throw invalid_input();
    in.skipExact(2);
    const uint8_t packed = h[4];
    // The top bit announces a global colour table of 2^(n+1) three-byte entries, n being the low
    // three bits. For packed 0xF7, n is 7 and 3 << 8 skips 768 bytes.
    if (packed & 0x80)
        in.skipExact(3ull << ((packed & 7) + 1));
    bool alpha = false;
    // Extension blocks: "!" label, then sub-blocks up to a zero-length one.
    while (Byte(in) == 0x21) {
        const uint8_t label = Byte(in);
        uint8_t size = Byte(in);
        // A graphic control block has its transparency flag in bit 0 of the first of four bytes.
        // That byte is consumed by the test, so size - 1 skips the other three and leaves the
        // stream at the next sub-block size.
        if (label == 0xF9 && size == 4) {
            if (Byte(in) & 1)
                alpha = true;
            in.skipExact(size - 1);
        } else {
            in.skipExact(size);
        }
        while ((size = Byte(in)) != 0)
            in.skipExact(size);
    }
    r.Format = "GIF";
    r.Width = w;
    r.Height = ht;
    r.BitsPerPixel = 8;
    r.HasAlpha = alpha;
}

// Walks the marker segments after the start-of-image marker until a frame header, which holds the
// size. A marker that is neither skippable nor a frame header ends the probe as invalid.
void ProbeJPEG(fileIn& in, XBitmapInfo& r)
{
    for (;;) {
        uint8_t m[2];
        in.readExact(m, 2);
        if (m[0] != 0xFF)
            throw invalid_input();
        const uint8_t marker = m[1];
        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xC4 || marker == 0xDA ||
            marker == 0xDB) {
            // The length counts its own two bytes, so a segment of 60000 has 59998 left to skip. A
            // value below 2 would wrap the unsigned subtraction.
            uint32_t len = ReadBE16(in);
            if (len < 2)
                throw invalid_input();
            in.skipExact(len - 2);
        } else if (marker == 0xDD) {
            // A restart interval segment has a fixed size: two length bytes and two for the
            // interval.
            in.skipExact(4);
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // Layout: length (2), bits per sample (1), height (2), width (2), components (1).
            // Height comes before width. Eight bits times three components gives 24, and a gray
            // picture gives 8.
            uint8_t f[8];
            in.readExact(f, 8);
            if (BE16(f) < 6)
                throw invalid_input();
            int h = int(BE16(f + 3)), w = int(BE16(f + 5));
            if (w == 0 || h == 0)
                throw invalid_input();
            r.Format = "JPEG";
            r.Width = w;
            r.Height = h;
            r.BitsPerPixel = int(f[2]) * int(f[7]);
            r.HasAlpha = false;
            return;
        } else {
            throw invalid_input();
        }
    }
}

void ProbePNG(fileIn& in, XBitmapInfo& r)
{
    static const uint8_t sig[6] = {'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t b[18];
    in.readExact(b, 6);
    if (memcmp(b, sig, 6) != 0)
        throw invalid_input();
    // The 18 bytes are the chunk length, the name, width, height, bit depth and colour type, so
    // ten of them belong to the chunk's data.
    in.readExact(b, 18);
    const uint32_t len = BE32(b);
    if (len < 10 || memcmp(b + 4, "IHDR", 4) != 0)
        throw invalid_input();
    const uint32_t w = BE32(b + 8), h = BE32(b + 12);
    const int depth = b[16], colour = b[17];
    // What remains is len - 10 data bytes plus the four-byte checksum, thus len - 6. For the usual
    // length of 13 that is 7, which puts the stream at the next chunk. The check for len < 10
    // above keeps this from wrapping.
    in.skipExact(uint64_t(len) - 6);
    int channels = 1;
    switch (colour) {
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: break;
    }
    r.Format = "PNG";
    r.Width = int(w);
    r.Height = int(h);
    r.BitsPerPixel = channels * depth;
    r.HasAlpha = colour == 4 || colour == 6;
    // A palette or grey picture may still be transparent through tRNS, which
    // precedes the first IDAT; running out of data keeps the header's answer.
    while (!r.HasAlpha) {
        uint8_t c[8];
        if (in.read(c, 8) != 8)
            return;
        // Each chunk is length, name, data, checksum. The skip covers data and checksum, and the
        // length is widened to 64 bits first so that adding 4 cannot wrap.
        if (memcmp(c + 4, "tRNS", 4) == 0)
            r.HasAlpha = true;
        else if (memcmp(c + 4, "IDAT", 4) == 0)
            return;
        else if (in.skip(uint64_t(BE32(c)) + 4) != uint64_t(BE32(c)) + 4)
            return;
    }
}

// Puts the two consumed bytes back in front, so that the offsets below count from the start of the
// file. The name at offset 12 tells which of three layouts holds the size.
void ProbeWebP(fileIn& in, const uint8_t first[2], XBitmapInfo& r)
{
    uint8_t d[30];
    memcpy(d, first, 2);
    in.readExact(d + 2, 28);
    if (memcmp(d, "RIFF", 4) != 0 || memcmp(d + 8, "WEBP", 4) != 0)
        throw invalid_input();
    int w, h, bits = 24;
    bool alpha = false;
    if (memcmp(d + 12, "VP8 ", 4) == 0) {
        // The three bytes are the start code of a lossy key frame; the sizes follow it as 14-bit
        // values, with the two top bits used for scaling and masked off.
        if (d[23] != 0x9D || d[24] != 0x01 || d[25] != 0x2A)
            throw invalid_input();
        w = int(LE16(d + 26) & 0x3FFF);
        h = int(LE16(d + 28) & 0x3FFF);
        if (w == 0 || h == 0)
            throw invalid_input();
    } else if (memcmp(d + 12, "VP8L", 4) == 0) {
        // One little-endian word packs width - 1 in bits 0 to 13, height - 1 in bits 14 to 27 and
        // the alpha flag in bit 28. A 16 x 16 picture stores 15 twice.
        const uint32_t v = LE32(d + 21);
        w = int(v & 0x3FFF) + 1;
        h = int((v >> 14) & 0x3FFF) + 1;
        alpha = (v >> 28) & 1;
    } else if (memcmp(d + 12, "VP8X", 4) == 0) {
        // The extended header has its alpha flag in bit 4 of the flag byte, and stores width - 1
        // and height - 1 in 24 bits each. The height's last byte is d[29], the end of the buffer.
        alpha = (d[20] >> 4) & 1;
        w = int(LE24(d + 24)) + 1;
        h = int(LE24(d + 27)) + 1;
    } else {
        throw invalid_input();
    }
    if (alpha)
        bits = 32;
    r.Format = "WebP";
    r.Width = w;
    r.Height = h;
    r.BitsPerPixel = bits;
    r.HasAlpha = alpha;
}

void ProbeBMP(fileIn& in, XBitmapInfo& r)
{
    uint8_t b[8];
    // Skips the rest of the 14-byte file header. The info header's own size comes next and decides
    // whether the dimensions are 32-bit signed or 16-bit unsigned.
    in.skipExact(12);
    in.readExact(b, 4);
    const uint32_t headerSize = LE32(b);
    int64_t w, h;
    if (headerSize >= 40) {
        in.readExact(b, 8);
        w = int32_t(LE32(b));
        h = int32_t(LE32(b + 4));
    } else if (headerSize >= 12) {
        in.readExact(b, 4);
        w = LE16(b);
        h = LE16(b + 2);
    } else {
        throw invalid_input();
    }
    // A top-down picture stores its height negative; the smallest int has no
    // positive counterpart and is no real size.
    if (h < 0)
        h = -h;
    if (w < 0)
        w = -w;
    if (w > INT_MAX || h > INT_MAX)
        throw invalid_input();
    // Passes over the plane count, which sits between the height and the bits per pixel in both
    // layouts.
    in.skipExact(2);
    in.readExact(b, 2);
    r.Format = "BMP";
    r.Width = int(w);
    r.Height = int(h);
    r.BitsPerPixel = int(LE16(b));
    r.HasAlpha = false;
}

// Follows the header's offset to the first directory and collects size, sample bits and
// orientation from its 12-byte entries. Every number goes through u16 or u32, because the file's
// first two bytes choose the byte order.
void ProbeTIFF(fileIn& in, bool bigEndian, XBitmapInfo& r)
{
    auto u16 = [&](const uint8_t* p) { return bigEndian ? BE16(p) : LE16(p); };
    auto u32 = [&](const uint8_t* p) { return bigEndian ? BE32(p) : LE32(p); };
    if (!in.isSeekable())
        throw invalid_input();
    uint8_t b[12];
    in.readExact(b, 6);
    if (u16(b) != 42)
        throw invalid_input();
    const uint32_t ifd = u32(b + 2);
    // The header itself takes eight bytes, so a directory cannot start before offset 8.
    if (ifd <= 7)
        throw invalid_input();
    in.seek(ifd);
    in.readExact(b, 2);
    const uint32_t entries = u16(b);
    r.Format = "TIFF";
    r.Width = r.Height = 0;
    if (entries == 0)
        return;
    int width = 0, height = 0, bits = 0, orientation = 1;
    bool alpha = false;
    uint32_t bitsCount = 0, bitsOffset = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        in.readExact(b, 12);
        const uint32_t tag = u16(b), type = u16(b + 2), count = u32(b + 4);
        // An entry's value field has four bytes. One or two 16-bit values are stored in it
        // directly; three or more make it the offset of a list elsewhere. A big-endian short sits
        // in the first two bytes, so reading it as 32 bits would give 8 as 524288.
        const bool inlineShorts = type == 3 && count < 3;
        const uint32_t value = inlineShorts ? u16(b + 8) : u32(b + 8);
        switch (tag) {
        case 256:
        case 257:
            if ((type == 3 || type == 4) && count == 1)
                (tag == 256 ? width : height) = int(value);
            break;
        case 258:
            if (count >= 4)
                alpha = true;
            if (inlineShorts) {
                bits = int(u16(b + 8) + u16(b + 10));
            } else if (type == 3) {
                // The list is only noted here and read after the loop, since seeking now would
                // lose the place of the next directory entry.
                bitsCount = count;
                bitsOffset = value;
            }
            break;
        case 262:
            if (type == 3 && count == 1 && value == 4)
                alpha = true;
            break;
        case 274:
            if (type == 3 && count == 1)
                orientation = int(value);
            break;
        default:
            break;
        }
    }
    if (bitsCount) {
        // Samples per pixel is a 16-bit field, so no real picture lists more
        // sample sizes than that; the bound keeps a lying count from walking a file.
        in.seek(bitsOffset);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < std::min<uint32_t>(bitsCount, 0xFFFF); ++i) {
            in.readExact(b, 2);
            sum += u16(b);
        }
        bits = int(sum);
    }
    // Orientations 5 to 8 turn the picture by a quarter, so the size is reported as displayed: 30
    // x 20 stored becomes 20 x 30.
    if (orientation >= 5 && orientation <= 8)
        std::swap(width, height);
    r.Width = width;
    r.Height = height;
    r.BitsPerPixel = bits;
    r.HasAlpha = alpha;
}

// Picks the probe by the first two bytes; each probe then checks the rest of its own signature or
// header. Data shorter than two bytes fails in readExact and gives the empty result like any
// damaged picture.
XBitmapInfo ProbeImage(fileIn& in)
{
    XBitmapInfo r;
    try {
        uint8_t m[2];
        in.readExact(m, 2);
        if (m[0] == 'G' && m[1] == 'I')
            ProbeGIF(in, r);
        else if (m[0] == 0xFF && m[1] == 0xD8)
            ProbeJPEG(in, r);
        else if (m[0] == 0x89 && m[1] == 'P')
            ProbePNG(in, r);
        else if (m[0] == 'R' && m[1] == 'I')
            ProbeWebP(in, m, r);
        else if (m[0] == 'B' && m[1] == 'M')
            ProbeBMP(in, r);
        else if ((m[0] == 'M' && m[1] == 'M') || (m[0] == 'I' && m[1] == 'I'))
            ProbeTIFF(in, m[0] == 'M', r);
        else
            throw invalid_input();
    } catch (const invalid_input&) {
        return XBitmapInfo();
    }
    r.Type = ImageTypeFromName(r.Format);
    return r;
}

}  // namespace

XBitmapInfo GetImageInfo(const void* bytes, uint64_t size)
{
    fileInMemRef in(bytes, size);
    return ProbeImage(in);
}

XBitmapInfo GetImageInfoFromFile(const wchar_t* path)
{
    XFile f;
    if (!path || !f.OpenRead(path))
        return XBitmapInfo();
    fileInFile in(f);
    XBitmapInfo r = ProbeImage(in);
    // Cleared after the probe, which does look for transparency, to keep the header's promise that
    // files do not report it.
    r.HasAlpha = false;
    return r;
}

// The order of the names defines the type codes: the index plus one, so GIF at index 2 gives 3.
// Reordering the list would change what IsJPEGImage, IsPNGImage and ImageFileExtension compare
// with. The match is case-sensitive.
uint32_t ImageTypeFromName(const char* format)
{
    if (!format)
        return 0;
    static const char* const names[] = {"JPEG", "PNG", "GIF", "BMP", "WebP"};
    for (uint32_t i = 0; i < 5; ++i)
        if (strcmp(format, names[i]) == 0)
            return i + 1;
    return 0;
}

// Emptiness depends on Format and not on Type, because TIFF has type 0 and still gets ".tiff".
XStr ImageFileExtension(const XBitmapInfo& info)
{
    if (!info.Format)
        return XStr();
    if (info.Type == 1)
        return XStr(L".jpg");
    XStr ext(L".");
    ext.Append(XStr(info.Format, false).ToLower().p);
    return ext;
}

// Runs the full probe, so bytes that begin like a JPEG but have no readable frame header give
// false.
bool IsJPEGImage(const void* bytes, uint64_t size)
{
    return GetImageInfo(bytes, size).Type == 1;
}

bool IsPNGImage(const void* bytes, uint64_t size)
{
    return GetImageInfo(bytes, size).Type == 2;
}
