// The byte source of libavformat's Monkey's Audio demuxer: an AVIOContext
// whose reads and seeks go to the module's DecoderInputFile. It has no
// write path at all (no write callback, opened read-only), so nothing the
// demuxer or the decoder does can change, cut or delete the music file.
// Before the demuxer sees a file, the sizes its header claims are checked
// against the file, so that a lying header cannot make it allocate far more
// memory than the file could need.
#pragma once

#include <cstdint>

#include "base/text/XStr.h"
#include "decode/input/DecoderInputFile.h"

struct AVIOContext;

class clAPEInput
{
public:
    clAPEInput() = default;
    ~clAPEInput() { Release(); }
    clAPEInput(const clAPEInput&) = delete;
    clAPEInput& operator=(const clAPEInput&) = delete;

    // An AVIOContext over the open input (not owned); null when out of memory.
    AVIOContext* Attach(DecoderInputFile* input);
    void Release();
    AVIOContext* Context() const { return io; }

    // Whether a read of the input failed (as opposed to ending).
    bool readFailed = false;

    static constexpr int kBufferBytes = 65536;

private:
    static int Read(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    DecoderInputFile* input = nullptr;
    AVIOContext* io = nullptr;
};

// What the header of a Monkey's Audio file at the start of the input says
// (after any ID3v2 tags in front); the input is left at offset 0.
struct STAPEHeader
{
    uint64_t headerOffset = 0;   // of "MAC "
    uint32_t version = 0;        // e.g. 3990
    uint32_t compression = 0;    // 1000 .. 5000
    uint64_t totalFrames = 0;
    uint64_t seekTableBytes = 0;
};

// Reads and checks the header: false, with the reason in why, when the
// input holds no "MAC " header where the demuxer looks for it, or the frame
// count or seek table it claims is larger than the file could hold.
bool CheckAPEHeader(DecoderInputFile& input, STAPEHeader& out, XStr& why);
