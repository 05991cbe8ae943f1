// Any bytes as a file given to the tag writer in both modes: a lib4pm error
// or a file whose new "moov" reads back, never a crash, a hang or an
// allocation the file does not back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "mp4/writer/Mp4TagWriter.h"

namespace {

const uint8_t kUdta[] = {0, 0, 0, 16, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Files beyond a few MB only make the run slower.
    if (size > (1 << 20))
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bool readable = true;
    try {
        mp4test::mem_file f(bytes);
        lib4pm::read_moov_payload(f, true);
    } catch (const lib4pm::exception&) {
        readable = false;
    }
    for (int mode = 0; mode < 2; mode++) {
        mp4test::mem_file_rw file(bytes);
        mp4test::mem_server server;
        lib4pm::file_reader_writer* out = &file;
        try {
            if (mode == 0) {
                lib4pm::update_tags_in_place(file, kUdta, sizeof kUdta);
            } else {
                lib4pm::rewrite_options o;
                o.padding = 64;
                lib4pm::update_tags_rewrite(file, server, kUdta, sizeof kUdta, &o);
                if (!server.file.bytes.empty())
                    out = &server.file;
            }
        } catch (const lib4pm::exception&) {
            continue;
        }
        // What was written from a readable file holds one "moov" that reads.
        if (!readable)
            continue;
        out->seek(0);
        try {
            lib4pm::read_moov_payload(*out, true);
        } catch (const lib4pm::exception&) {
            abort();
        }
    }
    return 0;
}
