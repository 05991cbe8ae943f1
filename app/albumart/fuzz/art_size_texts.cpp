// The album art options read their two cover limits from pop-up texts the
// user may type into, and show what the settings hold as texts again.  Any
// text reads as a number within int32; a stored number of 1 or more shows
// as a text that reads back as that number, and anything else as the
// default; showing what was read and reading it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/albumart/AlbumArtSizeTexts.h"

namespace {

void CheckShown(std::string (*shown)(int32_t), int32_t stored, int32_t defaultValue)
{
    const std::string text = shown(stored);
    const int32_t read = LeadingNumber(text);
    if (read != (stored < 1 ? defaultValue : stored))
        abort();
    if (shown(read) != text)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int32_t typed = LeadingNumber(text);
    CheckShown(ArtSizeText, typed, 1000);
    CheckShown(ArtKBText, typed, 500);
    // A number as the settings file may hold it, damaged or not.
    if (size >= 4) {
        int32_t stored;
        std::memcpy(&stored, data, 4);
        CheckShown(ArtSizeText, stored, 1000);
        CheckShown(ArtKBText, stored, 500);
    }
    return 0;
}
