// A "udta" payload of any bytes read by the atom view (the M4A module's) and
// by the iTunes tag layer of the file model; what each read is written back
// and read again, and must give the same items.  Also the top-level scan of
// the same bytes as a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "mp4/atoms/MP4AtomHandler.h"
#include "mp4/itunes/Mp4Meta.h"
#include "mp4/stream/Mp4Stream.h"
#include "mp4/tests/Mp4TestSupport.h"

namespace {

// The elements of a tag, one line per name (ASCII case folded): the values
// of every element of that name joined by CR, as several values of one
// field are held (the writer writes either form alike), and the pictures in
// order.
std::string Elements(const NTag& tags)
{
    std::map<std::string, std::string> values;
    std::string pictures;
    for (int64_t i = 0; i < tags.Count(); i++) {
        const STInternalTag* e = tags.GetAt(i);
        std::string name = XStr(e->Name).UTF8();
        std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        if (e->Data.size) {
            pictures += name + "#" + std::string(reinterpret_cast<const char*>(e->Data.ptr), e->Data.size) + "\n";
            continue;
        }
        auto [it, added] = values.emplace(name, XStr(e->Value).UTF8());
        if (!added)
            it->second += "\r" + std::string(XStr(e->Value).UTF8());
    }
    std::string out;
    for (const auto& [name, value] : values)
        out += name + "=" + value + "\n";
    return out + pictures;
}

std::string Unknown(const MP4AtomList& list)
{
    std::string out;
    for (int64_t i = 0; i < list.Count(); i++) {
        const MP4AtomRecord* r = list.GetAt(i);
        out += std::to_string(r->type) + ":" +
               std::string(reinterpret_cast<const char*>(r->payload.ptr), r->payload.ptr ? r->payloadSize : 0) + "\n";
    }
    return out;
}

// Control bytes and bytes above 0x7E as \xNN, lines kept.
std::string Visible(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            out += char(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

[[noreturn]] void Differ(const char* what, const std::string& first, const std::string& again)
{
    fprintf(stderr, "%s read back differently:\n--- first\n%s--- again\n%s", what, Visible(first).c_str(),
            Visible(again).c_str());
    abort();
}

} // namespace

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
    MP4AtomList unknownAgain;
    again.Initialize2(udta.ptr + 8, udta.dataLength - 8, nullptr, &unknownAgain, mode);
    if (Elements(again.tags) != Elements(reader.tags))
        Differ("the atom view's elements", Elements(reader.tags), Elements(again.tags));
    if (Unknown(unknownAgain) != Unknown(unknown))
        Differ("the atom view's unknown items", Unknown(unknown), Unknown(unknownAgain));

    // The file model's tag layer: a "meta" payload, written back when it was
    // read whole.
    lib4pm::mp4file model;
    model.load_mask = lib4pm::load_everything;
    lib4pm::stream_reader_mem r(data, size);
    lib4pm::parse_meta(model, r, size);
    if (!model.staged.damaged) {
        lib4pm::membuffer meta;
        lib4pm::build_meta(model.staged, meta);
        lib4pm::mp4file reread;
        reread.load_mask = lib4pm::load_everything;
        lib4pm::stream_reader_mem m(meta.bytes(), meta.used);
        lib4pm::parse_meta(reread, m, meta.used);
        if (reread.staged.damaged || mp4test::TagsText(reread.staged) != mp4test::TagsText(model.staged))
            Differ("the model's items", mp4test::TagsText(model.staged), mp4test::TagsText(reread.staged));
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
