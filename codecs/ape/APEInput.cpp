#include "codecs/ape/APEInput.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/frame/LibAV.h"

namespace {

uint32_t LE16(const uint8_t* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8;
}

uint32_t LE32(const uint8_t* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Bytes read at the offset (fewer at the end of the input, 0 on failure).
uint32_t ReadSome(DecoderInputFile& input, uint64_t offset, uint8_t* out, uint32_t n)
{
    if (offset > uint64_t(INT64_MAX) || !input.Seek(int64_t(offset), XFILE_SEEK_SET))
        return 0;
    bool error = false;
    const uint32_t got = input.Read(out, n, XFILE_POS_CURRENT, &error);
    return error ? 0 : got;
}

bool ReadAt(DecoderInputFile& input, uint64_t offset, uint8_t* out, uint32_t n)
{
    return ReadSome(input, offset, out, n) == n;
}

} // namespace

AVIOContext* clAPEInput::Attach(DecoderInputFile* in)
{
    Release();
    input = in;
    readFailed = false;
    uint8_t* buffer = static_cast<uint8_t*>(gLibAV.av_malloc(kBufferBytes));
    if (!buffer)
        return nullptr;
    // write_flag 0 and no write callback: the context can only read.
    io = gLibAV.avio_alloc_context(buffer, kBufferBytes, 0, this, &clAPEInput::Read, nullptr, &clAPEInput::Seek);
    if (!io) {
        gLibAV.av_free(buffer);
        return nullptr;
    }
    io->seekable = in && in->seekable ? AVIO_SEEKABLE_NORMAL : 0;
    return io;
}

void clAPEInput::Release()
{
    if (io) {
        gLibAV.av_freep(&io->buffer);
        gLibAV.avio_context_free(&io);
    }
    input = nullptr;
}

int clAPEInput::Read(void* opaque, uint8_t* buffer, int size)
{
    clAPEInput* self = static_cast<clAPEInput*>(opaque);
    if (!self || !self->input || size <= 0)
        return AVERROR(EINVAL);
    bool error = false;
    uint32_t got = 0;
    // Nothing may be thrown through libavformat's C frames.
    try {
        got = self->input->Read(buffer, uint32_t(size), XFILE_POS_CURRENT, &error);
    } catch (...) {
        error = true;
    }
    if (got > 0)
        return int(got);
    if (error) {
        self->readFailed = true;
        return AVERROR(EIO);
    }
    return AVERROR_EOF;
}

int64_t clAPEInput::Seek(void* opaque, int64_t offset, int whence)
{
    clAPEInput* self = static_cast<clAPEInput*>(opaque);
    if (!self || !self->input)
        return AVERROR(EINVAL);
    try {
        if (whence & AVSEEK_SIZE) {
            bool unknown = false;
            const int64_t size = self->input->Size(&unknown);
            return unknown || size < 0 ? AVERROR(ENOSYS) : size;
        }
        whence &= ~AVSEEK_FORCE;
        const int origin = whence == SEEK_SET ? XFILE_SEEK_SET
                           : whence == SEEK_CUR ? XFILE_SEEK_CUR
                           : whence == SEEK_END ? XFILE_SEEK_END
                                                : -1;
        if (origin < 0 || !self->input->Seek(offset, origin))
            return AVERROR(EIO);
        return self->input->Position();
    } catch (...) {
        return AVERROR(EIO);
    }
}

bool CheckAPEHeader(DecoderInputFile& input, STAPEHeader& out, XStr& why)
{
    out = STAPEHeader{};
    bool unknown = false;
    const int64_t size = input.Size(&unknown);
    const uint64_t fileSize = unknown || size < 0 ? UINT64_MAX : uint64_t(size);
    // ID3v2 tags in front are skipped as the demuxer's caller skips them.
    uint64_t at = 0;
    uint8_t id3[10];
    while (ReadAt(input, at, id3, 10) && std::memcmp(id3, "ID3", 3) == 0 && id3[3] != 0xFF && id3[4] != 0xFF &&
           !((id3[6] | id3[7] | id3[8] | id3[9]) & 0x80)) {
        const uint64_t body = uint64_t(id3[6]) << 21 | uint64_t(id3[7]) << 14 | uint64_t(id3[8]) << 7 | id3[9];
        at += 10 + body + ((id3[5] & 0x10) ? 10 : 0);
    }
    uint8_t h[40] = {};
    const uint32_t got = ReadSome(input, at, h, sizeof h);
    input.Seek(0, XFILE_SEEK_SET);
    if (got < 32 || std::memcmp(h, "MAC ", 4) != 0) {
        why = L"Unsupported file type";
        return false;
    }
    out.headerOffset = at;
    out.version = LE16(h + 4);
    // What the demuxer reads, where it reads it: the counts, and where the
    // seek table and the first frame lie.
    uint32_t channels = 0, blocksPerFrame = 0, finalBlocks = 0;
    uint64_t tableAt = 0, firstFrame = 0;
    if (out.version >= 3980) {
        const uint32_t descriptor = LE32(h + 8);
        out.seekTableBytes = LE32(h + 16);
        // The header follows the descriptor, which is read whole (52
        // bytes) however short it says it is.
        const uint64_t headerAt = at + std::max<uint32_t>(descriptor, 52);
        uint8_t hd[24];
        const bool ok = headerAt <= fileSize && ReadAt(input, headerAt, hd, 24);
        input.Seek(0, XFILE_SEEK_SET);
        if (!ok) {
            why = L"Input file too small";
            return false;
        }
        out.compression = LE16(hd);
        blocksPerFrame = LE32(hd + 4);
        finalBlocks = LE32(hd + 8);
        out.totalFrames = LE32(hd + 12);
        channels = LE16(hd + 18);
        tableAt = headerAt + 24;
        firstFrame = at + uint64_t(descriptor) + LE32(h + 12) + out.seekTableBytes + LE32(h + 20);
    } else {
        const uint32_t flags = LE16(h + 8);
        out.compression = LE16(h + 6);
        channels = LE16(h + 10);
        out.totalFrames = LE32(h + 24);
        finalBlocks = LE32(h + 28);
        uint32_t next = 32;
        if (flags & 4)  // peak level
            next += 4;
        if ((flags & 16) && got < next + 4) {
            why = L"Input file too small";
            return false;
        }
        out.seekTableBytes = (flags & 16) ? uint64_t(LE32(h + next)) * 4 : out.totalFrames * 4;
        if (flags & 16)
            next += 4;
        blocksPerFrame = out.version >= 3950                                              ? 73728 * 4
                         : out.version >= 3900 || (out.version >= 3800 && out.compression >= 4000) ? 73728
                                                                                           : 9216;
        // A stored WAVE header lies between the header and the seek table.
        const uint64_t wave = (flags & 32) ? 0 : LE32(h + 16);
        tableAt = at + next + wave;
        firstFrame = at + next + out.seekTableBytes + LE32(h + 16) + (out.version < 3810 ? out.totalFrames : 0);
    }
    // Every frame has an entry of four bytes in the seek table, and the
    // table lies in the file: a header that claims more describes no file
    // we were given.
    if (out.seekTableBytes > fileSize || out.totalFrames * 4 > fileSize) {
        why = L"Invalid Input File";
        return false;
    }
    // A frame holds at most the blocks of a frame of the slowest setting
    // Monkey's Audio has, and the last one at most a frame's blocks; the
    // bytes of a frame (the distance to the next one in the seek table) at
    // most those of its blocks unpacked, with room to spare. The demuxer
    // makes a packet of each frame's size, and of the last frame's blocks
    // when the file ends before it.
    constexpr uint32_t kMostBlocksPerFrame = 73728 * 16;
    if (blocksPerFrame == 0 || blocksPerFrame > kMostBlocksPerFrame || finalBlocks > blocksPerFrame) {
        why = L"Invalid Input File";
        return false;
    }
    const uint64_t mostFrameBytes = uint64_t(blocksPerFrame) * std::clamp<uint32_t>(channels, 1, 8) * 4 + 65536;
    uint64_t previous = firstFrame;
    uint8_t table[4096];
    for (uint64_t entry = 0; entry < out.totalFrames;) {
        const uint32_t want = uint32_t(std::min<uint64_t>(sizeof table / 4, out.totalFrames - entry) * 4);
        const bool ok = ReadAt(input, tableAt + entry * 4, table, want);
        if (!ok) {
            input.Seek(0, XFILE_SEEK_SET);
            why = L"Input file too small";
            return false;
        }
        // The first entry is not read: the first frame follows the table.
        for (uint32_t k = 0; k < want / 4; ++k, ++entry) {
            if (entry == 0)
                continue;
            const uint64_t offset = at + LE32(table + k * 4);
            if (offset > previous && offset - previous > mostFrameBytes) {
                input.Seek(0, XFILE_SEEK_SET);
                why = L"Invalid Input File";
                return false;
            }
            previous = offset;
        }
    }
    input.Seek(0, XFILE_SEEK_SET);
    return true;
}
