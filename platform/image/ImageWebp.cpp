// WebP through libwebp; of an animation the first frame, placed on its canvas.
#include "platform/image/ImageCodecs.h"

#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

namespace czplatform::image::detail {

namespace {

// Decodes one complete WebP bitstream straight into pixels the caller has already allocated. The
// flag must agree with out.channels, true for 4 and false for 3, because the stride is computed
// from the latter.
bool DecodeStill(const uint8_t* data, size_t size, bool alpha, Raster& out, std::string& error)
{
    const size_t stride = size_t(out.width) * out.channels;
    const uint8_t* ok = alpha ? WebPDecodeRGBAInto(data, size, out.pixels.data(), out.pixels.size(), int(stride))
                              : WebPDecodeRGBInto(data, size, out.pixels.data(), out.pixels.size(), int(stride));
    if (!ok) {
        error = "WebP: picture data could not be decoded";
        return false;
    }
    return true;
}

// Releases the libwebp objects on every return path of DecodeWebp. The iterator has to go before
// the demuxer it came from, and only after a frame was really fetched.
struct DemuxCloser
{
    WebPDemuxer* demux;
    WebPIterator iter;
    bool haveFrame = false;
    ~DemuxCloser()
    {
        if (haveFrame)
            WebPDemuxReleaseIterator(&iter);
        WebPDemuxDelete(demux);
    }
};

} // namespace

bool DecodeWebp(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error)
{
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
        error = "WebP: header could not be read";
        return false;
    }
    // libwebp reports signed sizes; a negative one becomes 0 here instead of wrapping to a huge
    // unsigned value.
    if (!CheckSize(uint64_t(features.width > 0 ? features.width : 0),
                   uint64_t(features.height > 0 ? features.height : 0), limits, error))
        return false;
    if (!features.has_animation) {
        const uint32_t channels = features.has_alpha ? 4 : 3;
        if (!AllocRaster(out, uint32_t(features.width), uint32_t(features.height), channels, error))
            return false;
        if (!DecodeStill(data, size, features.has_alpha, out, error)) {
            out = Raster();
            return false;
        }
        return true;
    }

    WebPData whole{data, size};
    // The demuxer refers to the caller's bytes without copying them, so they must stay alive as
    // long as d.
    DemuxCloser d{WebPDemux(&whole), {}};
    if (!d.demux) {
        error = "WebP: animation could not be read";
        return false;
    }
    const uint32_t canvasW = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_WIDTH);
    const uint32_t canvasH = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_HEIGHT);
    if (!CheckSize(canvasW, canvasH, limits, error))
        return false;
    // Frames are numbered from 1; 0 would ask for the last one.
    if (!WebPDemuxGetFrame(d.demux, 1, &d.iter)) {
        error = "WebP: animation without frames";
        return false;
    }
    d.haveFrame = true;
    const WebPIterator& it = d.iter;
    // Keeps the row copy below inside the canvas. The sums are made in 64 bits: offset 10 plus
    // width 8 gives 18, refused on a canvas 16 wide.
    if (it.width <= 0 || it.height <= 0 || it.x_offset < 0 || it.y_offset < 0 ||
        uint64_t(it.x_offset) + uint64_t(it.width) > canvasW || uint64_t(it.y_offset) + uint64_t(it.height) > canvasH) {
        error = "WebP: frame lies outside its canvas";
        return false;
    }
    Raster frame;
    if (!AllocRaster(frame, uint32_t(it.width), uint32_t(it.height), 4, error) ||
        !AllocRaster(out, canvasW, canvasH, 4, error))
        return false;
    if (!DecodeStill(it.fragment.bytes, it.fragment.size, true, frame, error)) {
        out = Raster();
        return false;
    }
    // With a canvas 16 wide and offsets 2, 1, the first row lands at byte (1 x 16 + 2) x 4 = 72.
    for (int y = 0; y < it.height; ++y)
        memcpy(&out.pixels[(size_t(it.y_offset) + y) * canvasW * 4 + size_t(it.x_offset) * 4],
               &frame.pixels[size_t(y) * it.width * 4], size_t(it.width) * 4);
    return true;
}

} // namespace czplatform::image::detail
