#include "decode/caf/CAFHandler.h"

#include <algorithm>
#include <cstring>

#include "decode/chunk/ChunkFile.h"
#include "decode/chunk/ChunkList.h"
#include "decode/format/ChunkBytes.h"

namespace {

XStr Decimal(int64_t v)
{
    return XStr::FromInt64(v);
}

XStr Concat(const wchar_t* a, const XStr& b, const wchar_t* c = nullptr)
{
    XStr s(a);
    s.Append(b.p);
    s.Append(c);
    return s;
}

} // namespace

clCAFHandler::clCAFHandler() = default;

clCAFHandler::~clCAFHandler()
{
    Close();
}

void clCAFHandler::Clear()
{
    chunks.Clear();
    infoTags.Clear();
}

void clCAFHandler::Close()
{
    chunks.Clear();
    XFile::Close();
    report = STNStdReport{0, 0, 0};
}

bool clCAFHandler::Initialize(const STNStdReport* sink, int descriptor, bool readInfo)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    {
        ReportTraceScope trace(&report, "Initialize");
        Clear();
        // Over its own open handle it keeps it (and what it owns).
        if (descriptor != fd)
            Attach(descriptor);
    }
    return ScanFile(readInfo);
}

bool clCAFHandler::IsType(int index, const char* name) const
{
    return index >= 0 && index < chunks.Count() && FourCCMatches(chunks.GetAt(index)->type, name, true);
}

int clCAFHandler::FindChunk(const char* name)
{
    return FindChunkIndexMakeCurrent(chunks,
                                     [name](const STCAFChunk& c) { return FourCCMatches(c.type, name, true); });
}

int clCAFHandler::GetDataChunkRange(int64_t& offset, int64_t& size)
{
    offset = 0;
    size = 0;
    int index = FindDataChunk();
    if (index < 0)
        return -1;
    const STCAFChunk* c = chunks.GetAt(index);
    // A payload too short for its edit count holds no audio (and must not
    // wrap around to a huge size).
    if (c->size >= 4) {
        offset = int64_t(c->position) + 16;
        size = int64_t(c->size) - 4;
    }
    return index;
}

void clCAFHandler::CalcAllChunks()
{
    uint64_t position = 8;
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        STCAFChunk* c = chunks.GetAt(i);
        c->position = position;
        position += 12 + (c->size == UINT64_MAX ? 0 : c->size);
        chunks.ActiveObj = c;
    }
    LogLine(L"clCAFHandler::CalcAllChunks: ", &report, nullptr, false);
    LogLine(L"Ok", &report);
}

// ---------------------------------------------------------------------------
// Reading

uint32_t ReadCAFVarInt(const uint8_t* buffer, uint64_t end, uint64_t& pos)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= end)
            return 0;
        uint8_t b = buffer[pos++];
        value = value << 7 | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    return value;
}

void clCAFHandler::ReadDesc(const uint8_t* d)
{
    uint64_t rateBits = ReadBigEndian64(d);
    double rate;
    std::memcpy(&rate, &rateBits, sizeof rate);
    const uint32_t id = ReadBigEndian32(d + 8);
    const uint32_t flags = ReadBigEndian32(d + 12);
    bytesPerPacket = ReadBigEndian32(d + 16);
    framesPerPacket = ReadBigEndian32(d + 20);
    const uint32_t channels = ReadBigEndian32(d + 24);
    bitsPerChannel = ReadBigEndian32(d + 28);

    // NaN, negative and huge rates fail the test and read as 0.
    const uint32_t wholeRate = rate >= 0 && rate < 4294967296.0 ? uint32_t(rate) : 0;
    format.SetPCM(uint16_t(std::min<uint32_t>(channels, 0xFFFF)), wholeRate,
                  uint16_t(std::min<uint32_t>(bitsPerChannel, 0xFFFF)));
    formatID = id;
    // The flags describe samples only for "lpcm"; other formats use them for
    // their own purposes (Apple Lossless keeps its source bit depth there).
    littleEndian = false;
    if (id == kCAFFormatLPCM) {
        if (flags & 1)
            format.SetFormatTag(kWaveFormatIEEEFloat);
        littleEndian = (flags & 2) != 0;
    }
}

void clCAFHandler::ReadPacketTable(uint64_t size, int64_t fileSize)
{
    uint8_t head[24];
    if (Read(head, sizeof head, XFILE_POS_CURRENT) != sizeof head)
        return;
    const int64_t count = int64_t(ReadBigEndian64(head));
    const int64_t valid = int64_t(ReadBigEndian64(head + 8));
    const int32_t priming = int32_t(ReadBigEndian32(head + 16));
    const int32_t remainder = int32_t(ReadBigEndian32(head + 20));
    const __int128 total = __int128(valid) + priming + remainder;
    totalFrames = total < 0 ? 0 : total > INT64_MAX ? INT64_MAX : int64_t(total);

    const uint64_t rest = size - 24;
    if (rest == 0)
        return;
    if (rest > kCAFMaxPacketTableSize) {
        LogError(L"Packet table too large, not read.", &report, "ScanFile");
        return;
    }
    XMem bytes;
    if (!bytes.SetSize(rest) || Read(bytes.ptr, rest, XFILE_POS_CURRENT) != rest)
        return;

    // The table is bounded by what the payload can describe, never by the
    // count its header claims: every entry read from the payload takes at
    // least one byte of it, and packets of a fixed size cannot outnumber the
    // file's bytes.
    const bool fromPayload = bytesPerPacket == 0 || framesPerPacket == 0;
    uint64_t limit = count > 0 ? uint64_t(count) : 0;
    limit = std::min(limit, fromPayload ? rest : uint64_t(fileSize) / bytesPerPacket);
    if (limit > kCAFMaxPackets) {
        LogInformation(L"Packet table limited in size.", &report, "ScanFile");
        limit = kCAFMaxPackets;
    }
    if (limit == 0 || !packets.SetSize(limit * sizeof(STCAFPacket)))
        return;
    STCAFPacket* out = reinterpret_cast<STCAFPacket*>(packets.ptr);
    uint64_t pos = 0, offset = 0, n = 0;
    for (; n < limit; ++n) {
        if (fromPayload && pos >= rest)
            break;
        uint32_t bytesIn = bytesPerPacket ? bytesPerPacket : ReadCAFVarInt(bytes.ptr, rest, pos);
        uint32_t frames = framesPerPacket ? framesPerPacket : ReadCAFVarInt(bytes.ptr, rest, pos);
        out[n] = STCAFPacket{offset, frames};
        offset += bytesIn;
    }
    packets.dataLength = n * sizeof(STCAFPacket);
}

bool clCAFHandler::ScanFile(bool readInfo)
{
    ReportTraceScope trace(&report, "ScanFile");
    totalFrames = 0;
    formatID = 0;
    bytesPerPacket = framesPerPacket = bitsPerChannel = 0;
    littleEndian = false;
    infoUnread = false;
    packets = XMem();

    bool error = false;
    const int64_t size = GetSize(&error);
    if (size < 0 || error) {
        LogError(L"Error reading File Size.", &report, "ScanFile");
        return false;
    }
    chunks.Clear();
    infoTags.Clear();
    if (size == 0)
        return true;
    if (!Seek(0, XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position to 0.", &report, "ScanFile");
        return false;
    }
    uint8_t header[12];
    if (Read(header, 8, XFILE_POS_CURRENT) != 8) {
        LogError(L"Error: File too small for CAF.", &report, "ScanFile");
        return false;
    }
    const uint32_t fileType = MakeFourCC(reinterpret_cast<const char*>(header));
    if (!FourCCMatches(fileType, "caff", true)) {
        LogError(Concat(L"Error first chunk unknown: ", FourCCToXStr(fileType)).p, &report, "ScanFile");
        return false;
    }

    int64_t remaining = size - 8;
    while (remaining > 0) {
        const int64_t pos = GetPosition();
        if (pos < 0) {
            LogError(L"Error reading File Position.", &report, "ScanFile");
            return false;
        }
        if (Read(header, 12, XFILE_POS_CURRENT) != 12) {
            if (remaining >= 13)
                LogError(L"File error reading chunk.", &report, "ScanFile");
            return true;
        }
        remaining = remaining > 12 ? remaining - 12 : 0;
        const uint32_t type = MakeFourCC(reinterpret_cast<const char*>(header));
        const int64_t stated = int64_t(ReadBigEndian64(header + 4));
        int64_t chunkSize = stated == -1 ? remaining : stated;

        XStr line = Concat(L"  Got Chunk '", FourCCToXStr(type), L"'  Length: ");
        line.Append(Decimal(chunkSize).p);
        LogLine(line.p, &report);
        if (chunkSize > remaining) {
            LogError(L"Error Chunk is out of file.", &report, "ScanFile");
            LogLine(Concat(L"Clamped chunk to: ", Decimal(remaining)).p, &report);
            chunkSize = remaining;
        }
        if (chunkSize < 0) {
            LogError(L"Error Chunk has minus size.", &report, "ScanFile");
            return false;
        }
        STCAFChunk* chunk = chunks.New();
        *chunk = STCAFChunk{type, uint64_t(chunkSize), uint64_t(pos), stated};

        if (FourCCMatches(type, "desc", true) && chunkSize >= 32) {
            uint8_t desc[32];
            if (Read(desc, sizeof desc, XFILE_POS_CURRENT) == sizeof desc)
                ReadDesc(desc);
        } else if (FourCCMatches(type, "info", true) && readInfo) {
            XMem buffer;
            if (uint64_t(chunkSize) > kCAFMaxInfoSize) {
                LogError(L"Info chunk too large, not read.", &report, "ScanFile");
                infoUnread = true;
            } else if (buffer.SetSize(uint64_t(chunkSize) + 1) &&
                       Read(buffer.ptr, uint64_t(chunkSize), XFILE_POS_CURRENT) == uint64_t(chunkSize)) {
                buffer.ptr[chunkSize] = 0;
                ReadInfoChunk(buffer.ptr, uint64_t(chunkSize));
            } else {
                infoUnread = true;
            }
        } else if (FourCCMatches(type, "pakt", true) && readInfo && chunkSize >= 24) {
            ReadPacketTable(uint64_t(chunkSize), size);
        }
        // The next chunk begins where this one ends, whatever its payload
        // held: the list must agree with the positions CalcAllChunks gives.
        if (!Seek(pos + 12 + chunkSize, XFILE_SEEK_SET)) {
            LogError(L"Error Setting Position.", &report, "ScanFile");
            return true;
        }
        remaining = chunkSize > remaining ? 0 : remaining - chunkSize;
    }
    return true;
}

void clCAFHandler::ReadInfoChunk(const uint8_t* buffer, uint64_t size)
{
    if (!buffer || size < 5)
        return;
    const uint32_t count = ReadBigEndian32(buffer);
    uint64_t p = 4;
    for (uint32_t n = 0; n < count && p < size; ++n) {
        const uint64_t keyStart = p;
        while (buffer[p] != 0)   // buffer[size] is the terminator put after the payload
            ++p;
        if (p >= size)
            break;
        const uint64_t keyEnd = p++;
        const uint64_t valueStart = p;
        while (buffer[p] != 0)
            ++p;
        const uint64_t valueEnd = p;
        if (p < size)
            ++p;
        if (keyEnd == keyStart)
            continue;
        XStr key = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(buffer + keyStart), keyEnd - keyStart);
        // A key of bytes that are no UTF-8 at all decodes to nothing: as
        // nameless as an empty one.
        if (key.IsEmpty())
            continue;
        if (key.p[0] >= L'a' && key.p[0] <= L'z')
            key.p[0] = wchar_t(key.p[0] - L'a' + L'A');
        key.Replace(L"-sort", L" Sort", true);
        XStr value = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(buffer + valueStart), valueEnd - valueStart);
        infoTags.Add(key.p, value.p);
    }
}

bool TagsToCAFInfo(const NTag& tags, XMem& out)
{
    out = XMem();
    XMem work;
    if (!work.SetSize(65536))
        return false;
    uint64_t used = 4;
    uint32_t count = 0;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const STInternalTag* e = tags.GetAt(i);
        if (e->Data.size > 0)
            continue;
        XStr key(e->Name);
        key.Replace(L" Sort", L"-sort", true);
        if (!key.IsEmpty() && key.p[0] >= L'A' && key.p[0] <= L'Z')
            key.p[0] = wchar_t(key.p[0] - L'A' + L'a');
        const char* k = key.UTF8();
        const char* v = e->Value.UTF8();
        const uint64_t keyLength = std::strlen(k) + 1, valueLength = std::strlen(v) + 1;
        // What the reader would refuse is not written either.
        if (used + keyLength + valueLength > kCAFMaxInfoSize)
            return false;
        if (work.size - used < keyLength + valueLength &&
            !work.SetSize(work.size * 2 + keyLength + valueLength, true))
            return false;
        std::memcpy(work.ptr + used, k, keyLength);
        std::memcpy(work.ptr + used + keyLength, v, valueLength);
        used += keyLength + valueLength;
        ++count;
    }
    WriteBigEndian32(count, work.ptr);
    return out.Set(work.ptr, used);
}

// ---------------------------------------------------------------------------
// Editing

bool clCAFHandler::WriteChunkAt(uint64_t position, uint32_t type, const XMem& data, uint64_t padding,
                                const uint8_t* trailer, uint32_t trailerSize)
{
    // One buffer and one write: the chunk never stands in the file with its
    // header but without its payload because of a second write that failed.
    const uint64_t total = 12 + data.size + padding + trailerSize;
    XMem block;
    if (!block.SetSize(total, false, true)) {
        LogError(L"Error allocating memory.", &report, "WriteChunk");
        return false;
    }
    std::memcpy(block.ptr, &type, 4);
    WriteBigEndian64(data.size + padding, block.ptr + 4);
    if (data.size)
        std::memcpy(block.ptr + 12, data.ptr, data.size);
    if (trailerSize)
        std::memcpy(block.ptr + 12 + data.size + padding, trailer, trailerSize);
    if (!WriteFull(position, block.ptr, total)) {
        LogError(L"Error writing to file, disk full?", &report, "WriteChunk");
        return false;
    }
    return true;
}

bool clCAFHandler::FixStatedSize(STCAFChunk* chunk)
{
    if (chunk->statedSize == int64_t(chunk->size))
        return true;
    uint8_t size[8];
    WriteBigEndian64(chunk->size, size);
    if (!WriteFull(chunk->position + 4, size, 8)) {
        LogError(L"Error writing to file, disk full?", &report, "WriteChunk");
        return false;
    }
    chunk->statedSize = int64_t(chunk->size);
    return true;
}

bool clCAFHandler::RestoreStatedSize(STCAFChunk* chunk, int64_t stated)
{
    if (chunk->statedSize == stated)
        return true;
    uint8_t size[8];
    WriteBigEndian64(uint64_t(stated), size);
    if (!WriteFull(chunk->position + 4, size, 8))
        return false;
    chunk->statedSize = stated;
    return true;
}

bool clCAFHandler::RemoveChunkFromFile(int index)
{
    ReportTraceScope trace(&report, "RemoveChunkFromFile");
    if (index < 0 || index >= chunks.Count())
        return false;
    const STCAFChunk* c = chunks.GetAt(index);
    const int64_t footprint = 12 + int64_t(c->size);
    if (!ShiftContents(int64_t(c->position) + footprint, -footprint, false)) {
        LogError(L"Error moving the file contents.", &report, "RemoveChunkFromFile");
        return false;
    }
    chunks.DeleteAt(index);
    CalcAllChunks();
    return true;
}

bool clCAFHandler::AddNewChunkToFile(int index, const char* name, const XMem& data, uint32_t padding)
{
    ReportTraceScope trace(&report, "AddNewChunkToFile");
    if (data.size == 0)
        return true;
    // An empty file scans as CAF without chunks, but a chunk written into it
    // would stand behind a header that is not there.
    bool sizeError = false;
    if (GetSize(&sizeError) < 8 || sizeError) {
        LogError(L"Error: no CAF header to add a chunk after.", &report, "AddNewChunkToFile");
        return false;
    }
    const int count = int(chunks.Count());
    if (index < 0 || index > count)
        index = count;
    const uint32_t type = MakeFourCC(name);
    const bool info = FourCCMatches(type, "info", true);

    if (index < count) {
        uint64_t pad = info ? padding : 0;
        const uint64_t need = 12 + data.size + pad;
        STCAFChunk* at = chunks.GetAt(index);
        if (IsType(index, "free")) {
            // Free space takes the new chunk without moving anything: split
            // off what is left as a smaller free chunk, or let an "info"
            // chunk take all of it as padding.
            const uint64_t room = 12 + at->size;
            if (room >= need + 12) {
                at->size = room - need - 12;
                at->statedSize = int64_t(at->size);
                STCAFChunk* c = chunks.New(nullptr, false, index);
                *c = STCAFChunk{type, data.size + pad, 0, int64_t(data.size + pad)};
                CalcAllChunks();
                uint8_t trailer[12];
                std::memcpy(trailer, &at->type, 4);
                WriteBigEndian64(at->size, trailer + 4);
                return WriteChunkAt(c->position, type, data, pad, trailer, sizeof trailer);
            }
            if (info && room >= 12 + data.size) {
                pad = room - 12 - data.size;
                *at = STCAFChunk{type, data.size + pad, at->position, int64_t(data.size + pad)};
                CalcAllChunks();
                chunks.ActiveObj = at;
                return WriteChunkAt(at->position, type, data, pad);
            }
        }
        if (!ShiftContents(int64_t(at->position), int64_t(need), false)) {
            LogError(L"Error moving the file contents.", &report, "AddNewChunkToFile");
            return false;
        }
        STCAFChunk* c = chunks.New(nullptr, false, index);
        *c = STCAFChunk{type, data.size + pad, 0, int64_t(data.size + pad)};
        CalcAllChunks();
        chunks.ActiveObj = c;
        return WriteChunkAt(c->position, type, data, pad);
    }

    // Appending. A last chunk whose header says "to the end of the file" (or
    // more than the file holds) would swallow the new chunk: its real size
    // is written first, and put back when the append fails.
    STCAFChunk* last = count > 0 ? chunks.GetAt(count - 1) : nullptr;
    const int64_t lastStated = last ? last->statedSize : 0;
    bool error = false;
    const int64_t oldSize = GetSize(&error);
    if (error)
        return false;
    // The file grows through a move: the new chunk (and the last chunk's
    // size, when it is put right) go into the replacement, so a kill at any
    // moment leaves the old file or the new one, never one that ends in a
    // part of the chunk.
    const int64_t newEnd = int64_t(last ? last->position + 12 + last->size : 8) + 12 + int64_t(data.size);
    if (!SetFileEndThroughMove(*this, newEnd)) {
        LogError(L"Error moving the file contents.", &report, "AddNewChunkToFile");
        return false;
    }
    if (last && !FixStatedSize(last))
        return false;
    STCAFChunk* c = chunks.New(nullptr, false, index);
    *c = STCAFChunk{type, data.size, 0, int64_t(data.size)};
    CalcAllChunks();
    if (WriteChunkAt(c->position, type, data, 0))
        return true;
    // Whatever part of the chunk made it is cut off again.
    chunks.DeleteAt(count);
    CalcAllChunks();
    Truncate(oldSize);
    if (last)
        RestoreStatedSize(last, lastStated);
    return false;
}

bool clCAFHandler::ResizeExistingChunkOnFile(int index, const XMem& data, uint32_t padding)
{
    ReportTraceScope trace(&report, "ResizeExistingChunkOnFile");
    const int count = int(chunks.Count());
    if (index < 0 || index >= count)
        return false;
    if (data.size == 0)
        return RemoveChunkFromFile(index);
    STCAFChunk* c = chunks.GetAt(index);
    const bool info = IsType(index, "info");
    const bool last = index == count - 1;
    const int64_t oldSize = int64_t(c->size);
    int64_t delta = int64_t(data.size) - oldSize;
    uint64_t pad = 0;

    if (delta < 0 && info) {
        // A shorter "info" keeps its size, padded with zeros: nothing moves.
        pad = uint64_t(-delta);
    } else if (delta != 0) {
        if (delta > 0 && !last && IsType(index + 1, "free")) {
            // Growth into the free chunk that follows, without moving anything.
            STCAFChunk* f = chunks.GetAt(index + 1);
            const uint64_t room = 12 + f->size;
            if (room >= uint64_t(delta) + 12) {
                c->size = data.size;
                c->statedSize = int64_t(c->size);
                f->size = room - uint64_t(delta) - 12;
                f->statedSize = int64_t(f->size);
                CalcAllChunks();
                uint8_t trailer[12];
                std::memcpy(trailer, &f->type, 4);
                WriteBigEndian64(f->size, trailer + 4);
                return WriteChunkAt(c->position, c->type, data, 0, trailer, sizeof trailer);
            }
            if (info && room >= uint64_t(delta)) {
                pad = room - uint64_t(delta);
                chunks.DeleteAt(index + 1);
                c->size = data.size + pad;
                c->statedSize = int64_t(c->size);
                CalcAllChunks();
                return WriteChunkAt(c->position, c->type, data, pad);
            }
        }
        if (delta > 0 && !last && info && padding > 0) {
            pad = padding;
            delta += padding;
        }
        // The bytes after the chunk (for the last chunk: none) move by the
        // difference; growing reserves the room first, so a full disk fails
        // before anything changed.
        if (!ShiftContents(int64_t(c->position) + 12 + oldSize, delta, false)) {
            LogError(L"Error moving the file contents.", &report, "ResizeExistingChunkOnFile");
            return false;
        }
    }
    c->size = data.size + pad;
    c->statedSize = int64_t(c->size);
    CalcAllChunks();
    chunks.ActiveObj = c;
    return WriteChunkAt(c->position, c->type, data, pad);
}
