/*
 * Walks a file of back-to-back records from byte 0; finding a live record and choosing where to
 * append both rest on that one walk. Reads pass through a callback, so the walk needs only a size
 * and a way to read, and the XFile overloads just supply these two. An append position is given
 * only after the bytes behind the last whole record were searched for a further marker. The
 * remaining functions open the file under its lock with retries, convert cover names to and from
 * their fixed field, and reduce a raw tag set to its pictures.
 */
#include "art/engine/UndoArtFiles.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/system/XSystem.h"
#include "tags/model/NTag.h"

namespace {

std::atomic<int> g_attempts{20};
std::atomic<uint32_t> g_pauseMs{500};

uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint64_t WalkUndoRecords(const UndoReadAt& readAt, uint64_t fileSize, uint32_t marker,
                         const std::function<bool(const UndoArtRecord&)>& visit, bool* unreadable)
{
    uint64_t at = 0, validEnd = 0;
    // The offset moves only past a record found whole, so it stays within fileSize and the
    // unsigned subtraction cannot wrap.
    while (fileSize - at >= kUndoRecordHeadBytes) {
        uint8_t head[kUndoRecordHeadBytes];
        if (!readAt(at, head, sizeof head)) {
            if (unreadable)
                *unreadable = true;
            break;
        }
        if (ReadU32(head) != marker)
            break;
        UndoArtRecord r;
        r.Offset = at;
        r.PathIndex = ReadU32(head + 4);
        r.Length = ReadU32(head + 8);
        // Compared with the room left rather than by adding to the offset: in a 100-byte file a
        // head at 80 leaves 8 bytes, so a length of 9 is cut short.
        r.Whole = r.Length <= fileSize - at - kUndoRecordHeadBytes;
        if (r.Whole)
            validEnd = at + kUndoRecordHeadBytes + r.Length;
        // A record cut short is still shown to the visitor, but its length leads to no next head,
        // so the walk ends there.
        if (!visit(r) || !r.Whole)
            break;
        at = validEnd;
    }
    return validEnd;
}

namespace {

UndoReadAt ReaderOf(XFile& file)
{
    // Holds a reference, so the file must outlive the reader. A short read counts as a failure.
    return [&file](uint64_t offset, void* buffer, uint64_t count) {
        uint64_t got = 0;
        return file.ReadFull(offset, buffer, count, &got) && got == count;
    };
}

// Whether a head of the marker begins anywhere in [from, end); nothing when
// a read fails.
std::optional<bool> HoldsMarker(const UndoReadAt& readAt, uint64_t from, uint64_t end, uint32_t marker)
{
    constexpr size_t kBlock = 64 * 1024;
    const uint8_t pattern[4] = {uint8_t(marker), uint8_t(marker >> 8), uint8_t(marker >> 16), uint8_t(marker >> 24)};
    std::vector<uint8_t> block(kBlock + sizeof pattern - 1);
    size_t carried = 0;  // the last bytes of the block before: a marker may span two blocks
    for (uint64_t at = from; at < end;) {
        const uint64_t count = std::min<uint64_t>(kBlock, end - at);
        if (!readAt(at, block.data() + carried, count))
            return std::nullopt;
        const size_t have = carried + size_t(count);
        if (std::search(block.begin(), block.begin() + std::ptrdiff_t(have), std::begin(pattern),
                        std::end(pattern)) != block.begin() + std::ptrdiff_t(have))
            return true;
        carried = std::min(sizeof pattern - 1, have);
        // Keeps the last three bytes in front of the next read: a marker with two bytes at the end
        // of one block is matched once the other two arrive. The ranges can overlap when little
        // was read, hence memmove.
        std::memmove(block.data(), block.data() + have - carried, carried);
        at += count;
    }
    return false;
}

}  // namespace

uint64_t WalkUndoRecords(XFile& file, uint32_t marker, const std::function<bool(const UndoArtRecord&)>& visit,
                         bool* unreadable)
{
    bool err = false;
    const int64_t size = file.GetSize(&err);
    if (err || size < 0) {
        if (unreadable)
            *unreadable = true;
        return 0;
    }
    if (size == 0)
        return 0;
    return WalkUndoRecords(ReaderOf(file), uint64_t(size), marker, visit, unreadable);
}

bool FindUndoRecord(XFile& file, uint32_t marker, uint32_t pathIndex, UndoArtRecord& found)
{
    bool have = false;
    WalkUndoRecords(file, marker, [&](const UndoArtRecord& r) {
        // Used-up records carry 0xFFFFFFFF, so asking for that index must match none of them. A
        // match may be cut short; check Whole before reading its data.
        if (r.PathIndex == pathIndex && pathIndex != 0xFFFFFFFFu) {
            found = r;
            have = true;
            return false;
        }
        return true;
    });
    return have;
}

bool UndoAppendOffset(const UndoReadAt& readAt, uint64_t fileSize, uint32_t marker, uint64_t& at, XStr& why)
{
    bool unreadable = false;
    const uint64_t end = WalkUndoRecords(readAt, fileSize, marker, [](const UndoArtRecord&) { return true; },
                                         &unreadable);
    // The search starts one byte past the end because the head there is the one that stopped the
    // walk. With whole records up to 100 and a cut one at 100 in a 130-byte file, bytes 101 to 129
    // are searched; without a marker there, 100 is the append offset.
    const std::optional<bool> later = unreadable || fileSize - end < kUndoRecordHeadBytes
                                          ? std::optional<bool>(false)
                                          : HoldsMarker(readAt, end + 1, fileSize, marker);
    if (unreadable || !later) {
        why = XStr((L"a read after byte " + std::to_wstring(end) + L" failed").c_str());
        return false;
    }
    if (*later) {
        why = XStr((L"the record at byte " + std::to_wstring(end) + L" is damaged, and records may follow it")
                       .c_str());
        return false;
    }
    at = end;
    return true;
}

bool UndoAppendOffset(XFile& file, uint32_t marker, uint64_t& at, XStr& why)
{
    bool err = false;
    const int64_t size = file.GetSize(&err);
    if (err || size < 0) {
        why = L"its size could not be read";
        return false;
    }
    return UndoAppendOffset(ReaderOf(file), uint64_t(size), marker, at, why);
}

bool OpenUndoArtFile(const XStr& path, XFile& file)
{
    const int attempts = g_attempts.load();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // No pause before the first attempt, so 20 attempts sleep 19 times, 9.5 seconds in all.
        if (attempt)
            SleepMs(g_pauseMs.load());
        if (!file.Open(path.p, XFILE_READWRITE, XFILE_OPEN_ALWAYS | XFILE_NO_LOCK, false, false))
            continue;
        if (file.Lock(true, true))
            return true;
        file.Close();
    }
    return false;
}

void SetUndoArtFileRetry(int attempts, uint32_t pauseMs)
{
    g_attempts = attempts > 0 ? attempts : 20;
    g_pauseMs = attempts > 0 ? pauseMs : 500;
}

bool EncodeUndoCoverName(const XStr& name, uint8_t (&field)[kUndoCoverNameBytes])
{
    std::memset(field, 0, sizeof field);
    // The longest name kept, 1022 characters, takes 4088 of the 4096 bytes, which leaves room for
    // the ending zero. A refused name leaves the field all zero.
    if (name.Length() >= kUndoCoverNameLimit)
        return false;
    for (int i = 0; i < name.Length(); ++i) {
        const uint32_t c = uint32_t(name.p[i]);
        for (int b = 0; b < 4; ++b)
            field[i * 4 + b] = uint8_t(c >> (8 * b));
    }
    return true;
}

XStr DecodeUndoCoverName(const uint8_t* field)
{
    std::wstring name;
    for (uint32_t i = 0; i + 4 <= kUndoCoverNameBytes; i += 4) {
        const uint32_t c = ReadU32(field + i);
        // Slashes and ".." pass through here; IsSingleFileName tests for those.
        if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            break;
        name.push_back(wchar_t(c));
    }
    return XStr(name.c_str());
}

bool IsSingleFileName(const XStr& name)
{
    if (name.IsEmpty() || XStrEqualExact(name.p, L".") || XStrEqualExact(name.p, L".."))
        return false;
    return name.FindChar(L'/') == 0;
}

bool PicturesOfRawTags(const void* raw, uint64_t size, XMem& out)
{
    NTag tags;
    if (size > uint64_t(INT64_MAX) || !tags.FromRaw(raw, int64_t(size)))
        return false;
    // Runs backwards so that a removal does not shift elements still to be looked at. The 10 is
    // the length of the prefix.
    for (int64_t i = tags.Count() - 1; i >= 0; --i)
        if (!XStrEqual(tags.GetAt(i)->Name.p, L"_albumart_", 10, true))
            tags.RemoveAt(i);
    if (!tags.ToRaw(out))
        return false;
    out.size = out.dataLength;
    return true;
}
