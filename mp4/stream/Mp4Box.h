// MP4 box headers and the walker over the children of a box payload.
//
// A box is a big-endian u32 total size (header included), four type bytes
// and, when the size is 1, a u64 total size (16-byte header).  A size below
// the header length is not a box; there is no "runs to the end" size 0.
#pragma once

#include <cstdint>
#include <functional>

#include "mp4/stream/Mp4Stream.h"

namespace lib4pm {

// Four type characters as one number, first character in the high byte.
constexpr uint32_t fourcc(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// Flags of the header readers.
enum : unsigned {
    box_tolerate_id3v1 = 1,    // a trailing "TAG" block ends a top-level scan
    box_allow_control = 2,     // type bytes below 0x20 (sample entries)
};

struct box_header {
    uint32_t type = 0;
    uint64_t payload = 0;        // total length minus the header
    uint32_t header_length = 0;  // 8 or 16
};

// False when no box header can be read here (end of data, an ID3v1 block,
// a type with control characters, a size below the header length).
bool read_box_header(stream_reader& reader, unsigned flags, box_header& header);

// A child inside a parent payload with `left` bytes remaining: a header that
// cannot be read or does not fit is "invalid box/atom header"; a payload that
// claims to run past the parent is cut to the parent's end.
box_header read_child_header(stream_reader& reader, uint64_t left, unsigned flags);

class parser {
public:
    virtual ~parser() = default;
    // `reader` is a view of the child's payload of `size` bytes; what run
    // leaves unread is skipped by the walker.
    virtual void run(stream_reader& reader, uint32_t type, uint64_t size) = 0;
};

using box_function = std::function<void(stream_reader&, uint32_t, uint64_t)>;

class parser_lambda : public parser {
public:
    box_function function;
    explicit parser_lambda(box_function f) : function(std::move(f)) {}
    void run(stream_reader& reader, uint32_t type, uint64_t size) override { function(reader, type, size); }
};

// Calls p.run for every child box of the next `size` bytes of `reader`.
void walk_boxes(parser& p, stream_reader& reader, uint64_t size);
void walk_boxes(box_function f, stream_reader& reader, uint64_t size);

} // namespace lib4pm
