// The probe takes embedded pictures and cover files from anywhere: any bytes
// must give a result or the empty one, and a result must be plausible.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tags/picture/ImageInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XBitmapInfo i = GetImageInfo(data, size);
    if (!i.Format && (i.Type || i.Width || i.Height || i.BitsPerPixel || i.HasAlpha))
        abort();
    if (i.Format && ImageFileExtension(i).IsEmpty())
        abort();
    return 0;
}
