// JPEG through libjpeg(-turbo). Its errors leave by longjmp, so the functions
// that call it keep everything that must survive an error in a context object
// behind a pointer that does not change after setjmp.
#include "platform/image/ImageCodecs.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>

namespace czplatform::image::detail {

namespace {

// A progressive file may repeat scans without end, each pass over the whole
// picture; real encoders use a dozen or so.
constexpr int kMaxScans = 500;

struct ErrorManager
{
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnError(j_common_ptr cinfo)
{
    ErrorManager* em = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, em->message);
    longjmp(em->jump, 1);
}

// Warnings (a cut file, corrupt entropy data) are not printed; libjpeg goes on
// and fills what is missing, as the picture still shows.
void OnMessage(j_common_ptr, int) {}

struct ScanGuard
{
    jpeg_progress_mgr pub;
    ErrorManager* err;
};

void OnProgress(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor)
        return;
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        ErrorManager* em = reinterpret_cast<ScanGuard*>(cinfo->progress)->err;
        snprintf(em->message, sizeof em->message, "JPEG has more than %d scans", kMaxScans);
        longjmp(em->jump, 1);
    }
}

struct DecodeContext
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    ScanGuard guard;
    bool created = false;
    std::vector<uint8_t> cmyk;  // one row when the file holds CMYK
    std::string reason;         // a refusal of ours (size, memory)
};

uint32_t DotsPerInch(unsigned unit, unsigned density)
{
    if (unit == 1)
        return density;
    if (unit == 2)  // dots per centimetre
        return uint32_t(density * 2.54 + 0.5);
    return 0;
}

// Runs under libjpeg's longjmp: what must survive an error lives in the
// context; CheckSize and AllocRaster write their reasons into c->reason.
bool Read(DecodeContext* c, const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out)
{
    jpeg_decompress_struct* const ci = &c->cinfo;
    if (setjmp(c->err.jump))
        return false;
    jpeg_create_decompress(ci);
    c->created = true;
    ci->mem->max_memory_to_use = long(limits.maxLibraryMemory);
    c->guard.pub.progress_monitor = OnProgress;
    c->guard.err = &c->err;
    ci->progress = &c->guard.pub;
    jpeg_mem_src(ci, data, static_cast<unsigned long>(size));
    jpeg_read_header(ci, TRUE);

    if (!CheckSize(ci->image_width, ci->image_height, limits, c->reason))
        return false;
    const bool inkColours = ci->jpeg_color_space == JCS_CMYK || ci->jpeg_color_space == JCS_YCCK;
    if (ci->jpeg_color_space == JCS_GRAYSCALE)
        ci->out_color_space = JCS_GRAYSCALE;
    else if (inkColours)
        ci->out_color_space = JCS_CMYK;
    else
        ci->out_color_space = JCS_RGB;
    jpeg_start_decompress(ci);

    const uint32_t channels = ci->out_color_space == JCS_GRAYSCALE ? 1 : 3;
    if (!AllocRaster(out, ci->output_width, ci->output_height, channels, c->reason))
        return false;
    if (inkColours)
        c->cmyk.resize(size_t(ci->output_width) * 4);
    const size_t stride = size_t(ci->output_width) * channels;
    while (ci->output_scanline < ci->output_height) {
        uint8_t* row = &out.pixels[ci->output_scanline * stride];
        JSAMPROW rows[1] = {inkColours ? c->cmyk.data() : row};
        if (jpeg_read_scanlines(ci, rows, 1) != 1)
            break;
        if (inkColours) {
            // Adobe writes the inks inverted (0 = full ink); others plainly.
            const bool inverted = ci->saw_Adobe_marker;
            const uint8_t* s = c->cmyk.data();
            for (uint32_t x = 0; x < ci->output_width; ++x, s += 4, row += 3) {
                unsigned cc = s[0], m = s[1], y = s[2], k = s[3];
                if (!inverted) {
                    cc = 255 - cc;
                    m = 255 - m;
                    y = 255 - y;
                    k = 255 - k;
                }
                row[0] = uint8_t((cc * k + 127) / 255);
                row[1] = uint8_t((m * k + 127) / 255);
                row[2] = uint8_t((y * k + 127) / 255);
            }
        }
    }
    if (ci->saw_JFIF_marker) {
        out.xdpi = DotsPerInch(ci->density_unit, ci->X_density);
        out.ydpi = DotsPerInch(ci->density_unit, ci->Y_density);
    }
    // The trailer is not read: a picture whose rows are all there is kept even
    // when bytes after them are damaged.
    return true;
}

} // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error)
{
    auto c = std::make_unique<DecodeContext>();
    c->cinfo.err = jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = OnError;
    c->err.pub.emit_message = OnMessage;
    c->err.message[0] = 0;
    const bool ok = Read(c.get(), data, size, limits, out);
    if (c->created)
        jpeg_destroy_decompress(&c->cinfo);
    if (!ok) {
        error = "JPEG: " + (c->reason.empty() ? std::string(c->err.message) : c->reason);
        out = Raster();
    }
    return ok;
}

namespace {

struct EncodeContext
{
    jpeg_compress_struct cinfo;
    ErrorManager err;
    bool created = false;
    unsigned char* buffer = nullptr;  // malloc'ed by libjpeg's memory destination
    unsigned long length = 0;
    std::vector<uint8_t> row;
};

bool Write(EncodeContext* c, const RasterView& view, uint32_t quality)
{
    jpeg_compress_struct* const ci = &c->cinfo;
    if (setjmp(c->err.jump))
        return false;
    jpeg_create_compress(ci);
    c->created = true;
    jpeg_mem_dest(ci, &c->buffer, &c->length);
    const bool gray = view.channels == 1;
    ci->image_width = view.width;
    ci->image_height = view.height;
    ci->input_components = gray ? 1 : 3;
    ci->in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(ci);
    jpeg_set_quality(ci, int(quality < 1 ? 1 : quality > 100 ? 100 : quality), TRUE);
    ci->write_JFIF_header = TRUE;
    ci->density_unit = 1;  // dots per inch
    ci->X_density = uint16_t(view.xdpi > 65535 ? 65535 : view.xdpi);
    ci->Y_density = uint16_t(view.ydpi > 65535 ? 65535 : view.ydpi);
    jpeg_start_compress(ci, TRUE);
    if (view.channels == 4)
        c->row.resize(size_t(view.width) * 3);
    const size_t stride = size_t(view.width) * view.channels;
    while (ci->next_scanline < ci->image_height) {
        const uint8_t* src = view.pixels + ci->next_scanline * stride;
        if (view.channels == 4) {
            FlattenRow(src, view.width, 4, c->row.data());
            src = c->row.data();
        }
        JSAMPROW rows[1] = {const_cast<JSAMPLE*>(src)};
        jpeg_write_scanlines(ci, rows, 1);
    }
    jpeg_finish_compress(ci);
    return true;
}

} // namespace

bool EncodeJpeg(const RasterView& view, uint32_t quality, std::vector<uint8_t>& out, std::string& error)
{
    auto c = std::make_unique<EncodeContext>();
    c->cinfo.err = jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = OnError;
    c->err.pub.emit_message = OnMessage;
    c->err.message[0] = 0;
    const bool ok = Write(c.get(), view, quality);
    if (c->created)
        jpeg_destroy_compress(&c->cinfo);
    if (ok)
        out.assign(c->buffer, c->buffer + c->length);
    else
        error = std::string("JPEG: ") + c->err.message;
    free(c->buffer);
    return ok;
}

} // namespace czplatform::image::detail
