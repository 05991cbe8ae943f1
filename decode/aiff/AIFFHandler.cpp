/*
 * Reads, lays out and edits the chunk structure of AIFF and AIFC files and converts the number
 * formats they carry. The chunk records are the shared state: a scan fills them from the file,
 * CalcAllChunks derives positions and the FORM size from their order and data sizes, and the
 * writers put headers and data at those positions. Edits of an existing file finish with a full
 * header pass. A new file starts with InitializeNewAIFF, which stops at the SSND header and leaves
 * the rest to WriteSTSoundData, WriteChunksAfterSSND and a full header pass. The free functions
 * convert sample rates to and from 80-bit floats, map AIFC compression types to format tags and
 * reverse sample bytes.
 */
#include "decode/aiff/AIFFHandler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decode/chunk/ChunkFile.h"
#include "decode/chunk/ChunkList.h"
#include "decode/format/ChunkBytes.h"

namespace {

std::wstring Text(uint32_t code)
{
    return FourCCToXStr(code).p;
}

std::wstring Num(int64_t v)
{
    return std::to_wstring(v);
}

void Trace(const std::wstring& s, const STNStdReport* r, bool endLine = true)
{
    LogLine(s.c_str(), r, nullptr, endLine);
}

void Error(const std::wstring& s, const STNStdReport* r, const char* context)
{
    LogError(s.c_str(), r, context);
}

void Info(const std::wstring& s, const STNStdReport* r, const char* context)
{
    LogInformation(s.c_str(), r, context);
}

// Codes hold their four characters in file order: they are made straight from header bytes and
// copied back with memcpy. Only the sizes beside them need big-endian conversion.
constexpr uint32_t kFORM = MakeFourCC("FORM");
constexpr uint32_t kAIFF = MakeFourCC("AIFF");
constexpr uint32_t kAIFC = MakeFourCC("AIFC");

} // namespace

clAIFFHandler::clAIFFHandler()
{
    Reset();
}

clAIFFHandler::~clAIFFHandler()
{
    Close();
}

// Puts the form code and type back to plain AIFF but keeps the chunk records; formSize is worked
// out again from whatever they hold.
void clAIFFHandler::Reset()
{
    formCode = kFORM;
    formType = kAIFF;
    CalcAllChunks();
}

void clAIFFHandler::Close()
{
    formCode = kFORM;
    formType = kAIFF;
    formSize = 0;
    chunks.Clear();
    XFile::Close();
    report = STNStdReport{0, 0, 0};
    layoutMatchesFile = false;
}

bool clAIFFHandler::Initialize(int descriptor, const STNStdReport* sink)
{
    // The sink is copied before Reset, because Reset lays the chunks out and that already logs
    // through the report.
    report = sink ? *sink : STNStdReport{0, 0, 0};
    {
        ReportTraceScope trace(&report, "Initialize");
        Reset();
        // Over its own open handle it keeps it (and what it owns).
        if (descriptor != fd)
            Attach(descriptor);
    }
    // The scan runs after the block above, so its trace is not nested in that of Initialize.
    return ScanFile();
}

// Derives positions and formSize purely from the order and data sizes of the records, without
// touching the file. The first chunk starts at 12, behind the FORM header, and each footprint
// counts the 8 header bytes, the data and a pad byte after odd data. A lone 18-byte COMM ends at
// 12 + 26 = 38, giving a formSize of 30.
void clAIFFHandler::CalcAllChunks()
{
    LogLine(L"clAIFFHandler::CalcAllChunks: ", &report, nullptr, false);
    const int64_t position =
        LayOutChunks(chunks, int64_t(12), int64_t(8), [](const STAIFFChunk& c) { return Footprint(c.dataSize); });
    // The FORM size leaves out the first 8 bytes of the file, its own code and size field. Without
    // chunks just the 4 bytes of the form type count.
    formSize = chunks.Count() ? position - 8 : 4;
    LogLine(L"Ok", &report);
}

// Walks the chunks from the file's start, then lays the same records out afresh and compares.
// False means that the header or a position could not be read; damage among the chunks still gives
// true, with layoutMatchesFile left false.
bool clAIFFHandler::ScanFile()
{
    ReportTraceScope trace(&report, "ScanFile");
    layoutMatchesFile = false;
    bool error = false;
    const int64_t fileSize = GetSize(&error);
    if (error || fileSize < 0) {
        Error(L"Error reading File Size.", &report, "ScanFile");
        return false;
    }
    // An empty file is accepted as one still to be written, so no FORM header is demanded of it.
    if (fileSize == 0) {
        layoutMatchesFile = true;
        return true;
    }
    formCode = kFORM;
    formType = kAIFF;
    chunks.Clear();
    CalcAllChunks();
    if (!Seek(0, XFILE_SEEK_SET)) {
        Error(L"Error Setting File Position to 0.", &report, "ScanFile");
        return false;
    }
    uint8_t header[12];
    if (Read(header, 12, XFILE_POS_CURRENT) != 12) {
        Error(L"Error: File too small for AIFF.", &report, "ScanFile");
        return false;
    }
    const uint32_t code = MakeFourCC(reinterpret_cast<const char*>(header));
    if (!FourCCMatches(code, "FORM", true)) {
        Error(L"Error first chunk unknown: " + Text(code), &report, "ScanFile");
        return false;
    }
    const int64_t readFormSize = ReadBigEndian32(header + 4);
    const uint32_t type = MakeFourCC(reinterpret_cast<const char*>(header + 8));
    Trace(L"  AIFF Header '" + Text(code) + L"'   Length: " + Num(readFormSize) + L"  FormType '" + Text(type) + L"'",
          &report);
    if (readFormSize & 1)
        Info(L"Warning: AIFF chunk has uneven databytes, is non-compliant AIFF.", &report, "ScanFile");
    formCode = code;
    formSize = readFormSize;
    formType = type;

    int64_t fileLeft = fileSize - 12;
    // Two budgets run through the loop: what the FORM header says is left and what the file really
    // has left. The form type was already read with the header, hence the 4; a stated size below 4
    // gives 0 instead of a negative budget.
    int64_t formLeft = std::max<int64_t>(readFormSize - 4, 0);
    if (fileLeft != formLeft)
        Info(L"Warning 'RiffSizeLeft != FileSizeLeft' must be extra data on end of file.", &report, "ScanFile");

    bool clean = true;   // every chunk read whole, where the header says
    if (fileSize != 12 && formLeft != 0) {
        for (;;) {
            const int64_t position = GetPosition();
            if (position < 0) {
                Error(L"Error reading File Position.", &report, "ScanFile");
                return false;
            }
            uint8_t ch[8];
            if (Read(ch, 8, XFILE_POS_CURRENT) != 8) {
                // With 8 or fewer bytes left in the FORM, a failed header read is taken as its end
                // and not as an error, since no chunk with data could fit there.
                if (formLeft >= 9) {
                    Error(L"File error reading chunk.", &report, "ScanFile");
                    clean = false;
                }
                break;
            }
            formLeft = std::max<int64_t>(formLeft - 8, 0);
            fileLeft = std::max<int64_t>(fileLeft - 8, 0);
            const uint32_t chunkCode = MakeFourCC(reinterpret_cast<const char*>(ch));
            int64_t size = ReadBigEndian32(ch + 4);
            Trace(L"  Got Chunk '" + Text(chunkCode) + L"'  Length: " + Num(size) + L"  RiffSizeLeft: " +
                      Num(formLeft) + L"  ChunkPosition: " + Num(position),
                  &report);
            bool clamped = false;
            // The FORM budget is tested first. With 100 bytes left in the FORM, 60 in the file and
            // a stated size of 120, this branch clamps to 60; a stated size of 80 passes here and
            // is cut to 60 by the next branch.
            if (size > formLeft) {
                Info(L"Warning Chunk is out of AIFF area (but still inside file).", &report, "ScanFile");
                // Never past the end of the file either.
                size = std::min(formLeft, fileLeft);
                clamped = true;
            } else if (size > fileLeft) {
                // A tag chunk running past the file's end is reported as information, any other as
                // an error; both are clamped alike.
                if (FourCCMatches(chunkCode, "ID3 ", false))
                    Info(L"Info Chunk is out of file.", &report, "ScanFile");
                else
                    Error(L"Error Chunk is out of file.", &report, "ScanFile");
                size = fileLeft;
                clamped = true;
            }
            if (clamped) {
                Trace(L"Clamped chunk to: " + Num(size), &report);
                clean = false;
            }
            STAIFFChunk* c = chunks.New();
            c->code = chunkCode;
            c->dataSize = uint64_t(size);
            c->chunkPosition = position;
            c->dataPosition = position + 8;
            c->changed = 0;
            // Odd data is followed by a pad byte that the size field does not count, so 5 data
            // bytes are skipped as 6.
            const int64_t skip = size + (size & 1);
            if (!Seek(skip, XFILE_SEEK_CUR)) {
                Error(L"Error Setting Position.", &report, "ScanFile");
                clean = false;
                break;
            }
            formLeft = std::max<int64_t>(formLeft - skip, 0);
            fileLeft = std::max<int64_t>(fileLeft - skip, 0);
            if (formLeft <= 0 || fileLeft <= 0)
                break;
        }
    }

    const int64_t readSize = formSize;
    // The positions found in the file are saved before CalcAllChunks, which overwrites them in the
    // records.
    const auto read = ChunkPositionsAsRead(chunks);
    CalcAllChunks();
    if (formSize != readSize) {
        clean = false;
        // An odd FORM size was already warned about when the header was read, so the difference it
        // causes is not reported again.
        if (!(readSize & 1))
            Info(L"Error calculated total AIFF chunk size differs from file.", &report, "ScanFile");
    }
    if (!ChunkPositionsMatch(chunks, read, &report))
        clean = false;
    // A file that ends inside the last chunk's pad byte is still whole.
    const int64_t end = formSize + 8;
    // A single chunk of 5 data bytes at 12 has a footprint of 14, so the layout ends at 26; a file
    // of 25 bytes lacks just the pad and still counts as matching.
    const bool lastPadMissing = chunks.Count() > 0 && (chunks.GetAt(chunks.Count() - 1)->dataSize & 1) &&
                                fileSize == end - 1;
    layoutMatchesFile = clean && (fileSize == end || lastPadMissing);
    return true;
}

STAIFFChunk* clAIFFHandler::GetChunk(const char* code, bool ignoreCase)
{
    return FindChunkRecord(chunks, [&](const STAIFFChunk& c) { return FourCCMatches(c.code, code, ignoreCase); });
}

int clAIFFHandler::FindChunk(const char* code)
{
    return FindChunkIndex(chunks, [&](const STAIFFChunk& c) { return FourCCMatches(c.code, code, true); });
}

int clAIFFHandler::IndexOf(const STAIFFChunk* chunk) const
{
    return ChunkRecordIndex(chunks, chunk);
}

// Adds a record and lays out the list again; nothing is written to the file. With null data the
// record has a size but holds no bytes. An index of -1 appends, which AddNewChunkToFile relies on
// when it takes the last record as its own.
void clAIFFHandler::AddChunk(const char* code, uint64_t dataSize, const void* data, int64_t index)
{
    ReportTraceScope trace(&report, "AddChunk", (L"->-> Adding Chunk '" + std::wstring(XStr(code, false).p) +
                                                 L"' Length: " + Num(int64_t(dataSize)))
                                                    .c_str());
    STAIFFChunk* c = InsertChunkRecord(chunks, index);
    c->code = MakeFourCC(code);
    c->dataSize = dataSize;
    if (data && dataSize)
        c->data.Set(data, dataSize);
    CalcAllChunks();
}

// Lays the chunks out, writes the header of each changed chunk at its position and finishes with
// the FORM header and the file's end. It writes no chunk data, so the data must already be, or
// later be put, where the layout has it. With onlyUntilSSND it returns right after writing the
// SSND header.
bool clAIFFHandler::WriteChunkHeaders(bool onlyUntilSSND)
{
    ReportTraceScope trace(&report, "WriteChunkHeaders");
    CalcAllChunks();
    bool error = false;
    const int64_t size = GetSize(&error);
    if (error)
        return false;
    uint8_t header[12];
    // A file whose end differs from what its FORM header will state gets
    // that end first, through a move, before any header is written: with
    // room for a replacement every header then goes into it.
    if (size > 0 && !onlyUntilSSND && size != formSize + 8 && !SetFileEndThroughMove(*this, formSize + 8)) {
        Error(L"Error moving the file contents, disk full?", &report, "WriteChunkHeaders");
        return false;
    }
    // An empty file first gets a FORM header stating size 0. A pass that stops at SSND leaves that
    // 0 standing, and the next full pass replaces it.
    if (size == 0) {
        std::memcpy(header, &formCode, 4);
        WriteBigEndian32(0, header + 4);
        std::memcpy(header + 8, &formType, 4);
        if (!Seek(0, XFILE_SEEK_SET)) {
            Error(L"Error Setting File Position to 0.", &report, "WriteChunkHeaders");
            return false;
        }
        if (!Write(header, 12, XFILE_POS_CURRENT)) {
            Error(L"Error writing to file, disk full?", &report, "WriteChunkHeaders");
            return false;
        }
    }
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        STAIFFChunk* c = chunks.GetAt(i);
        if (!c->changed)
            continue;
        c->changed = 0;
        LogChunkWrite(L"Header", FourCCToXStr(c->code), c->dataSize, uint64_t(c->chunkPosition),
                      uint64_t(c->dataPosition), &report);
        if (!Seek(c->chunkPosition, XFILE_SEEK_SET)) {
            Error(L"Error Setting File Chunk Position, lack of disk space?", &report, "WriteChunkHeaders");
            return false;
        }
        uint8_t ch[8];
        std::memcpy(ch, &c->code, 4);
        WriteBigEndian32(uint32_t(c->dataSize), ch + 4);
        if (!Write(ch, 8, XFILE_POS_CURRENT)) {
            Error(L"Error writing to file, disk full?", &report, "WriteChunkHeaders");
            return false;
        }
        if (onlyUntilSSND && FourCCMatches(c->code, "SSND", false)) {
            LogLine(L"<-<- Exit as only write to SSND chunk", &report);
            return true;
        }
    }
    if (!Seek(0, XFILE_SEEK_SET)) {
        Error(L"Error Setting File Position to 0.", &report, "WriteChunkHeaders");
        return false;
    }
    std::memcpy(header, &formCode, 4);
    WriteBigEndian32(uint32_t(formSize), header + 4);
    std::memcpy(header + 8, &formType, 4);
    if (!Write(header, 12, XFILE_POS_CURRENT)) {
        Error(L"Error writing to file, disk full?", &report, "WriteChunkHeaders");
        return false;
    }
    // An empty file skipped the move at the top, so its end is set here, once the headers are in.
    const int64_t now = GetSize(&error);
    if (error || (now != formSize + 8 && !SetSize(formSize + 8))) {
        Error(L"Error writing to file, disk full?", &report, "WriteChunkHeaders");
        return false;
    }
    return true;
}

// Writes count bytes at the chunk's data position and leaves the record's size alone. The count
// may therefore include a pad byte that dataSize does not, and the position must be current, so
// lay the chunks out before calling.
bool clAIFFHandler::WriteChunkData(STAIFFChunk* c, const void* bytes, uint64_t count)
{
    if (!c)
        return false;
    LogChunkWrite(L"Data", FourCCToXStr(c->code), c->dataSize, uint64_t(c->chunkPosition), uint64_t(c->dataPosition),
                  &report);
    return WriteChunkBytes(*this, uint64_t(c->dataPosition), bytes, count, true, &report);
}

// Compares a planned FORM size with the limit before an edit touches the file. Callers check the
// chunk's own size first, because a size near the top of 64 bits would wrap in the footprint sum
// and seem small.
bool clAIFFHandler::EditAllowed(uint64_t newFormSize, const char* context)
{
    if (newFormSize > kAIFFMaxSize) {
        Error(L"Error the file would grow past the 4 GiB an AIFF file can hold.", &report, context);
        return false;
    }
    return true;
}

// Appends a zero-filled chunk and brings all headers up to date. For 5 bytes the file grows by 14:
// 8 of header and 6 of zeros, pad included. The caller can then write its data over the zeros.
bool clAIFFHandler::AddNewChunkToFile(const char* code, uint64_t size)
{
    ReportTraceScope trace(&report, "AddNewChunkToFile");
    if (size > kAIFFMaxSize || !EditAllowed(uint64_t(formSize) + Footprint(size), "AddNewChunkToFile"))
        return false;
    AddChunk(code, size, nullptr, -1);
    STAIFFChunk* c = chunks.GetAt(chunks.Count() - 1);
    // The file grows through a move, so the header, the zeros and the
    // caller's data all become the file's with the commit.
    if (!SetFileEndThroughMove(*this, c->chunkPosition + int64_t(Footprint(size)))) {
        Error(L"Error moving the file contents, disk full?", &report, "AddNewChunkToFile");
        // The file did not grow, so the new record is taken out again and the layout returns to
        // what the file holds.
        chunks.DeleteAt(chunks.Count() - 1);
        CalcAllChunks();
        return false;
    }
    uint8_t ch[8];
    std::memcpy(ch, &c->code, 4);
    WriteBigEndian32(uint32_t(size), ch + 4);
    if (!WriteFull(uint64_t(c->chunkPosition), ch, 8)) {
        Error(L"Error writing to file, disk full?", &report, "AddNewChunkToFile");
        return false;
    }
    XMem zeros;
    if (size && !zeros.SetSize(size + (size & 1), false, true)) {
        Error(L"Error Allocating Memory.", &report, "AddNewChunkToFile");
        return false;
    }
    if (!WriteChunkData(c, zeros.ptr, size + (size & 1)))
        return false;
    // The FORM header counts the new chunk at once, so the file never
    // holds bytes it does not describe.
    return WriteChunkHeaders(false);
}

bool clAIFFHandler::ResizeExistingChunkOnFile(int index, uint64_t size)
{
    ReportTraceScope trace(&report, "ResizeExistingChunkOnFile");
    if (index < 0 || index >= chunks.Count())
        return false;
    // Size 0 means removal here, so this method never leaves an empty chunk behind.
    if (size == 0)
        return RemoveChunkFromFile(index);
    // The rounded size itself becomes the chunk's data size: a request for 5 bytes is recorded and
    // stated in the header as 6.
    const uint64_t newSize = size + (size & 1);
    STAIFFChunk* c = chunks.GetAt(index);
    if (newSize == c->dataSize)
        return true;   // nothing to change
    if (newSize > kAIFFMaxSize ||
        !EditAllowed(uint64_t(formSize) - Footprint(c->dataSize) + Footprint(newSize), "ResizeExistingChunkOnFile"))
        return false;
    c->dataSize = newSize;
    MarkChangedFrom(index);
    return WriteChunkHeaders(false);
}

// Swaps a chunk's data for bytes of another length: the file's contents are moved first, then come
// the record, the data and the headers. Size 0 keeps the chunk, unlike ResizeExistingChunkOnFile.
bool clAIFFHandler::ReplaceChunkDataOnFile(int index, const void* bytes, uint64_t size)
{
    ReportTraceScope trace(&report, "ReplaceChunkDataOnFile");
    if (index < 0 || index >= chunks.Count() || (size && !bytes))
        return false;
    STAIFFChunk* c = chunks.GetAt(index);
    const int64_t oldFootprint = int64_t(Footprint(c->dataSize));
    const int64_t newFootprint = int64_t(Footprint(size));
    if (size > kAIFFMaxSize ||
        !EditAllowed(uint64_t(formSize - oldFootprint + newFootprint), "ReplaceChunkDataOnFile"))
        return false;
    // Only a changed footprint moves the chunks behind. Going from 5 to 6 bytes keeps it at 14,
    // the data taking over the pad byte, while 5 to 9 bytes moves them by 4.
    const int64_t delta = newFootprint - oldFootprint;
    // The last chunk sets the file's end (a file may lack its last pad
    // byte): the end it will have is set before anything is written.
    const bool last = index == chunks.Count() - 1;
    if (last ? !SetFileEndThroughMove(*this, c->chunkPosition + newFootprint)
             : delta != 0 && !ShiftContents(c->chunkPosition + oldFootprint, delta, false)) {
        Error(L"Error moving the file contents, disk full?", &report, "ReplaceChunkDataOnFile");
        return false;
    }
    // The size changes only after the move, which needed the old footprint to find where the next
    // chunk starts.
    c->dataSize = size;
    CalcAllChunks();
    // Data and pad byte in one write.
    XMem out;
    if (!out.SetSize(size + (size & 1), false, true)) {
        Error(L"Error Allocating Memory.", &report, "ReplaceChunkDataOnFile");
        return false;
    }
    if (size)
        std::memcpy(out.ptr, bytes, size);
    if (!WriteChunkData(c, out.ptr, out.size))
        return false;
    MarkChangedFrom(index);
    return WriteChunkHeaders(false);
}

// Cuts a chunk out and closes the gap. A chunk at 38 with a footprint of 14 has the contents from
// 52 on moved back to 38; a last chunk simply makes the file end at 38.
bool clAIFFHandler::RemoveChunkFromFile(int index)
{
    ReportTraceScope trace(&report, "RemoveChunkFromFile");
    if (index < 0 || index >= chunks.Count())
        return false;
    STAIFFChunk* c = chunks.GetAt(index);
    const int64_t footprint = int64_t(Footprint(c->dataSize));
    // The last chunk goes with the file's end, where it starts (a file may
    // lack the last pad byte, so cutting by the footprint could take a byte
    // of the chunk before it).
    if (index + 1 < chunks.Count() ? !ShiftContents(c->chunkPosition + footprint, -footprint, false)
                                   : !SetFileEndThroughMove(*this, c->chunkPosition)) {
        Error(L"Error moving the file contents.", &report, "RemoveChunkFromFile");
        return false;
    }
    // Marking comes before the deletion, while index still names the removed chunk; the chunks
    // behind it get new positions and need their headers written there.
    MarkChangedFrom(index);
    chunks.DeleteAt(index);
    return WriteChunkHeaders(false);
}

void clAIFFHandler::MarkChangedFrom(int64_t index)
{
    MarkChunksChangedFrom(chunks, index);
}

// Returns the chunk found, or null with nothing marked when the code is absent.
STAIFFChunk* clAIFFHandler::MarkChangedFromChunk(const char* code, bool ignoreCase)
{
    STAIFFChunk* c = GetChunk(code, ignoreCase);
    if (c)
        MarkChangedFrom(IndexOf(c));
    return c;
}

// Builds the COMM body in the record without writing the file. The fields are channels at 0, frame
// count at 2, bits at 6 and the 80-bit rate at 8, 18 bytes in all. Float formats add a compression
// type and its name, for 44.
bool clAIFFHandler::UpdateCOMMChunkData(STAIFFChunk* comm, const WaveFormatDesc& format, uint64_t soundBytes)
{
    if (!comm)
        return false;
    const tWAVEFORMATEX* f = format.Format();
    const bool isFloat = format.EffectiveFormatTag() == kWaveFormatIEEEFloat;
    if (isFloat && f->wBitsPerSample != 32 && f->wBitsPerSample != 64) {
        Error(L"Invalid bit depth for floating-point audio.", &report, "UpdateCOMMChunkData");
        return false;
    }
    uint8_t bytes[44] = {};
    WriteBigEndian16(f->nChannels, bytes);
    // The count is of whole sample frames, so 176400 bytes at 4 per frame give 44100. A block
    // align of 0 is taken as 1 to avoid dividing by zero.
    WriteBigEndian32(uint32_t(soundBytes / std::max<uint16_t>(f->nBlockAlign, 1)), bytes + 2);
    WriteBigEndian16(f->wBitsPerSample, bytes + 6);
    ExtendedFromDouble(bytes + 8, double(f->nSamplesPerSec));
    if (!isFloat)
        return comm->data.Set(bytes, 18);
    std::memcpy(bytes + 18, "fl32", 4);
    // The name is stored with its length in front: 1 + 21 bytes make an even 22, so the body ends
    // at 44 with no padding.
    bytes[22] = 21;
    std::memcpy(bytes + 23, "32 bit floating point", 21);
    return comm->data.Set(bytes, 44);
}

// Refreshes the COMM chunk in the file in place, for instance once the amount of audio is known.
// Neither the record's size nor the layout changes, so the format must need the same 18 or 44
// bytes the chunk was made with.
bool clAIFFHandler::UpdateCOMMChunk(const WaveFormatDesc& format, uint64_t soundBytes)
{
    STAIFFChunk* comm = GetChunk("COMM", false);
    if (!comm || !UpdateCOMMChunkData(comm, format, soundBytes))
        return false;
    return WriteChunkData(comm, comm->data.ptr, comm->data.dataLength);
}

// Starts a new file: builds the records, writes the headers up to SSND and the data held for the
// chunks before it, then leaves the file position where the audio begins. The frame count is 0 and
// the FORM size unfinished until UpdateCOMMChunk and a full header pass.
bool clAIFFHandler::InitializeNewAIFF(int descriptor, const WaveFormatDesc& format, const STNStdReport* sink,
                                      XObj<STNewChunk>& newChunks)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    ReportTraceScope trace(&report, "InitializeNewAIFF");
    formCode = kFORM;
    formType = kAIFF;
    chunks.Clear();
    CalcAllChunks();
    Attach(descriptor);
    const bool isFloat = format.EffectiveFormatTag() == kWaveFormatIEEEFloat;
    AddNewChunkRecords(
        newChunks, "COMM", 18, isFloat ? 44 : 18, "SSND",
        [this](const char* code, uint64_t size, const void* bytes, int64_t at) { AddChunk(code, size, bytes, at); },
        [this](const char* name) { return FindChunk(name); });
    STAIFFChunk* comm = chunks.GetAt(FindChunk("COMM"));
    if (!UpdateCOMMChunkData(comm, format, 0))
        return false;
    // The record's size follows the data it now holds (44 bytes for float).
    comm->dataSize = comm->data.dataLength;
    CalcAllChunks();
    // The form type must be set before the headers go out, since WriteChunkHeaders copies it into
    // the FORM header.
    if (isFloat)
        formType = kAIFC;
    if (!WriteChunkHeaders(true))
        return false;
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        STAIFFChunk* c = chunks.GetAt(i);
        if (FourCCMatches(c->code, "SSND", true)) {
            // The sound data starts with 8 bytes of offset and block size, which WriteSTSoundData
            // supplies. With only an 18-byte COMM ahead, SSND sits at 38, its body at 46 and the
            // audio at 54.
            c->dataPosition += 8;
            if (!Seek(c->dataPosition, XFILE_SEEK_SET)) {
                Error(L"Error Setting File Position.", &report, "InitializeNewAIFF");
                return false;
            }
            break;
        }
        if (c->data.ptr && c->data.dataLength == c->dataSize && !WriteChunkData(c, c->data.ptr, c->dataSize))
            return false;
    }
    return true;
}

// Appends the 8 zero bytes of offset and block size that open the SSND body. They go to the end of
// the file, so call this after InitializeNewAIFF and before any audio is written. Returns the
// bytes written, 0 on failure.
uint32_t clAIFFHandler::WriteSTSoundData()
{
    LogLine(L"Writing STSoundData ", &report);
    const uint8_t zeros[8] = {};
    if (!Seek(0, XFILE_SEEK_END)) {
        Error(L"Error Setting File Position.", &report, "WriteSTSoundData");
        return 0;
    }
    if (!Write(zeros, 8, XFILE_POS_CURRENT)) {
        Error(L"Error writing to file, disk full?", &report, "WriteSTSoundData");
        return 0;
    }
    return 8;
}

// Writes the data held for the chunks behind the audio at their laid-out positions, so the SSND
// size must be final and the layout recalculated first. Without an SSND chunk there is nothing to
// do, and that counts as success.
bool clAIFFHandler::WriteChunksAfterSSND()
{
    const int ssnd = FindSSNDChunk();
    if (ssnd < 0)
        return true;
    return WriteHeldChunksAfter(
        chunks, ssnd, true, [](const STAIFFChunk& c) { return c.dataSize; },
        [this](STAIFFChunk& c) { return WriteChunkData(&c, c.data.ptr, c.dataSize); });
}

// Stores a double as a big-endian 80-bit float: sign and exponent in 2 bytes, then a 64-bit
// mantissa with an explicit leading one. 44100 is 0.6729 times 2 to the 16th, so the exponent is
// 16 + 16382 = 0x400E and the mantissa starts AC 44. Zero gives ten zero bytes, whatever its sign.
void ExtendedFromDouble(uint8_t out[10], double value)
{
    std::memset(out, 0, 10);
    if (value == 0)
        return;
    uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double magnitude = std::fabs(value);
    int e = 0;
    double m = std::frexp(magnitude, &e);
    uint16_t exponent;
    if (!std::isfinite(value) || e > 16384) {
        WriteBigEndian16(uint16_t(sign | 0x7FFF), out);
        return;
    }
    if (e < -16382) {
        m = std::ldexp(m, e + 16382);
        exponent = 0;
    } else {
        // frexp yields a fraction from 0.5 up to 1, while the format counts from 1 up to 2; the
        // bias of 16383 is therefore lowered by one.
        exponent = uint16_t(e + 16382);
    }
    WriteBigEndian16(uint16_t(sign | exponent), out);
    // The mantissa is split into two 32-bit halves. A double has 53 significant bits, so 32 go
    // into the high half and the other 21 fit in the low one without loss.
    const double scaledHigh = std::ldexp(m, 32);
    const double high = std::floor(scaledHigh);
    const double low = std::floor(std::ldexp(scaledHigh - high, 32));
    WriteBigEndian32(uint32_t(high), out + 2);
    WriteBigEndian32(uint32_t(low), out + 6);
}

// Reads an 80-bit float as a whole number, dropping any fraction and saturating at the int64_t
// limits. The offsets 16414 and 16446 are the bias 16383 plus 31 and 63, the places of the top bit
// in each half. For 44100, the high half 0xAC440000 is scaled by 16398 - 16414 = -16 bits, which
// gives 44100 again.
int64_t ExtendedToRate(const uint8_t bytes[10])
{
    const uint16_t head = uint16_t(bytes[0] << 8 | bytes[1]);
    const bool negative = head & 0x8000;
    const int exponent = head & 0x7FFF;
    const uint32_t hi = ReadBigEndian32(bytes + 2);
    const uint32_t lo = ReadBigEndian32(bytes + 6);
    if (exponent == 0 && hi == 0 && lo == 0)
        return 0;
    double value;
    if (exponent == 0x7FFF)
        value = std::numeric_limits<double>::infinity();
    else
        value = std::ldexp(double(hi), exponent - 16414) + std::ldexp(double(lo), exponent - 16446);
    if (negative)
        value = -value;
    // Saturate rather than overflow the conversion.
    if (!(value < 9223372036854775808.0))
        return std::numeric_limits<int64_t>::max();
    if (!(value > -9223372036854775808.0))
        return std::numeric_limits<int64_t>::min();
    return int64_t(std::trunc(value));
}

// Maps an AIFC compression type to a format tag. The comparison is exact and the table lists
// all-lower and all-upper spellings, so a mixed one such as "Sowt" comes out as unknown.
// Little-endian PCM has a tag of its own, to keep it apart from samples that need their bytes
// reversed.
uint16_t AIFCFormatTag(uint32_t type)
{
    struct Row {
        const char* name;
        uint16_t tag;
    };
    static const Row rows[] = {
        {"NONE", kWaveFormatPCM},        {"none", kWaveFormatPCM},        {"sowt", kAIFCFormatLittleEndianPCM},
        {"SOWT", kAIFCFormatLittleEndianPCM}, {"fl32", kWaveFormatIEEEFloat}, {"FL32", kWaveFormatIEEEFloat},
        {"fl64", kWaveFormatIEEEFloat},  {"FL64", kWaveFormatIEEEFloat},  {"alaw", kWaveFormatALaw},
        {"ALAW", kWaveFormatALaw},       {"ulaw", kWaveFormatMuLaw},      {"ULAW", kWaveFormatMuLaw},
    };
    for (const Row& r : rows)
        if (type == MakeFourCC(r.name))
            return r.tag;
    return kAIFCFormatUnknown;
}

// Reverses the bytes of each 16, 24 or 32-bit sample and moves the samples from offset tail to the
// buffer's front. Other depths return at once, with neither swap nor move. The used and tail
// fields are left as they were, so the caller must account for the move.
void SwapAndCompactSamples(PCMBuffer& buffer, int bitsPerSample)
{
    if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32)
        return;
    const uint32_t width = uint32_t(bitsPerSample / 8);
    // Refusing a tail beyond the capacity also keeps the unsigned subtraction below from wrapping.
    if (!buffer.data || buffer.used < width || buffer.tail > buffer.capacity)
        return;
    // Never past the bytes the buffer holds.
    const uint32_t count = std::min(buffer.used / width, (buffer.capacity - buffer.tail) / width);
    // Going forward is what makes the overlapping move work, as a sample is never written past the
    // place it was read from. With 24-bit samples and a tail of 2, the first goes from 2..4 to
    // 0..2 and the second from 5..7 to 3..5. A partial sample at the end is not converted.
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t sample[4];
        std::memcpy(sample, buffer.data + buffer.tail + i * width, width);
        std::reverse(sample, sample + width);
        std::memcpy(buffer.data + i * width, sample, width);
    }
}

void SwapAndCompactSamples(PCMBuffer& buffer)
{
    SwapAndCompactSamples(buffer, buffer.Format()->wBitsPerSample);
}
