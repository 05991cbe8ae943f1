/*
 * Converts undo records to bytes and back, and builds the paths of kept pictures. A journal is
 * loaded whole and then walked in memory. Parser and appender must agree on the 12-byte head,
 * since a record is found by stepping over the one before it.
 */
#include "library/tagwrite/UndoTagJournal.h"

#include <cstring>

#include "base/files/XMemFile.h"
#include "base/files/XPath.h"
#include "library/database/DatabaseFiles.h"

namespace {

uint32_t ReadU32(const uint8_t* p)
{
    // Built by shifts, so the host's byte order does not matter.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

std::vector<UndoTagRecord> ParseUndoTagRecords(const uint8_t* data, size_t size)
{
    std::vector<UndoTagRecord> out;
    size_t at = 0;
    while (data && size - at >= 12) {
        const uint8_t* p = data + at;
        if (ReadU32(p) != kUndoTagMagic)
            break;
        const uint32_t length = ReadU32(p + 8);
        // Compared with the bytes left rather than added to the position, so a huge length cannot
        // wrap: with 20 bytes left, 8 is the longest payload accepted.
        if (length > size - at - 12)
            break;
        UndoTagRecord record;
        record.offset = at;
        record.undoIndex = ReadU32(p + 4);
        if (length && !record.payload.Set(p + 12, length))
            break;
        out.push_back(std::move(record));
        at += 12 + size_t(length);
    }
    return out;
}

void AppendUndoTagRecord(XMem& out, uint32_t undoIndex, const XMem& payload)
{
    // Taken before the first write, which moves the end; the payload goes 12 bytes after it.
    const uint64_t start = out.size;
    const uint32_t length = uint32_t(payload.size);
    uint8_t head[12];
    PutU32(head, kUndoTagMagic);
    PutU32(head + 4, undoIndex);
    PutU32(head + 8, length);
    out.WriteAt(int64_t(start), head, 12);
    if (length)
        out.WriteAt(int64_t(start + 12), payload.ptr, length);
    out.dataLength = out.size;
}

std::vector<UndoTagRecord> ReadUndoTagJournal(const wchar_t* path)
{
    XMemFile mem;
    if (!ReadDatabaseFileToMem(path, mem))
        return {};
    return ParseUndoTagRecords(mem.ptr, size_t(mem.dataLength));
}

XStr UndoTagArtFolder()
{
    return DatabaseFilePath(L"Undo-TagArt");
}

XStr UndoTagArtPath(const XStr& hash)
{
    XStr path = UndoTagArtFolder();
    XStr name = hash;
    name.Append(L".bin");
    AppendPath(path, name);
    return path;
}
