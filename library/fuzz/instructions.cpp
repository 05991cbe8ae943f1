// The worker reads its instructions file from the temporary folder, where
// anything may have been left or put: whatever three lines it takes, the
// slot's writer gives a file that reads back as the same three lines
// (every unit of the paths kept), and the writer refuses what it could not
// read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "library/scan/ResultFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XStr music, result, mode;
    if (!ParseInstructions(data, size, music, result, mode))
        return 0;
    if (music.IsEmpty() || result.IsEmpty() || mode.IsEmpty())
        std::abort();  // the lines handed on are never empty
    std::string written;
    if (!BuildInstructions(written, music.p, result.p, mode.p))
        std::abort();  // a line read from a file fits on a line
    XStr music2, result2, mode2;
    if (!ParseInstructions(written.data(), written.size(), music2, result2, mode2) ||
        std::wcscmp(music.p, music2.p) != 0 || std::wcscmp(result.p, result2.p) != 0 ||
        std::wcscmp(mode.p, mode2.p) != 0)
        std::abort();
    std::string again;
    if (!BuildInstructions(again, music2.p, result2.p, mode2.p) || again != written)
        std::abort();
    return 0;
}
