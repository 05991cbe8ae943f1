/*
 * Implements the shared parts of the byte readers and writers: big-endian numbers, table decoding,
 * skipping, copying and moving file contents. The numeric and table helpers end in the virtual
 * read_exact and write, so they work the same over files, memory and box views. Table readers
 * first guard the byte count against overflow, then call require, then allocate, and that order
 * must stay. A box view passes each call on to its parent and counts down its own remaining bytes,
 * so the parent must not be read directly while a view is in use.
 */
#include "mp4/stream/Mp4Stream.h"

#include <algorithm>
#include <memory>

namespace lib4pm {

namespace {

constexpr uint64_t kSkipPiece = 256;
constexpr uint64_t kCopyPiece = 0x800000;

void swap_u32_block(uint32_t* p, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++)
        p[i] = __builtin_bswap32(p[i]);
}

} // namespace

// ---------------------------------------------------------------- stream_reader

uint64_t stream_reader::read_exact(void* buffer, uint64_t n)
{
    if (read(buffer, n) < n)
        throw exception_truncation();
    return n;
}

uint64_t stream_reader::skip(uint64_t n)
{
    // The bytes are dropped, so a small stack buffer is enough; readers that can move their
    // position override this.
    unsigned char scratch[kSkipPiece];
    uint64_t total = 0;
    while (total < n) {
        uint64_t piece = std::min(kSkipPiece, n - total);
        uint64_t got = read(scratch, piece);
        total += got;
        if (got < piece)
            break;
    }
    return total;
}

uint64_t stream_reader::skip_exact(uint64_t n)
{
    if (skip(n) < n)
        throw exception_truncation();
    return n;
}

// The base class knows no bounds and accepts any n; too little data then shows up in read_exact.
void stream_reader::require(uint64_t) {}

uint8_t stream_reader::read_u8()
{
    uint8_t v;
    read_exact(&v, 1);
    return v;
}

uint16_t stream_reader::read_u16be()
{
    uint8_t b[2];
    read_exact(b, 2);
    return load_u16be(b);
}

uint32_t stream_reader::read_u24be()
{
    uint8_t b[3];
    read_exact(b, 3);
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}

uint32_t stream_reader::read_u32be()
{
    uint8_t b[4];
    read_exact(b, 4);
    return load_u32be(b);
}

uint64_t stream_reader::read_u64be()
{
    uint8_t b[8];
    read_exact(b, 8);
    return load_u64be(b);
}

uint32_t stream_reader::read_descriptor_length()
{
    uint32_t v = 0;
    // The top bit of a byte says that another follows: 0x81 0x00 gives (1 << 7) | 0 = 128. The
    // loop ends after the fourth byte whatever its top bit says, so the result is at most
    // 0x0FFFFFFF.
    for (int i = 0; i < 4; i++) {
        uint8_t b = read_u8();
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    return v;
}

// The product count * 4 is not checked here; callers bound count first. The buffer must be aligned
// for 32-bit access, because the swap runs in place on it.
void stream_reader::read_swapped_u32(void* out, uint64_t count)
{
    read_exact(out, count * 4);
    swap_u32_block(static_cast<uint32_t*>(out), count);
}

// Big tables (one size per sample of a long recording) are read in pieces
// through a small buffer and appended: no zero-filling of the whole vector
// first, and the byte swap works on data still in the cache.
template <class T, class Swap>
void read_table(stream_reader& reader, std::vector<T>& out, uint64_t n, Swap swap)
{
    // Without this test n * sizeof(T) could wrap to a small number, which require would accept
    // while reserve still got the huge n.
    if (n > UINT64_MAX / sizeof(T))
        throw exception_truncation();
    reader.require(n * sizeof(T));
    out.clear();
    out.reserve(n);
    // A piece is 16 KiB: 4096 values of 32 bits or 2048 of 64 bits.
    constexpr uint64_t kPiece = 16384 / sizeof(T);
    T piece[kPiece];
    for (uint64_t done = 0; done < n;) {
        uint64_t count = std::min(kPiece, n - done);
        reader.read_exact(piece, count * sizeof(T));
        for (uint64_t i = 0; i < count; i++)
            piece[i] = swap(piece[i]);
        out.insert(out.end(), piece, piece + count);
        done += count;
    }
}

void stream_reader::read_u32be_array(std::vector<uint32_t>& out, uint64_t n)
{
    read_table(*this, out, n, [](uint32_t v) { return __builtin_bswap32(v); });
}

void stream_reader::read_u64be_array(std::vector<uint64_t>& out, uint64_t n)
{
    read_table(*this, out, n, [](uint64_t v) { return __builtin_bswap64(v); });
}

void stream_reader::read_u32be_array_wide(std::vector<uint64_t>& out, uint64_t n)
{
    if (n > UINT64_MAX / 4)
        throw exception_truncation();
    require(n * 4);
    out.clear();
    out.reserve(n);
    uint32_t batch[256];
    for (uint64_t done = 0; done < n;) {
        uint64_t count = std::min<uint64_t>(256, n - done);
        read_swapped_u32(batch, count);
        // The insert widens each 32-bit value to the vector's 64-bit element.
        out.insert(out.end(), batch, batch + count);
        done += count;
    }
}

void stream_reader::read_packed_array(std::vector<uint32_t>& out, uint64_t n, unsigned bits)
{
    if (bits < 1 || bits > 32)
        throw exception("Invalid data");
    // bits is at most 32, so with this limit n * bits + 7 cannot overflow below.
    if (n > UINT64_MAX / 32)
        throw exception_truncation();
    // Rounds up to whole bytes: three 4-bit values are 12 bits, and (12 + 7) / 8 gives 2.
    uint64_t bytes = (n * bits + 7) / 8;
    require(bytes);
    std::vector<uint8_t> packed(bytes);
    read_exact(packed.data(), bytes);
    out.resize(n);
    // A 64-bit window holds at least 32 unread bits after each refill.
    uint64_t window = 0;
    // Count of low bits in window not yet handed out; older bits above them are masked off or
    // shifted out.
    unsigned held = 0;
    uint64_t next = 0;
    for (uint64_t i = 0; i < n; i++) {
        // Refills bytewise until one value is complete, so held never exceeds 39. With bits = 4
        // and the byte 0xAB, the first pass loads 8 bits and yields 0xA, the second needs no
        // refill and yields 0xB. With bits = 12, two bytes are loaded and 4 bits stay for the next
        // value.
        while (held < bits) {
            window = (window << 8) | packed[next++];
            held += 8;
        }
        held -= bits;
        // The shift is done in 64 bits because bits may be 32, which would be undefined on a
        // 32-bit one.
        out[i] = uint32_t((window >> held) & ((uint64_t(1) << bits) - 1));
    }
}

std::string stream_reader::read_text_field(uint64_t n)
{
    require(n);
    std::string text(n, '\0');
    // All n bytes are consumed even when the text ends sooner, so the next field starts in the
    // right place: five bytes "ab", zero, "cd" return "ab" and move the reader by five.
    read_exact(text.data(), n);
    size_t zero = text.find('\0');
    if (zero != std::string::npos)
        text.resize(zero);
    return text;
}

// ---------------------------------------------------------------- file_reader

uint64_t file_reader::skip(uint64_t n)
{
    uint64_t total = size();
    uint64_t pos = tell();
    // Checked first because total - pos would wrap for a position past the end and allow a huge
    // skip.
    if (pos > total)
        throw exception_assert();
    n = std::min(n, total - pos);
    seek(pos + n);
    return n;
}

void file_reader::require(uint64_t n)
{
    uint64_t total = size();
    uint64_t pos = tell();
    // The order of the two tests matters: the subtraction is only reached when it cannot wrap.
    if (pos > total || total - pos < n)
        throw exception_truncation();
}

// ---------------------------------------------------------------- file_reader_writer

void file_reader_writer::shift_contents(uint64_t offset, int64_t delta)
{
    uint64_t total = size();
    if (delta == 0 || offset >= total)
        return;
    // Bytes at offset cannot move to before the start of the file.
    if (delta < 0 && uint64_t(-delta) > offset)
        throw exception_assert();
    std::vector<uint8_t> piece(std::min<uint64_t>(total - offset, kCopyPiece));
    // Each piece is read completely before it is written, so source and target ranges may overlap
    // within a piece. The order of the pieces has to protect the bytes not yet read.
    auto move = [&](uint64_t from, uint64_t n) {
        seek(from);
        read_exact(piece.data(), n);
        seek(uint64_t(int64_t(from) + delta));
        write(piece.data(), n);
    };
    if (delta > 0) {
        // From the end backwards, so no byte is overwritten before it moved.
        for (uint64_t end = total; end > offset;) {
            // With total 10, offset 4 and delta 3, bytes 4 to 9 land on 7 to 12 and zeros then
            // fill 4 to 6. The first write ends past the old end, so the file must grow on such a
            // write.
            uint64_t n = std::min<uint64_t>(piece.size(), end - offset);
            move(end - n, n);
            end -= n;
        }
        seek(offset);
        write_zeros(uint64_t(delta));
    } else {
        // Moving towards the start needs the forward order, for the same reason mirrored.
        for (uint64_t from = offset; from < total;) {
            uint64_t n = std::min<uint64_t>(piece.size(), total - from);
            move(from, n);
            from += n;
        }
        // Drops the old tail that the move left behind: total 10 and delta -3 leave 7 bytes.
        truncate(uint64_t(int64_t(total) + delta));
    }
}

// ---------------------------------------------------------------- stream_writer

void stream_writer::write_u8(uint8_t v) { write(&v, 1); }

void stream_writer::write_u16be(uint16_t v)
{
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    write(b, 2);
}

void stream_writer::write_u24be(uint32_t v)
{
    uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    write(b, 3);
}

void stream_writer::write_u32be(uint32_t v)
{
    uint8_t b[4];
    store_u32be(b, v);
    write(b, 4);
}

// Overload resolution picks this one for 64-bit arguments; a cast to uint32_t at the call would
// bypass the range check.
void stream_writer::write_u32be(uint64_t v) { write_u32be(narrow_u32(v)); }

void stream_writer::write_u64be(uint64_t v)
{
    uint8_t b[8];
    store_u64be(b, v);
    write(b, 8);
}

void stream_writer::write_zeros(uint64_t n)
{
    // Large enough that padding and cleared boxes go in one call each.
    static const uint8_t zeros[65536] = {};
    while (n) {
        uint64_t piece = std::min<uint64_t>(n, sizeof zeros);
        write(zeros, piece);
        n -= piece;
    }
}

void stream_writer::write(const membuffer& buffer) { write(buffer.data.data(), buffer.used); }

// ---------------------------------------------------------------- readers over memory

// The rules both memory readers follow, over their bytes and position.
namespace {

// position is a public field and may be set past the end; that counts as nothing left instead of
// wrapping.
uint64_t left_in(uint64_t size, uint64_t position) { return position < size ? size - position : 0; }

void require_in(uint64_t size, uint64_t position, uint64_t n)
{
    if (left_in(size, position) < n)
        throw exception_truncation();
}

uint64_t skip_in(uint64_t size, uint64_t& position, uint64_t n)
{
    n = std::min(n, left_in(size, position));
    position += n;
    return n;
}

uint64_t read_in(const uint8_t* data, uint64_t size, uint64_t& position, void* buffer, uint64_t n)
{
    n = std::min(n, left_in(size, position));
    // An empty reader may hold a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n)
        memcpy(buffer, data + position, n);
    position += n;
    return n;
}

} // namespace

uint64_t stream_reader_mem::read(void* buffer, uint64_t n) { return read_in(data, size, position, buffer, n); }

uint64_t stream_reader_mem::read_exact(void* buffer, uint64_t n)
{
    // Checking before the copy makes this all or nothing: on failure position has not moved,
    // whereas the base version may have consumed part of the data.
    require_in(size, position, n);
    return read_in(data, size, position, buffer, n);
}

uint64_t stream_reader_mem::skip(uint64_t n) { return skip_in(size, position, n); }

uint64_t stream_reader_mem::skip_exact(uint64_t n)
{
    require_in(size, position, n);
    return skip_in(size, position, n);
}

void stream_reader_mem::require(uint64_t n) { require_in(size, position, n); }

// ---------------------------------------------------------------- stream_reader_atom

uint64_t stream_reader_atom::read(void* buffer, uint64_t n)
{
    // Cutting the request to remaining makes the end of the box look like the end of the data.
    uint64_t want = std::min(n, remaining);
    uint64_t got = parent.read(buffer, want);
    if (got > want)
        throw exception("bug: stream read more bytes than asked for");
    remaining -= got;
    return got;
}

uint64_t stream_reader_atom::read_exact(void* buffer, uint64_t n)
{
    // Running over the box's own limit throws the plain exception, not exception_truncation, so
    // callers can tell a damaged box from a file that ends early.
    if (remaining < n)
        throw exception("attempting to read past end of atom");
    parent.read_exact(buffer, n);
    // Counted only after the parent has succeeded; if it throws, remaining is unchanged.
    remaining -= n;
    return n;
}

uint64_t stream_reader_atom::skip(uint64_t n)
{
    uint64_t want = std::min(n, remaining);
    uint64_t got = parent.skip(want);
    if (got > want)
        throw exception_assert();
    remaining -= got;
    return got;
}

uint64_t stream_reader_atom::skip_exact(uint64_t n)
{
    if (remaining < n)
        throw exception("attempting to skip past end of atom");
    parent.skip_exact(n);
    remaining -= n;
    return n;
}

void stream_reader_atom::require(uint64_t n)
{
    if (remaining < n)
        throw exception_truncation();
    // The view's own limit comes from a box header; the parent knows how
    // many bytes really follow.
    parent.require(n);
}

void stream_reader_atom::finish()
{
    // walk_boxes reads the next header straight from the parent, so leftover payload here would be
    // taken for a header.
    if (remaining)
        skip_exact(remaining);
}

// ---------------------------------------------------------------- stream_reader_memcache

stream_reader_memcache::stream_reader_memcache(stream_reader_atom& atom)
{
    // remaining may come straight from a box header, so it is checked against the parent before
    // memory is sized from it. Afterwards the atom is used up and its finish has nothing to skip.
    atom.require(atom.remaining);
    data.resize(atom.remaining);
    atom.read_exact(data.data(), data.size());
}

uint64_t stream_reader_memcache::read(void* buffer, uint64_t n)
{
    return read_in(data.data(), data.size(), position, buffer, n);
}

uint64_t stream_reader_memcache::read_exact(void* buffer, uint64_t n)
{
    require_in(data.size(), position, n);
    return read_in(data.data(), data.size(), position, buffer, n);
}

uint64_t stream_reader_memcache::skip(uint64_t n) { return skip_in(data.size(), position, n); }

uint64_t stream_reader_memcache::skip_exact(uint64_t n)
{
    require_in(data.size(), position, n);
    return skip_in(data.size(), position, n);
}

void stream_reader_memcache::require(uint64_t n) { require_in(data.size(), position, n); }

// ---------------------------------------------------------------- membuffer

void membuffer::write(const void* bytes, uint64_t length)
{
    if (!length)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // The source must not lie inside data itself, since the insert may reallocate the vector.
    data.insert(data.end(), p, p + length);
    used = data.size();
}

// ---------------------------------------------------------------- helpers

uint32_t narrow_u32(uint64_t v)
{
    if (v > UINT32_MAX)
        throw exception_overflow();
    return uint32_t(v);
}

std::string to_string(int64_t v)
{
    char digits[24];
    int n = 0;
    // Works on the unsigned magnitude so that the most negative value is
    // printed too.
    uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    // Digits come out lowest first and are appended in reverse: -42 stores '2', '4' and becomes
    // "-42". The do-while gives "0" for zero, and the largest magnitude has 19 digits, which fits
    // the array.
    do {
        digits[n++] = char('0' + m % 10);
        m /= 10;
    } while (m);
    std::string text;
    if (v < 0)
        text += '-';
    while (n)
        text += digits[--n];
    return text;
}

uint64_t copy_stream(stream_reader& source, stream_writer& destination, uint64_t n)
{
    if (!n)
        return 0;
    uint64_t piece = std::min(n, kCopyPiece);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[piece]);
    uint64_t total = 0;
    while (total < n) {
        uint64_t want = std::min(piece, n - total);
        uint64_t got = source.read(buffer.get(), want);
        // A short read still delivers its bytes before the loop stops, so the returned count
        // matches what was written.
        if (got)
            destination.write(buffer.get(), got);
        total += got;
        if (got < want)
            break;
    }
    return total;
}

uint64_t copy_stream_exact(stream_reader& source, stream_writer& destination, uint64_t n)
{
    // The bytes that were available are already in the destination when this throws.
    if (copy_stream(source, destination, n) < n)
        throw exception_truncation();
    return n;
}

uint64_t copy_stream_exact(stream_reader& source, file_reader_writer& destination, uint64_t n)
{
    uint64_t pos = destination.tell();
    if (n > UINT64_MAX - pos)
        throw exception_overflow();
    // At position 100 with n = 50, a file of 120 bytes is set to 150 first; a file of 200 keeps
    // its length.
    if (pos + n > destination.size())
        destination.truncate(pos + n);
    // The cast selects the stream_writer overload; without it this function would call itself
    // endlessly.
    return copy_stream_exact(source, static_cast<stream_writer&>(destination), n);
}

} // namespace lib4pm
