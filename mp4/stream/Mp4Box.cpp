/*
 * Decodes box headers and steps through the children of a payload. walk_boxes gets each header
 * through read_child_header, which fits what read_box_header found into the bytes the parent has
 * left. The handler then sees the payload as a stream_reader_atom, and what it leaves unread is
 * skipped before the next header. Header bytes already read are not given back when a header is
 * refused.
 */
#include "mp4/stream/Mp4Box.h"

namespace lib4pm {

bool read_box_header(stream_reader& reader, unsigned flags, box_header& header)
{
    uint8_t b[8];
    if (reader.read(b, 8) < 8)
        return false;
    uint64_t size = load_u32be(b);
    if ((flags & box_tolerate_id3v1) && b[0] == 'T' && b[1] == 'A' && b[2] == 'G') {
        // An ID3v1 block after the last box: taken as a box only when the
        // bytes it would claim are really there.
        try {
            // With "TAG" in the top bytes, size is at least 0x54414700, so the subtraction cannot
            // wrap.
            reader.require(size - 8);
        } catch (const exception_truncation&) {
            return false;
        }
    }
    if (!(flags & box_allow_control)) {
        for (int i = 4; i < 8; i++)
            if (b[i] < 0x20)
                return false;
    }
    uint32_t header_length = 8;
    if (size == 1) {
        uint8_t large[8];
        try {
            reader.read_exact(large, 8);
        } catch (const exception_truncation&) {
            return false;
        }
        size = load_u64be(large);
        header_length = 16;
    }
    if (size < header_length)
        return false;
    header.type = load_u32be(b + 4);
    header.payload = size - header_length;
    header.header_length = header_length;
    return true;
}

box_header read_child_header(stream_reader& reader, uint64_t left, unsigned flags)
{
    box_header h;
    if (!read_box_header(reader, flags, h) || h.header_length > left)
        throw exception("invalid box/atom header");
    // With 100 bytes left and a box of 200, the payload of 192 becomes 92. Header and payload
    // together never exceed left, so the walker's position cannot pass its size.
    if (h.payload > left - h.header_length)
        h.payload = left - h.header_length;
    return h;
}

void walk_boxes(parser& p, stream_reader& reader, uint64_t size)
{
    uint64_t position = 0;
    while (position < size) {
        box_header h = read_child_header(reader, size - position, 0);
        stream_reader_atom atom(reader, h.payload);
        reader.require(h.payload);
        p.run(atom, h.type, h.payload);
        atom.finish();
        position += h.header_length + h.payload;
    }
}

void walk_boxes(box_function f, stream_reader& reader, uint64_t size)
{
    if (!f)
        throw std::bad_function_call();
    parser_lambda p(std::move(f));
    walk_boxes(p, reader, size);
}

} // namespace lib4pm
