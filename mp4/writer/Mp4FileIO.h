// The tag writer over real files: a file_reader_writer over an XFile whose
// every operation is checked (a failure is the exception "I/O error"), the
// temporary-file server of a full rewrite over the base library's safe
// rewrite, and the whole write of a new "udta" to a path.
#pragma once

#include <cstdint>
#include <memory>

#include "base/files/XFile.h"
#include "base/files/XFileRewrite.h"
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Stream.h"
#include "mp4/writer/Mp4Rewrite.h"

namespace lib4pm {

class xfile_reader_writer : public file_reader_writer {
public:
    // The file stays the caller's; it must be open.
    explicit xfile_reader_writer(XFile& f);

    uint64_t read(void* buffer, uint64_t n) override;
    uint64_t tell() override { return position; }
    void seek(uint64_t p) override { position = p; }
    uint64_t size() override { return length; }
    void truncate(uint64_t n) override;
    void write(const void* data, uint64_t n) override;
    using stream_writer::write;
    // XFile::Commit: the steps of an in-place write reach the disk in
    // order, and a move of the contents becomes final.
    void flush() override;
    // XFile::ShiftContents, made final by the next flush (the writer's
    // steps flush once the room holds what makes the file whole again).
    void shift_contents(uint64_t offset, int64_t delta) override;
    // In the kernel from another file of this kind (a full rewrite's media).
    bool copy_range_from(file_reader& source, uint64_t from, uint64_t n) override;
    // Blocks set aside beyond the end; only a full disk (or quota, or size
    // limit) is an error.
    void reserve(uint64_t length) override;
    // Changed in place under the file's journal (XFile::ChangesUnderJournal).
    bool all_or_nothing() override { return file.ChangesUnderJournal(); }
    void will_change(uint64_t position, uint64_t n) override;
    // XFile::WriteLast.
    void write_last(uint64_t position, const void* data, uint64_t n) override;

    // For a file written once from front to back and flushed at the end (a
    // full rewrite's temporary): the disk starts on each finished piece
    // while the next one is written, so that the closing flush waits for
    // little more than the last piece instead of the whole file.
    bool write_behind = false;
    static constexpr uint64_t write_behind_piece = uint64_t(4) << 20;

private:
    void written_up_to(uint64_t end);

    XFile& file;
    uint64_t position = 0;
    uint64_t length = 0;
    uint64_t behind_from = 0;   // write-back started for the bytes before
};

// Temporary file beside the target (the base library's ".rewrite.tmp"),
// renamed over it by commit with the target's mode, owner and extended
// attributes.  Deleted when not committed.
class rewrite_file_server : public temporary_file_server {
public:
    explicit rewrite_file_server(const wchar_t* target);
    ~rewrite_file_server() override;
    file_reader_writer* create() override;
    bool made() const { return io != nullptr; }
    // Flushes the temporary file and puts it in place of the target; the
    // rename is tried up to 6 times, 100 ms apart, before "Unable to rewrite
    // file" (the temporary then deleted).  True when a temporary replaced the
    // target (false: none was made).
    bool commit();

private:
    XStr target;
    XFileRewrite temp;
    std::unique_ptr<xfile_reader_writer> io;
};

// Opens a file for a tag write: exclusively locked, and the file the path
// names once the lock is held (a writer that replaced it while this one
// waited leaves the old one behind).  False with errno when it cannot.
bool open_for_tag_write(XFile& file, const wchar_t* path);

// Writes a new "udta" payload into the MP4 file at `path`: after the media
// (in_place) or before it, into free space or by a full rewrite.  Throws the
// lib4pm::exception family; the file is then as it was, or, for a failure
// inside an in-place step, still a complete file with the old or new tags.
void update_tags_file(const wchar_t* path, const uint8_t* udta, uint64_t length, bool in_place,
                      const rewrite_options* options);

// The writers of the file model on the file at `path` that it was opened
// from: locked as update_tags_file locks it, a rewrite put in its place.
enum class model_write { in_place, rewrite, relayout };
void write_model_file(const wchar_t* path, mp4file& model, model_write how, uint32_t flags,
                      const rewrite_options* options = nullptr);

} // namespace lib4pm
