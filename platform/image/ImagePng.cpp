// PNG through libpng. Errors leave by longjmp, as with libjpeg.
#include "platform/image/ImageCodecs.h"

#include <csetjmp>
#include <cstring>
#include <memory>

#include <png.h>

namespace czplatform::image::detail {

namespace {

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n)
{
    if (static_cast<MemorySource*>(png_get_io_ptr(png))->Take(out, n) != n)
        png_error(png, "file is cut short");
}

struct Context
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    MemorySource source{};
    std::vector<png_bytep> rows;
    std::string message;
};

// C is the context the error pointer was made with (Context for a read,
// WriteContext for a write).
template <class C>
void OnErrorOf(png_structp png, png_const_charp text)
{
    C* c = static_cast<C*>(png_get_error_ptr(png));
    c->message = text ? text : "error";
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Runs under libpng's longjmp: no object of its own needs destroying, and
// what must survive an error lives in the context; messages go to c->message.
bool Read(Context* c, const DecodeLimits& limits, Raster& out)
{
    if (setjmp(png_jmpbuf(c->png)))
        return false;
    png_set_read_fn(c->png, &c->source, ReadFromMemory);
    // libpng's own limits: the size it accepts from the header, and what one
    // chunk (a compressed profile or text) may expand to or how many of the
    // small ancillary chunks it keeps.
    const png_uint_32 side = limits.maxSide > 0x7FFFFFFF ? 0x7FFFFFFF : limits.maxSide;
    png_set_user_limits(c->png, side, side);
    png_set_chunk_malloc_max(c->png, png_alloc_size_t(limits.maxLibraryMemory > (64u << 20) ? (64u << 20)
                                                                                          : limits.maxLibraryMemory));
    png_set_chunk_cache_max(c->png, 256);
    png_read_info(c->png, c->info);

    const png_uint_32 width = png_get_image_width(c->png, c->info);
    const png_uint_32 height = png_get_image_height(c->png, c->info);
    if (!CheckSize(width, height, limits, c->message))
        return false;
    const int colorType = png_get_color_type(c->png, c->info);
    const int depth = png_get_bit_depth(c->png, c->info);
    const bool transparent = png_get_valid(c->png, c->info, PNG_INFO_tRNS) != 0;
    if (depth == 16)
        png_set_scale_16(c->png);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(c->png);
    if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(c->png);
    if (transparent)
        png_set_tRNS_to_alpha(c->png);
    // Gray with alpha is held as RGBA: the kit's gray pictures have no alpha.
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0 && (transparent || (colorType & PNG_COLOR_MASK_ALPHA)))
        png_set_gray_to_rgb(c->png);
    png_set_interlace_handling(c->png);
    png_read_update_info(c->png, c->info);

    const uint32_t channels = png_get_channels(c->png, c->info);
    if ((channels != 1 && channels != 3 && channels != 4) || png_get_bit_depth(c->png, c->info) != 8)
        png_error(c->png, "unexpected pixel layout");
    if (!AllocRaster(out, width, height, channels, c->message))
        return false;
    c->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        c->rows[y] = &out.pixels[size_t(y) * width * channels];
    png_read_image(c->png, c->rows.data());

    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(c->png, c->info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        out.xdpi = uint32_t(xppm * 0.0254 + 0.5);
        out.ydpi = uint32_t(yppm * 0.0254 + 0.5);
    }
    // The chunks after the picture data are not read: the pixels are all there.
    return true;
}

void WriteToMemory(png_structp png, png_bytep data, png_size_t n)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    // No exception may cross libpng's C frames.
    try {
        out->insert(out->end(), data, data + n);
    } catch (...) {
        png_error(png, "out of memory");
    }
}

void FlushMemory(png_structp) {}

struct WriteContext
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;
    std::string message;
};

// Runs under libpng's longjmp, as Read does.
bool Write(WriteContext* c, const RasterView& view, std::vector<uint8_t>& out)
{
    if (setjmp(png_jmpbuf(c->png)))
        return false;
    png_set_write_fn(c->png, &out, WriteToMemory, FlushMemory);
    const int colorType = view.channels == 1   ? PNG_COLOR_TYPE_GRAY
                          : view.channels == 3 ? PNG_COLOR_TYPE_RGB
                                               : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(c->png, c->info, view.width, view.height, 8, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (view.xdpi && view.ydpi)
        png_set_pHYs(c->png, c->info, png_uint_32(view.xdpi / 0.0254 + 0.5), png_uint_32(view.ydpi / 0.0254 + 0.5),
                     PNG_RESOLUTION_METER);
    c->rows.resize(view.height);
    for (uint32_t y = 0; y < view.height; ++y)
        c->rows[y] = const_cast<png_bytep>(view.pixels + size_t(y) * view.width * view.channels);
    png_set_rows(c->png, c->info, c->rows.data());
    png_write_png(c->png, c->info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

} // namespace

bool EncodePng(const RasterView& view, std::vector<uint8_t>& out, std::string& error)
{
    out.clear();
    if (view.channels != 1 && view.channels != 3 && view.channels != 4) {
        error = "PNG: unexpected pixel layout";
        return false;
    }
    auto c = std::make_unique<WriteContext>();
    c->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, c.get(), OnErrorOf<WriteContext>, OnWarning);
    c->info = c->png ? png_create_info_struct(c->png) : nullptr;
    if (!c->info) {
        png_destroy_write_struct(&c->png, nullptr);
        error = "PNG: out of memory";
        return false;
    }
    const bool ok = Write(c.get(), view, out);
    png_destroy_write_struct(&c->png, &c->info);
    if (!ok) {
        error = "PNG: " + c->message;
        out.clear();
    }
    return ok;
}

bool DecodePng(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error)
{
    auto c = std::make_unique<Context>();
    c->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, c.get(), OnErrorOf<Context>, OnWarning);
    c->info = c->png ? png_create_info_struct(c->png) : nullptr;
    if (!c->info) {
        png_destroy_read_struct(&c->png, nullptr, nullptr);
        error = "PNG: out of memory";
        return false;
    }
    c->source = MemorySource{data, size, 0};
    const bool ok = Read(c.get(), limits, out);
    png_destroy_read_struct(&c->png, &c->info, nullptr);
    if (!ok) {
        error = "PNG: " + c->message;
        out = Raster();
    }
    return ok;
}

} // namespace czplatform::image::detail
