// GIF through giflib: the first frame, drawn on the logical screen. Later
// frames are not read at all (an animation can hold thousands).
#include "platform/image/ImageCodecs.h"

#include <cstring>

#include <gif_lib.h>

namespace czplatform::image::detail {

namespace {

// Input callback for giflib: UserData is the MemorySource handed to DGifOpen. A count shorter than
// n tells the library that the bytes have run out.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int n)
{
    return n <= 0 ? 0 : int(static_cast<MemorySource*>(gif->UserData)->Take(out, size_t(n)));
}

// Closes the decoder on every return path of DecodeGif. The handle is null when DGifOpen failed,
// and a close error is dropped because the result is already decided by then.
struct GifCloser
{
    GifFileType* gif;
    ~GifCloser()
    {
        int err = 0;
        if (gif)
            DGifCloseFile(gif, &err);
    }
};

// GifErrorString gives null for a code it does not know, and a std::string must not be built from
// null.
std::string GifError(int code)
{
    const char* text = GifErrorString(code);
    return std::string("GIF: ") + (text ? text : "error");
}

} // namespace

// Walks the records up to the first image descriptor, picking up the transparent index from a
// graphics control extension on the way, then draws that one frame and returns.
bool DecodeGif(const uint8_t* data, size_t size, const DecodeLimits& limits, Raster& out, std::string& error)
{
    MemorySource src{data, size, 0};
    int err = 0;
    // giflib keeps the pointer to src, so src is declared before closer and thus outlives it.
    GifCloser closer{DGifOpen(&src, ReadFromMemory, &err)};
    GifFileType* gif = closer.gif;
    if (!gif) {
        error = GifError(err);
        return false;
    }
    // NO_TRANSPARENT_COLOR is -1, which no 8-bit pixel index can equal, so without a control block
    // the test in the pixel loop never skips a pixel.
    int transparentIndex = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            error = GifError(gif->Error);
            return false;
        }
        if (type == TERMINATE_RECORD_TYPE) {
            error = "GIF: no picture in the file";
            return false;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
                error = GifError(gif->Error);
                return false;
            }
            // ext[0] is the length of the sub-block and its data starts at ext + 1; the control
            // block takes four bytes.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK)
                    transparentIndex = gcb.TransparentColor;
            }
            // The remaining sub-blocks must be read until ext turns null, or the next record type
            // would be read from the middle of the extension.
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
                    error = GifError(gif->Error);
                    return false;
                }
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE)
            continue;

        if (DGifGetImageDesc(gif) == GIF_ERROR) {
            error = GifError(gif->Error);
            return false;
        }
        const GifImageDesc& desc = gif->Image;
        // The frame's own colour map wins over the one shared by the screen; a file may have
        // neither.
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!map || map->ColorCount <= 0 || !map->Colors) {
            error = "GIF: picture without colours";
            return false;
        }
        const int left = desc.Left < 0 ? 0 : desc.Left, top = desc.Top < 0 ? 0 : desc.Top;
        const int frameW = desc.Width, frameH = desc.Height;
        // With a screen 100 wide and a frame 80 wide at left 40, canvasW grows to 120, so the row
        // writes below stay inside the raster.
        uint64_t canvasW = uint64_t(gif->SWidth), canvasH = uint64_t(gif->SHeight);
        // A screen smaller than the frame (or none) is widened to hold it.
        if (frameW > 0 && uint64_t(left) + frameW > canvasW)
            canvasW = uint64_t(left) + frameW;
        if (frameH > 0 && uint64_t(top) + frameH > canvasH)
            canvasH = uint64_t(top) + frameH;
        if (frameW <= 0 || frameH <= 0 || !CheckSize(canvasW, canvasH, limits, error) ||
            !CheckSize(uint64_t(frameW), uint64_t(frameH), limits, error)) {
            if (error.empty())
                error = "GIF: empty frame";
            return false;
        }
        // Pixels outside the frame are never drawn, so a frame that does not cover the canvas
        // needs an alpha channel even without a transparent index.
        const bool covers = left == 0 && top == 0 && uint64_t(frameW) == canvasW && uint64_t(frameH) == canvasH;
        const bool alpha = transparentIndex != NO_TRANSPARENT_COLOR || !covers;
        const uint32_t channels = alpha ? 4 : 3;
        if (!AllocRaster(out, uint32_t(canvasW), uint32_t(canvasH), channels, error))
            return false;
        std::vector<GifPixelType> line(static_cast<size_t>(frameW));
        // Interlaced frames come in four passes of rows.
        static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int first = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
            // For an interlaced frame 10 rows high the passes give rows 0 and 8, then 4, then 2
            // and 6, then 1, 3, 5, 7 and 9.
            for (int y = first; y < frameH; y += step) {
                if (DGifGetLine(gif, line.data(), frameW) == GIF_ERROR) {
                    error = GifError(gif->Error);
                    // A frame that breaks off midway is refused whole; the rows already drawn are
                    // dropped.
                    out = Raster();
                    return false;
                }
                uint8_t* row = &out.pixels[(size_t(top) + y) * canvasW * channels + size_t(left) * channels];
                for (int x = 0; x < frameW; ++x, row += channels) {
                    const int index = line[size_t(x)];
                    if (index == transparentIndex)
                        continue;  // stays transparent (zero)
                    // An index beyond the colour map takes colour 0 instead of reading past the
                    // table: index 9 with a 4-colour map, for instance.
                    const GifColorType& col = map->Colors[index < map->ColorCount ? index : 0];
                    row[0] = col.Red;
                    row[1] = col.Green;
                    row[2] = col.Blue;
                    if (alpha)
                        row[3] = 255;
                }
            }
        }
        return true;
    }
}

} // namespace czplatform::image::detail
