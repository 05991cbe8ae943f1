// Byte sources and sinks of the MP4 library.  The library never touches a
// file itself: the box parser, the sample tables and the tag layer read
// through stream_reader / file_reader and write through stream_writer /
// file_reader_writer, whose implementations over real files are the callers'.
// All numbers in MP4 files are big-endian; the helpers here read and write
// them and check sizes before anything is allocated for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "mp4/stream/Mp4Exception.h"

namespace lib4pm {

class stream_reader {
public:
    virtual ~stream_reader() = default;

    // Count actually read, 0..n; fewer than n only at the end of the data.
    virtual uint64_t read(void* buffer, uint64_t n) = 0;
    // Exactly n bytes or exception_truncation.
    virtual uint64_t read_exact(void* buffer, uint64_t n);
    // Count actually skipped; the default reads and drops, stopping at the
    // first short piece.
    virtual uint64_t skip(uint64_t n);
    virtual uint64_t skip_exact(uint64_t n);
    // Announces that n bytes are about to be consumed; a reader that knows
    // its bounds refuses (exception_truncation) when fewer remain, so a
    // damaged count is caught before memory is sized from it.
    virtual void require(uint64_t n);

    uint8_t read_u8();
    uint16_t read_u16be();
    uint32_t read_u24be();
    uint32_t read_u32be();
    uint64_t read_u64be();
    // MPEG-4 descriptor length: up to four bytes of 7 bits each, most
    // significant group first.
    uint32_t read_descriptor_length();

    // Array readers: require, one read_exact for the whole table, byte swap.
    void read_u32be_array(std::vector<uint32_t>& out, uint64_t n);
    void read_u64be_array(std::vector<uint64_t>& out, uint64_t n);
    // 32-bit values widened to 64 bits (the "stco" form of chunk offsets).
    void read_u32be_array_wide(std::vector<uint64_t>& out, uint64_t n);
    // n records of sizeof(T) / 4 big-endian 32-bit values each (the pairs
    // and triples of the sample tables).
    template <class T>
    void read_u32be_records(std::vector<T>& out, uint64_t n);
    // n unsigned values of `bits` bits each, most significant bit first.
    void read_packed_array(std::vector<uint32_t>& out, uint64_t n, unsigned bits);
    // n bytes, kept up to the first zero byte.
    std::string read_text_field(uint64_t n);

private:
    void read_swapped_u32(void* out, uint64_t count);
};

// A seekable source: the whole file.
class file_reader : public stream_reader {
public:
    uint64_t skip(uint64_t n) override;
    // Checks against the bytes really left between the position and the end.
    void require(uint64_t n) override;

    virtual uint64_t tell() = 0;
    virtual void seek(uint64_t position) = 0;
    virtual uint64_t size() = 0;
};

class membuffer;

class stream_writer {
public:
    virtual ~stream_writer() = default;
    virtual void write(const void* data, uint64_t length) = 0;

    void write_u8(uint8_t v);
    void write_u16be(uint16_t v);
    void write_u24be(uint32_t v);
    void write_u32be(uint32_t v);
    // A 64-bit quantity stored in a 32-bit field: exception_overflow when it
    // does not fit.
    void write_u32be(uint64_t v);
    void write_u64be(uint64_t v);
    void write_zeros(uint64_t n);
    void write(const membuffer& buffer);
};

class file_reader_writer : public file_reader, public stream_writer {
public:
    // Sets the file length, also to extend it.
    virtual void truncate(uint64_t length) = 0;
    // Makes everything written so far durable: the tag writer calls it
    // between the steps that must reach the disk in their order.  Nothing to
    // do for data in memory.
    virtual void flush() {}
    // Between two steps of an in-place write.  The writes of one process
    // reach the file in the order made, so a crash of the writer already
    // leaves the old or the new file; what may store them in another order
    // is the disk after a power loss.  With `power_loss_order` (the default)
    // each such barrier is a flush: the new "moov" is on disk before the old
    // one is freed.  A writer of a file nobody would miss (a scratch copy)
    // may turn it off: the write's last flush alone then makes it durable
    // (one flush, where each ordered step costs one more).
    // A file whose writes between two flushes reach it all or not at all
    // (a journal undoes them after a kill or a power cut) needs no barrier.
    void barrier()
    {
        if (power_loss_order && !all_or_nothing())
            flush();
    }
    bool power_loss_order = true;
    // Whether the writes up to the next flush are one all-or-nothing change.
    virtual bool all_or_nothing() { return false; }
    // The bytes in [position, position + n) are about to be rewritten by
    // several writes: a file that keeps old bytes for an all-or-nothing
    // change keeps them now, at once.
    virtual void will_change(uint64_t position, uint64_t n) { (void)position, (void)n; }
    // Writes `n` bytes at `position` as the change's last write: nothing but
    // the closing flush follows it.  A file that keeps an all-or-nothing
    // change keeps these bytes with it, so that the change is complete once
    // they are kept (one flush, where each write of several costs one).
    virtual void write_last(uint64_t position, const void* data, uint64_t n)
    {
        seek(position);
        write(data, n);
    }
    // Moves the bytes from `offset` to the end by `delta` (towards the start
    // when negative); the room a positive delta opens reads as zeros.  Done
    // here through read, write and truncate; a file over a real disk does it
    // crash-safely.
    virtual void shift_contents(uint64_t offset, int64_t delta);
    // Copies `n` bytes of `source` from `from` to the position, moving it on,
    // without passing them through a buffer of ours; false, with nothing
    // done, when this pair of files cannot (the caller reads and writes).
    virtual bool copy_range_from(file_reader& source, uint64_t from, uint64_t n)
    {
        (void)source, (void)from, (void)n;
        return false;
    }
    // Room for a file about to be written to `length` bytes: a full disk
    // fails here (exception), before any of them is written.  Only a hint
    // where the storage cannot reserve; the length itself does not change.
    virtual void reserve(uint64_t length) { (void)length; }
};

// Caller-owned bytes in memory.
class stream_reader_mem : public stream_reader {
public:
    const uint8_t* data = nullptr;
    uint64_t position = 0;
    uint64_t size = 0;

    stream_reader_mem() = default;
    stream_reader_mem(const void* bytes, uint64_t length) : data(static_cast<const uint8_t*>(bytes)), size(length) {}

    uint64_t read(void* buffer, uint64_t n) override;
    uint64_t read_exact(void* buffer, uint64_t n) override;
    uint64_t skip(uint64_t n) override;
    uint64_t skip_exact(uint64_t n) override;
    void require(uint64_t n) override;
};

// The next `remaining` bytes of a parent reader: the payload of one box.  It
// never reads the parent beyond that limit.
class stream_reader_atom : public stream_reader {
public:
    stream_reader& parent;
    uint64_t remaining;

    stream_reader_atom(stream_reader& p, uint64_t limit) : parent(p), remaining(limit) {}

    uint64_t read(void* buffer, uint64_t n) override;
    uint64_t read_exact(void* buffer, uint64_t n) override;
    uint64_t skip(uint64_t n) override;
    uint64_t skip_exact(uint64_t n) override;
    void require(uint64_t n) override;
    // Skips what the box's parser left unread, so the parent stands after
    // the box.
    void finish();
};

// One box taken from its parent with a single read and served from memory.
class stream_reader_memcache : public stream_reader {
public:
    std::vector<uint8_t> data;
    uint64_t position = 0;

    explicit stream_reader_memcache(stream_reader_atom& atom);

    uint64_t read(void* buffer, uint64_t n) override;
    uint64_t read_exact(void* buffer, uint64_t n) override;
    uint64_t skip(uint64_t n) override;
    uint64_t skip_exact(uint64_t n) override;
    void require(uint64_t n) override;
};

// An owned, growing byte block written later as one piece.
class membuffer : public stream_writer {
public:
    std::vector<uint8_t> data;
    uint64_t used = 0;

    void write(const void* bytes, uint64_t length) override;
    using stream_writer::write;
    const uint8_t* bytes() const { return data.data(); }
};

uint32_t narrow_u32(uint64_t v);
std::string to_string(int64_t v);

// Copies up to n bytes through one buffer of at most 8 MiB; stops at the
// first short read and returns the count copied.
uint64_t copy_stream(stream_reader& source, stream_writer& destination, uint64_t n);
// Exactly n bytes or exception_truncation.
uint64_t copy_stream_exact(stream_reader& source, stream_writer& destination, uint64_t n);
// Into a file: extends it first when the copy runs past its end.
uint64_t copy_stream_exact(stream_reader& source, file_reader_writer& destination, uint64_t n);

// Reverses the bytes of a value in place (big-endian <-> host).
template <class T>
inline void swap_bytes(T& v)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(&v);
    for (size_t i = 0; i < sizeof(T) / 2; i++) {
        unsigned char c = p[i];
        p[i] = p[sizeof(T) - 1 - i];
        p[sizeof(T) - 1 - i] = c;
    }
}

inline uint16_t load_u16be(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t load_u32be(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t load_u64be(const uint8_t* p) { return (uint64_t(load_u32be(p)) << 32) | load_u32be(p + 4); }
inline void store_u32be(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void store_u64be(uint8_t* p, uint64_t v)
{
    store_u32be(p, uint32_t(v >> 32));
    store_u32be(p + 4, uint32_t(v));
}

template <class T>
void stream_reader::read_u32be_records(std::vector<T>& out, uint64_t n)
{
    static_assert(sizeof(T) % 4 == 0 && std::is_trivially_copyable_v<T>, "records of 32-bit fields");
    if (n > UINT64_MAX / sizeof(T))
        throw exception_truncation();
    require(n * sizeof(T));
    out.resize(n);
    read_swapped_u32(out.data(), n * (sizeof(T) / 4));
}

} // namespace lib4pm
