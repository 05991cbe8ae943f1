#include "decode/chunk/ChunkFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

void LogChunkWrite(const wchar_t* kind, const XStr& name, uint64_t length, uint64_t chunkPosition,
                   uint64_t dataPosition, const STNStdReport* report)
{
    XStr line(L"Writing Chunk ");
    line.Append(kind);
    line.Append(L" '");
    line.Append(name.p);
    line.Append(L"'  Length: ");
    line.Append(XStr::FromUInt64(length).p);
    line.Append(L"  ChunkPosition: ");
    line.Append(XStr::FromUInt64(chunkPosition).p);
    line.Append(L"  ChunkDataPos: ");
    line.Append(XStr::FromUInt64(dataPosition).p);
    LogLine(line.p, report);
}

bool WriteChunkBytes(XFile& file, uint64_t dataPosition, const void* bytes, uint64_t count, bool seekPast,
                     const STNStdReport* report)
{
    if (!file.Seek(int64_t(dataPosition), XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position.", report, "WriteChunkData");
        return false;
    }
    if (count && !file.WriteFull(dataPosition, bytes, count)) {
        LogError(L"Error writing to file, disk full?", report, "WriteChunkData");
        return false;
    }
    if (seekPast)
        file.Seek(int64_t(dataPosition + count), XFILE_SEEK_SET);
    return true;
}

bool SetFileEndThroughMove(XFile& file, int64_t newEnd)
{
    bool error = false;
    const int64_t size = file.GetSize(&error);
    if (error || newEnd < 0)
        return false;
    return newEnd == size || file.ShiftContents(size, newEnd - size, false);
}

bool BeginSharedUpdate(XFile& file, uint64_t growth)
{
    // A move of nothing past the end, taken back at once: the handle then
    // works on a copy beside the file (the move a growing chunk makes).
    bool error = false;
    const int64_t size = file.GetSize(&error);
    if (error || size < 0 || !file.ShiftContents(size, 1, true) || !file.SetSize(size))
        return false;
    if (file.HasPendingMove() || growth == 0)
        return true;
    // In place: the blocks are had now, past the end (the length stays);
    // the moves of the steps then find them.
    return file.Reserve(size, int64_t(std::min<uint64_t>(growth, INT64_MAX / 2)));
}

uint64_t TagGrowthBound(const NTag& fields)
{
    uint64_t bytes = 65536;
    for (int64_t i = 0; i < fields.Count(); ++i) {
        const STInternalTag* e = fields.GetAt(i);
        bytes += 64 + 8 * uint64_t(e->Name.Length() + e->Value.Length()) + 2 * e->Data.size;
    }
    return bytes;
}
