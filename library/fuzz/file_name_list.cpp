// "FileNameList.bin" and the other 16-bit text lists come from the disk,
// possibly cut short or damaged: whatever entries parse must survive a write
// and a second read (into pooled paths) unchanged (keys, both times and
// every path unit), and the plain list reader must agree with itself the
// same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "library/database/DatabaseFiles.h"
#include "library/database/TextList16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FileNameEntryList first;
    uint32_t next = 0;
    ParseFileNameList(data, size, first, next);
    XMem written;
    BuildFileNameList(first, next, written);
    // The second read puts its paths in pooled blocks: it must give what
    // owned paths give.
    FileNameEntryList second;
    second.PooledPaths = true;
    uint32_t next2 = 1;
    ParseFileNameList(written.ptr, size_t(written.size), second, next2);
    if (next2 != next || second.Count() != first.Count())
        abort();
    for (int64_t i = 0; i < first.Count(); ++i) {
        const FileNameEntry* a = first.GetAt(i);
        const FileNameEntry* b = second.GetAt(i);
        if (a->FileKey != b->FileKey || a->FileModTime != b->FileModTime || a->FileCreateTime != b->FileCreateTime ||
            a->Path.NumChars != b->Path.NumChars || std::wcscmp(a->Path.p, b->Path.p) != 0)
            abort();
    }

    XStrList lines;
    ParseText16List(data, size, lines);
    const std::string again = BuildText16List(lines);
    XStrList lines2;
    ParseText16List(again.data(), again.size(), lines2);
    if (lines2.Count() != lines.Count())
        abort();
    for (int64_t i = 0; i < lines.Count(); ++i)
        if (std::wcscmp(lines[i].p, lines2[i].p) != 0)
            abort();
    return 0;
}
