// Byte streams and errors of the ID3v2 library. The parser reads through
// streamIn (windows, unsynchronisation and read-ahead are stacked over the
// caller's stream); the writer appends to a streamOut. Everything here uses
// the standard library only and reports faults with the errors below.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace id3parser {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

// Every malformed or truncated structure while reading.
class parseError : public std::runtime_error
{
public:
    parseError() : std::runtime_error("ID3v2 parse error") {}
};

// A false synchronisation (FF followed by E0 or more, or a final FF) where
// unsynchronisation was to be undone: the writer set the flag without
// unsynchronising, and the bytes are to be taken as they are.
class unsyncError : public parseError
{
};

// A version, size or encoding that cannot be written.
class writeError : public std::runtime_error
{
public:
    writeError() : std::runtime_error("ID3v2 write error") {}
};

// tell or seek on a stream that cannot position itself.
class notSeekableError : public std::runtime_error
{
public:
    notSeekableError() : std::runtime_error("Not seekable") {}
};

// A remaining() that knows no bound.
inline constexpr u64 unknownSize = std::numeric_limits<u64>::max();

class streamIn
{
public:
    virtual ~streamIn() = default;
    // Up to n bytes; how many were read (0 at the end).
    virtual u64 read(void* buffer, u64 n) = 0;
    // Up to n bytes skipped; how many.
    virtual u64 skip(u64 n) = 0;
    // read / skip that throw parseError when fewer than n bytes could be had.
    u64 readExact(void* buffer, u64 n);
    u64 skipExact(u64 n);
    // Position counted from the stream's own start.
    virtual u64 tell() = 0;
    virtual void seek(u64 position) = 0;
    // An upper bound of the bytes still to be had, unknownSize when the
    // stream cannot tell. The parser refuses a frame that claims more than
    // this before it allocates anything, so streams over files should answer
    // (file size minus position) when they can.
    virtual u64 remaining() { return unknownSize; }
};

// A read-ahead buffer over another stream (held by reference, not owned).
class streamInCache : public streamIn
{
public:
    static constexpr u64 bufferSize = 16384;

    explicit streamInCache(streamIn& inner);
    u64 read(void* buffer, u64 n) override;
    u64 skip(u64 n) override;
    u64 tell() override;
    void seek(u64 position) override;
    u64 remaining() override;

private:
    u64 transfer(void* buffer, u64 n);

    streamIn& inner_;
    u64 filled_ = 0;     // bytes in the buffer
    u64 position_ = 0;   // next byte of the buffer
    std::vector<u8> buffer_;
};

class streamOut
{
public:
    virtual ~streamOut() = default;
    virtual void write(const void* buffer, u64 n) = 0;
};

// Collects the written bytes.
class streamOutBuffer : public streamOut
{
public:
    void write(const void* buffer, u64 n) override;
    std::vector<u8> buffer;
};

// The streams the parser stacks over its input. Public so that callers and
// tests can combine them; each wrapper holds its inner stream by reference.

// Reads from memory the caller keeps alive.
class streamInMem : public streamIn
{
public:
    streamInMem(const void* bytes, u64 size) : bytes_(static_cast<const u8*>(bytes)), size_(size) {}
    u64 read(void* buffer, u64 n) override;
    u64 skip(u64 n) override;
    u64 tell() override { return position_; }
    // Beyond the size throws parseError.
    void seek(u64 position) override;
    u64 remaining() override { return size_ - position_; }

private:
    const u8* bytes_;
    u64 size_;
    u64 position_ = 0;
};

// A window of `limit` bytes starting at the inner stream's current position.
class streamLimited : public streamIn
{
public:
    streamLimited(streamIn& inner, u64 limit) : inner_(inner), remaining_(limit), limit_(limit) {}
    u64 read(void* buffer, u64 n) override;
    u64 skip(u64 n) override;
    u64 tell() override { return limit_ - remaining_; }
    // Beyond the limit throws parseError.
    void seek(u64 position) override;
    u64 remaining() override;

private:
    streamIn& inner_;
    u64 remaining_;
    u64 limit_;
};

// Undoes unsynchronisation: FF 00 gives FF; FF followed by E0 or more, or a
// final FF, throws unsyncError. Cannot tell or seek (notSeekableError). It
// reads ahead of what it delivers, so the inner stream must be one that is
// read to its end through it (the parser puts it over a tag or frame window).
class streamFixSync : public streamIn
{
public:
    explicit streamFixSync(streamIn& inner) : inner_(inner) {}
    u64 read(void* buffer, u64 n) override;
    u64 skip(u64 n) override;
    u64 tell() override { throw notSeekableError(); }
    void seek(u64) override { throw notSeekableError(); }
    u64 remaining() override;

private:
    // One byte of the undone stream; false at the end.
    bool next(u8& out);
    bool innerByte(u8& out);

    streamIn& inner_;
    bool pending_ = false;
    u8 pendingByte_ = 0;
    // Bytes read ahead from the inner stream.
    u8 ahead_[4096];
    u32 aheadFill_ = 0;
    u32 aheadPos_ = 0;
};

}  // namespace id3parser
