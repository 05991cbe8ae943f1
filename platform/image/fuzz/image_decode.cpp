// Decodes arbitrary bytes as a picture of any format the kit reads; what
// decodes is scaled down, written as a bitmap and read back, which must give
// the same size.
#include "platform/image/Image.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace czplatform::image;
    DecodeLimits limits;
    // Small caps keep each run short; the checks are the same at any size.
    limits.maxPixels = 4'000'000;
    limits.maxLibraryMemory = 64u << 20;
    Image img;
    if (!img.Decode(data, size, FormatUnknown, limits))
        return 0;
    if (img.Width() == 0 || img.Height() == 0 || img.Pixels().size() != size_t(img.Width()) * img.Height() * img.Channels())
        abort();
    const uint32_t w = img.Width() > 16 ? 16 : img.Width(), h = img.Height() > 16 ? 16 : img.Height();
    if (!img.Resample(w, h, Filter::Bicubic))
        abort();
    std::vector<uint8_t> bmp;
    if (!img.Encode(bmp, FormatBMP))
        abort();
    Image back;
    if (!back.Decode(bmp.data(), bmp.size(), FormatBMP) || back.Width() != w || back.Height() != h)
        abort();
    return 0;
}
