// Putting a new "moov" in front of the media: into free space that is already
// there, or by writing the whole file anew into a temporary file with every
// chunk offset (and fragment offset) moved to where its byte went.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Stream.h"

namespace lib4pm {

struct rewrite_options {
    uint32_t padding = 0;       // "free" box after a rewritten "moov"; 0 = 4096
    uint32_t slack_limit = 0;   // free space wasted before a rewrite is forced; 0 = 65536
    // An in-place write flushes between its steps, so that a power loss, not
    // only a crash, leaves the old or the new file (file_reader_writer::barrier).
    // On unless a caller turns it off; no options at all means on.
    bool power_loss_order = true;
};

// Makes the temporary file of a full rewrite.  It owns what it creates and
// puts it in place of the tagged file afterwards.
class temporary_file_server {
public:
    virtual ~temporary_file_server() = default;
    // An empty file.
    virtual file_reader_writer* create() = 0;
};

// One top-level box of the file being rewritten.
struct box_entry {
    uint32_t type = 0;
    int64_t old_position = -1;   // -1: made by the rewrite
    uint64_t size = 0;
    int64_t new_position = -1;   // -1 until assigned
};
using box_list = std::vector<box_entry>;

// The new offset of the byte at an old offset; "could not remap stco entry"
// when no kept box holds it.
uint64_t remap_offset(const box_list& list, uint64_t offset);

// A "moov" box (64-bit header from 2 GiB on); a null payload writes zeros.
void write_moov_box(stream_writer& writer, const uint8_t* payload, uint64_t length);
// A zero-filled "free" box of `size` bytes in all (at least 8).
void write_free_box(stream_writer& writer, uint64_t size);

// A file_reader over a copy of a "moov" payload, walked while its chunk
// offsets are rewritten in place.
class moov_updater : public file_reader {
public:
    std::vector<uint8_t>* data;
    uint64_t position = 0;
    const box_list* list;

    moov_updater(std::vector<uint8_t>& bytes, const box_list* boxes) : data(&bytes), list(boxes) {}
    uint64_t read(void* buffer, uint64_t n) override;
    uint64_t tell() override { return position; }
    void seek(uint64_t p) override;
    uint64_t size() override { return data->size(); }
};

// Replaces every chunk offset of the tracks of a "moov" payload ("stco",
// "co64" and "saio" in trak/mdia/minf/stbl) with what `remap` returns.
// "invalid stco atom" for a table longer than its box; exception_overflow
// for a 32-bit table entry that no longer fits.
void remap_chunk_offsets(std::vector<uint8_t>& payload, const std::function<uint64_t(uint64_t)>& remap);

// Whether a track of a "moov" payload lists samples ("stts") but no chunk
// offset ("stco" or "co64" entries): readers place its chunks at byte
// implied_chunk_offset of the file.
bool samples_without_chunk_offsets(const std::vector<uint8_t>& payload);

// Flag of replace_moov: rewrite the whole file without a padding box.
constexpr uint32_t relayout_optimize = 1;

// Puts a "moov" payload before the media; a full rewrite that would move the
// byte a track without chunk offsets is read at is refused.  Returns the
// temporary file (owned by `server`) after a full rewrite, null when the
// source was changed in place or nothing needed doing.  With a model, its
// "moov" position, file length and chunk offsets follow the new layout.
file_reader_writer* replace_moov(mp4file* model, file_reader_writer& source, temporary_file_server& server,
                                 uint32_t flags, const uint8_t* payload, uint64_t length,
                                 const rewrite_options* options);
// The same with the payload handed over: a full rewrite moves its chunk
// offsets in that buffer instead of in a copy of it (a large "moov" costs a
// fresh allocation and its page faults per copy).
file_reader_writer* replace_moov(mp4file* model, file_reader_writer& source, temporary_file_server& server,
                                 uint32_t flags, std::vector<uint8_t>&& payload, const rewrite_options* options);

} // namespace lib4pm
