/*
 * Keeps a growable byte buffer usable like an open file. Three values drive it: the block's
 * capacity `size`, the number of valid bytes `dataLength`, and `position`, where the next access
 * starts. Writes and growing seeks go through Reserve before they touch memory, and then raise
 * dataLength. Loads empty the buffer first and set dataLength only once the bytes are in. Line
 * reading runs the shared ReadTextLine template over the same position, so it can be mixed with
 * Read and Write.
 */
#include "base/files/XMemFile.h"

#include "base/files/XFile.h"
#include "base/files/XLineReader.h"
#include "base/files/XPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

XMemFile::XMemFile(const void* bytes, size_t count, bool* failed)
{
    bool ok = Write(bytes, count, 2);
    if (failed)
        *failed = !ok;
    // The write left the position after the copied bytes; reading has to begin at the first one.
    Seek(0, 0);
}

bool XMemFile::Reserve(uint64_t need, bool headroom)
{
    if (need <= size && (ptr || need == 0))
        return true;
    // The qualified call resizes the block itself; this class's own SetSize would change the data
    // length. With headroom a need of 300 asks for 200 extra, so a run of small appends seldom
    // reallocates.
    return XMem::SetSize(need, true, false, headroom ? need * 2 / 3 : 0, false);
}

uint64_t XMemFile::StartFor(int pos)
{
    // Modes 0 and 1 move the position at once, so it stays moved even if the write that follows
    // fails. Other values leave it where it is.
    if (pos == 0)
        position = 0;
    else if (pos == 1)
        position = dataLength;
    return position;
}

bool XMemFile::Write(const void* bytes, uint64_t count, int pos)
{
    const uint64_t start = StartFor(pos);
    const uint64_t end = start + count;
    // A source inside our own block would move with a reallocation.
    std::vector<uint8_t> copy;
    const uint8_t* src = static_cast<const uint8_t*>(bytes);
    // Only a write that outgrows the block needs the copy; without reallocation, memmove copes
    // with the overlap.
    if (src && ptr && src >= ptr && src < ptr + size && end > size) {
        copy.assign(src, src + count);
        src = copy.data();
    }
    const uint64_t oldLength = dataLength;
    if (!Reserve(end, true))
        return false;
    // Bytes between the data and a start beyond it (after SetSize shrank the
    // data below the position) are zero.
    if (start > oldLength)
        memset(ptr + oldLength, 0, start - oldLength);
    if (count && src && src != ptr + start)
        memmove(ptr + start, src, count);
    position = end;
    if (end > dataLength)
        dataLength = end;
    return true;
}

uint64_t XMemFile::Read(void* buffer, uint64_t count, int pos)
{
    if (count != 0 && !ptr)
        return 0;
    // Reading stops at the end of the data: with 10 bytes and position 8, a request for 5 returns
    // 2 and leaves the position at 10. A position beyond the data is pulled back to its end.
    uint64_t start = StartFor(pos);
    if (start > dataLength)
        start = dataLength;
    const uint64_t n = std::min(count, dataLength - start);
    if (n)
        memcpy(buffer, ptr + start, n);
    position = start + n;
    return n;
}

bool XMemFile::Seek(int64_t offset, int origin)
{
    int64_t base = origin == 1 ? int64_t(dataLength) : (origin == 2 ? int64_t(position) : 0);
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target)) {
        errno = EINVAL;
        return false;
    }
    // A target before the start becomes 0, while one past the end extends the data with zeros. If
    // that growth fails, the position is unchanged.
    if (target < 0)
        target = 0;
    if (uint64_t(target) > dataLength) {
        if (!Reserve(uint64_t(target), true))
            return false;
        memset(ptr + dataLength, 0, uint64_t(target) - dataLength);
        dataLength = uint64_t(target);
    }
    position = uint64_t(target);
    return true;
}

bool XMemFile::SetSize(int64_t length, bool headroom)
{
    const uint64_t len = length < 0 ? 0 : uint64_t(length);
    if (len > dataLength) {
        if (!Reserve(len, headroom))
            return false;
        memset(ptr + dataLength, 0, len - dataLength);
    }
    // Shrinking keeps the block and may leave the position beyond the data; Read and Write both
    // allow for that.
    dataLength = len;
    return true;
}

bool XMemFile::WriteString(const char* text, bool lineEnd)
{
    if (text && !Write(text, strlen(text), 2))
        return false;
    if (lineEnd && !Write("\r\n", 2, 2))
        return false;
    return true;
}

bool XMemFile::WriteStringUCS2(const wchar_t* text, bool lineEnd)
{
    std::vector<uint8_t> bytes;
    for (const wchar_t* p = text; p && *p; ++p) {
        // Each character gives its low 16 bits, low byte first: U+20AC is stored as AC 20.
        uint32_t u = uint32_t(*p) & 0xFFFF;
        bytes.push_back(uint8_t(u));
        bytes.push_back(uint8_t(u >> 8));
    }
    if (lineEnd) {
        static const uint8_t crlf[] = {'\r', 0, '\n', 0};
        bytes.insert(bytes.end(), crlf, crlf + 4);
    }
    return bytes.empty() || Write(bytes.data(), bytes.size(), 2);
}

namespace {

// Works directly on the file's position, so ReadLine leaves it just after the line break. Back may
// only return bytes that Next has handed out, or the position would wrap below 0.
class MemLineSource {
public:
    explicit MemLineSource(XMemFile& f) : f(f) {}
    int Next()
    {
        if (f.position >= f.dataLength)
            return -1;
        return f.ptr[f.position++];
    }
    void Back(unsigned n) { f.position -= n; }

private:
    XMemFile& f;
};

}  // namespace

bool XMemFile::ReadLine(XStr& out, bool utf16, bool utf8)
{
    MemLineSource src(*this);
    return ReadTextLine(src, out, utf16, utf8, false);
}

// Moves everything from offset on by delta. With 10 bytes, offset 4 and delta 3, bytes 4 to 9 land
// at 7 to 12 and the length becomes 13; delta -3 moves them to 1 to 6, leaving 7. Without zeroFill
// the opened gap can still hold old bytes; with it, the position ends just after the gap.
bool XMemFile::ShiftContents(int64_t offset, int64_t delta, bool zeroFill)
{
    if (delta == 0 || offset < 0)
        return true;
    const int64_t len = int64_t(dataLength);
    int64_t dest, grown;
    if (__builtin_add_overflow(offset, delta, &dest) || __builtin_add_overflow(len, delta, &grown)) {
        errno = EINVAL;
        return false;
    }
    // Moving bytes before the start would drop the ones in front.
    if (dest < 0)
        return false;
    const int64_t newLen = std::max<int64_t>(len + delta, 0);
    if (delta > 0) {
        if (!Reserve(uint64_t(len + delta), false))
            return false;
        memset(ptr + len, 0, uint64_t(delta));
    }
    if (offset < len)
        memmove(ptr + offset + delta, ptr + offset, uint64_t(len - offset));
    dataLength = uint64_t(newLen);
    if (position > dataLength)
        position = dataLength;
    if (delta > 0 && zeroFill) {
        if (!Seek(offset, 0))
            return false;
        std::vector<uint8_t> zeros(uint64_t(delta), 0);
        return Write(zeros.data(), zeros.size(), 2);
    }
    return true;
}

bool XMemFile::LoadFromHandle(int descriptor)
{
    XFile f(descriptor);
    if (descriptor != -1)
        f.Seek(0, XFILE_SEEK_SET);
    // Emptied before anything can fail, so a failed load never shows the previous contents as
    // data.
    dataLength = 0;
    position = 0;
    struct stat st{};
    if (descriptor == -1 || fstat(descriptor, &st) != 0)
        return false;
    if (st.st_size == 0)
        return true;
    const uint64_t fileSize = uint64_t(st.st_size);
    if (!XMem::SetSize(fileSize, false, false, 0, false))
        return false;
    uint64_t got = 0;
    // A file that shrank after fstat gives a short read, which counts as failure; EIO is set if
    // errno holds no reason.
    if (!f.ReadFull(0, ptr, fileSize, &got) || got != fileSize) {
        if (got != fileSize && errno == 0)
            errno = EIO;
        return false;
    }
    dataLength = fileSize;
    position = 0;
    return true;
}

bool XMemFile::LoadFromFile(const wchar_t* path)
{
    dataLength = 0;
    position = 0;
    XFile f;
    // An open error that IsMissingFileError accepts counts as success with an empty buffer, so
    // true does not prove that the file exists.
    if (!f.OpenRead(path))
        return IsMissingFileError(errno);
    return LoadFromHandle(f.fd);
}

bool XMemFile::LoadWholeFile(const wchar_t* path)
{
    bool ok = LoadFileToMem(path, *this, false);
    position = 0;
    return ok;
}

bool XMemFile::SaveToHandle(int descriptor)
{
    if (descriptor == -1)
        return false;
    XFile f(descriptor);
    bool error = false;
    int64_t existing = f.GetSize(&error);
    if (error || uint64_t(existing) >= 4294967295ull)
        return false;
    const uint8_t* p = ptr;
    uint64_t left = dataLength;
    while (left > 0) {
        // Blocks of at most 1 GiB keep the count within 32 bits; 2.5 GiB goes out as 1, 1 and 0.5.
        uint32_t block = uint32_t(std::min<uint64_t>(left, 0x40000000u));
        if (!f.Write(p, block, XFILE_POS_CURRENT))
            return false;
        p += block;
        left -= block;
    }
    return true;
}

bool XMemFile::SaveToFile(const wchar_t* path)
{
    XFile f;
    if (!f.Create(path))
        return false;
    return SaveToHandle(f.fd);
}
