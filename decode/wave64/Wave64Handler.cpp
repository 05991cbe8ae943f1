/*
 * Reads, edits and writes the chunk structure of a Wave64 file: a 40-byte header, then chunks that
 * open with a 24-byte header of GUID and 64-bit size. ScanFile turns the file into records in
 * chunks, and CalcAllChunks derives positions and totalSize from the data sizes in those records.
 * The edits AddNewChunkToFile, ResizeExistingChunkOnFile and RemoveChunkFromFile make or close
 * room in the file, write what is new and end in WriteChunkHeaders, which rewrites the headers
 * marked as changed. Record positions describe the file as it stands until CalcAllChunks runs, so
 * a move has to take its start from them before that. InitFrom and TagsToLIST convert between a
 * summary list body and tags without touching the file.
 */
#include "decode/wave64/Wave64Handler.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decode/chunk/ChunkFile.h"
#include "decode/chunk/ChunkList.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/InfoFields.h"

namespace {

// The last eight bytes of the GUIDs that Wave64ChunkGUID builds: kGroup1 goes with RIFF and LIST,
// kGroup2 with WAVE and the ordinary chunks, kGroup3 with the summary list.
constexpr uint8_t kGroup1[8] = {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr uint8_t kGroup2[8] = {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kGroup3[8] = {0x86, 0xDC, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

GUID Make(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t (&d4)[8])
{
    GUID g;
    g.Data1 = d1;
    g.Data2 = d2;
    g.Data3 = d3;
    std::memcpy(g.Data4, d4, 8);
    return g;
}

// Copies the 16 stored bytes straight over the struct, so the first three fields take the byte
// order of the host. ToBytes is the exact reverse, which is why a GUID read here and written there
// comes out unchanged. p needs no alignment.
GUID FromBytes(const uint8_t* p)
{
    GUID g;
    std::memcpy(&g, p, 16);
    return g;
}

void ToBytes(const GUID& g, uint8_t* p)
{
    std::memcpy(p, &g, 16);
}

// Nothing is swapped, so the result is the little-endian value on a little-endian host. Going
// through memcpy lets p point at any offset of a buffer.
uint64_t ReadLE64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t ReadLE32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::wstring Num(int64_t v)
{
    return std::to_wstring(v);
}

// The temporary from Wave64GUIDText lives until the return value is built, so its characters are
// copied before they go away.
std::wstring Text(const GUID& g)
{
    return Wave64GUIDText(g).p;
}

void Trace(const std::wstring& s, const STNStdReport* r, bool endLine = true)
{
    LogLine(s.c_str(), r, nullptr, endLine);
}

// Rounds up to a multiple of 8: 25 gives 32, and 32 stays 32. Sizes are stored in chunk headers
// unrounded; this rounding gives the room a chunk takes in the file.
int64_t Align8(int64_t v)
{
    return (v + 7) & ~int64_t(7);
}

constexpr uint32_t kRIFF = MakeFourCC("RIFF");
constexpr uint32_t kWAVE = MakeFourCC("WAVE");

// The field an entry code is read into; null for an unknown code.
const wchar_t* FieldOfCode(uint32_t code, bool albumInISRC)
{
    // The album setting is asked first, so a code it claims does not reach the general table
    // below.
    if (const wchar_t* name = AlbumSettingFieldOf(code, albumInISRC))
        return name;
    // Both codes read as the same field, whichever of them trackAsTRCK makes CodeOfField choose
    // when writing.
    if (code == MakeFourCC("TRCK") || code == MakeFourCC("itrk"))
        return L"Track";
    return InfoFieldName(code);
}

// The code a field is written under; 0 when it has none.
uint32_t CodeOfField(const wchar_t* name, bool albumInISRC, bool trackAsTRCK)
{
    if (const uint32_t code = AlbumSettingCodeOf(name, albumInISRC))
        return code;
    if (XStrEqualNoCase(name, L"Track"))
        return MakeFourCC(trackAsTRCK ? "TRCK" : "itrk");
    return InfoFieldCode(name);
}

// Calls take(code, text, length) for each entry of a SUMMARYLIST body in
// order, as far as its count and its bytes go; false when an entry's length
// runs past the body (the entries before it were taken).
template <class Take>
bool ForEachSummaryEntry(const uint8_t* body, uint64_t size, Take&& take)
{
    // The body must hold at least these 4 bytes; both callers test for that before they call.
    const uint32_t count = ReadLE32(body);
    uint64_t pos = 4;
    // pos never passes size, so the subtraction cannot wrap. A count larger than the entries
    // present is no error: the loop ends once fewer than 8 bytes are left, and the result is still
    // true.
    for (uint32_t n = 0; n < count && size - pos >= 8; ++n) {
        const uint32_t code = ReadLE32(body + pos);
        const uint32_t length = ReadLE32(body + pos + 4);
        pos += 8;
        // Compared with what is left rather than by adding to pos. In a body of 30 bytes with pos
        // at 12, 18 bytes remain, so a length of 20 stops the walk and a length of 18 is taken.
        if (length > size - pos)
            return false;
        take(code, body + pos, length);
        pos += length;
    }
    return true;
}

// The text of an entry: UTF-16, up to the first zero unit or the end of the
// text (a missing terminator is tolerated); a surrogate pair is one
// character, which a write gives back as the same pair.
XStr SummaryText(const uint8_t* text, uint32_t length)
{
    std::vector<unsigned short> units;
    // An odd last byte is ignored: a length of 5 yields at most two units.
    for (uint32_t k = 0; k + 2 <= length; k += 2) {
        const unsigned short unit = static_cast<unsigned short>(text[k] | text[k + 1] << 8);
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    units.push_back(0);
    return XStr(units.data());
}

// An entry of the body being replaced, as stored: its code and text bytes,
// whether the code maps to a field, and what the text reads as.
struct StoredEntry {
    uint32_t code;
    // Points into the body passed to TagsToLIST and owns nothing, so that body has to stay in
    // place until the new one is built.
    const uint8_t* text;
    uint32_t length;
    bool known;
    // Filled in for known codes; an entry of an unknown code keeps a default XStr and is not
    // matched by value.
    XStr value;
    // Set once a tag has claimed the entry, so two tags of equal value claim two different
    // entries.
    bool written = false;
};

// Lays an entry out as code, length, text, with no alignment bytes after it, which is the stepping
// ForEachSummaryEntry expects.
void AppendEntry(std::vector<uint8_t>& entries, uint32_t code, const uint8_t* text, uint32_t length)
{
    uint8_t head[8];
    std::memcpy(head, &code, 4);
    std::memcpy(head + 4, &length, 4);
    entries.insert(entries.end(), head, head + 8);
    entries.insert(entries.end(), text, text + length);
}

} // namespace

// Maps a four-character code to the GUID that stands for it in the file. The special cases come
// first because they carry their own middle or last fields; what is left shares one pattern in
// which Data1 is the code itself. Lookups and writes both go through this function, so a change
// here affects which chunks are recognized as well as what is stored.
GUID Wave64ChunkGUID(uint32_t code)
{
    if (code == kWave64SummaryListCode)
        return Make(0x925F94BC, 0x525A, 0x11D2, kGroup3);
    if (code == kRIFF)
        return Make(0x66666972, 0x912E, 0x11CF, kGroup1);
    if (FourCCMatches(code, "LIST", true))
        return Make(0x7473696C, 0x912F, 0x11CF, kGroup1);
    if (code == kWAVE)
        return Make(0x65766177, 0xACF3, 0x11D3, kGroup2);
    static const char* const lowerOnly[] = {"fmt ", "data", "fact", "levl", "junk", "pad ", "bext"};
    // Data1 is built from the table's spelling, not from the code passed in, so whatever spelling
    // matches ends in the same GUID.
    for (const char* name : lowerOnly)
        if (FourCCMatches(code, name, true))
            return Make(MakeFourCC(name), 0xACF3, 0x11D3, kGroup2);
    // Characters after a zero byte count as zero.
    uint32_t d1 = 0;
    // For the bytes 61 62 00 63 the loop stops at the third one and d1 is 0x6261; the 63 is
    // dropped.
    for (int i = 0; i < 4; ++i) {
        const uint32_t c = (code >> (8 * i)) & 0xFF;
        if (c == 0)
            break;
        d1 |= c << (8 * i);
    }
    return Make(d1, 0xACF3, 0x11D3, kGroup2);
}

// Shows Data1 alone, so GUIDs that differ just in their other fields read the same. That is enough
// for log lines, while comparisons use the whole GUID.
XStr Wave64GUIDText(const GUID& id)
{
    return FourCCToXStr(id.Data1);
}

clWave64Handler::clWave64Handler()
{
    Reset();
}

clWave64Handler::~clWave64Handler()
{
    Close();
}

// Restores the form codes and recomputes the layout, but keeps the chunk records and the open
// file; Close is what drops those.
void clWave64Handler::Reset()
{
    formCode = kRIFF;
    formType = kWAVE;
    CalcAllChunks();
}

void clWave64Handler::Close()
{
    formCode = kRIFF;
    formType = kWAVE;
    totalSize = 0;
    chunks.Clear();
    XFile::Close();
    report = STNStdReport{0, 0, 0};
    layoutMatchesFile = false;
}

// Takes over the descriptor and scans the file behind it. The result is that of ScanFile, so true
// means the records can be used, not that the file is undamaged; layoutMatchesFile tells about
// that.
bool clWave64Handler::Initialize(int descriptor, const STNStdReport* sink)
{
    // The struct is copied, and a null sink becomes a zeroed one, so the other methods can pass
    // &report without a test.
    report = sink ? *sink : STNStdReport{0, 0, 0};
    ReportTraceScope trace(&report, "Initialize");
    // Over its own open handle it keeps it (and what it owns).
    if (descriptor != fd)
        Attach(descriptor);
    return ScanFile();
}

// Recomputes positions and totalSize from the data sizes in the records, starting after the
// 40-byte file header and counting 24 bytes of header per chunk. It writes nothing, so after a
// size or the order of records changes, the positions run ahead of the file until its contents are
// moved and written.
void clWave64Handler::CalcAllChunks()
{
    LogLine(L"clWave64Handler::CalcAllChunks: ", &report, nullptr, false);
    totalSize = LayOutChunks(chunks, int64_t(40), int64_t(24),
                             [](const STWave64Chunk& c) { return Footprint(c.dataSize); });
    LogLine(L"Ok", &report);
}

// Fails when the file cannot be measured or positioned or its 40-byte header is wrong. Damage
// further on ends the walk or shortens a chunk, and the call still returns true with the chunks
// found so far; such a file just leaves layoutMatchesFile false.
bool clWave64Handler::ScanFile()
{
    ReportTraceScope trace(&report, "ScanFile");
    layoutMatchesFile = false;
    bool error = false;
    const int64_t fileSize = GetSize(&error);
    if (error || fileSize < 0) {
        LogError(L"Error reading File Size.", &report, "ScanFile");
        return false;
    }
    if (fileSize == 0) {
        // An empty file has nothing that could disagree with the layout. This returns before
        // chunks is cleared, so records already held stay.
        layoutMatchesFile = true;
        return true;
    }
    chunks.Clear();
    if (!Seek(0, XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position to 0.", &report, "ScanFile");
        return false;
    }
    uint8_t header[40];
    if (Read(header, 40, XFILE_POS_CURRENT) != 40) {
        LogError(L"Error: File too small for RIFF.", &report, "ScanFile");
        return false;
    }
    // The header is the RIFF GUID in bytes 0 to 15, the total size in 16 to 23 and the WAVE GUID
    // in 24 to 39.
    const GUID riff = FromBytes(header);
    const GUID wave = FromBytes(header + 24);
    if (!(riff == Wave64ChunkGUID(kRIFF)) || !(wave == Wave64ChunkGUID(kWAVE))) {
        LogError((L"Error RIFF chunk unknown '" + Text(riff) + L"'").c_str(), &report, "ScanFile");
        return false;
    }
    // Sizes beyond the signed range are as wrong as any other lie.
    const int64_t headerSize = int64_t(std::min<uint64_t>(ReadLE64(header + 16), uint64_t(INT64_MAX)));
    Trace(L"  RIFF Header '" + Text(riff) + L"'  Length: " + Num(headerSize) + L"  FormType '" + Text(wave) + L"'",
          &report);
    if (headerSize % 8 != 0)
        LogInformation(L"Warning: RIFF chunk has uneven databytes, is non-compliant RIFF.", &report, "ScanFile");
    totalSize = headerSize;
    if (totalSize != fileSize) {
        LogInformation(L"Warning: 'RiffSize != FileSize' must be extra data on end of file.", &report, "ScanFile");
        LogInformation((L"FileSize: " + Num(fileSize) + L"  RiffSize: " + Num(totalSize)).c_str(), &report,
                       "ScanFile");
    }

    // Chunks end where the file ends, whatever the header claims.
    const int64_t end = std::min(totalSize, fileSize);
    bool clean = true;
    int64_t offset = 40;
    while (offset + 24 <= end) {
        // The position is asked of the file again on each pass, and the room for a header is then
        // tested against that answer.
        offset = GetPosition();
        if (offset < 0) {
            LogError(L"Error reading File Position.", &report, "ScanFile");
            return false;
        }
        if (offset + 24 > end)
            break;
        uint8_t ch[24];
        if (Read(ch, 24, XFILE_POS_CURRENT) != 24) {
            LogError(L"File error reading chunk.", &report, "ScanFile");
            clean = false;
            break;
        }
        const GUID id = FromBytes(ch);
        // Clamped so that a size of 2^63 or more stays positive and is caught below as reaching
        // out of the file, instead of turning negative.
        int64_t chunkSize = int64_t(std::min<uint64_t>(ReadLE64(ch + 16), uint64_t(INT64_MAX)));
        Trace(L"  Got Chunk '" + Text(id) + L"'  Length: " + Num(chunkSize) + L"'  RiffSize: " + Num(totalSize) +
                  L"  ChunkPosition: " + Num(offset),
              &report);
        if (chunkSize < 24) {
            // Smaller than its own header: nothing after it can be found.
            LogError(L"Error Chunk is smaller than its header.", &report, "ScanFile");
            clean = false;
            break;
        }
        if (chunkSize > end - offset) {
            LogError(L"Error Chunk is out of file.", &report, "ScanFile");
            // The chunk is kept with what the file really has. With end at 1000 and the chunk at
            // 900, a stated size of 500 becomes 100, which leaves 76 bytes of data.
            chunkSize = end - offset;
            clean = false;
        }
        STWave64Chunk* c = chunks.New();
        c->id = id;
        // The stored size counts the 24 header bytes, while dataSize does not; WriteChunkHeaders
        // adds them back.
        c->dataSize = chunkSize - 24;
        c->chunkPosition = offset;
        c->dataPosition = offset + 24;
        c->changed = 0;
        // The stored size is not rounded, but the next chunk starts on a multiple of 8: a chunk of
        // size 30 at 40 is followed by one at 72.
        offset = offset + Align8(chunkSize);
        if (!Seek(offset, XFILE_SEEK_SET)) {
            LogError(L"Error Setting Position.", &report, "ScanFile");
            clean = false;
            break;
        }
    }

    // The size and positions as read are saved here because CalcAllChunks overwrites them.
    // Comparing the two afterwards shows whether the computed layout is the one the file really
    // has.
    const int64_t readSize = totalSize;
    const auto read = ChunkPositionsAsRead(chunks);
    CalcAllChunks();
    // A header size that is no multiple of 8 already had its own warning above and cannot equal a
    // total made of rounded chunks, so it is not reported twice.
    if (totalSize != readSize && readSize % 8 == 0)
        LogInformation(L"Error calculated total RIFF chunk size differs from file.", &report, "ScanFile");
    if (!ChunkPositionsMatch(chunks, read, &report))
        clean = false;
    // The file may end right after the last chunk's data, without its
    // alignment bytes.
    int64_t dataEnd = 40;
    if (chunks.Count() > 0) {
        const STWave64Chunk* last = chunks.GetAt(chunks.Count() - 1);
        dataEnd = last->dataPosition + last->dataSize;
    }
    // With one chunk at 40 that holds 10 bytes of data, the data ends at 74 and the rounded total
    // is 80; a file of either length matches.
    layoutMatchesFile = clean && (fileSize == totalSize || fileSize == dataEnd);
    return true;
}

// An index outside the list answers false, which lets callers ask about index + 1 without checking
// whether there is a next chunk.
bool clWave64Handler::IsChunkAt(int64_t index, const char* code) const
{
    return index >= 0 && index < chunks.Count() && IsChunk(chunks.GetAt(index)->id, MakeFourCC(code));
}

bool clWave64Handler::IsPaddingAt(int64_t index) const
{
    return IsChunkAt(index, "junk") || IsChunkAt(index, "pad ");
}

// Compares whole GUIDs built by Wave64ChunkGUID. The result is negative when no chunk has that
// GUID, and a found chunk becomes the list's current one.
int clWave64Handler::FindChunk(const char* code)
{
    const GUID id = Wave64ChunkGUID(MakeFourCC(code));
    return FindChunkIndexMakeCurrent(chunks, [&id](const STWave64Chunk& c) { return c.id == id; });
}

STWave64Chunk* clWave64Handler::GetChunk(const char* code)
{
    const int i = FindChunk(code);
    return i < 0 ? nullptr : chunks.GetAt(i);
}

// Adds a record and lays the chunks out again, but writes nothing. The bytes go into the record's
// data for a later WriteChunkData; with null data or a size of zero the record just states its
// size.
void clWave64Handler::AddChunk(const char* code, int64_t dataSize, const void* data, int64_t index)
{
    ReportTraceScope trace(&report, "AddChunk",
                           (L"->-> Adding Chunk '" + std::wstring(XStr(code, false).p) + L"' Length: " + Num(dataSize))
                               .c_str());
    STWave64Chunk* c = InsertChunkRecord(chunks, index);
    c->id = Wave64ChunkGUID(MakeFourCC(code));
    c->dataSize = dataSize;
    if (data && dataSize > 0)
        c->data.Set(data, uint64_t(dataSize));
    CalcAllChunks();
}

// Brings the headers in the file in line with the records. Chunk data is not written here, so
// anything that has to move must have been moved already. With onlyUntilData it stops after
// writing the header of a changed data chunk, and neither later chunk headers nor the total size
// are updated.
bool clWave64Handler::WriteChunkHeaders(bool onlyUntilData)
{
    ReportTraceScope trace(&report, "WriteChunkHeaders");
    CalcAllChunks();
    bool error = false;
    const int64_t size = GetSize(&error);
    if (error)
        return false;
    uint8_t header[40];
    ToBytes(Wave64ChunkGUID(kRIFF), header);
    ToBytes(Wave64ChunkGUID(kWAVE), header + 24);
    // Bytes past the chunks go first, through a move, before any header is
    // written: with room for a replacement every header then goes into it.
    if (!onlyUntilData && size > totalSize && !SetEndThroughMove(totalSize))
        return false;
    if (size == 0) {
        // A new file gets its header with a size of zero, so that the chunk headers have something
        // to follow. The real size is filled in at the end, unless the exit at the data chunk
        // comes first.
        std::memset(header + 16, 0, 8);
        if (!Seek(0, XFILE_SEEK_SET)) {
            LogError(L"Error Setting File Position to 0.", &report, "WriteChunkHeaders");
            return false;
        }
        if (!Write(header, 40, XFILE_POS_CURRENT)) {
            LogError(L"Error writing to file, disk full?", &report, "WriteChunkHeaders");
            return false;
        }
    }
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        STWave64Chunk* c = chunks.GetAt(i);
        if (!c->changed)
            continue;
        c->changed = 0;
        LogChunkWrite(L"Header", Wave64GUIDText(c->id), uint64_t(c->dataSize), uint64_t(c->chunkPosition),
                      uint64_t(c->dataPosition), &report);
        if (!Seek(c->chunkPosition, XFILE_SEEK_SET)) {
            LogError(L"Error Setting File Chunk Position, lack of disk space?", &report, "WriteChunkHeaders");
            return false;
        }
        uint8_t ch[24];
        ToBytes(c->id, ch);
        // The size in the file includes the header: 16 bytes of data are stored as 40.
        const uint64_t chunkSize = uint64_t(c->dataSize) + 24;
        std::memcpy(ch + 16, &chunkSize, 8);
        if (!Write(ch, 24, XFILE_POS_CURRENT)) {
            LogError(L"Error writing to file, disk full?", &report, "WriteChunkHeaders");
            return false;
        }
        // Reached just for a data chunk that was marked as changed, since unmarked ones were
        // skipped above.
        if (onlyUntilData && IsChunk(c->id, MakeFourCC("data"))) {
            LogLine(L"<-<- Exit as only write to data chunk", &report);
            return true;
        }
    }
    if (!Seek(0, XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position to 0.", &report, "WriteChunkHeaders");
        return false;
    }
    // The total goes in last, after the changed chunk headers have been written.
    const uint64_t total = uint64_t(totalSize);
    std::memcpy(header + 16, &total, 8);
    if (!Write(header, 40, XFILE_POS_CURRENT)) {
        LogError(L"Error writing to file, disk full?", &report, "WriteChunkHeaders");
        return false;
    }
    return true;
}

// Writes at the record's dataPosition, so the layout has to be current. count is what gets
// written; the record's dataSize is not altered by it.
bool clWave64Handler::WriteChunkData(STWave64Chunk* c, const void* bytes, uint64_t count)
{
    if (!c)
        return false;
    LogChunkWrite(L"Data", Wave64GUIDText(c->id), uint64_t(c->dataSize), uint64_t(c->chunkPosition),
                  uint64_t(c->dataPosition), &report);
    return WriteChunkBytes(*this, uint64_t(c->dataPosition), bytes, count, true, &report);
}

bool clWave64Handler::SetEndThroughMove(int64_t newEnd)
{
    if (SetFileEndThroughMove(*this, newEnd))
        return true;
    LogError(L"Error moving the file contents, disk full?", &report, "SetEndThroughMove");
    return false;
}

// Writes a whole chunk, header included, at the place the layout gives it, either over the record
// at index or as a new record inserted there. It makes no room: a caller that inserts or grows a
// chunk must first move what follows or set the file's end. The input needs at least 24 bytes, the
// size of a header.
bool clWave64Handler::WriteThisCompleteChunk(int64_t index, const uint8_t* bytes, uint64_t size, bool insertNew,
                                             bool withNextHeader)
{
    if (!bytes || size < 24)
        return false;
    STWave64Chunk* c;
    if (insertNew) {
        // An index outside the list is passed on as -1, which appends the record.
        c = chunks.New(nullptr, false, index >= 0 && index < chunks.Count() ? index : -1);
    } else {
        if (index < 0 || index >= chunks.Count())
            return false;
        c = chunks.GetAt(index);
    }
    // The GUID as given (the callers' chunks map back to the GUIDs of their
    // first four bytes), the size as the chunk really is.
    c->id = FromBytes(bytes);
    c->dataSize = int64_t(size) - 24;
    c->changed = 1;
    CalcAllChunks();
    // The list has already grown by one here. With 3 chunks and index 3 the record was appended,
    // Count() is now 4, and index 3 correctly names it.
    const int64_t at = insertNew ? (index >= 0 && index < chunks.Count() ? index : chunks.Count() - 1) : index;
    STWave64Chunk* next = withNextHeader && at + 1 < chunks.Count() ? chunks.GetAt(at + 1) : nullptr;
    const uint64_t footprint = uint64_t(Align8(int64_t(size)));
    XMem out;
    // Holds the chunk rounded up, plus the next header if wanted: a size of 30 takes 32 bytes, or
    // 56 with the header after it.
    if (!out.SetSize(footprint + (next ? 24 : 0), false, true)) {
        LogError(L"Error Allocating Memory.", &report, "WriteThisCompleteChunk");
        return false;
    }
    std::memcpy(out.ptr, bytes, size);
    // Replaces whatever size the caller's bytes carried, so callers may leave that field unset.
    std::memcpy(out.ptr + 16, &size, 8);
    // The following header goes out in the same write as the chunk. This matters when the chunk
    // takes room from padding: the padding's header has a new place, and without it the bytes
    // after the chunk would not start with a header.
    if (next) {
        ToBytes(next->id, out.ptr + footprint);
        const uint64_t nextSize = uint64_t(next->dataSize) + 24;
        std::memcpy(out.ptr + footprint + 16, &nextSize, 8);
        next->changed = 0;
    }
    if (!Seek(c->chunkPosition, XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position.", &report, "WriteThisCompleteChunk");
        return false;
    }
    if (!WriteFull(uint64_t(c->chunkPosition), out.ptr, out.size)) {
        LogError(L"Error writing to file, disk full?", &report, "WriteThisCompleteChunk");
        return false;
    }
    return true;
}

// Gives the room the padding takes in the file, header included. Zero asks for the default 2048,
// 100 is raised to 256, and 1001 is rounded to 1008.
int64_t clWave64Handler::PaddingChunkSize(uint32_t paddingSize)
{
    int64_t p = paddingSize > 0 ? int64_t(paddingSize) : 2048;
    return Align8(std::max<int64_t>(p, 256));
}

// Inserts a padding chunk that fills exactly footprint bytes. footprint must be a multiple of 8
// and at least 24, or the chunk would not fit the gap made for it. Type 0 writes "junk", other
// values "pad ".
bool clWave64Handler::WritePaddingChunk(int64_t index, int64_t footprint, int paddingType)
{
    XMem pad;
    if (!pad.SetSize(uint64_t(footprint), false, true)) {
        LogError(L"Error Allocating Memory.", &report, "WritePaddingChunk");
        return false;
    }
    ToBytes(Wave64ChunkGUID(MakeFourCC(paddingType == 0 ? "junk" : "pad ")), pad.ptr);
    return WriteThisCompleteChunk(index, pad.ptr, pad.size, true);
}

// Inserts a chunk before the one at index, or at the end for an index outside the list. It takes
// room from padding found at that place if it can, and otherwise moves the rest of the file up,
// leaving fresh padding behind the new chunk unless paddingType is 2. Input shorter than a chunk
// header counts as nothing to add and returns true.
bool clWave64Handler::AddNewChunkToFile(int64_t index, const uint8_t* bytes, uint64_t size, int paddingType,
                                        uint32_t paddingSize)
{
    ReportTraceScope trace(&report, "AddNewChunkToFile");
    if (!bytes || size < 24)
        return true;
    int64_t i = index >= 0 && index <= chunks.Count() ? index : chunks.Count();
    const int64_t padded = Align8(int64_t(size));
    int64_t freed = 0, slack = 0;
    bool move = true;
    if (IsPaddingAt(i)) {
        STWave64Chunk* pad = chunks.GetAt(i);
        if (i == chunks.Count() - 1) {
            // The chunk takes the padding's place at the end: the file gets
            // its new end in one move below, so the padding is never cut off
            // before the chunk has room.
            chunks.DeleteAt(i);
            move = false;   // appended below
        } else if (padded <= pad->dataSize) {
            // The new chunk takes the front of the padding; nothing moves.
            pad->dataSize -= padded;
            if (!WriteThisCompleteChunk(i, bytes, size, true, true))
                return false;
            MarkChangedFrom(i);
            return WriteChunkHeaders(false);
        } else if (paddingType != 2) {
            // Its bytes are overwritten; the chunk after it decides the rest.
            freed = Footprint(pad->dataSize);
            chunks.DeleteAt(i);
        }
    }
    // New padding is added when another chunk follows, so that a later addition need not move the
    // file again. If padding that was not removed already stands here, no more is put beside it.
    if (move && i < chunks.Count() && paddingType != 2 && (freed > 0 || !IsPaddingAt(i)))
        slack = PaddingChunkSize(paddingSize);
    if (i >= chunks.Count()) {
        // Needed because a padding record may just have been deleted: totalSize must no longer
        // count it when the new end is worked out.
        CalcAllChunks();
        if (!SetEndThroughMove(totalSize + padded) || !WriteThisCompleteChunk(i, bytes, size, true))
            return false;
    } else {
        // Where the chunk at i now stands in the file (its record is not
        // recomputed yet): everything from there moves.
        const int64_t from = chunks.GetAt(i)->chunkPosition;
        // A chunk that takes 104 bytes with 2048 of new padding, in place of an old padding of 64,
        // moves the rest up by 104 + 2048 - 64 = 2088. The move has to come before the write,
        // which would otherwise overwrite contents not yet moved.
        const int64_t delta = padded + slack - freed;
        if (delta != 0 && !ShiftContents(from, delta, false)) {
            LogError(L"Error moving the file contents, disk full?", &report, "AddNewChunkToFile");
            return false;
        }
        if (!WriteThisCompleteChunk(i, bytes, size, true))
            return false;
        if (slack >= 24 && !WritePaddingChunk(i + 1, slack, paddingType))
            return false;
    }
    // The positions from here on may have changed, so these headers are marked and written again
    // by the call below.
    MarkChangedFrom(i);
    return WriteChunkHeaders(false);
}

// Replaces the chunk at index with the given one. Null or empty input removes the chunk instead,
// and a size from 1 to 23 is refused. A change of size is taken from or given to padding right
// behind the chunk where possible; failing that, the rest of the file moves.
bool clWave64Handler::ResizeExistingChunkOnFile(int64_t index, const uint8_t* bytes, uint64_t size, int paddingType,
                                                uint32_t paddingSize)
{
    ReportTraceScope trace(&report, "ResizeExistingChunkOnFile");
    if (index < 0 || index >= chunks.Count())
        return false;
    if (!bytes || size == 0)
        return RemoveChunkFromFile(index, paddingType);
    if (size < 24)
        return false;
    // True when a data chunk comes later in the file than this one. Growth would then move the
    // audio, which is why such a chunk gets padding behind it.
    bool afterData = false;
    for (int64_t j = index + 1; j < chunks.Count(); ++j)
        afterData = afterData || IsChunkAt(j, "data");
    STWave64Chunk* c = chunks.GetAt(index);
    // Compares the room taken, not the sizes: going from 100 to 103 bytes is no growth, since both
    // take 104.
    const int64_t growth = Align8(int64_t(size)) - Footprint(c->dataSize);
    if (growth != 0) {
        int64_t freed = 0, slack = 0;
        bool absorbed = false;
        if (IsPaddingAt(index + 1)) {
            STWave64Chunk* pad = chunks.GetAt(index + 1);
            if (growth < 0 || growth <= pad->dataSize) {
                // A chunk that shrinks has negative growth, so the padding gains the difference.
                // When the chunk grows, the limit is the padding's data size, which leaves room
                // for the padding's header.
                pad->dataSize -= growth;
                pad->changed = 1;
                absorbed = true;
            } else if (paddingType != 2) {
                // Too small to absorb the growth, so the old padding goes and a new one of the
                // full size takes its place.
                freed = Footprint(pad->dataSize);
                chunks.DeleteAt(index + 1);
                slack = PaddingChunkSize(paddingSize);
            }
        } else if (afterData && paddingType != 2) {
            slack = PaddingChunkSize(paddingSize);
        }
        if (!absorbed) {
            if (index + 1 < chunks.Count()) {
                // If the padding was deleted, this is already the chunk after it, and its position
                // is still the one in the file because nothing has been recomputed.
                const int64_t from = chunks.GetAt(index + 1)->chunkPosition;
                // With a growth of 48, an old padding of 64 and a new one of 2048, the rest moves
                // by 48 - 64 + 2048 = 2032.
                const int64_t delta = growth - freed + slack;
                if (delta != 0 && !ShiftContents(from, delta, false)) {
                    LogError(L"Error moving the file contents, disk full?", &report, "ResizeExistingChunkOnFile");
                    return false;
                }
            } else if (!SetEndThroughMove(c->chunkPosition + Align8(int64_t(size)) + (slack >= 24 ? slack : 0))) {
                // The last chunk (and the padding after it), written where it
                // starts, sets the file's end before anything is written.
                return false;
            }
            if (!WriteThisCompleteChunk(index, bytes, size, false))
                return false;
            if (slack >= 24 && !WritePaddingChunk(index + 1, slack, paddingType))
                return false;
            MarkChangedFrom(index);
            return WriteChunkHeaders(false);
        }
    }
    // Reached when the room is unchanged or padding absorbed the difference, so nothing has to
    // move. In the second case the padding's header has a new place and is written together with
    // the chunk.
    if (!WriteThisCompleteChunk(index, bytes, size, false, growth != 0))
        return false;
    MarkChangedFrom(index);
    return WriteChunkHeaders(false);
}

// Takes the chunk out in the cheapest way that applies: it joins the padding behind it, becomes
// padding itself for type 0 or 1, or else the rest of the file closes the gap. A last chunk is cut
// off with the file's end.
bool clWave64Handler::RemoveChunkFromFile(int64_t index, int paddingType)
{
    ReportTraceScope trace(&report, "RemoveChunkFromFile");
    if (index < 0 || index >= chunks.Count())
        return false;
    STWave64Chunk* c = chunks.GetAt(index);
    const int64_t footprint = Footprint(c->dataSize);
    if (IsPaddingAt(index + 1)) {
        STWave64Chunk* pad = chunks.GetAt(index + 1);
        // The padding takes over the whole room: a chunk of 104 bytes before a padding with 40
        // data bytes makes it 144. Once the removed record is gone, the layout puts the padding's
        // header where the chunk began, and nothing after it moves.
        pad->dataSize += footprint;
        pad->changed = 1;
        chunks.DeleteAt(index);
        return WriteChunkHeaders(false);
    }
    // Just the header changes, so the chunk keeps its size and its old data bytes remain in the
    // file.
    if ((paddingType == 0 || paddingType == 1) && index + 1 < chunks.Count()) {
        c->id = Wave64ChunkGUID(MakeFourCC(paddingType == 0 ? "junk" : "pad "));
        c->changed = 1;
        return WriteChunkHeaders(false);
    }
    // The last chunk goes with the file's end (a file may end without its
    // alignment bytes, so the end is where the chunk starts).
    if (index + 1 < chunks.Count() ? !ShiftContents(c->chunkPosition + footprint, -footprint, false)
                                   : !SetEndThroughMove(c->chunkPosition)) {
        LogError(L"Error moving the file contents.", &report, "RemoveChunkFromFile");
        return false;
    }
    // Marked while the removed record still holds its index, so the chunk that follows it is
    // marked as well before it takes that place.
    MarkChangedFrom(index);
    chunks.DeleteAt(index);
    return WriteChunkHeaders(false);
}

// Fills out with the fields of a summary list body. The result says whether a field was found, so
// a body damaged halfway still returns true if earlier entries were read. Entries of unknown codes
// are logged but not added; TagsToLIST keeps them when it is given the old body as previous.
bool clWave64Handler::InitFrom(const uint8_t* body, uint64_t size, NTag& out, const STNStdReport* sink,
                               bool albumInISRC)
{
    out.Clear();
    if (!body || size < 4)
        return false;
    LogLine(L"Decoding LISTSUMMARY chunk:", sink, "InitFrom");
    const bool whole = ForEachSummaryEntry(body, size, [&](uint32_t code, const uint8_t* text, uint32_t length) {
        if (const wchar_t* field = FieldOfCode(code, albumInISRC))
            out.Add(field, SummaryText(text, length).p);
        else
            LogInformation((L"Unknown LIST sub chunk '" + std::wstring(FourCCToXStr(code).p) +
                            L"' kept as it is.").c_str(),
                           sink, "InitFrom");
    });
    if (!whole)
        LogError(L"Error LIST sub chunk is corrupted", sink, "InitFrom");
    return out.Count() > 0;
}

// Builds a summary list body, a 4-byte count and the entries, without a chunk header. Where a tag
// matches an entry of previous, the old bytes are reused instead of being encoded again. True with
// an empty out means there was nothing to write. out is emptied before previous is read, so
// previous must not point into it.
bool clWave64Handler::TagsToLIST(XMem& out, const NTag& tags, const STNStdReport* sink, bool albumInISRC,
                                 bool trackAsTRCK, const uint8_t* previous, uint64_t previousSize)
{
    out.SetSize(0);
    out.dataLength = 0;
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    try {
        // The entries of the body being replaced, up to any damage: those
        // of codes without a field go back as they were, where they were
        // among the entries kept; a value that an entry of the same code
        // reads as keeps that entry's bytes.
        std::vector<StoredEntry> stored;
        if (previous && previousSize >= 4)
            ForEachSummaryEntry(previous, previousSize, [&](uint32_t code, const uint8_t* text, uint32_t length) {
                const bool known = FieldOfCode(code, albumInISRC) != nullptr;
                stored.push_back({code, text, length, known, known ? SummaryText(text, length) : XStr()});
            });
        size_t unknownFrom = 0;
        // Writes the unknown entries that stood before index end and were not written yet. For
        // stored entries A, X, B with X unknown, tags A and B give A, X, B; with the tags the
        // other way round X still goes before B, giving X, B, A. As unknownFrom just moves
        // forward, no entry is written twice.
        const auto unknownBefore = [&](size_t end) {
            for (; unknownFrom < end; ++unknownFrom) {
                const StoredEntry& s = stored[unknownFrom];
                if (!s.known) {
                    AppendEntry(entries, s.code, s.text, s.length);
                    ++count;
                }
            }
        };
        entries.reserve(64 * 1024);
        for (int64_t i = 0; i < tags.Count(); ++i) {
            const STInternalTag* t = tags.GetAt(i);
            const uint32_t code = CodeOfField(t->Name.p, albumInISRC, trackAsTRCK);
            // A field without a code cannot be stored in this list and is left out.
            if (code == 0)
                continue;
            // An entry that holds no text reads as an empty value and goes
            // back as it was too, under whichever code of the field it has
            // (a written value takes the code of the settings); an empty
            // value of no such entry is none.
            const auto kept = std::find_if(stored.begin(), stored.end(), [&](const StoredEntry& s) {
                if (!s.known || s.written || !XStrEqualExact(s.value.p, t->Value.p))
                    return false;
                return t->Value.IsEmpty() ? XStrEqualNoCase(FieldOfCode(s.code, albumInISRC), t->Name.p)
                                          : s.code == code;
            });
            if (kept != stored.end()) {
                kept->written = true;
                unknownBefore(size_t(kept - stored.begin()));
                AppendEntry(entries, kept->code, kept->text, kept->length);
                ++count;
                continue;
            }
            if (t->Value.IsEmpty())
                continue;
            // UTF-16: a character beyond 16 bits as a surrogate pair.
            size_t n = 0;
            const unsigned short* text = t->Value.UCS2(&n);
            // Counts the terminating zero unit, which the loop below writes too.
            const uint64_t units = uint64_t(n) + 1;
            // The entry's length field has 32 bits; a text that does not fit is left out rather
            // than stored with a wrapped length.
            if (units * 2 > 0xFFFFFFFFull)
                continue;
            std::vector<uint8_t> bytes;
            bytes.reserve(size_t(units * 2));
            for (size_t k = 0; k < units; ++k) {
                // Low byte first, whatever the host's order: "AB" becomes 41 00 42 00 00 00, a
                // length of 6.
                bytes.push_back(uint8_t(text[k]));
                bytes.push_back(uint8_t(text[k] >> 8));
            }
            AppendEntry(entries, code, bytes.data(), uint32_t(bytes.size()));
            ++count;
        }
        // Brings in the unknown entries after the last one that was kept, or all of them if no tag
        // matched.
        unknownBefore(stored.size());
    } catch (const std::bad_alloc&) {
        // The vectors above report a lack of memory by throwing. out is still empty at this point.
        LogError(L"Error Allocating Memory.", sink, "TagsToLIST");
        return false;
    }
    if (count == 0)
        return true;
    if (!out.SetSize(4 + entries.size())) {
        LogError(L"Error Allocating Memory.", sink, "TagsToLIST");
        return false;
    }
    std::memcpy(out.ptr, &count, 4);
    std::memcpy(out.ptr + 4, entries.data(), entries.size());
    out.dataLength = out.size;
    return true;
}

// Starts a new file: builds the records, writes the headers up to the data chunk and the held
// contents of the chunks before it, and leaves the file positioned where the audio data begins. In
// an empty file the total size stays zero until WriteChunkHeaders(false) is called.
bool clWave64Handler::InitializeNewWAV(int descriptor, const WaveFormatDesc& format, const STNStdReport* sink,
                                       XObj<STNewChunk>& newChunks, uint32_t simplifyExtensible)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    ReportTraceScope trace(&report, "InitializeNewWAV");
    formCode = kRIFF;
    formType = kWAVE;
    chunks.Clear();
    CalcAllChunks();
    Attach(descriptor);
    WaveFormatDesc f(format);
    if (simplifyExtensible == 1 && f->wFormatTag == kWaveFormatExtensible)
        f.ToPlainFormat();
    // Worked out after the possible change to a plain format, as that can alter the tag. PCM takes
    // 16 bytes; other formats take 18 plus their extra bytes, so a cbSize of 22 gives 40.
    const int64_t fmtSize = f->wFormatTag == kWaveFormatPCM ? 16 : 18 + f->cbSize;
    AddNewChunkRecords(
        newChunks, "fmt ", uint64_t(fmtSize), uint64_t(fmtSize), "data",
        [this](const char* code, uint64_t size, const void* bytes, int64_t at) {
            AddChunk(code, int64_t(size), bytes, at);
        },
        [this](const char* name) { return FindChunk(name); });
    STWave64Chunk* fmt = GetChunk("fmt ");
    // The loop below writes a chunk just when it holds as many bytes as its dataSize, so the
    // format has to be stored with the same fmtSize as the record.
    fmt->data.Set(f.Format(), uint64_t(fmtSize));
    if (!WriteChunkHeaders(true))
        return false;
    const int data = FindDataChunk();
    // Stops before the data chunk; what is held for chunks behind it waits for
    // WriteChunksAfterData, because their place depends on the final data size.
    for (int64_t i = 0; i < data; ++i) {
        STWave64Chunk* c = chunks.GetAt(i);
        if (c->data.ptr && int64_t(c->data.dataLength) == c->dataSize && !WriteChunkData(c, c->data.ptr, uint64_t(c->dataSize)))
            return false;
    }
    if (!Seek(chunks.GetAt(data)->dataPosition, XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position.", &report, "InitializeNewWAV");
        return false;
    }
    return true;
}

void clWave64Handler::MarkChangedFrom(int64_t index)
{
    MarkChunksChangedFrom(chunks, index);
}

// Marks the named chunk and those after it, and returns that chunk; null, with nothing marked,
// when there is none.
STWave64Chunk* clWave64Handler::MarkChangedFromChunk(const char* code)
{
    const int i = FindChunk(code);
    if (i < 0)
        return nullptr;
    MarkChangedFrom(i);
    return chunks.GetAt(i);
}

// Writes the contents held for the chunks behind the data chunk. Call it once the data size is
// final and the layout recomputed, since WriteChunkData goes by the positions in the records.
// Without a data chunk there is nothing to do, and that counts as success.
bool clWave64Handler::WriteChunksAfterData()
{
    const int data = FindDataChunk();
    if (data < 0)
        return true;
    return WriteHeldChunksAfter(
        chunks, data, true, [](const STWave64Chunk& c) { return c.dataSize; },
        [this](STWave64Chunk& c) { return WriteChunkData(&c, c.data.ptr, uint64_t(c.dataSize)); });
}
