// A journal beside a user's file is read back by every open of the file:
// its bytes may be torn, bent or not a journal at all. Parsing must never
// read outside them, and what it hands on must lie within them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/files/XFileJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    JournalContents c;
    if (!ParseJournal(bytes, c))
        return 0;
    if (c.undoneFrom > c.records.size() || c.end > bytes.size() || c.marksAt > bytes.size())
        abort();
    for (const JournalContents::Record& r : c.records) {
        if (r.at > bytes.size() || r.fixed.size() > bytes.size() - r.at ||
            r.reservedAt > bytes.size() || r.reservedLength > bytes.size() - r.reservedAt)
            abort();
    }
    return 0;
}
