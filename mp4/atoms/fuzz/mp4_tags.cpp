// A "udta" payload of any bytes read by the atom view and by the iTunes tag
// layer of the file model; what the atom view read is written back and read
// again.  Also the top-level scan of the same bytes as a file.
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "mp4/atoms/MP4AtomHandler.h"
#include "mp4/itunes/Mp4Meta.h"
#include "mp4/stream/Mp4Stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int mode = size ? data[0] % 3 : 0;
    MP4TagReader reader;
    MP4AtomList unknown;
    reader.Initialize2(data, size, nullptr, &unknown, mode);
    XMem kept, udta;
    CopyUdtaChildrenExceptMeta(data, size, kept, size % 2 == 0);
    if (!BuildUdtaAtom(reader.tags, udta, size, kept, 64, &unknown, mode))
        abort();
    if (udta.dataLength < 8)
        abort();
    MP4TagReader again;
    again.Initialize2(udta.ptr + 8, udta.dataLength - 8, nullptr, nullptr, mode);

    lib4pm::mp4file model;
    model.load_mask = lib4pm::load_everything;
    lib4pm::stream_reader_mem r(data, size);
    lib4pm::parse_meta(model, r, size);
    lib4pm::membuffer meta;
    try {
        lib4pm::build_meta(model.staged, meta);
    } catch (const lib4pm::exception&) {
    }

    static int fd = memfd_create("mp4_tags", 0);
    if (fd >= 0 && ftruncate(fd, 0) == 0 && write(fd, data, size) == ssize_t(size)) {
        MP4AtomHandler h;
        h.Open(fd, nullptr, size ? data[0] : 0, size > 1 && data[1] & 1 ? ~uint64_t(0) : size / 2);
        char buffer[256];
        for (int64_t i = 0; i < h.atoms.Count(); i++)
            h.atoms.GetAt(i)->ReadData(buffer, sizeof buffer, i % 2, i % 3 == 0);
        h.FindAtom("moov", true, 0);
    }
    return 0;
}
