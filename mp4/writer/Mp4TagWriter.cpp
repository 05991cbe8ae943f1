#include "mp4/writer/Mp4TagWriter.h"

#include <cstring>
#include <new>
#include <utility>

#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/writer/Mp4Layout.h"

namespace lib4pm {

void copy_box(membuffer& out, stream_reader& reader, uint64_t size, uint32_t type)
{
    if (size >= (uint64_t(1) << 31))
        throw std::bad_alloc();
    out.write_u32be(uint32_t(size + 8));
    out.write_u32be(type);
    reader.require(size);
    size_t at = out.data.size();
    out.data.resize(at + size);
    reader.read_exact(out.data.data() + at, size);
    out.used = out.data.size();
}

void write_box(stream_writer& writer, uint32_t type, const uint8_t* data, uint64_t length)
{
    // A size that does not fit the 32-bit field is refused, not wrapped.
    writer.write_u32be(length + 8);
    writer.write_u32be(type);
    writer.write(data, length);
}

membuffer makeNewMoov(file_reader& file, const uint8_t* udta, uint64_t length)
{
    // The children are moved forward inside the buffer they were read into,
    // each with a 32-bit header (never longer than the one it had), the
    // "udta" ones left out: the payload is held once, read with room for
    // the new "udta" behind it.
    membuffer out;
    out.data = read_moov_payload(file, true, length + 8);
    std::vector<uint8_t>& d = out.data;
    const uint64_t total = d.size();
    stream_reader_mem r(d.data(), total);
    uint64_t at = 0, kept = 0;
    while (at < total) {
        const box_header h = read_child_header(r, total - at, 0);
        r.require(h.payload);
        const uint64_t payload_at = at + h.header_length;
        if (h.type != fourcc("udta")) {
            if (h.payload >= (uint64_t(1) << 31))
                throw std::bad_alloc();
            store_u32be(&d[kept], uint32_t(h.payload + 8));
            store_u32be(&d[kept + 4], h.type);
            memmove(&d[kept + 8], &d[payload_at], h.payload);
            kept += 8 + h.payload;
        }
        at = payload_at + h.payload;
        r.position = at;
    }
    d.resize(kept);
    out.used = kept;
    d.reserve(kept + length + 8);
    write_box(out, fourcc("udta"), udta, length);
    return out;
}

uint64_t write_moov_at_end(file_reader_writer& file, const uint8_t* payload, uint64_t length)
{
    const file_layout layout = scan_layout(file);
    uint64_t media_end = 0;
    std::vector<top_box> moovs;
    for (const top_box& b : layout.boxes) {
        if (b.type == fourcc("moov"))
            moovs.push_back(b);
        else if (!is_free_box(b.type))
            media_end = b.position + b.size;
    }
    if (!media_end)
        throw exception("cannot update tag, would rewrite entire file");
    // Readers find the fragments through a "moov" in front of them and the
    // random-access index through the file's last box.
    if (layout.fragmented)
        throw exception("cannot put the moov after the fragments of a fragmented file");

    // Free space after the media takes the new "moov" when it fits; else it
    // goes after everything, so no old "moov" is overwritten while it is the
    // only one the file has.
    const uint64_t size = moov_box_size(length);
    uint64_t at = 0, room = 0;
    if (!find_free_run(layout, media_end, size, at, room)) {
        open_room_at_end(file, layout, size, payload, length);
        at = append_position(layout);
        room = size;
    }
    publish_moov(file, at, room, payload, length, moovs, false);
    // Everything after it is free space now, unless kept bytes follow.
    if (!layout.trailing())
        file.truncate(at + size);
    file.flush();
    return at;
}

void update_tags_in_place(file_reader_writer& file, const uint8_t* udta, uint64_t length)
{
    membuffer moov = makeNewMoov(file, udta, length);
    write_moov_at_end(file, moov.used ? moov.bytes() : nullptr, moov.used);
}

void update_tags_rewrite(file_reader_writer& file, temporary_file_server& server, const uint8_t* udta,
                         uint64_t length, const rewrite_options* options)
{
    membuffer moov = makeNewMoov(file, udta, length);
    replace_moov(nullptr, file, server, 0, std::move(moov.data), options);
}

} // namespace lib4pm
