/*
 * Binds tag objects to a place in an open file, with the chunk's size as their RoomLimit. Reading
 * uses the audio file's descriptor at the chunk's offset, while rebuilding uses a temporary copy
 * at offset 0 and loads the whole result back into memory. In both, configure runs once RoomLimit
 * is set and before the tag is read or written.
 */
#include "decode/format/ID3v2ChunkBody.h"

#include "base/files/XFile.h"
#include "base/files/XTempFile.h"

void ConfigureID3v2ChunkTag(TagID3v2& tag, const ID3v2OptionOverrides* overrides, const wchar_t* option)
{
    if (overrides)
        overrides->Apply(tag);
    tag.SizeAlignment = 2;
    if (option)
        tag.SetOption(option);
    tag.SetOption(L"ID3v2EncodeUni");
}

bool ReadID3v2ChunkTag(int descriptor, uint64_t offset, uint64_t size,
                       const std::function<void(TagID3v2&)>& configure, NTag& out)
{
    out.Clear();
    TagID3v2 tag(descriptor, offset);
    tag.RoomLimit = size;
    if (configure)
        configure(tag);
    if (size < tag.ID3v2TagSize())
        return false;
    tag.Read(out, 0);
    return true;
}

bool BuildID3v2ChunkBody(const uint8_t* body, uint64_t size, NTag& fields, int flags,
                         const std::function<void(TagID3v2&)>& configure, XMem& out, uint32_t& tagSize)
{
    tagSize = 0;
    if (size > kID3v2ChunkMaxBody || (size && !body))
        return false;
    XTempFile temp("id3");
    XFile file;
    if (temp.path.IsEmpty() || !file.Open(temp.path.p, XFILE_READWRITE | XFILE_READ, XFILE_OPEN_EXISTING, false, false))
        return false;
    if (size && !file.WriteFull(0, body, size))
        return false;
    {
        // The inner block ends the tag object's life before the file is measured and read back.
        TagID3v2 tag(file.fd, 0);
        tag.RoomLimit = size;
        if (configure)
            configure(tag);
        if (!tag.Write(fields, flags))
            return false;
        tagSize = tag.ID3v2TagSize();
    }
    const int64_t length = file.GetSize();
    uint64_t got = 0;
    // A file of length 0 skips the read and gives an empty body, which counts as success.
    if (length < 0 || !out.SetSize(uint64_t(length)) ||
        (length && (!file.ReadFull(0, out.ptr, uint64_t(length), &got) || got != uint64_t(length))))
        return false;
    out.dataLength = uint64_t(length);
    return true;
}

bool ID3v2ChunkTagIsEmpty(const XMem& body, uint32_t tagSize)
{
    // An ID3v2 header takes 10 bytes, so 0 (no tag) and 10 leave no room for a frame.
    if (tagSize <= 10)
        return true;
    if (body.dataLength < tagSize)
        return false;
    for (uint64_t i = 10; i < tagSize; ++i)
        if (body.ptr[i] != 0)
            return false;
    return true;
}
