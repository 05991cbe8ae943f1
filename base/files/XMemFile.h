// A file held in memory with the read, write, seek and line-reading
// conventions of XFile, so code written against a file can work on a buffer.
#pragma once

#include "base/text/XMem.h"
#include "base/text/XStr.h"

#include <cstddef>
#include <cstdint>

// The content is the first dataLength bytes of the block; `position` is the
// offset of the next read or write. Position arguments: 0 = from offset 0,
// 1 = from the end of the data, 2 = at the current position. Seek origins:
// 0 = start, 1 = end of the data, 2 = current position.
class XMemFile : public XMem {
public:
    uint64_t position = 0;

    XMemFile() = default;
    XMemFile(const void* bytes, size_t count, bool* failed);

    bool Write(const void* bytes, uint64_t count, int pos);
    uint64_t Read(void* buffer, uint64_t count, int pos);
    bool Seek(int64_t offset, int origin);
    // Sets the data length; new bytes are zero. The position is not changed.
    bool SetSize(int64_t length, bool headroom);
    bool WriteString(const char* text, bool lineEnd);
    bool WriteStringUCS2(const wchar_t* text, bool lineEnd);
    // As XFile::ReadLine, except that in UTF-8 mode the bytes EF BB BF at the
    // start of a line are kept.
    bool ReadLine(XStr& out, bool utf16, bool utf8);
    bool ShiftContents(int64_t offset, int64_t delta, bool zeroFill);

    bool LoadFromHandle(int descriptor);
    bool LoadFromFile(const wchar_t* path);
    bool LoadWholeFile(const wchar_t* path);
    bool SaveToHandle(int descriptor);
    bool SaveToFile(const wchar_t* path);

private:
    // Makes the block hold at least `need` bytes, keeping the contents; a
    // growing block gets two thirds more when headroom is asked.
    bool Reserve(uint64_t need, bool headroom);
    uint64_t StartFor(int pos);
};
