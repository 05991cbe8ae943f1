/*
 * Puts the tag writer's stream interface on real files and runs a whole tag update on a path. The
 * entry points open and lock the target, wrap it in a stream that keeps its own position and
 * length, and let the in-place or rewrite code work through that stream. A rewrite may ask the
 * server for a temporary file, which it fills through a second stream. Only the server's commit,
 * called after the rewrite has returned, puts that file in the target's place; an exception before
 * then leaves the server's destructor to discard it.
 */
#include "mp4/writer/Mp4FileIO.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/files/XPath.h"
#include "mp4/writer/Mp4TagWriter.h"

namespace lib4pm {

namespace {

[[noreturn]] void io_error() { throw exception("I/O error"); }

// The piece of a write-behind file handed to the disk at a time: large
// enough for few calls, small enough that the disk works while we copy.
constexpr uint64_t kWriteBehindPiece = xfile_reader_writer::write_behind_piece;

} // namespace

// The size is asked for once here; afterwards the writing methods keep `length` up to date
// themselves, so size() needs no call to the file.
xfile_reader_writer::xfile_reader_writer(XFile& f) : file(f)
{
    bool error = false;
    int64_t n = file.GetSize(&error);
    if (error || n < 0)
        io_error();
    length = uint64_t(n);
}

uint64_t xfile_reader_writer::read(void* buffer, uint64_t n)
{
    uint64_t got = 0;
    if (!file.ReadFull(position, buffer, n, &got))
        io_error();
    // Fewer bytes than asked for is no error here: the position moves by what was read, and the
    // caller sees the short count.
    position += got;
    return got;
}

void xfile_reader_writer::write(const void* data, uint64_t n)
{
    if (n && !file.WriteFull(position, data, n))
        io_error();
    position += n;
    if (position > length)
        length = position;
    written_up_to(position);
}

void xfile_reader_writer::write_last(uint64_t at, const void* data, uint64_t n)
{
    if (n && !file.WriteLast(at, data, n))
        io_error();
    position = at + n;
    if (position > length)
        length = position;
}

// Starts write-back once at least a piece has gathered since the last start. With 4 MiB pieces, an
// end of 3 MiB does nothing, 5 MiB starts bytes 0 to 5 MiB, and the next start waits for 9 MiB.
void xfile_reader_writer::written_up_to(uint64_t end)
{
    if (!write_behind || end < behind_from + kWriteBehindPiece)
        return;
    // Only a start: errors of the write-back come from the closing flush.
    (void)sync_file_range(file.fd, off64_t(behind_from), off64_t(end - behind_from), SYNC_FILE_RANGE_WRITE);
    behind_from = end;
}

void xfile_reader_writer::reserve(uint64_t n)
{
    // The cap keeps the signed conversion from turning negative. A refusal for another reason than
    // lack of room is ignored, since the later writes do not depend on the reservation.
    if (n == 0 || file.Reserve(0, int64_t(std::min<uint64_t>(n, INT64_MAX))))
        return;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
        io_error();
}

void xfile_reader_writer::will_change(uint64_t at, uint64_t n)
{
    // Clipped to the bytes the file already has: with a length of 100, a change of 50 bytes at 90
    // announces only 10, and one at or past the end announces none.
    if (at < length && !file.PrepareChange(int64_t(at), std::min(n, length - at)))
        io_error();
}

void xfile_reader_writer::truncate(uint64_t n)
{
    if (!file.SetSize(int64_t(n)))
        io_error();
    length = n;
}

void xfile_reader_writer::flush()
{
    if (!file.Commit())
        io_error();
}

void xfile_reader_writer::shift_contents(uint64_t offset, int64_t delta)
{
    // The moved contents become the file's with the next flush, once what
    // goes into the room is written: a crash before leaves the file as it was.
    if (!file.ShiftContents(int64_t(offset), delta, true))
        io_error();
    bool error = false;
    int64_t n = file.GetSize(&error);
    if (error || n < 0)
        io_error();
    length = uint64_t(n);
}

bool xfile_reader_writer::copy_range_from(file_reader& source, uint64_t from, uint64_t n)
{
    // False means nothing was copied and the position has not moved, so the caller can still copy
    // by reading and writing.
    auto* other = dynamic_cast<xfile_reader_writer*>(&source);
    if (!other)
        return false;
    // Compared by subtraction because `from + n` could wrap around and pass.
    if (from > other->length || n > other->length - from)
        throw exception_truncation();
    // In pieces when writing behind, each handed to the disk once copied.
    while (n) {
        // 10 MiB written behind goes as 4, 4 and 2 MiB; the last 2 stay below a piece and are left
        // to the closing flush.
        const uint64_t piece = write_behind ? std::min(n, kWriteBehindPiece) : n;
        if (!file.CopyFrom(other->file, from, position, piece))
            io_error();
        from += piece;
        n -= piece;
        position += piece;
        if (position > length)
            length = position;
        written_up_to(position);
    }
    return true;
}

rewrite_file_server::rewrite_file_server(const wchar_t* path) : target(path)
{
    temp.renameRetries = 5;
}

rewrite_file_server::~rewrite_file_server()
{
    // The stream holds a reference to `temp`, so it goes before the file is aborted.
    io.reset();
    if (temp.IsOpen())
        temp.Abort();
}

file_reader_writer* rewrite_file_server::create()
{
    // Dropped first so that, if Begin fails, made() and commit() do not take an earlier stream for
    // a finished one.
    io.reset();
    if (!temp.Begin(target.p))
        throw exception("cannot create the temporary file");
    io = std::make_unique<xfile_reader_writer>(temp);
    io->write_behind = true;
    return io.get();
}

bool rewrite_file_server::commit()
{
    if (!io)
        return false;
    // From here on made() is false, and a second commit returns false without touching the target
    // again.
    io.reset();
    if (!temp.Commit()) {
        if (temp.RenameFailed())
            throw exception("Unable to rewrite file");
        io_error();
    }
    return true;
}

bool open_for_tag_write(XFile& file, const wchar_t* path)
{
    std::string name = PathUtf8(path);
    for (int attempt = 0; attempt < 10; attempt++) {
        if (!file.OpenUpdateMedia(path))
            return false;
        // The lock belongs to the opened file, not to its name. Equal device and inode numbers
        // show that the path still leads to it; otherwise it is closed and the path opened again.
        struct stat opened{}, named{};
        if (fstat(file.fd, &opened) == 0 && stat(name.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino)
            return true;
        file.Close();
    }
    // Set by hand, as after ten lost races errno would hold whatever the last calls left there.
    errno = EAGAIN;
    return false;
}

void update_tags_file(const wchar_t* path, const uint8_t* udta, uint64_t length, bool in_place,
                      const rewrite_options* options)
{
    XFile file;
    if (!open_for_tag_write(file, path))
        throw exception("cannot open the file for writing");
    xfile_reader_writer io(file);
    // Without options the power-loss order is kept.
    io.power_loss_order = !options || options->power_loss_order;
    if (in_place) {
        update_tags_in_place(io, udta, length);
        return;
    }
    // Declared after `file`, so it is destroyed first: an uncommitted temporary is gone before the
    // target's handle is.
    rewrite_file_server server(path);
    update_tags_rewrite(io, server, udta, length, options);
    // The file now under the path is the new one; the old one goes with
    // this handle, and the caller need not wait for its blocks to be freed.
    if (server.commit())
        file.CloseInBackground();
}

void write_model_file(const wchar_t* path, mp4file& model, model_write how, uint32_t flags,
                      const rewrite_options* options)
{
    XFile file;
    if (!open_for_tag_write(file, path))
        throw exception("cannot open the file for writing");
    xfile_reader_writer io(file);
    io.power_loss_order = !options || options->power_loss_order;
    if (how == model_write::in_place) {
        model.write_tags_in_place(io, flags);
        return;
    }
    rewrite_file_server server(path);
    // Relayout takes no options of its own; the power-loss setting reaches it through `io`.
    if (how == model_write::rewrite)
        model.write_tags_rewrite(io, server, flags, options);
    else
        model.relayout(io, server, flags);
    if (server.commit())
        file.CloseInBackground();
}

} // namespace lib4pm
