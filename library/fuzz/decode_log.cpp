// The decoder log is written by a worker while it parses an untrusted
// file, and the slot reads it back to tell an unsupported format from a
// damaged file. Whatever its bytes: one line per LF-ended piece (and a
// last piece without its LF), never an LF inside a line, and a piece of
// plain ASCII comes back as it was, less the CR before its LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "library/scan/ScanSlot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XStrList lines;
    ParseDecodeErrorLog(data, size, lines);
    int64_t line = 0;
    size_t begin = 0;
    while (begin < size) {
        size_t end = begin;
        bool ascii = true;
        while (end < size && data[end] != '\n') {
            ascii &= data[end] != 0 && data[end] < 0x80;
            ++end;
        }
        if (line >= lines.Count())
            std::abort();
        const XStr& got = lines[line];
        if (std::wcschr(got.p, L'\n'))
            std::abort();
        if (ascii) {
            size_t cut = end;
            if (cut > begin && data[cut - 1] == '\r')
                --cut;
            if (size_t(got.Length()) != cut - begin)
                std::abort();
            for (size_t i = begin; i < cut; ++i)
                if (got.p[i - begin] != wchar_t(data[i]))
                    std::abort();
        }
        IsUnsupportedFormatLine(got);
        ++line;
        begin = end + 1;
    }
    if (line != lines.Count())
        std::abort();
    return 0;
}
