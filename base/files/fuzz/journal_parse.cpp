// A journal beside a user's file is read back by every open of the file:
// its bytes may be torn, bent or not a journal at all. Parsing must never
// read outside them, what it hands on must lie within them, and what it
// reads, laid out again as a writer lays a journal out, must read back the
// same (no field read that the writer's layout cannot carry, none lost).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/files/XFileJournal.h"

namespace {

bool SameNote(const JournalContents::Note& a, const JournalContents::Note& b)
{
    return a.seq == b.seq && a.pending == b.pending && a.size == b.size && a.lo == b.lo && a.hi == b.hi &&
           a.mtimeSec == b.mtimeSec && a.ctimeSec == b.ctimeSec && a.mtimeNsec == b.mtimeNsec &&
           a.ctimeNsec == b.ctimeNsec && a.records == b.records && a.vouched == b.vouched && a.bytesAt == b.bytesAt &&
           a.bytesLength == b.bytesLength && a.bytesCrc == b.bytesCrc;
}

bool SameRecord(const JournalContents::Record& a, const JournalContents::Record& b)
{
    return a.type == b.type && a.at == b.at && a.fixed == b.fixed && a.reservedAt == b.reservedAt &&
           a.reservedLength == b.reservedLength;
}

bool Same(const JournalContents& a, const JournalContents& b)
{
    if (a.records.size() != b.records.size())
        return false;
    for (size_t i = 0; i < a.records.size(); ++i)
        if (!SameRecord(a.records[i], b.records[i]))
            return false;
    return a.kind == b.kind && a.format == b.format && a.dev == b.dev && a.ino == b.ino && a.hasBirth == b.hasBirth &&
           a.birthSec == b.birthSec && a.birthNsec == b.birthNsec && a.sizeAtStart == b.sizeAtStart &&
           a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.ctimeSec == b.ctimeSec &&
           a.ctimeNsec == b.ctimeNsec && a.boot == b.boot && a.nonce == b.nonce && a.name == b.name &&
           SameNote(a.note, b.note) && a.notesAt == b.notesAt && a.marksAt == b.marksAt && a.markSeq == b.markSeq &&
           a.undoneFrom == b.undoneFrom && a.end == b.end && a.damaged == b.damaged;
}

}  // namespace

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
    const std::string again = JournalBytes(c);
    JournalContents d;
    if (!ParseJournal(again, d) || !Same(c, d) || JournalBytes(d) != again)
        abort();
    return 0;
}
