// The top-level layout of a file as the tag writers see it, and the steps by
// which a new "moov" replaces the old ones in place without a moment where
// the file has no complete "moov" pointing at its media.
//
// Placing a "moov" in place always goes: write it hidden inside a "free"
// box, turn its type into "moov" with one write of its header, and only then
// turn every old "moov" into free space.  Readers take the first "moov" of
// a file.  A kill at any step leaves a file that plays: before the type flip
// the old "moov" is the only one; after it both are complete and point at
// the same media until the old one is freed.
//
// A kill needs no flush for this (the system keeps the order of our writes
// in its cache): by default the steps are written in order and the write
// ends with one flush.  A power loss needs barriers between them, since the
// disk may store the blocks in any order; with the file's power_loss_order
// each barrier is a flush, and they are no more than that order needs:
// - the spanning "free" header must be on disk before the payload covers
//   the headers of the boxes that were in the room; a room beyond the old
//   end of the file, or one that already is a single free box, needs none;
// - the payload must be on disk before the flip when the new "moov"
//   becomes the first one, or when it runs past the old end of the file
//   (flipped alone, it would claim bytes the file lacks); one behind an old
//   "moov" is not read while that one is there, so its payload and flip go
//   to disk together;
// - the new "moov" must be on disk before an old one is freed or cut off,
//   and an old one's "free" type before the zeros over its payload.
// A flip is one write of the 8 (or 16) header bytes; should a power loss
// keep only part of it, the box reads as free space, as a box of unknown
// type, or (new size kept, type not) as a free box followed by the filler's
// free box, or (type kept, size not) as the "moov" with the filler inside
// it: never as a "moov" whose payload is not on disk, and the old "moov"
// is only freed after the flip is on disk.
// The last flush, which makes the write durable, is the caller's.
//
// A file whose change is all or nothing (file_reader_writer::all_or_nothing:
// a journal takes back whatever a kill or a power cut leaves) needs none of
// these steps: when every old "moov" lies in the room the new one takes,
// the room gets its final bytes in one last write (fill_room).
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
// size, or at least 8 more for the free box filling the rest).  With
// `old_moovs`, it is complete when this returns (on disk, with the file's
// power_loss_order), and every one of them has been turned into zeroed free
// space after that (when `free_old`; else the caller retires them), without
// a flush after it: the caller's next flush makes that final.  The filling free box is zeroed when `zero_filler`, else
// only its header is written (space the caller cuts).
void publish_moov(file_reader_writer& file, uint64_t at, uint64_t room, const uint8_t* payload, uint64_t length,
                  const std::vector<top_box>& old_moovs, bool zero_filler, bool free_old = true);

// Makes [at, at + room) the "moov" box of the payload followed (when room is
// larger) by a zeroed free box, by one file_reader_writer::write_last of the
// span whose bytes differ from the file's (none when the room holds them
// already): for a file whose change is all or nothing, as the change's last
// write.  The room's old boxes are written over; no flush.
void fill_room(file_reader_writer& file, uint64_t at, uint64_t room, const uint8_t* payload, uint64_t length);

// Turns one box into zeroed free space (no flush).
void free_box_in_place(file_reader_writer& file, const top_box& box);

// Makes [at, at + size) one free box by writing its header alone: the boxes
// inside (free space and old "moov" boxes being retired) are skipped with
// their contents (no flush).
void cover_with_free_box(file_reader_writer& file, uint64_t at, uint64_t size);

// Whether the trailing bytes may be moved: not when they may hold media (the
// file is fragmented, or a chunk offset of the "moov" payload points there).
bool trailing_movable(const file_layout& layout, const uint8_t* moov_payload, uint64_t moov_length);

// Opens `size` bytes of room at the end of the boxes, moving the trailing
// bytes after it; refused when they are not movable.
void open_room_at_end(file_reader_writer& file, const file_layout& layout, uint64_t size, const uint8_t* moov_payload,
                      uint64_t moov_length);

} // namespace lib4pm
