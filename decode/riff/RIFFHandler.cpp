/*
 * Reads, edits and creates RIFF and RF64 WAVE files through an ordered list of chunk records. A
 * scan fills the list from the file, and CalcAllChunks derives the positions and the RIFF size
 * from the order and sizes of the records. An edit on an existing file first passes BeginEdit,
 * then changes the list and moves or writes file contents, and ends in WriteChunkHeaders. The
 * changed flag of a record carries work to that last step, which writes the flagged headers, the
 * 12-byte file header and, for RF64, the ds64 body. A non-empty editRefusal, set by a scan, blocks
 * both BeginEdit and WriteChunkHeaders.
 */
#include "decode/riff/RIFFHandler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "decode/chunk/ChunkFile.h"
#include "decode/chunk/ChunkList.h"

namespace {

constexpr uint32_t kCodeRIFF = MakeFourCC("RIFF");
constexpr uint32_t kCodeRF64 = MakeFourCC("RF64");
constexpr uint32_t kCodeWAVE = MakeFourCC("WAVE");
// Three 64-bit values and one 32-bit value, 3 * 8 + 4 = 28. It is the shortest ds64 body the scan
// accepts and the room that is reserved for one.
constexpr uint64_t kDs64BodySize = 28;
// Caps at 16 MiB the bytes of the chunks that MakeFrontRoom holds in memory while it moves them.
constexpr uint64_t kFrontRoomLimit = 16u << 20;

XStr Num(uint64_t v)
{
    return XStr::FromUInt64(v);
}

XStr Code(uint32_t code)
{
    return FourCCToXStr(code);
}

// Stores the lowest byte first by shifting, so the result does not depend on the byte order of the
// host: 0x01020304 becomes 04 03 02 01.
void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void PutLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t GetLE64(const uint8_t* p)
{
    return uint64_t(GetLE32(p)) | uint64_t(GetLE32(p + 4)) << 32;
}

// A size that needs more than 32 bits is stored as 0xFFFFFFFF, the value that in an RF64 file
// sends the reader to ds64 for the real one.
uint32_t Clamp32(uint64_t v)
{
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

// The scan counts down remaining bytes with this. A plain unsigned 5 - 8 would wrap to a huge
// number and keep the loop walking past the end; here it gives 0.
uint64_t SatSub(uint64_t a, uint64_t b)
{
    return a > b ? a - b : 0;
}

// Both codes count as reusable space for the edit methods, in upper or lower case. MakeFrontRoom
// is stricter and gathers exact 'JUNK' chunks alone.
bool IsPadding(const STRIFFChunk* c)
{
    return FourCCMatches(c->code, "JUNK", true) || FourCCMatches(c->code, "PAD ", true);
}

} // namespace

// Gives the total length of a padding chunk, its 8 header bytes included. 0 selects 2048, other
// values are held between 256 and 16 MiB, and the result is rounded up to even: 100 gives 256, 301
// gives 302.
uint32_t RIFFPaddingBytes(uint32_t paddingSize)
{
    uint32_t n = paddingSize == 0 ? 2048 : paddingSize;
    n = std::max<uint32_t>(n, 256);
    // At most a few MiB make sense as padding; the cap keeps the sum with a
    // chunk length far from wrapping.
    n = std::min<uint32_t>(n, 1u << 24);
    return (n + 1) & ~1u;
}

clRIFFHandler::clRIFFHandler() : riffCode(kCodeRIFF), formType(kCodeWAVE)
{
    CalcAllChunks();
}

clRIFFHandler::~clRIFFHandler()
{
    Close();
}

bool clRIFFHandler::Initialize(int descriptor, const STNStdReport* sink)
{
    Close();
    ownFile.ownsHandle = false;
    ownFile.Attach(descriptor);
    // Set again after Attach so that the flag is false whatever Attach did to it; the descriptor
    // stays the caller's.
    ownFile.ownsHandle = false;
    file = &ownFile;
    return Initialize(ownFile, sink);
}

// Keeps a pointer to f, not the file itself, so f has to outlive its use here, up to Close or the
// next initialisation. A scanned file starts with mayBecomeRF64 off, so growth past the 32-bit
// limit is refused for plain RIFF unless that flag is set afterwards.
bool clRIFFHandler::Initialize(XFile& f, const STNStdReport* sink)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    ReportTraceScope trace(&report, "Initialize");
    mayBecomeRF64 = false;
    riffCode = kCodeRIFF;
    formType = kCodeWAVE;
    CalcAllChunks();
    file = &f;
    return ScanFile();
}

void clRIFFHandler::Close()
{
    riffCode = kCodeRIFF;
    formType = kCodeWAVE;
    riffSize = 0;
    chunks.Clear();
    if (ownFile.fd != -1) {
        // Released, never closed: the descriptor belongs to the caller.
        ownFile.ownsHandle = false;
        ownFile.fd = -1;
    }
    // The pointer falls back to ownFile instead of null. Its fd is -1 at this point, which is the
    // state BeginEdit rejects.
    file = &ownFile;
    report = STNStdReport{0, 0, 0};
    isRF64 = false;
    editRefusal = L"";
    ds64RiffSize = ds64DataSize = ds64SampleCount = 0;
}

// Lays the records end to end from offset 12, each taking 8 header bytes, its body and a pad byte
// if the size is odd. The RIFF size leaves out the first 8 bytes of the file. Sizes 16 and 100
// give positions 12 and 36, an end at 144 and a riffSize of 136. Call it after a change to the
// order or a size, before a position is used.
void clRIFFHandler::CalcAllChunks()
{
    const uint64_t position =
        LayOutChunks(chunks, uint64_t(12), uint64_t(8), [](const STRIFFChunk& c) { return RIFFFootprint(c.size); });
    riffSize = chunks.Count() ? position - 8 : 4;
    LogLine(L"clRIFFHandler::CalcAllChunks: Ok", &report);
}

// Walks the chunk headers and records what it finds. It returns false when the file size or the
// first 12 bytes cannot be read, or when the codes are not RIFF or RF64 with WAVE. Damage further
// in still returns true, with the chunks found so far, and is turned into an editRefusal at the
// end, so such a file can be read but not changed.
bool clRIFFHandler::ScanFile()
{
    ReportTraceScope trace(&report, "ScanFile");
    isRF64 = false;
    editRefusal = L"";
    ds64RiffSize = ds64DataSize = ds64SampleCount = 0;
    bool sizeError = false;
    const int64_t fileSize = streamRead ? int64_t(streamSize) : file->GetSize(&sizeError);
    // One reader for both sources. For a file a short read counts as a failure, since got must
    // equal n.
    const auto readAt = [this](uint64_t at, uint8_t* out, uint32_t n) {
        uint64_t got = 0;
        return streamRead ? streamRead(at, out, n) : file->ReadFull(at, out, n, &got) && got == n;
    };
    if (sizeError || fileSize < 0) {
        LogError(L"Error reading File Size.", &report, "ScanFile");
        return false;
    }
    riffCode = kCodeRIFF;
    formType = kCodeWAVE;
    chunks.Clear();
    // A file of fewer than 12 bytes, an empty one included, scans as an empty RIFF/WAVE list with
    // riffSize 4 and counts as success.
    CalcAllChunks();
    if (fileSize < 12)
        return true;

    if (!streamRead && !file->Seek(0, XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position to 0.", &report, "ScanFile");
        return false;
    }
    uint8_t head[12];
    if (!readAt(0, head, 12)) {
        LogError(L"Error: File too small for RIFF.", &report, "ScanFile");
        return false;
    }
    const uint32_t code = GetLE32(head);
    const uint32_t readSize = GetLE32(head + 4);
    const uint32_t form = GetLE32(head + 8);
    if (!FourCCMatches(code, "RIFF", true) && !FourCCMatches(code, "RF64", true)) {
        XStr e(L"Error RIFF chunk unknown '");
        e.Append(Code(code).p);
        e.Append(L"'");
        LogError(e.p, &report, "ScanFile");
        return false;
    }
    isRF64 = FourCCMatches(code, "RF64", true);
    if (!FourCCMatches(form, "WAVE", true)) {
        XStr e(L"Error RIFF form chunk unknown '");
        e.Append(Code(form).p);
        e.Append(L"'");
        LogError(e.p, &report, "ScanFile");
        return false;
    }
    {
        XStr t(L"  RIFF Header '");
        t.Append(Code(code).p);
        t.Append(L"'  Length: ");
        t.Append(Num(readSize).p);
        t.Append(L"  FormType '");
        t.Append(Code(form).p);
        t.Append(L"'");
        LogLine(t.p, &report);
    }
    // 0xFFFFFFFF is odd too, but it is the RF64 placeholder and not a real length, so it draws no
    // warning.
    if ((readSize & 1) && readSize != 0xFFFFFFFFu)
        LogInformation(L"Warning: RIFF chunk has uneven databytes, is non-compliant RIFF.", &report, "ScanFile");
    riffCode = code;
    riffSize = readSize;
    formType = form;

    // Two budgets run through the loop: the bytes left in the file and the bytes left in the RIFF
    // area, both counted from behind the 12-byte header. The stated RIFF size includes the 4 bytes
    // of the form type, which have been read by now, hence the 4 taken off below.
    uint64_t fileLeft = uint64_t(fileSize) - 12;
    // A size that does not even cover the form type (0 is what a writer that
    // never came back to fill it in leaves) tells nothing: the chunks are
    // walked to the file's end, as past a size that is too small.
    uint64_t riffLeft = readSize < 4 ? fileLeft : uint64_t(readSize) - 4;
    if (riffLeft != fileLeft && !isRF64)
        LogInformation(L"Warning 'RiffSizeLeft != FileSizeLeft' must be extra data on end of file.", &report,
                       "ScanFile");

    bool clamped = false;
    bool ds64Read = false;
    uint64_t position = 12;
    while (fileLeft > 0 && riffLeft > 0) {
        uint8_t ch[8];
        if (!readAt(position, ch, 8)) {
            // A remainder of 8 bytes or fewer in the RIFF area ends the scan without an error
            // message; with more left, a header should have been readable.
            if (riffLeft >= 9)
                LogError(L"File error reading chunk.", &report, "ScanFile");
            break;
        }
        riffLeft = SatSub(riffLeft, 8);
        fileLeft = SatSub(fileLeft, 8);
        const uint32_t chunkCode = GetLE32(ch);
        uint64_t size = GetLE32(ch + 4);
        // In RF64 the 32-bit size of the data chunk is a placeholder, so the 64-bit size from ds64
        // replaces it. This works when ds64 comes before data, as the walk goes forward once.
        if (isRF64 && ds64Read && FourCCMatches(chunkCode, "data", true))
            size = ds64DataSize;
        {
            XStr t(L"  Got Chunk '");
            t.Append(Code(chunkCode).p);
            t.Append(L"'  Length: ");
            t.Append(Num(size).p);
            t.Append(L"  RiffSizeLeft: ");
            t.Append(Num(riffLeft).p);
            t.Append(L"  ChunkPosition: ");
            t.Append(Num(position).p);
            LogLine(t.p, &report);
        }
        // The RIFF area is tested first, and in both branches the size ends up no larger than
        // fileLeft. With 50 bytes left in the area and 80 in the file, a size of 60 is kept and a
        // size of 100 becomes 80. Either way clamped is set, which later refuses edits.
        if (size > riffLeft) {
            LogInformation(L"Warning Chunk is out of RIFF area (but still inside file).", &report, "ScanFile");
            size = std::min(size, fileLeft);
            clamped = true;
        } else if (size > fileLeft) {
            LogError(L"Error Chunk is out of file.", &report, "ScanFile");
            size = fileLeft;
            clamped = true;
        }
        STRIFFChunk* c = chunks.New(nullptr, true);
        c->code = chunkCode;
        c->size = size;
        c->chunkPosition = position;
        c->dataPosition = position + 8;
        c->changed = 0;

        // Chunks begin at even offsets, so an odd body is followed by one pad byte that its size
        // does not count: size 11 skips 12.
        uint64_t skip = size + (size & 1);
        if (isRF64 && FourCCMatches(chunkCode, "ds64", true) && size >= kDs64BodySize) {
            uint8_t body[kDs64BodySize];
            if (readAt(position + 8, body, kDs64BodySize)) {
                ds64RiffSize = GetLE64(body);
                ds64DataSize = GetLE64(body + 8);
                ds64SampleCount = GetLE64(body + 16);
                ds64Read = true;
                // The RIFF area is the one ds64 states.
                const uint64_t old = riffSize;
                riffSize = ds64RiffSize;
                // riffLeft was counted from the 32-bit size, so it is shifted by the difference
                // between the two sizes. With 1000 in the header and 988 left after the ds64
                // header, a ds64 size of 1500 gives 1488, and 1460 once the 28 body bytes are
                // taken off.
                riffLeft = ds64RiffSize >= old ? riffLeft + (ds64RiffSize - old) : SatSub(riffLeft, old - ds64RiffSize);
                riffLeft = SatSub(riffLeft, kDs64BodySize);
                // The 28 bytes just read are taken from both budgets and from skip, and position
                // moves past them. What stays in skip is the rest of a longer ds64, so the next
                // header is still found at the right place.
                fileLeft = SatSub(fileLeft, kDs64BodySize);
                skip -= kDs64BodySize;
                position += kDs64BodySize;
            }
        }
        position += 8;
        // A stream is scanned up to its audio, which is not passed.
        if (streamRead && FourCCMatches(chunkCode, "data", false))
            break;
        if (!streamRead && !file->Seek(int64_t(position + skip), XFILE_SEEK_SET)) {
            LogError(L"Error Setting Position.", &report, "ScanFile");
            break;
        }
        // When the chunk just recorded uses up either budget exactly or more, it is the last one,
        // and the walk stops before reading another header.
        if (!(riffLeft > skip && fileLeft > skip)) {
            position += skip;
            break;
        }
        riffLeft -= skip;
        fileLeft -= skip;
        position += skip;
    }

    // The list is kept and every position recomputed from it; where the file
    // says otherwise, edits would write headers at places that are not
    // headers (possibly inside the audio), so they are refused.
    const auto found = ChunkPositionsAsRead(chunks);
    const uint64_t sizeRead = riffSize;
    CalcAllChunks();
    if (sizeRead != riffSize && !isRF64 && !(sizeRead & 1) && !streamRead)
        LogInformation(L"Error calculated total RIFF chunk size differs from file.", &report, "ScanFile");
    const bool positionsDiffer = !ChunkPositionsMatch(chunks, found, &report);
    // The first reason that applies is kept. An odd RIFF size one below the computed one is
    // accepted, as it only leaves out the last pad byte: 1001 read against 1002 computed stays
    // editable. A size field left at 0 matches no list, so that file can be read but not edited.
    if (positionsDiffer)
        editRefusal = L"the chunks do not lie where their sizes place them";
    else if (clamped)
        editRefusal = L"a chunk runs past the end of the RIFF area or of the file";
    else if (isRF64 && !ds64Read)
        editRefusal = L"the RF64 file has no readable 'ds64' chunk";
    else if (sizeRead != riffSize && !((sizeRead & 1) && sizeRead + 1 == riffSize))
        editRefusal = L"the RIFF size does not match its chunks";
    return true;
}

// Runs ScanFile on a callback in place of a file. streamRead is set just for the length of the
// scan, and its being set is what makes ScanFile take this route. The offsets asked for only rise,
// so a source that reads forward can serve them by discarding the gaps. The refusal is set whether
// or not the scan succeeded.
bool clRIFFHandler::ScanStream(const std::function<bool(uint64_t, uint8_t*, uint32_t)>& read, uint64_t size,
                               const STNStdReport* sink)
{
    Close();
    report = sink ? *sink : STNStdReport{0, 0, 0};
    ReportTraceScope trace(&report, "Initialize");
    streamRead = read;
    streamSize = size;
    const bool ok = ScanFile();
    streamRead = nullptr;
    // The list ends at the audio: nothing may be written after it.
    editRefusal = L"the chunks were read from a stream";
    return ok;
}

STRIFFChunk* clRIFFHandler::GetChunk(const char* code, bool anyCase)
{
    return FindChunkRecord(chunks, [&](const STRIFFChunk& c) { return FourCCMatches(c.code, code, anyCase); });
}

// Ignores case, while HasChunk and GetDataSize compare exactly, so a chunk named 'DATA' is found
// here but not by them. The result is negative when nothing matches.
int clRIFFHandler::FindChunk(const char* code)
{
    return FindChunkIndex(chunks, [&](const STRIFFChunk& c) { return FourCCMatches(c.code, code, true); });
}

int clRIFFHandler::FindDataChunk()
{
    return FindChunk("data");
}

bool clRIFFHandler::IsCode(int index, const char* code, bool anyCase) const
{
    return index >= 0 && index < chunks.Count() && FourCCMatches(chunks.GetAt(index)->code, code, anyCase);
}

// Loads a whole body from the file at the record's position, not from data held in the record. The
// limit is checked before memory is requested, because the size comes from the file and can be
// anything.
bool clRIFFHandler::ReadChunkBody(int index, XMem& out, uint64_t limit)
{
    out.dataLength = 0;
    if (index < 0 || index >= chunks.Count())
        return false;
    const STRIFFChunk* c = chunks.GetAt(index);
    if (c->size > limit)
        return false;
    // An empty body still requests one byte, so that a zero-length allocation is not needed; the
    // length reported below is 0 all the same.
    if (!out.SetSize(c->size ? c->size : 1))
        return false;
    uint64_t got = 0;
    if (c->size && (!file->ReadFull(c->dataPosition, out.ptr, c->size, &got) || got != c->size))
        return false;
    out.size = c->size;
    out.dataLength = c->size;
    return true;
}

// Takes the first 'fmt ' chunk that is smaller than 1 MiB and can be read in full. One that fails
// is passed over and a later one gets its chance, so false means that none was usable.
bool clRIFFHandler::ReadFormat(WaveFormatDesc& out)
{
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        const STRIFFChunk* c = chunks.GetAt(i);
        if (!FourCCMatches(c->code, "fmt ", false) || c->size >= 0x100000)
            continue;
        XMem body;
        if (!ReadChunkBody(int(i), body, 0x100000))
            continue;
        out.AssignFromChunk(body.ptr, uint32_t(body.dataLength));
        return true;
    }
    return false;
}

// A negative index appends. The record is marked as changed, so the next WriteChunkHeaders writes
// its header, but it has no valid position until CalcAllChunks has run.
STRIFFChunk* clRIFFHandler::InsertRecord(int index, uint32_t code, uint64_t size)
{
    STRIFFChunk* c = chunks.New(nullptr, true, index < 0 ? -1 : index);
    c->code = code;
    c->size = size;
    c->changed = 1;
    return c;
}

// Changes the list alone and writes nothing. The header goes out with WriteChunkHeaders, and the
// bytes held in the record go out with WriteChunksAfterData if the chunk lies behind the audio.
// With no data the record has a size but holds no bytes.
void clRIFFHandler::AddChunk(const char* code, uint32_t size, const void* data, int index)
{
    const uint32_t cc = MakeFourCC(code);
    XStr open(L"->-> Adding Chunk '");
    open.Append(Code(cc).p);
    open.Append(L"' Length: ");
    open.Append(Num(size).p);
    ReportTraceScope trace(&report, "AddChunk", open.p);
    STRIFFChunk* c = InsertRecord(index, cc, size);
    if (data && size)
        c->data.Set(data, size);
    CalcAllChunks();
}

void clRIFFHandler::MarkChangedFrom(int index)
{
    MarkChunksChangedFrom(chunks, index);
}

void clRIFFHandler::MarkChangedFromChunk(const char* code, bool anyCase)
{
    const int i = FindChunkIndex(chunks, [&](const STRIFFChunk& c) { return FourCCMatches(c.code, code, anyCase); });
    if (i >= 0)
        MarkChangedFrom(i);
}

// Returns 0 both for an empty data chunk and for none at all; HasChunk tells the two apart.
uint64_t clRIFFHandler::GetDataSize()
{
    const STRIFFChunk* c = GetChunk("data", false);
    return c ? c->size : 0;
}

bool clRIFFHandler::HasChunk(const char* code)
{
    return GetChunk(code, false) != nullptr;
}

// Writes the code, size and form type at offset 0. The size is passed in because an empty file
// first gets a header with size 0, before the real total is written. Above kRIFFMaxSize the field
// takes 0xFFFFFFFF.
bool clRIFFHandler::WriteHeader12(uint64_t size, const char* context)
{
    uint8_t head[12];
    PutLE32(head, riffCode);
    PutLE32(head + 4, size > kRIFFMaxSize ? 0xFFFFFFFFu : uint32_t(size));
    PutLE32(head + 8, formType);
    if (!file->Seek(0, XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position to 0.", &report, context);
        return false;
    }
    if (!file->WriteFull(0, head, 12)) {
        LogError(L"Error writing to file, disk full?", &report, context);
        return false;
    }
    return true;
}

// Brings the headers in the file in line with the list. With stopAfterData it returns as soon as
// it has written a changed data header, leaving the RIFF size and the chunks behind the audio for
// a later call; a new file uses this before its audio is written. Without it, the file is also cut
// to the end of the RIFF area and the total size is stored.
bool clRIFFHandler::WriteChunkHeaders(bool stopAfterData)
{
    ReportTraceScope trace(&report, "WriteChunkHeaders");
    if (!editRefusal.IsEmpty()) {
        XStr e(L"Error file not written: ");
        e.Append(editRefusal.p);
        e.Append(L".");
        LogError(e.p, &report, "WriteChunkHeaders");
        return false;
    }
    CalcAllChunks();
    // The list has outgrown the 32-bit size field, so the file becomes RF64. That needs a ds64
    // chunk in front: MakeFrontRoom turns existing JUNK space into the first chunk, which is then
    // renamed. If there is no such space, nothing is converted and the call fails.
    if (!isRF64 && riffSize >= 0xFFFFFFFFull) {
        if (!mayBecomeRF64) {
            LogError(L"4GB wave limit exceeded.", &report, "WriteChunkHeaders");
            return false;
        }
        if (!GetChunk("ds64", false)) {
            if (!MakeFrontRoom(kDs64BodySize))
                return false;
            chunks.GetAt(0)->code = MakeFourCC("ds64");
            chunks.GetAt(0)->changed = 1;
        }
        riffCode = kCodeRF64;
        isRF64 = true;
        CalcAllChunks();
    }
    bool sizeError = false;
    const int64_t size = file->GetSize(&sizeError);
    // In an empty file the 12 header bytes are written first, so the chunk headers, which start at
    // offset 12, do not leave a gap before them.
    if (size == 0 && !sizeError && !WriteHeader12(0, "WriteChunkHeaders"))
        return false;
    // Bytes past the RIFF area go first, through a move, before any header
    // is written: with room for a replacement every header then goes into
    // it, so a failure on the way leaves the file as it was.
    if (!stopAfterData && !sizeError && uint64_t(size) > riffSize + 8 &&
        !SetFileEndThroughMove(*file, int64_t(riffSize + 8))) {
        LogError(L"Error moving the file contents, disk full?", &report, "WriteChunkHeaders");
        return false;
    }
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        STRIFFChunk* c = chunks.GetAt(i);
        if (!c->changed)
            continue;
        c->changed = 0;
        LogChunkWrite(L"Header", Code(c->code), c->size, c->chunkPosition, c->dataPosition, &report);
        uint8_t h[8];
        PutLE32(h, c->code);
        PutLE32(h + 4, Clamp32(c->size));
        if (!file->Seek(int64_t(c->chunkPosition), XFILE_SEEK_SET)) {
            LogError(L"Error Setting File Chunk Position, lack of disk space?", &report, "WriteChunkHeaders");
            return false;
        }
        if (!file->WriteFull(c->chunkPosition, h, 8)) {
            LogError(L"Error writing to file, disk full?", &report, "WriteChunkHeaders");
            return false;
        }
        if (stopAfterData && FourCCMatches(c->code, "data", false)) {
            LogLine(L"<-<- Exit as only write to data chunk", &report, "WriteChunkHeaders");
            return true;
        }
    }
    // The total goes in after the chunk headers it covers, so the file does not claim the new size
    // until they are in place.
    if (!WriteHeader12(riffSize, "WriteChunkHeaders"))
        return false;
    if (isRF64) {
        uint8_t body[kDs64BodySize] = {};
        const STRIFFChunk* data = GetChunk("data", false);
        const uint64_t dataSize = data ? data->size : 0;
        uint64_t frames = 0;
        WaveFormatDesc format;
        if (data && ReadFormat(format)) {
            // The sample count covers all channels, so it is divided by their number to give
            // frames: 4000 bytes of 16-bit stereo are 2000 samples and 1000 frames. A channel
            // count of 0 is taken as 1 to avoid a division by zero.
            const uint64_t channels = format->nChannels ? format->nChannels : 1;
            frames = uint64_t(format.BytesToSamples(int64_t(dataSize))) / channels;
        }
        PutLE64(body, riffSize);
        PutLE64(body + 8, dataSize);
        PutLE64(body + 16, frames);
        PutLE32(body + 24, 0);
        // A longer ds64 keeps its length: its first 28 bytes are filled and
        // the table after them zeroed.
        if (!WriteChunkBody("ds64", body, kDs64BodySize, true)) {
            LogError(L"Could not write proper RIFF64 header.", &report, "WriteChunkHeaders");
            return false;
        }
        ds64RiffSize = riffSize;
        ds64DataSize = dataSize;
        ds64SampleCount = frames;
    }
    return true;
}

// Rewrites the header and body of the first chunk with this code whose size is exactly size or,
// with atLeast, at least size. If no chunk fits, it returns false and writes nothing, so it cannot
// run into the next chunk. In a 60-byte chunk a 28-byte body is followed by 32 zero bytes.
bool clRIFFHandler::WriteChunkBody(const char* code, const void* data, uint64_t size, bool atLeast)
{
    STRIFFChunk* c = nullptr;
    for (int64_t i = 0; i < chunks.Count() && !c; ++i) {
        STRIFFChunk* k = chunks.GetAt(i);
        if (FourCCMatches(k->code, code, false) && (atLeast ? k->size >= size : k->size == size))
            c = k;
    }
    if (!c)
        return false;
    uint8_t h[8];
    PutLE32(h, c->code);
    PutLE32(h + 4, Clamp32(c->size));
    if (!file->WriteFull(c->chunkPosition, h, 8) || !file->WriteFull(c->dataPosition, data, size))
        return false;
    static const uint8_t zeros[256] = {};
    for (uint64_t at = size; at < c->size;) {
        const uint64_t n = std::min<uint64_t>(256, c->size - at);
        if (!file->WriteFull(c->dataPosition + at, zeros, n))
            return false;
        at += n;
    }
    return true;
}

// Collects JUNK space at the front of the file without moving anything behind the region it walks.
// JUNK chunks add to the room, other chunks are read into memory, and the walk stops once the room
// holds n bytes and a header. With n = 28, a 24-byte 'fmt ' at 12 and a 36-byte JUNK at 36 become
// a JUNK at 12 and 'fmt ' at 48; the next chunk stays at 72.
bool clRIFFHandler::MakeFrontRoom(uint64_t n)
{
    ReportTraceScope trace(&report, "MakeFrontRoom");
    if (chunks.Count() == 0)
        return false;
    const uint64_t start = chunks.GetAt(0)->chunkPosition;
    uint64_t room = 0, bufferedBytes = 0, end = start;
    std::vector<uint8_t> buffer;
    buffer.reserve(64 << 10);
    std::vector<int64_t> buffered;
    int64_t stop = -1;
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        const STRIFFChunk* c = chunks.GetAt(i);
        const uint64_t fp = RIFFFootprint(c->size);
        if (FourCCMatches(c->code, "JUNK", false)) {
            room += fp;
            end = c->chunkPosition + fp;
            if (room >= n + 8) {
                stop = i;
                break;
            }
            continue;
        }
        // The audio is not buffered or moved. If the walk reaches it, or the buffer limit, before
        // enough JUNK is found, the call fails with the list and the file untouched.
        if (FourCCMatches(c->code, "data", true) || bufferedBytes + fp > kFrontRoomLimit)
            return false;
        const size_t at = buffer.size();
        buffer.resize(at + size_t(fp));
        uint64_t got = 0;
        // The pad byte of an odd chunk may be missing at the end of the file, so one byte less is
        // accepted. resize has filled the buffer with zeros, so the pad is then written as 0.
        if (!file->ReadFull(c->chunkPosition, buffer.data() + at, fp, &got) || got < fp - (c->size & 1))
            return false;
        bufferedBytes += fp;
        buffered.push_back(i);
        end = c->chunkPosition + fp;
    }
    // The walked footprints must fill the region exactly. A gap or an overlap would mean that the
    // rewritten chunks do not end where the next one begins.
    if (stop < 0 || end - start != room + bufferedBytes)
        return false;

    // The new list: the room as one JUNK chunk, the buffered chunks after it,
    // then everything that begins after the walked region.
    STRIFFChunk* junk = InsertRecord(0, MakeFourCC("JUNK"), room - 8);
    junk->chunkPosition = start;
    uint64_t pos = start + room;
    // The new record at index 0 has moved the old indexes up by one, hence b + 1 here and stop + 1
    // below. The deletion loop runs backwards, so removing a record does not shift the ones still
    // to be looked at.
    for (int64_t b : buffered) {
        STRIFFChunk* c = chunks.GetAt(b + 1);
        c->chunkPosition = pos;
        c->dataPosition = pos + 8;
        c->changed = 0;
        pos += RIFFFootprint(c->size);
    }
    if (pos != end)
        return false;
    // Drop the JUNK records of the region (their bytes are now the room;
    // the buffered chunks are never JUNK).
    for (int64_t i = stop + 1; i >= 1; --i)
        if (FourCCMatches(chunks.GetAt(i)->code, "JUNK", false))
            chunks.DeleteAt(i);

    // Only the JUNK header and the buffered chunks are written; the body of the room keeps its old
    // bytes. WriteChunkHeaders later covers it with the ds64 values and zeros.
    uint8_t h[8];
    PutLE32(h, junk->code);
    PutLE32(h + 4, Clamp32(junk->size));
    if (!file->WriteFull(start, h, 8) || (!buffer.empty() && !file->WriteFull(start + room, buffer.data(), buffer.size()))) {
        LogError(L"Error writing to file, disk full?", &report, "MakeFrontRoom");
        return false;
    }
    junk->changed = 0;
    CalcAllChunks();
    return true;
}

// Writes body bytes at the record's position. size is not compared with the record, so a caller
// must keep it within the chunk, or the write reaches the next header.
bool clRIFFHandler::WriteChunkData(STRIFFChunk* chunk, const void* data, uint64_t size)
{
    if (!chunk)
        return false;
    LogChunkWrite(L"Data", Code(chunk->code), size, chunk->chunkPosition, chunk->dataPosition, &report);
    return WriteChunkBytes(*file, chunk->dataPosition, data, size, false, &report);
}

// bytes holds an 8-byte header followed by the body, and length counts both but no pad byte. With
// insert a new record is made, otherwise the one at index is replaced. The write goes over
// whatever lies at the chunk's position, so the caller must already have moved the file contents
// or taken the space from padding.
bool clRIFFHandler::WriteThisCompleteChunk(int index, const void* bytes, uint32_t length, bool insert,
                                           bool withNextHeader)
{
    if (!bytes || length < 8)
        return false;
    STRIFFChunk* c;
    int at = index;
    if (insert) {
        // at is the index the record ends up with. An append lands at the old count, and the
        // look-up of the following chunk below depends on this.
        at = index >= chunks.Count() || index < 0 ? int(chunks.Count()) : index;
        c = InsertRecord(index >= chunks.Count() ? -1 : index, 0, 0);
    } else {
        if (index < 0 || index >= chunks.Count())
            return false;
        c = chunks.GetAt(index);
    }
    c->code = GetLE32(static_cast<const uint8_t*>(bytes));
    c->size = length - 8;
    c->changed = 1;
    // Needed before chunkPosition is read: an inserted record has no position yet, and a new size
    // moves the chunks behind it.
    CalcAllChunks();
    if (!file->Seek(int64_t(c->chunkPosition), XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position.", &report, "WriteThisCompleteChunk");
        return false;
    }
    // Header, body, pad byte (and the header of the chunk after it, when a
    // chunk grew into the padding behind it) in one write: a crash leaves
    // them all old or all new. The header comes from the record, so a
    // caller's stale size field can never disagree with the list.
    STRIFFChunk* next = withNextHeader && at + 1 < chunks.Count() ? chunks.GetAt(at + 1) : nullptr;
    const uint64_t footprint = RIFFFootprint(c->size);
    // Filled with zeros, which supplies the pad byte: a length of 19 means a size of 11 and a
    // footprint of 20, with the last byte left at 0.
    std::vector<uint8_t> out(footprint + (next ? 8 : 0), 0);
    PutLE32(out.data(), c->code);
    PutLE32(out.data() + 4, Clamp32(c->size));
    std::memcpy(out.data() + 8, static_cast<const uint8_t*>(bytes) + 8, length - 8);
    if (next) {
        PutLE32(out.data() + footprint, next->code);
        PutLE32(out.data() + footprint + 4, Clamp32(next->size));
        next->changed = 0;
    }
    if (!file->WriteFull(c->chunkPosition, out.data(), out.size())) {
        LogError(L"Error writing to file, disk full?", &report, "WriteThisCompleteChunk");
        return false;
    }
    return true;
}

// The check each editing method makes before it changes the list or the file: there must be an
// open file, no refusal from the scan, and nothing behind the RIFF area.
bool clRIFFHandler::BeginEdit(const char* context)
{
    if (file->fd == -1) {
        LogError(L"Error no file to write.", &report, context);
        return false;
    }
    if (!editRefusal.IsEmpty()) {
        XStr e(L"Error file not written: ");
        e.Append(editRefusal.p);
        e.Append(L".");
        LogError(e.p, &report, context);
        return false;
    }
    // Bytes past the RIFF area (the header writer drops them) go before
    // anything is written, through a move: every write of the edit then
    // goes into the replacement when there is room for one.
    bool sizeError = false;
    const int64_t size = file->GetSize(&sizeError);
    // The RIFF area ends at riffSize + 8, so with a riffSize of 136 a file of 150 bytes is cut to
    // 144. Without this, a chunk appended at the computed end would meet the leftover bytes.
    if (sizeError || (uint64_t(size) > riffSize + 8 && !SetFileEndThroughMove(*file, int64_t(riffSize + 8)))) {
        LogError(L"Error moving the file contents, disk full?", &report, context);
        return false;
    }
    return true;
}

// Asked before contents are shifted, so an edit that is too large fails early. RF64 files pass,
// and so do files that may become RF64, since WriteChunkHeaders makes that conversion itself.
bool clRIFFHandler::GrowthAllowed(uint64_t delta, const char* context)
{
    if (isRF64 || mayBecomeRF64 || riffSize + delta <= kRIFFMaxSize)
        return true;
    LogError(L"4GB wave limit exceeded.", &report, context);
    return false;
}

// padding is the total length with the header. Below 8 there is no room for a header, so it counts
// as no padding and succeeds; callers can pass 0 without a check of their own.
bool clRIFFHandler::WritePadding(int index, uint32_t padding, uint32_t paddingType)
{
    if (padding < 8)
        return true;
    std::vector<uint8_t> bytes(padding, 0);
    PutLE32(bytes.data(), MakeFourCC(paddingType == kRIFFPaddingPAD ? "PAD " : "JUNK"));
    PutLE32(bytes.data() + 4, padding - 8);
    return WriteThisCompleteChunk(index, bytes.data(), padding, true);
}

// Adds a chunk in one of three ways. A large enough padding chunk at the index gives up its front
// part, and nothing else moves. At the end of the list the file is extended, with a last padding
// chunk replaced. Otherwise the contents from the index on are shifted to make room for the chunk
// and its new padding.
bool clRIFFHandler::AddNewChunkToFile(int index, const void* bytes, uint32_t length, uint32_t paddingType,
                                      uint32_t paddingSize)
{
    ReportTraceScope trace(&report, "AddNewChunkToFile");
    // Input too short to hold a header is treated as nothing to add and reported as success;
    // ResizeExistingChunkOnFile answers a length of 1 to 7 with false.
    if (!bytes || length < 8)
        return true;
    if (!BeginEdit("AddNewChunkToFile"))
        return false;
    const uint64_t need = (uint64_t(length) + 1) & ~1ull;
    const uint32_t padding = paddingType == kRIFFPaddingNone ? 0 : RIFFPaddingBytes(paddingSize);
    if (!GrowthAllowed(need + padding, "AddNewChunkToFile"))
        return false;
    uint64_t reclaimed = 0;
    int target = index >= 0 && index <= chunks.Count() ? index : int(chunks.Count());
    bool movePlanned = false;
    uint64_t moveFrom = 0;

    if (target < chunks.Count() && IsPadding(chunks.GetAt(target))) {
        STRIFFChunk* pad = chunks.GetAt(target);
        if (target == chunks.Count() - 1) {
            // The chunk takes the padding's place at the end: the file gets
            // its new end in one move below, so the padding is never cut off
            // before the chunk has room.
            chunks.DeleteAt(target);
            target = int(chunks.Count());
        } else if (pad->size >= need) {
            // The new chunk takes the front of the padding, and the total stays the same: padding
            // of size 2040 with 108 needed shrinks to 1932, and 108 + 8 + 1932 is again 2048. The
            // test compares the body size, not the footprint, because the padding keeps its own
            // header; an exact fit leaves an empty padding chunk.
            pad->size -= need;
            pad->changed = 1;
            if (!WriteThisCompleteChunk(target, bytes, length, true, true))
                return false;
            MarkChangedFrom(target);
            return WriteChunkHeaders(false);
        } else {
            // The padding is too small. With a padding type given, it is dropped and its bytes
            // count towards the new space. With none, it stays in the list and moves back behind
            // the new chunk.
            moveFrom = pad->chunkPosition;
            movePlanned = true;
            if (paddingType != kRIFFPaddingNone) {
                reclaimed = RIFFFootprint(pad->size);
                chunks.DeleteAt(target);
            }
        }
    }
    if (target >= chunks.Count() && !movePlanned) {
        // Appended: the file grows through a move, so the chunk and the
        // headers that count it become the file's together.
        CalcAllChunks();
        // riffSize + 8 is the end of the list without a replaced padding chunk. No new padding is
        // written on this path, as there is nothing behind it to protect from moving.
        if (!SetFileEndThroughMove(*file, int64_t(riffSize + 8 + need))) {
            LogError(L"Error moving the file contents, disk full?", &report, "AddNewChunkToFile");
            return false;
        }
        if (!WriteThisCompleteChunk(target, bytes, length, true))
            return false;
    } else {
        if (!movePlanned)
            moveFrom = chunks.GetAt(target)->chunkPosition;
        // With 3000 bytes needed, 2048 of padding and 500 reclaimed, the contents move by 4548.
        // The chunk behind the old padding began 500 bytes further on and so lands at 5048, which
        // is exactly 3000 + 2048; the shifted copy of the old padding is written over.
        const int64_t delta = int64_t(need + padding) - int64_t(reclaimed);
        if (!file->ShiftContents(int64_t(moveFrom), delta, false)) {
            LogError(L"Error moving the file contents, disk full?", &report, "AddNewChunkToFile");
            return false;
        }
        if (!WriteThisCompleteChunk(target, bytes, length, true) || !WritePadding(target + 1, padding, paddingType))
            return false;
    }
    // The records from here on may have a new place, so they are flagged for WriteChunkHeaders to
    // write at the recomputed positions.
    MarkChangedFrom(target);
    return WriteChunkHeaders(false);
}

// Replaces a chunk by one of another length, with bytes and length as in WriteThisCompleteChunk;
// no bytes or a length of 0 removes it. An equal padded size is overwritten, padding behind the
// chunk absorbs a difference it can cover, and otherwise the contents behind are shifted.
bool clRIFFHandler::ResizeExistingChunkOnFile(int index, const void* bytes, uint32_t length, uint32_t paddingType,
                                              uint32_t paddingSize)
{
    ReportTraceScope trace(&report, "ResizeExistingChunkOnFile");
    if (index < 0 || index >= chunks.Count())
        return false;
    if (!bytes || length == 0)
        return RemoveChunkFromFile(index, paddingType);
    if (length < 8 || !BeginEdit("ResizeExistingChunkOnFile"))
        return false;
    STRIFFChunk* c = chunks.GetAt(index);
    // The change in padded body size. A new length of 129 against an old size of 100 gives 130 - 8
    // - 100 = 22, and shrinking gives a negative value. It is even in each case, so the alignment
    // of the chunks behind is kept.
    const int64_t growth = int64_t((uint64_t(length) + 1) & ~1ull) - 8 - int64_t((c->size + 1) & ~1ull);
    uint64_t reclaimed = 0;
    uint32_t padding = 0;
    bool inPlace = growth == 0;
    if (!inPlace && index + 1 < chunks.Count() && IsPadding(chunks.GetAt(index + 1))) {
        STRIFFChunk* pad = chunks.GetAt(index + 1);
        if (growth < 0 || pad->size >= uint64_t(growth)) {
            // What the chunk gains the padding loses, and the other way round: growth 22 turns
            // 2040 into 2018, growth -20 turns it into 2060. The chunks behind stay where they
            // are.
            pad->size = uint64_t(int64_t(pad->size) - growth);
            pad->changed = 1;
            inPlace = true;
        } else if (paddingType != kRIFFPaddingNone) {
            reclaimed = RIFFFootprint(pad->size);
            padding = RIFFPaddingBytes(paddingSize);
        }
    } else if (!inPlace && paddingType != kRIFFPaddingNone) {
        // New padding is put in when a data chunk lies behind this one, so later growth can be
        // taken from it without moving the audio. With no audio behind, there is none.
        for (int64_t i = index + 1; i < chunks.Count(); ++i)
            if (FourCCMatches(chunks.GetAt(i)->code, "data", true))
                padding = RIFFPaddingBytes(paddingSize);
    }
    if (!inPlace) {
        const int64_t delta = growth - int64_t(reclaimed) + int64_t(padding);
        if (delta > 0 && !GrowthAllowed(uint64_t(delta), "ResizeExistingChunkOnFile"))
            return false;
        // Removed from the list before the test for the last chunk below, so a chunk with nothing
        // but this padding behind it counts as last.
        if (reclaimed)
            chunks.DeleteAt(index + 1);
        bool moved;
        // The positions used here are still those from before the change, as CalcAllChunks has not
        // run again. In the shift, the position of the next chunk minus the reclaimed bytes is
        // therefore the old end of this chunk.
        if (index == chunks.Count() - 1)
            // The last chunk: the file gets the end the new chunk (and its
            // padding) gives it before anything is written, so growing it
            // fails on a full disk before a byte of the old one is gone.
            moved = SetFileEndThroughMove(*file, int64_t(c->chunkPosition + ((uint64_t(length) + 1) & ~1ull) + padding));
        else
            moved = file->ShiftContents(int64_t(chunks.GetAt(index + 1)->chunkPosition - reclaimed), delta, false);
        if (!moved) {
            LogError(L"Error moving the file contents, disk full?", &report, "ResizeExistingChunkOnFile");
            return false;
        }
    }
    // Grown into (or shrunk out of) the padding behind it: the padding's new
    // header goes out with the chunk.
    const bool intoPadding = inPlace && growth != 0;
    if (!WriteThisCompleteChunk(index, bytes, length, false, intoPadding) ||
        !WritePadding(index + 1, padding, paddingType))
        return false;
    MarkChangedFrom(index);
    return WriteChunkHeaders(false);
}

// Gives up a chunk with as little movement as possible. Padding behind it swallows it; failing
// that, a requested padding type turns the chunk itself into padding; otherwise its bytes are
// taken out of the file.
bool clRIFFHandler::RemoveChunkFromFile(int index, uint32_t paddingType)
{
    ReportTraceScope trace(&report, "RemoveChunkFromFile");
    if (index < 0 || index >= chunks.Count())
        return false;
    if (!BeginEdit("RemoveChunkFromFile"))
        return false;
    STRIFFChunk* c = chunks.GetAt(index);
    if (index + 1 < chunks.Count() && IsPadding(chunks.GetAt(index + 1))) {
        STRIFFChunk* pad = chunks.GetAt(index + 1);
        // The padding now begins where the removed chunk began and covers both. A footprint of 108
        // in front of padding of size 92 gives size 200, and 8 + 200 equals 108 + 100, so nothing
        // behind it moves.
        pad->size += RIFFFootprint(c->size);
        pad->changed = 1;
        chunks.DeleteAt(index);
        return WriteChunkHeaders(false);
    }
    // Only the header is rewritten, and the old body stays in the file as the content of the
    // padding. A last chunk is cut off instead, since nothing behind it would have to move.
    if ((paddingType == kRIFFPaddingJUNK || paddingType == kRIFFPaddingPAD) && index + 1 < chunks.Count()) {
        c->code = MakeFourCC(paddingType == kRIFFPaddingPAD ? "PAD " : "JUNK");
        c->changed = 1;
        return WriteChunkHeaders(false);
    }
    const uint64_t footprint = RIFFFootprint(c->size);
    bool sizeError = false;
    const int64_t fileSize = file->GetSize(&sizeError);
    bool moved;
    if (sizeError)
        moved = false;
    else if (c->chunkPosition + footprint >= uint64_t(fileSize))
        // The last chunk (its pad byte may be missing): the file ends where it began.
        moved = SetFileEndThroughMove(*file, int64_t(c->chunkPosition));
    else
        moved = file->ShiftContents(int64_t(c->chunkPosition + footprint), -int64_t(footprint), false);
    if (!moved) {
        LogError(L"Error moving the file contents, disk full?", &report, "RemoveChunkFromFile");
        return false;
    }
    // Flagged before the deletion, while index is still valid even for the last chunk. The records
    // behind it keep their flags when they move up.
    MarkChangedFrom(index);
    chunks.DeleteAt(index);
    return WriteChunkHeaders(false);
}

// Writes the bytes that records behind the audio hold in memory, each at its record's position, so
// the positions must be final by then. Without a data chunk there is nothing to do and the result
// is true.
bool clRIFFHandler::WriteChunksAfterData()
{
    const int data = FindChunkIndex(chunks, [](const STRIFFChunk& c) { return FourCCMatches(c.code, "data", false); });
    if (data < 0)
        return true;
    return WriteHeldChunksAfter(
        chunks, data, false, [](const STRIFFChunk& c) { return c.size; },
        [this](STRIFFChunk& c) { return WriteChunkData(&c, c.data.ptr, c.size); });
}

// Starts a new file on the caller's descriptor. newChunks sets the order of the chunks, and
// missing 'fmt ' and data chunks are added. Headers and bodies are written up to the data header,
// and the file position is left at the first audio byte. The chunks behind the audio stay in the
// list until their headers and bytes are written by later calls. A null format returns false after
// the earlier state has been reset.
bool clRIFFHandler::InitializeNewWAV(int descriptor, const tWAVEFORMATEX* format, bool mayBecome,
                                     const STNStdReport* sink, XObj<STNewChunk>& newChunks, bool plainFormat)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    ReportTraceScope trace(&report, "InitializeNewWAV");
    riffCode = kCodeRIFF;
    formType = kCodeWAVE;
    isRF64 = false;
    editRefusal = L"";
    chunks.Clear();
    mayBecomeRF64 = mayBecome;
    ownFile.ownsHandle = false;
    ownFile.Attach(descriptor);
    ownFile.ownsHandle = false;
    file = &ownFile;
    if (!format)
        return false;

    WaveFormatDesc desc(format);
    if (plainFormat)
        desc.ToPlainFormat();
    const uint16_t tag = desc.EffectiveFormatTag();
    if (tag == kWaveFormatIEEEFloat && desc->wBitsPerSample != 32 && desc->wBitsPerSample != 64) {
        LogError(L"Invalid bit depth for floating-point audio.", &report, "InitializeNewWAV");
        return false;
    }
    // Plain PCM stores the 16 bytes up to wBitsPerSample and leaves out the extension size field
    // that follows them in WAVEFORMATEX.
    const uint32_t fmtSize = desc->wFormatTag == kWaveFormatPCM ? 16 : desc.FormatSize();

    for (int64_t i = 0; i < newChunks.Count(); ++i) {
        const STNewChunk* n = newChunks.GetAt(i);
        // For 'fmt ' and data entries just the place in the order is used. Their bytes are
        // ignored, because the format comes from the argument and the audio begins empty.
        if (FourCCMatches(n->code, "fmt ", false)) {
            InsertRecord(-1, n->code, fmtSize);
            // Reserves 28 + 8 bytes close to the front, just what MakeFrontRoom needs to make a
            // ds64 chunk should the file outgrow 32 bits.
            if (mayBecomeRF64)
                InsertRecord(-1, MakeFourCC("JUNK"), kDs64BodySize);
        } else if (FourCCMatches(n->code, "data", false)) {
            InsertRecord(-1, n->code, 0);
        } else {
            STRIFFChunk* c = InsertRecord(-1, n->code, n->data.dataLength);
            if (n->data.dataLength)
                c->data.Set(n->data.ptr, n->data.dataLength);
        }
    }
    if (!GetChunk("fmt ", false)) {
        // Finds the data chunk so that 'fmt ' can go in front of it; at stays -1 when there is
        // none, which appends.
        int at = -1;
        for (int64_t i = 0; i < chunks.Count() && at < 0; ++i)
            if (FourCCMatches(chunks.GetAt(i)->code, "data", false))
                at = int(i);
        InsertRecord(at, MakeFourCC("fmt "), fmtSize);
    }
    if (mayBecomeRF64 && !GetChunk("JUNK", false))
        InsertRecord(-1, MakeFourCC("JUNK"), kDs64BodySize);
    if (!GetChunk("data", false))
        InsertRecord(-1, MakeFourCC("data"), 0);
    STRIFFChunk* fmt = GetChunk("fmt ", false);
    fmt->data.Set(desc.Format(), fmtSize);
    CalcAllChunks();

    if (!WriteChunkHeaders(true))
        return false;
    for (int64_t i = 0; i < chunks.Count(); ++i) {
        STRIFFChunk* c = chunks.GetAt(i);
        if (FourCCMatches(c->code, "data", false))
            break;
        // Bodies are written when the held bytes match the recorded size. JUNK chunks are then
        // filled with zeros, and the loop ends at the audio.
        if (c->data.ptr && c->data.dataLength == c->size && !WriteChunkData(c, c->data.ptr, c->size))
            return false;
        if (FourCCMatches(c->code, "JUNK", false)) {
            std::vector<uint8_t> zeros(size_t(c->size), 0);
            if (!WriteChunkData(c, zeros.data(), c->size))
                return false;
        }
    }
    if (!file->Seek(int64_t(GetChunk("data", false)->dataPosition), XFILE_SEEK_SET)) {
        LogError(L"Error Setting File Position.", &report, "InitializeNewWAV");
        return false;
    }
    return true;
}

// Builds header, body and an optional pad byte in memory. The size field leaves out the pad: 5
// bytes with pad give 14 in total and a field of 5. WriteThisCompleteChunk takes the size from the
// length it is given, so passing it all 14 bytes would record a size of 6.
bool BuildChunk(XMem& out, const char* code, const void* data, uint32_t size, bool pad)
{
    // Summed in 64 bits, as 8 plus a size close to 0xFFFFFFFF would wrap in 32.
    const uint64_t total = 8ull + size + ((size & 1) && pad ? 1 : 0);
    if (!out.SetSize(total, false, true))
        return false;
    std::memcpy(out.ptr, code, 4);
    PutLE32(out.ptr + 4, size);
    if (size && data)
        std::memcpy(out.ptr + 8, data, size);
    out.size = total;
    out.dataLength = total;
    return true;
}
