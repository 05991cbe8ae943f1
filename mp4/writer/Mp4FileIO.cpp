#include "mp4/writer/Mp4FileIO.h"

#include <cerrno>
#include <sys/stat.h>

#include "base/files/XPath.h"
#include "mp4/writer/Mp4TagWriter.h"

namespace lib4pm {

namespace {

[[noreturn]] void io_error() { throw exception("I/O error"); }

} // namespace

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
    auto* other = dynamic_cast<xfile_reader_writer*>(&source);
    if (!other)
        return false;
    if (from > other->length || n > other->length - from)
        throw exception_truncation();
    if (n && !file.CopyFrom(other->file, from, position, n))
        io_error();
    position += n;
    if (position > length)
        length = position;
    return true;
}

rewrite_file_server::rewrite_file_server(const wchar_t* path) : target(path) {}

rewrite_file_server::~rewrite_file_server()
{
    io.reset();
    if (temp.IsOpen())
        temp.Abort();
}

file_reader_writer* rewrite_file_server::create()
{
    io.reset();
    if (!temp.Begin(target.p))
        throw exception("cannot create the temporary file");
    io = std::make_unique<xfile_reader_writer>(temp);
    return io.get();
}

void rewrite_file_server::commit()
{
    if (!io)
        return;
    io.reset();
    if (!temp.Commit())
        io_error();
}

bool open_for_tag_write(XFile& file, const wchar_t* path)
{
    std::string name = PathUtf8(path);
    for (int attempt = 0; attempt < 10; attempt++) {
        if (!file.OpenUpdateMedia(path))
            return false;
        struct stat opened{}, named{};
        if (fstat(file.fd, &opened) == 0 && stat(name.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino)
            return true;
        file.Close();
    }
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
    io.power_loss_order = options && options->power_loss_order;
    if (in_place) {
        update_tags_in_place(io, udta, length);
        return;
    }
    rewrite_file_server server(path);
    update_tags_rewrite(io, server, udta, length, options);
    server.commit();
}

void write_model_file(const wchar_t* path, mp4file& model, model_write how, uint32_t flags,
                      const rewrite_options* options)
{
    XFile file;
    if (!open_for_tag_write(file, path))
        throw exception("cannot open the file for writing");
    xfile_reader_writer io(file);
    io.power_loss_order = options && options->power_loss_order;
    if (how == model_write::in_place) {
        model.write_tags_in_place(io, flags);
        return;
    }
    rewrite_file_server server(path);
    if (how == model_write::rewrite)
        model.write_tags_rewrite(io, server, flags, options);
    else
        model.relayout(io, server, flags);
    server.commit();
}

} // namespace lib4pm
