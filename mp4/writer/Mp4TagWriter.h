// The tag writer: the "udta" box of an MP4 file replaced by a new one, and
// the resulting "moov" put back into the file, after the media (nothing
// moves) or before it (into free space, or by a full rewrite).
#pragma once

#include <cstdint>

#include "mp4/stream/Mp4Stream.h"
#include "mp4/writer/Mp4Rewrite.h"

namespace lib4pm {

// The file's "moov" payload with every "udta" child dropped and the new one
// (`udta` is its payload) appended as the last child.
membuffer makeNewMoov(file_reader& file, const uint8_t* udta, uint64_t length);

// Puts a "moov" box after the last media box (into free space there when it
// fits), turns the old ones into free space and cuts free space at the end.
// Bytes after the last box are kept after the new "moov".  Returns where the
// new box starts.
uint64_t write_moov_at_end(file_reader_writer& file, const uint8_t* payload, uint64_t length);

void update_tags_in_place(file_reader_writer& file, const uint8_t* udta, uint64_t length);
void update_tags_rewrite(file_reader_writer& file, temporary_file_server& server, const uint8_t* udta,
                         uint64_t length, const rewrite_options* options);

// Appends a box with a 32-bit header and the payload read from `reader`.
void copy_box(membuffer& out, stream_reader& reader, uint64_t size, uint32_t type);
void write_box(stream_writer& writer, uint32_t type, const uint8_t* data, uint64_t length);

} // namespace lib4pm
