#include "decode/chunk/ChunkFile.h"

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
