// A window's saved frame ("autosave-size-<class>") is a text of the user
// defaults, which any program of the user may have changed.  A frame that
// is taken has finite numbers within the limit and a size above 0; written
// back it reads as the same frame truncated toward zero, as the writer
// keeps it, and that text is written again unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/host/SNCPanelHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1024)
        return 0;
    const std::optional<czui::UiRect> frame = ParseSavedFrame(std::string(reinterpret_cast<const char*>(data), size));
    if (!frame)
        return 0;
    const czui::UiRect& r = *frame;
    for (const double v : {r.x, r.y, r.w, r.h})
        if (!std::isfinite(v) || std::fabs(v) > 65535)
            abort();
    if (!(r.w > 0) || !(r.h > 0))
        abort();
    const std::string text = SavedFrameText(r);
    const std::optional<czui::UiRect> again = ParseSavedFrame(text);
    const czui::UiRect truncated{std::trunc(r.x), std::trunc(r.y), std::trunc(r.w), std::trunc(r.h)};
    if (truncated.w < 1 || truncated.h < 1) {
        // A frame narrower than a pixel is no frame once truncated.
        if (again)
            abort();
        return 0;
    }
    if (!again || !(*again == truncated) || SavedFrameText(*again) != text)
        abort();
    return 0;
}
