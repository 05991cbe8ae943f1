#include "library/scan/ResultFile.h"

#include "base/files/XFile.h"
#include "base/files/XMemFile.h"
#include "library/database/TextList16.h"
#include "tags/model/NTag.h"

#include <cstring>
#include <string>

namespace {

void PutU32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

uint32_t GetU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool ParsesAsTags(const XMem& raw)
{
    if (raw.size == 0)
        return true;
    NTag check;
    return check.FromRaw(raw.ptr, int64_t(raw.size));
}

// The result from a source of `size` bytes read through readAt(offset,
// buffer, count), which answers whether all count bytes were read.
template <class ReadAt>
ResultStatus ReadResult(uint64_t size, ReadAt readAt, ScanResult& out)
{
    out.Clear();
    if (size == 0)
        return ResultStatus::Empty;
    uint8_t fixed[kResultFixedSize];
    if (size < kResultFixedSize || !readAt(0, fixed, kResultFixedSize))
        return ResultStatus::Malformed;
    const uint8_t* header = fixed + sizeof(FingerPrint4InOne);
    if (GetU32(header) != kResultMagic)
        return ResultStatus::Malformed;
    const uint64_t p = GetU32(header + 4), t = GetU32(header + 8), a = GetU32(header + 12);
    // The sizes come from a process that parsed an untrusted file: nothing
    // is allocated for them before they are known to lie inside the file.
    if (p + t + a > size - kResultFixedSize)
        return ResultStatus::Malformed;
    std::memcpy(&out.FingerPrint, fixed, sizeof(FingerPrint4InOne));
    out.AudioInfo.FromBytes(header + kResultHeaderSize, STSnAudioInfo::kStoredSize);
    uint64_t at = kResultFixedSize;
    for (auto [part, n] : {std::pair<XMem*, uint64_t>{&out.Props, p}, {&out.Tags, t}, {&out.Art, a}}) {
        if (n == 0)
            continue;
        if (!part->SetSize(n) || !readAt(at, part->ptr, n)) {
            out.Clear();
            return ResultStatus::Malformed;
        }
        part->dataLength = n;
        at += n;
    }
    if (!ParsesAsTags(out.Props) || !ParsesAsTags(out.Tags)) {
        out.Clear();
        return ResultStatus::Malformed;
    }
    return ResultStatus::Ok;
}

} // namespace

void ScanResult::Clear()
{
    std::memset(&FingerPrint, 0, sizeof FingerPrint);
    AudioInfo = STSnAudioInfo{};
    Props = XMem();
    Tags = XMem();
    Art = XMem();
}

bool BuildResultBody(XMem& out, const STSnAudioInfo& info, const XMem& props, const XMem& tags, const XMem& art)
{
    if (props.size > UINT32_MAX || tags.size > UINT32_MAX || art.size > UINT32_MAX)
        return false;
    const uint64_t total = kResultHeaderSize + STSnAudioInfo::kStoredSize + props.size + tags.size + art.size;
    if (!out.SetSize(total, false, true))
        return false;
    uint8_t* p = out.ptr;
    PutU32(p, kResultMagic);
    PutU32(p + 4, uint32_t(props.size));
    PutU32(p + 8, uint32_t(tags.size));
    PutU32(p + 12, uint32_t(art.size));
    p += kResultHeaderSize;
    info.ToBytes(p);
    p += STSnAudioInfo::kStoredSize;
    for (const XMem* part : {&props, &tags, &art}) {
        if (part->size)
            std::memcpy(p, part->ptr, size_t(part->size));
        p += part->size;
    }
    out.dataLength = total;
    return true;
}

ResultStatus ParseResultBytes(const void* bytes, size_t size, ScanResult& out)
{
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    return ReadResult(
        size,
        [&](uint64_t offset, void* buffer, uint64_t count) {
            if (offset > size || count > size - offset)
                return false;
            std::memcpy(buffer, b + offset, size_t(count));
            return true;
        },
        out);
}

ResultStatus ParseResultRecord(const void* bytes, size_t size, size_t& offset, ScanResult& out)
{
    out.Clear();
    if (offset >= size)
        return ResultStatus::Empty;
    const uint8_t* b = static_cast<const uint8_t*>(bytes) + offset;
    const size_t left = size - offset;
    if (left < kResultRecordHeader)
        return ResultStatus::Malformed;
    const uint32_t length = GetU32(b);
    if (length == 0 || length > left - kResultRecordHeader)
        return ResultStatus::Malformed;
    // A record holds one result exactly: its parts end where it does.
    if (ParseResultBytes(b + kResultRecordHeader, length, out) != ResultStatus::Ok ||
        kResultFixedSize + out.Props.size + out.Tags.size + out.Art.size != length) {
        out.Clear();
        return ResultStatus::Malformed;
    }
    offset += kResultRecordHeader + length;
    return ResultStatus::Ok;
}

bool AppendInstructions(std::string& out, const wchar_t* musicPath, const wchar_t* resultPath, const wchar_t* mode)
{
    for (const wchar_t* line : {musicPath, resultPath, mode})
        if (!line || !*line || !FitsOnText16Line(line))
            return false;
    for (const wchar_t* line : {musicPath, resultPath, mode})
        AppendText16Line(out, line);
    return true;
}

// The instructions file is the slot's and its worker's alone, and its events
// order who touches it: the slot writes it whole before it signals, the
// worker reads it after. No lock is taken on either side. A process the
// scanner is starting holds a copy of every descriptor the scanner has open
// until it runs its program, and with it a lock taken on that descriptor: a
// worker refused by such a lock would fail a good file.
bool WriteInstructionsFile(const wchar_t* path, const std::string& text)
{
    XFile file;
    if (!file.Open(path, XFILE_READWRITE, int(XFILE_CREATE_ALWAYS | XFILE_NO_LOCK), false, true))
        return false;
    return file.WriteFull(0, text.data(), text.size());
}

bool ParseInstructions(const void* bytes, size_t size, std::vector<Instruction>& out)
{
    out.clear();
    XStrList lines;
    ParseText16List(bytes, size, lines);
    // A group cut short at the end is no instruction: its file is not named whole.
    for (int64_t i = 0; i + 2 < lines.Count(); i += 3)
        out.push_back(Instruction{lines[i], lines[i + 1], lines[i + 2]});
    return !out.empty();
}

bool ReadInstructionsFile(const wchar_t* path, std::vector<Instruction>& out)
{
    out.clear();
    XFile file;
    if (!file.Open(path, XFILE_READ, int(XFILE_OPEN_EXISTING | XFILE_NO_LOCK), false, true))
        return false;
    XMemFile mem;
    if (!mem.LoadFromHandle(file.fd))
        return false;
    return ParseInstructions(mem.ptr, size_t(mem.dataLength), out);
}
