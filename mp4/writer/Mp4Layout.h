// The top-level layout of a file as the tag writers see it, and the steps by
// which a new "moov" replaces the old ones in place without a moment where
// the file has no complete "moov" pointing at its media.
//
// Placing a "moov" in place always goes: write it hidden as a "free" box,
// flush, turn its type into "moov", flush, turn every old "moov" into zeroed
// free space, flush.  A kill or a full disk at any step leaves a file that
// plays: before the type flip the old "moov" is the only one, after it both
// are complete and point at the same media until the old one is freed.
#pragma once

#include <cstdint>
#include <vector>

#include "mp4/stream/Mp4Stream.h"

namespace lib4pm {

struct top_box {
    uint32_t type = 0;
    uint64_t position = 0;      // of the header
    uint64_t size = 0;          // total, header included
    uint32_t header_length = 0;
};

struct file_layout {
    std::vector<top_box> boxes;   // the boxes in file order
    uint64_t data_end = 0;        // end of the last box; trailing bytes follow
    uint64_t file_size = 0;
    bool fragmented = false;      // a "moof" box was met

    uint64_t trailing() const { return file_size - data_end; }
};

bool is_free_box(uint32_t type);

// Reads the top-level boxes.  Bytes after the last box that do not form one
// (an ID3v1 or APE tag, other data) are trailing bytes, kept by the writers.
// A free box cut short by the end of the file counts up to that end; any
// other box that claims more than the file holds is exception_truncation.
file_layout scan_layout(file_reader& file);

// Total size of the box holding a "moov" payload of `length` bytes.
uint64_t moov_box_size(uint64_t length);

// The first run of consecutive free boxes in [from, data_end) whose length is
// exactly `size` or leaves room for a free box after it (size + 8 or more).
bool find_free_run(const file_layout& layout, uint64_t from, uint64_t size, uint64_t& start, uint64_t& length);

// Where a box goes that does not fit into free space: at the end of the
// boxes, or, when no bytes follow them, where the free boxes that end the
// file begin (their room is built on; one whose header claims more than the
// file holds, left by a write cut short, would otherwise hide the new box).
uint64_t append_position(const file_layout& layout);

// Puts the "moov" box into the free space [at, at + room) (room is the box's
// size, or at least 8 more for the free box filling the rest), then turns
// every box of `old_moovs` into free space.  The filling free box is zeroed
// when `zero_filler`, else only its header is written (space the caller cuts).
void publish_moov(file_reader_writer& file, uint64_t at, uint64_t room, const uint8_t* payload, uint64_t length,
                  const std::vector<top_box>& old_moovs, bool zero_filler);

// Turns one box into zeroed free space and flushes.
void free_box_in_place(file_reader_writer& file, const top_box& box);

// Whether the trailing bytes may be moved: not when they may hold media (the
// file is fragmented, or a chunk offset of the "moov" payload points there).
bool trailing_movable(const file_layout& layout, const uint8_t* moov_payload, uint64_t moov_length);

// Opens `size` bytes of room at the end of the boxes, moving the trailing
// bytes after it; refused when they are not movable.
void open_room_at_end(file_reader_writer& file, const file_layout& layout, uint64_t size, const uint8_t* moov_payload,
                      uint64_t moov_length);

} // namespace lib4pm
