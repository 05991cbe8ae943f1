// Windows bitmaps, read and written here: the format is small and every
// field of it comes from the file, so each is checked against the bytes held.
//
// Read: core (12-byte) and info headers (40 bytes and the longer V2 to V5
// forms), 1, 4 and 8 bits with a palette, 16, 24 and 32 bits (plain or with
// bit masks), RLE8 and RLE4, bottom-up and top-down rows. Written: 8-bit gray
// with a gray palette, 24-bit colour, 32-bit colour with alpha.
#include "platform/image/ImageCodecs.h"

#include <cstring>

namespace czplatform::image::detail {

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

enum : uint32_t { kRGB = 0, kRLE8 = 1, kRLE4 = 2, kBitFields = 3, kAlphaBitFields = 6 };

// One channel of a bit-mask pixel, scaled to 8 bits.
struct MaskChannel
{
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;

    void Set(uint32_t m)
    {
        mask = m;
        shift = 0;
        max = 0;
        if (!m)
            return;
        while (!(m & 1)) {
            m >>= 1;
            ++shift;
        }
        max = m;  // contiguous or not, the value range is what the mask leaves
    }
    uint8_t Get(uint32_t v) const
    {
        if (!max)
            return 0;
        const uint64_t x = (v & mask) >> shift;
        return uint8_t((x * 255 + max / 2) / max);
    }
};

struct Rgb
{
    uint8_t r, g, b;
};

uint32_t PpmToDpi(int32_t ppm)
{
    return ppm > 0 ? uint32_t(ppm * 0.0254 + 0.5) : 0;
}

// RLE8 / RLE4 into an index map (bottom-up rows as in the file); false when
// the data is damaged. Pixels the data never sets keep index 0.
bool DecodeRle(const uint8_t* p, const uint8_t* end, bool four, uint32_t width, uint32_t height,
               std::vector<uint8_t>& index)
{
    uint32_t x = 0, y = 0;
    auto put = [&](uint8_t v) {
        if (x < width && y < height)
            index[size_t(y) * width + x] = v;
        ++x;
    };
    while (p + 2 <= end) {
        const uint8_t count = p[0], value = p[1];
        p += 2;
        if (count) {
            for (unsigned i = 0; i < count && x < width; ++i)
                put(four ? uint8_t(i & 1 ? value & 0x0F : value >> 4) : value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of picture
            return true;
        } else if (value == 2) {  // move right and down
            if (p + 2 > end)
                return false;
            x += p[0];
            y += p[1];
            p += 2;
        } else {  // `value` literal pixels, padded to a 16-bit boundary
            const unsigned n = value;
            const size_t bytes = four ? (n + 1) / 2 : n;
            if (size_t(end - p) < bytes)
                return false;
            for (unsigned i = 0; i < n; ++i)
                put(four ? uint8_t(i & 1 ? p[i / 2] & 0x0F : p[i / 2] >> 4) : p[i]);
            p += bytes + (bytes & 1);
        }
        if (y >= height)
            return true;
    }
    return true;  // a missing end marker leaves the rest at index 0
}

} // namespace

bool DecodeBmp(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error)
{
    auto fail = [&](const char* why) {
        error = std::string("BMP: ") + why;
        out = Raster();
        return false;
    };
    if (size < 14 + 12 || data[0] != 'B' || data[1] != 'M')
        return fail("not a bitmap");
    const uint32_t pixelOffset = U32(data + 10);
    const uint8_t* h = data + 14;
    const uint32_t headerSize = U32(h);
    if (headerSize < 12 || headerSize > size - 14)
        return fail("header is cut short");

    int64_t width, height;
    uint32_t bpp, compression = kRGB, colorsUsed = 0;
    int32_t xppm = 0, yppm = 0;
    const bool core = headerSize < 40;
    if (core) {
        if (headerSize != 12)
            return fail("unknown header");
        width = U16(h + 4);
        height = U16(h + 6);
        bpp = U16(h + 10);
    } else {
        width = int32_t(U32(h + 4));
        height = int32_t(U32(h + 8));
        bpp = U16(h + 14);
        compression = U32(h + 16);
        xppm = int32_t(U32(h + 24));
        yppm = int32_t(U32(h + 28));
        colorsUsed = U32(h + 32);
    }
    const bool topDown = height < 0;
    if (topDown)
        height = -height;
    if (width <= 0 || height <= 0)
        return fail("picture has no pixels");
    if (!CheckSize(uint64_t(width), uint64_t(height), limits, error)) {
        out = Raster();
        return false;
    }
    const uint32_t w = uint32_t(width), hgt = uint32_t(height);

    // Bit masks: inside the longer headers, else right after a 40-byte one.
    MaskChannel red, green, blue, alphaMask;
    size_t afterHeader = 14 + size_t(headerSize);
    if (compression == kBitFields || compression == kAlphaBitFields) {
        if (bpp != 16 && bpp != 32)
            return fail("bit masks need 16 or 32 bits per pixel");
        const uint8_t* m = h + 40;
        const size_t maskBytes = compression == kAlphaBitFields ? 16 : 12;
        if (headerSize == 40) {
            if (size - afterHeader < maskBytes)
                return fail("masks are cut short");
            afterHeader += maskBytes;
        } else if (headerSize < 40 + maskBytes) {
            return fail("masks are cut short");
        }
        red.Set(U32(m));
        green.Set(U32(m + 4));
        blue.Set(U32(m + 8));
        if (maskBytes == 16 || headerSize >= 56)
            alphaMask.Set(U32(m + 12));
    } else if (compression == kRGB && bpp == 16) {
        red.Set(0x7C00);
        green.Set(0x03E0);
        blue.Set(0x001F);
    } else if (compression == kRGB && bpp == 32) {
        red.Set(0x00FF0000);
        green.Set(0x0000FF00);
        blue.Set(0x000000FF);
        // The fourth byte is alpha only when the V4/V5 header names it.
        if (headerSize >= 56)
            alphaMask.Set(U32(h + 52));
    } else if (compression == kRLE8 ? bpp != 8 : compression == kRLE4 ? bpp != 4 : compression != kRGB) {
        return fail("unsupported compression");
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return fail("unsupported bits per pixel");

    // Palette.
    std::vector<Rgb> palette;
    bool grayPalette = true;
    if (bpp <= 8) {
        const uint32_t entry = core ? 3 : 4;
        const uint32_t maxColors = 1u << bpp;
        uint32_t n = colorsUsed && colorsUsed < maxColors ? colorsUsed : maxColors;
        const size_t room = size - afterHeader;
        if (size_t(n) * entry > room)
            n = uint32_t(room / entry);
        if (n == 0)
            return fail("palette is missing");
        palette.resize(maxColors, Rgb{0, 0, 0});
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = data + afterHeader + size_t(i) * entry;
            palette[i] = Rgb{e[2], e[1], e[0]};
            if (e[0] != e[1] || e[1] != e[2])
                grayPalette = false;
        }
        afterHeader += size_t(n) * entry;
    }
    // Pixels start at the offset the file gives, or after the palette when
    // that offset is missing or points nowhere.
    size_t start = pixelOffset >= afterHeader && pixelOffset < size ? pixelOffset : afterHeader;
    if (start >= size)
        return fail("no pixel data");
    const uint8_t* pix = data + start;
    const size_t pixBytes = size - start;

    const bool alpha = alphaMask.mask != 0;
    const uint32_t channels = bpp <= 8 && grayPalette ? 1 : alpha ? 4 : 3;
    if (!AllocRaster(out, w, hgt, channels, error))
        return false;
    out.xdpi = PpmToDpi(xppm);
    out.ydpi = PpmToDpi(yppm);

    auto destRow = [&](uint32_t fileRow) -> uint8_t* {
        const uint32_t y = topDown ? fileRow : hgt - 1 - fileRow;
        return &out.pixels[size_t(y) * w * channels];
    };
    auto putIndex = [&](uint8_t* d, uint8_t idx) {
        const Rgb& c = palette[idx];
        if (channels == 1) {
            d[0] = c.r;
        } else {
            d[0] = c.r;
            d[1] = c.g;
            d[2] = c.b;
        }
    };

    if (compression == kRLE8 || compression == kRLE4) {
        if (topDown)
            return fail("compressed rows cannot run top-down");
        std::vector<uint8_t> index;
        try {
            index.assign(size_t(w) * hgt, 0);
        } catch (const std::bad_alloc&) {
            return fail("out of memory");
        }
        if (!DecodeRle(pix, pix + pixBytes, compression == kRLE4, w, hgt, index))
            return fail("compressed data is damaged");
        for (uint32_t fy = 0; fy < hgt; ++fy) {
            uint8_t* d = destRow(fy);
            const uint8_t* s = &index[size_t(fy) * w];
            for (uint32_t x = 0; x < w; ++x, d += channels)
                putIndex(d, s[x]);
        }
        return true;
    }

    const uint64_t stride = ((uint64_t(w) * bpp + 31) / 32) * 4;
    // The last row needs only its pixels, not its padding.
    const uint64_t lastRow = (uint64_t(w) * bpp + 7) / 8;
    if (stride * (hgt - 1) + lastRow > pixBytes)
        return fail("pixel data is cut short");

    bool anyAlpha = false;
    for (uint32_t fy = 0; fy < hgt; ++fy) {
        const uint8_t* s = pix + stride * fy;
        uint8_t* d = destRow(fy);
        for (uint32_t x = 0; x < w; ++x, d += channels) {
            switch (bpp) {
            case 1: putIndex(d, (s[x >> 3] >> (7 - (x & 7))) & 1); break;
            case 4: putIndex(d, x & 1 ? s[x >> 1] & 0x0F : s[x >> 1] >> 4); break;
            case 8: putIndex(d, s[x]); break;
            case 24:
                d[0] = s[3 * x + 2];
                d[1] = s[3 * x + 1];
                d[2] = s[3 * x];
                if (channels == 4)
                    d[3] = 255;
                break;
            default: {
                const uint32_t v = bpp == 16 ? U16(s + 2 * x) : U32(s + 4 * x);
                d[0] = red.Get(v);
                d[1] = green.Get(v);
                d[2] = blue.Get(v);
                if (channels == 4) {
                    d[3] = alphaMask.Get(v);
                    anyAlpha |= d[3] != 0;
                }
            }
            }
        }
    }
    // Many writers leave the alpha byte zero in opaque pictures; a picture
    // that would be wholly invisible is taken as opaque.
    if (channels == 4 && !anyAlpha)
        for (size_t i = 3; i < out.pixels.size(); i += 4)
            out.pixels[i] = 255;
    return true;
}

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

} // namespace

bool EncodeBmp(const RasterView& view, std::vector<uint8_t>& out, std::string& error)
{
    const uint32_t bpp = view.channels * 8;
    const bool alpha = view.channels == 4;
    // 32-bit pictures say where alpha lies with a V4 header.
    const uint32_t headerSize = alpha ? 108 : 40;
    const uint32_t paletteBytes = view.channels == 1 ? 256 * 4 : 0;
    const uint64_t stride = ((uint64_t(view.width) * bpp + 31) / 32) * 4;
    const uint64_t offset = 14 + headerSize + paletteBytes;
    const uint64_t total = offset + stride * view.height;
    if (total > 0xFFFFFFFFu) {
        error = "BMP: picture too large for the format";
        return false;
    }
    try {
        out.assign(size_t(total), 0);
    } catch (const std::bad_alloc&) {
        error = "BMP: out of memory";
        return false;
    }
    out[0] = 'B';
    out[1] = 'M';
    Put32(out, 2, uint32_t(total));
    Put32(out, 10, uint32_t(offset));
    Put32(out, 14, headerSize);
    Put32(out, 18, view.width);
    Put32(out, 22, view.height);  // positive: rows bottom-up
    Put16(out, 26, 1);
    Put16(out, 28, bpp);
    Put32(out, 30, alpha ? kBitFields : kRGB);
    Put32(out, 34, uint32_t(stride * view.height));
    Put32(out, 38, uint32_t(view.xdpi / 0.0254 + 0.5));
    Put32(out, 42, uint32_t(view.ydpi / 0.0254 + 0.5));
    if (view.channels == 1) {
        Put32(out, 46, 256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint8_t* e = &out[14 + headerSize + 4 * i];
            e[0] = e[1] = e[2] = uint8_t(i);
        }
    }
    if (alpha) {
        Put32(out, 54, 0x00FF0000);
        Put32(out, 58, 0x0000FF00);
        Put32(out, 62, 0x000000FF);
        Put32(out, 66, 0xFF000000);
        memcpy(&out[70], "BGRs", 4);  // sRGB, stored little-endian as 'sRGB'
    }
    const size_t srcStride = size_t(view.width) * view.channels;
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t* s = view.pixels + size_t(view.height - 1 - y) * srcStride;
        uint8_t* d = &out[size_t(offset + stride * y)];
        if (view.channels == 1) {
            memcpy(d, s, view.width);
            continue;
        }
        for (uint32_t x = 0; x < view.width; ++x, s += view.channels, d += view.channels) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            if (alpha)
                d[3] = s[3];
        }
    }
    return true;
}

} // namespace czplatform::image::detail
