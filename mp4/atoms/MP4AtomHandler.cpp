/*
 * Splits MP4 data into atoms in two ways. For a range of a file, Open stores the range and the
 * descriptor and runs ScanFile, which records the place and size of each top-level atom but loads
 * no payload. MP4Atom::ReadData fetches the bytes later through the handler it points to, so an
 * atom is of use while that handler is open and its list uncleared. For a buffer in memory,
 * MP4AtomList::Initialize copies each child's payload, so its records do not depend on the buffer
 * afterwards.
 */
#include "mp4/atoms/MP4AtomHandler.h"

#include <cstring>

#include "mp4/stream/Mp4Stream.h"

using lib4pm::load_u16be;
using lib4pm::load_u32be;
using lib4pm::load_u64be;

namespace {

constexpr const char* kScan = "ScanFile";

uint32_t LoadType(const uint8_t* p)
{
    // The copied number equals MP4Type's on a little-endian machine: "moov" gives 0x766F6F6D in
    // both.
    uint32_t t;
    memcpy(&t, p, 4);
    return t;   // the file's bytes in order: first character lowest
}

XStr TypeText(uint32_t type)
{
    char c[5] = {char(type), char(type >> 8), char(type >> 16), char(type >> 24), 0};
    return XStr::FromAnsiBytes(c, 4);
}

} // namespace

// ---------------------------------------------------------------- MP4Atom

uint64_t MP4Atom::DataPosition() const { return (handler ? handler->base : 0) + dataOffset; }

// With a 100-byte atom (92 of payload) and a 50-byte buffer, requireAll gives 0 and otherwise the
// first 50 bytes are read. Stored positions are relative, so the handler's base is added back
// here.
uint64_t MP4Atom::ReadData(void* buffer, uint64_t bufferSize, bool withHeader, bool requireAll)
{
    if (!handler || !buffer)
        return 0;
    uint64_t n = withHeader ? size : payloadSize;
    if (n > bufferSize) {
        if (requireAll)
            return 0;
        n = bufferSize;
    }
    uint64_t got = 0;
    uint64_t from = handler->base + (withHeader ? position : dataOffset);
    if (!handler->file.ReadFull(from, buffer, n, &got))
        return 0;
    return got;
}

// ---------------------------------------------------------------- MP4AtomHandler

bool MP4AtomHandler::Open(int descriptor, const STNStdReport* report, uint64_t rangeBase, uint64_t rangeLength)
{
    sink = report ? *report : STNStdReport{};
    base = rangeBase;
    length = rangeLength;
    file.Attach(descriptor);
    return ScanFile();
}

void MP4AtomHandler::Close()
{
    // The atoms point to this handler, so they go before its file is closed.
    ClearAtoms();
    file.Close();
    sink = STNStdReport{};
}

// False means that the size could not be read or the range start not reached. Damage met later
// ends the scan with true, and the atoms found up to there stay listed.
bool MP4AtomHandler::ScanFile()
{
    ReportTraceScope trace(&sink, kScan);
    bool error = false;
    int64_t fileSize = file.GetSize(&error);
    if (error || fileSize < 0) {
        LogError(L"Error reading File Size.", &sink, kScan);
        return false;
    }
    if (fileSize == 0)
        return true;
    ClearAtoms();
    if (!file.Seek(int64_t(base), 0)) {
        LogError(L"Error Setting File Position to chunk begin.", &sink, kScan);
        return false;
    }
    // A given length ends the scan here when it is 0. An open-ended range ends when base is at or
    // past the file's end, which also keeps the subtraction below from wrapping.
    if (length != ~uint64_t(0) ? length == 0 : base >= uint64_t(fileSize))
        return true;
    uint64_t remaining = length != ~uint64_t(0) ? length : uint64_t(fileSize) - base;
    uint64_t pos = base;
    bool seenMoov = false, seenMdat = false;
    for (;;) {
        uint8_t header[16];
        uint64_t got = 0;
        if (!file.ReadFull(pos, header, 8, &got) || got < 8) {
            LogError(L"File error reading chunk.", &sink, kScan);
            return true;
        }
        uint64_t size = load_u32be(header);
        const uint32_t type = LoadType(header + 4);
        bool is64 = false;
        // A size field of 1 says that the real size is a 64-bit number after the type, which makes
        // the header 16 bytes long.
        if (size == 1) {
            if (!file.ReadFull(pos + 8, header + 8, 8, &got) || got < 8) {
                LogError(L"File error reading chunk.", &sink, kScan);
                return true;
            }
            size = load_u64be(header + 8);
            is64 = true;
        }
        const uint64_t headerLength = is64 ? 16 : 8;
        // A stated 500 with 300 left becomes 300; without the cut, remaining would wrap below zero
        // at the end of the loop.
        if (size > remaining) {
            LogInformation(L"Error Chunk is out of file.", &sink, kScan);
            size = remaining;
        }
        // An "mdat" of size 0 runs to the end of the range. Any other atom of size 0 is listed and
        // then ends the scan, since pos could not advance.
        if (size == 0 && type == MP4Type("mdat"))
            size = remaining;
        const uint64_t payload = size > headerLength ? size - headerLength : 0;
        if (type == 0 && payload == 0 && seenMoov && seenMdat)
            return true;   // zeros after the content end it
        seenMoov = seenMoov || type == MP4Type("moov");
        seenMdat = seenMdat || type == MP4Type("mdat");
        XStr line(L"  Got Chunk '");
        line.Append(TypeText(type).p);
        line.Append(L"'  Length: ");
        line.Append(XStr::FromUInt64(size).p);
        if (is64)
            line.Append(L"[64 bit]");
        line.Append(L"  ChunkPosition: ");
        line.Append(XStr::FromUInt64(pos).p);
        LogInformation(line.p, &sink, kScan);
        MP4Atom* a = atoms.New();
        a->size = size;
        a->type = type;
        a->position = pos - base;
        a->dataOffset = pos - base + headerLength;
        a->payloadSize = payload;
        a->is64 = is64;
        a->handler = this;
        if (size == 0) {
            LogError(L"Error chunk 0 length.", &sink, kScan);
            return true;
        }
        if (!file.Seek(int64_t(pos + size), 0)) {
            LogError(L"Error Setting Position.", &sink, kScan);
            return true;
        }
        pos += size;
        remaining -= size;
        if (remaining == 0)
            return true;
    }
}

// n counts down over the matches, so n = 1 gives the second one. Characters after the fourth are
// ignored, and without a match ActiveObj stays as it was.
MP4Atom* MP4AtomHandler::FindAtom(const char* name, bool caseFlag, int n)
{
    if (!name || strlen(name) < 4)
        return nullptr;
    char upper[4], lower[4];
    for (int i = 0; i < 4; i++) {
        char c = name[i];
        upper[i] = c >= 'a' && c <= 'z' ? char(c - 32) : c;
        lower[i] = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    }
    const uint32_t exact = LoadType(reinterpret_cast<const uint8_t*>(name));
    const uint32_t up = LoadType(reinterpret_cast<const uint8_t*>(upper));
    const uint32_t low = LoadType(reinterpret_cast<const uint8_t*>(lower));
    for (int64_t i = 0; i < atoms.Count(); i++) {
        MP4Atom* a = atoms.GetAt(i);
        if (a->type == exact || (caseFlag && (a->type == up || a->type == low))) {
            if (n-- == 0) {
                atoms.ActiveObj = a;
                return a;
            }
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- MP4AtomList

bool MP4AtomList::Initialize(const uint8_t* buffer, uint64_t size, const STNStdReport* report)
{
    sink = report ? *report : STNStdReport{};
    ReportTraceScope trace(&sink, "Initialize");
    records.Clear();
    current = nullptr;
    uint64_t at = 0;
    // size - at cannot wrap: n is cut to what remains, and the smallest step of 8 is taken with at
    // least 8 bytes left. Up to 7 trailing bytes are ignored.
    while (buffer && size - at >= 8) {
        const uint64_t remaining = size - at;
        uint64_t n = load_u32be(buffer + at);
        if (n > remaining)
            n = remaining;
        MP4AtomRecord* r = records.New();
        r->type = LoadType(buffer + at + 4);
        if (n >= 9) {
            r->payload.Set(buffer + at + 8, n - 8);
            r->payloadSize = n - 8;
        }
        current = r;
        // Sizes below a header (a 64-bit marker among them) count as one.
        at += n < 8 ? 8 : n;
    }
    return true;
}

MP4AtomRecord* MP4AtomList::Find(uint32_t type)
{
    for (int64_t i = 0; i < records.Count(); i++)
        if (records.GetAt(i)->type == type)
            return current = records.GetAt(i);
    return nullptr;
}
