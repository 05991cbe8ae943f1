// The worker reads its instructions file from the temporary folder, where
// anything may have been left or put: whatever groups of three lines it
// takes, the slot's writer gives a file that reads back as the same groups
// (every unit of the paths kept), and the writer refuses what it could not
// read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "library/scan/ResultFile.h"

namespace {

bool Same(const XStr& a, const XStr& b)
{
    return std::wcscmp(a.p, b.p) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<Instruction> read;
    if (!ParseInstructions(data, size, read))
        return 0;
    std::string written;
    for (const Instruction& in : read) {
        if (in.MusicPath.IsEmpty() || in.ResultPath.IsEmpty() || in.Mode.IsEmpty())
            std::abort();  // the lines handed on are never empty
        if (!AppendInstructions(written, in.MusicPath.p, in.ResultPath.p, in.Mode.p))
            std::abort();  // a line read from a file fits on a line
    }
    std::vector<Instruction> again;
    if (!ParseInstructions(written.data(), written.size(), again) || again.size() != read.size())
        std::abort();
    for (size_t i = 0; i < read.size(); ++i)
        if (!Same(read[i].MusicPath, again[i].MusicPath) || !Same(read[i].ResultPath, again[i].ResultPath) ||
            !Same(read[i].Mode, again[i].Mode))
            std::abort();
    std::string rewritten;
    for (const Instruction& in : again)
        if (!AppendInstructions(rewritten, in.MusicPath.p, in.ResultPath.p, in.Mode.p))
            std::abort();
    if (rewritten != written)
        std::abort();
    return 0;
}
