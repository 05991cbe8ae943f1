#include "mp4/writer/Mp4Layout.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mp4/stream/Mp4Box.h"
#include "mp4/writer/Mp4Rewrite.h"

namespace lib4pm {

namespace {

constexpr uint64_t kTwoGiB = uint64_t(1) << 31;

void write_type_at(file_reader_writer& file, uint64_t position, const char (&type)[5])
{
    file.seek(position + 4);
    file.write(type, 4);
}

// Header of a box of `size` bytes in all, with the 64-bit form from 2 GiB on.
void put_header(stream_writer& w, uint64_t size, uint32_t type)
{
    if (size <= kTwoGiB) {
        w.write_u32be(uint32_t(size));
        w.write_u32be(type);
    } else {
        w.write_u32be(uint32_t(1));
        w.write_u32be(type);
        w.write_u64be(size);
    }
}

// Writes `n` bytes at `position`, leaving out the 4 KiB blocks of the file
// that hold them already: a "moov" written again where it was dirties only
// what changed (its tags), and the write's flush has that much less to do.
void write_changes(file_reader_writer& file, uint64_t position, const uint8_t* data, uint64_t n)
{
    constexpr uint64_t kBlock = 4096, kChunk = 65536;
    const uint64_t size = file.size();
    std::vector<uint8_t> old(kChunk);
    const auto block_end = [&](uint64_t from, uint64_t limit) {
        return std::min(limit, (position + from) / kBlock * kBlock + kBlock - position);
    };
    uint64_t at = 0;
    while (at < n) {
        // A chunk of whole blocks of the file, the bytes it holds there read
        // once; the runs of blocks that differ are written.
        const uint64_t chunk_end = std::min(n, (position + at) / kBlock * kBlock + kChunk - position);
        const uint64_t held = position + at < size ? std::min(chunk_end, size - position) - at : 0;
        if (held) {
            file.seek(position + at);
            file.read_exact(old.data(), held);
        }
        uint64_t run = n;   // start of the run that differs, n: none
        for (uint64_t b = at; b < chunk_end;) {
            const uint64_t e = block_end(b, chunk_end);
            const bool same = e - at <= held && memcmp(old.data() + (b - at), data + b, e - b) == 0;
            if (!same && run == n)
                run = b;
            if (same && run != n) {
                file.seek(position + run);
                file.write(data + run, b - run);
                run = n;
            }
            b = e;
        }
        if (run != n) {
            file.seek(position + run);
            file.write(data + run, chunk_end - run);
        }
        at = chunk_end;
    }
    file.seek(position + n);
}

} // namespace

bool is_free_box(uint32_t type) { return type == fourcc("free") || type == fourcc("skip"); }

file_layout scan_layout(file_reader& file)
{
    file_layout l;
    l.file_size = file.size();
    uint64_t position = 0;
    while (l.file_size - position >= 8) {
        file.seek(position);
        uint8_t peek[8];
        file.read_exact(peek, 8);
        // Tags some tools append after the last box.
        if (memcmp(peek, "APETAGEX", 8) == 0 || (l.file_size - position == 128 && memcmp(peek, "TAG", 3) == 0))
            break;
        file.seek(position);
        box_header h;
        if (!read_box_header(file, box_tolerate_id3v1, h))
            break;
        top_box b;
        b.type = h.type;
        b.position = position;
        b.header_length = h.header_length;
        uint64_t left = l.file_size - position;
        if (h.payload > left - h.header_length) {
            // Free space cut short (a write that was interrupted) counts to
            // the end; a box of content that claims missing bytes is damage.
            if (!is_free_box(h.type))
                throw exception_truncation();
            b.size = left;
        } else {
            b.size = h.header_length + h.payload;
        }
        if (h.type == fourcc("moof"))
            l.fragmented = true;
        l.boxes.push_back(b);
        position += b.size;
    }
    l.data_end = position;
    return l;
}

uint64_t moov_box_size(uint64_t length) { return length + 8 < kTwoGiB ? length + 8 : length + 16; }

bool find_free_run(const file_layout& layout, uint64_t from, uint64_t size, uint64_t& start, uint64_t& length)
{
    const auto& boxes = layout.boxes;
    for (size_t i = 0; i < boxes.size();) {
        if (boxes[i].position < from || !is_free_box(boxes[i].type)) {
            i++;
            continue;
        }
        uint64_t run_start = boxes[i].position;
        uint64_t run_end = run_start;
        while (i < boxes.size() && is_free_box(boxes[i].type) && boxes[i].position == run_end)
            run_end += boxes[i++].size;
        uint64_t n = run_end - run_start;
        // Room beyond 2 GiB would need a 64-bit free header that the
        // "moov" header then overwrites in part.
        if (n <= kTwoGiB && (n == size || (n >= 8 && n - 8 >= size))) {
            start = run_start;
            length = n;
            return true;
        }
    }
    return false;
}

uint64_t append_position(const file_layout& layout)
{
    if (layout.trailing())
        return layout.data_end;
    uint64_t at = layout.data_end;
    for (auto b = layout.boxes.rbegin(); b != layout.boxes.rend() && is_free_box(b->type); ++b)
        at = b->position;
    return at;
}

void free_box_in_place(file_reader_writer& file, const top_box& box)
{
    write_type_at(file, box.position, "free");
    // Zeros under a "moov" type that did not reach the disk would leave the
    // first "moov" of the file empty.
    file.barrier();
    file.seek(box.position + box.header_length);
    file.write_zeros(box.size - box.header_length);
}

void cover_with_free_box(file_reader_writer& file, uint64_t at, uint64_t size)
{
    if (size < 8 || (size > kTwoGiB && size < 16))
        throw exception_assert();
    file.seek(at);
    put_header(file, size, fourcc("free"));
}

namespace {

// Whether the box header at `at` already makes [at, at + room) one free box.
bool is_free_room(file_reader_writer& file, uint64_t at, uint64_t room)
{
    if (at >= file.size() || file.size() - at < 16)
        return false;
    file.seek(at);
    uint8_t h[16];
    file.read_exact(h, 16);
    const uint32_t type = load_u32be(h + 4);
    const uint64_t size = load_u32be(h) == 1 ? load_u64be(h + 8) : load_u32be(h);
    return is_free_box(type) && size == room && (room > kTwoGiB) == (load_u32be(h) == 1);
}

// The header of a "moov" box of `size` bytes: 8 bytes, or 16 with the
// 64-bit size.
void put_moov_header(membuffer& head, uint64_t size, uint64_t header)
{
    if (header == 8) {
        head.write_u32be(uint32_t(size));
        head.write_u32be(fourcc("moov"));
    } else {
        head.write_u32be(uint32_t(1));
        head.write_u32be(fourcc("moov"));
        head.write_u64be(size);
    }
}

} // namespace

void publish_moov(file_reader_writer& file, uint64_t at, uint64_t room, const uint8_t* payload, uint64_t length,
                  const std::vector<top_box>& old_moovs, bool zero_filler, bool free_old)
{
    const uint64_t size = moov_box_size(length);
    const uint32_t header = uint32_t(size - length);
    if ((room != size && (room < 8 || room - 8 < size)) || (room > kTwoGiB && room != size))
        throw exception_assert();
    const uint64_t original = file.size();
    // Readers take the first "moov": one that comes before every old one is
    // read as soon as its type is flipped.
    bool first = true;
    for (const top_box& old : old_moovs)
        first = first && old.position > at;
    try {
        // One free box over the whole room first: whatever lies inside it
        // while the "moov" is written there is skipped by every reader.
        if (!is_free_room(file, at, room)) {
            file.seek(at);
            put_header(file, room, fourcc("free"));
            // Beyond the old end nothing refers to the room yet.
            if (at < original)
                file.barrier();
        }
        file.seek(at + header);
        if (payload)
            write_changes(file, at + header, payload, length);
        else
            file.write_zeros(length);
        if (room > size) {
            put_header(file, room - size, fourcc("free"));
            if (zero_filler) {
                // Mostly the old padding, zeros already.
                static const uint8_t zeros[65536] = {};
                uint64_t left = room - size - (room - size <= kTwoGiB ? 8 : 16);
                while (left) {
                    const uint64_t piece = std::min<uint64_t>(left, sizeof zeros);
                    write_changes(file, file.tell(), zeros, piece);
                    left -= piece;
                }
            }
        }
        // A box behind the old "moov" that runs past the old end would,
        // flipped before its payload is on disk, claim bytes the file lacks.
        if (first || at + size > original)
            file.barrier();
    } catch (...) {
        // Nothing refers to the half-written box; what it added is cut again.
        try {
            if (file.size() > original)
                file.truncate(original);
        } catch (...) {
        }
        throw;
    }
    // One write turns the room's first box into the complete "moov".
    membuffer head;
    put_moov_header(head, size, header);
    file.seek(at);
    file.write(head);
    if (old_moovs.empty())
        return;
    file.barrier();
    if (free_old)
        for (const top_box& old : old_moovs)
            free_box_in_place(file, old);
}

void fill_room(file_reader_writer& file, uint64_t at, uint64_t room, const uint8_t* payload, uint64_t length)
{
    const uint64_t size = moov_box_size(length);
    const uint64_t header = size - length;
    if ((room != size && (room < 8 || room - 8 < size)) || (room > kTwoGiB && room != size))
        throw exception_assert();
    // The room as it is to be: the "moov" box, then the filler's header and
    // zeros (the vector's own).
    std::vector<uint8_t> bytes(room);
    membuffer head;
    put_moov_header(head, size, header);
    if (room > size)
        put_header(head, room - size, fourcc("free"));
    memcpy(bytes.data(), head.bytes(), header);
    if (payload && length)
        memcpy(bytes.data() + header, payload, length);
    if (room > size)
        memcpy(bytes.data() + size, head.bytes() + header, head.used - header);

    // Only the span from the first byte that differs from the file's to the
    // last one is written: a "moov" written again where it was (its size
    // kept) changes its tags alone.
    constexpr uint64_t kPiece = 65536;
    const uint64_t file_size = file.size();
    std::vector<uint8_t> old(kPiece);
    uint64_t first = room, last = 0;
    for (uint64_t p = 0; p < room; p += kPiece) {
        const uint64_t n = std::min(kPiece, room - p);
        const uint64_t held = at + p < file_size ? std::min(n, file_size - at - p) : 0;
        if (held) {
            file.seek(at + p);
            file.read_exact(old.data(), held);
        }
        if (held == n && memcmp(old.data(), bytes.data() + p, n) == 0)
            continue;
        uint64_t a = 0, b = n;
        while (a < held && old[a] == bytes[p + a])
            a++;
        while (b > a && b <= held && old[b - 1] == bytes[p + b - 1])
            b--;
        first = std::min(first, p + a);
        last = p + b;
    }
    if (first == room)
        return;
    file.write_last(at + first, bytes.data() + first, last - first);
}

bool trailing_movable(const file_layout& layout, const uint8_t* moov_payload, uint64_t moov_length)
{
    if (layout.fragmented)
        return false;
    bool media_after = false;
    std::vector<uint8_t> copy(moov_payload, moov_payload + moov_length);
    remap_chunk_offsets(copy, [&](uint64_t offset) {
        if (offset >= layout.data_end)
            media_after = true;
        return offset;
    });
    return !media_after;
}

void open_room_at_end(file_reader_writer& file, const file_layout& layout, uint64_t size, const uint8_t* moov_payload,
                      uint64_t moov_length)
{
    if (!layout.trailing())
        return;
    if (!trailing_movable(layout, moov_payload, moov_length))
        throw exception("cannot move the data after the last box: it may hold media");
    file.shift_contents(layout.data_end, int64_t(size));
}

} // namespace lib4pm
