// Any bytes as a WAVE file's tag chunks ("id3 ", LIST, "bext"): the readers
// stay inside their chunks, and an "id3 " chunk's tag is either refused for
// a rewrite or rebuilt into a body whose tag reads back with the new value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decode/format/ID3v2ChunkBody.h"
#include "decode/format/fuzz/FuzzSupport.h"
#include "decode/wave/WaveModule.h"

namespace {

// The settings store the readers consult is private to the run (and empty).
const bool kPrivateSettings = [] {
    setenv("VORODO_XREGISTRY_LOCATION", "/nonexistent/cadenzio-fuzz/XRegistry", 1);
    return true;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)kPrivateSettings;
    const int fd = MemoryFileWith(data, size);
    if (fd < 0)
        return 0;
    STNStdReport none{0, 0, 0};
    ID3v2OptionOverrides overrides;
    overrides.TPE2 = size % 3;
    clRIFFHandler riff;
    if (riff.Initialize(fd, &none)) {
        NTag tags;
        STWaveTagChunks found;
        ReadWaveTagChunks(riff, tags, found, &overrides, &none);
        XMem body;
        if (found.id3Index >= 0 && riff.ReadChunkBody(found.id3Index, body, 1u << 20)) {
            auto configure = [&overrides](TagID3v2& tag) { ConfigureID3v2ChunkTag(tag, &overrides); };
            NTag fields;
            fields.Add(L"Title", L"fuzz title");
            XMem rebuilt;
            uint32_t tagSize = 0;
            if (BuildID3v2ChunkBody(body.ptr, body.dataLength, fields, 0, configure, rebuilt, tagSize)) {
                if (tagSize == 0 || tagSize > rebuilt.dataLength || (tagSize & 1))
                    abort();   // the tag leads the body, with an even size
                const int out = MemoryFileWith(rebuilt.ptr, rebuilt.dataLength);
                NTag back;
                if (out >= 0) {
                    if (!ReadID3v2ChunkTag(out, 0, rebuilt.dataLength, configure, back) ||
                        !XStrEqualExact(back.GetValue(L"Title").p, L"fuzz title"))
                        abort();
                    close(out);
                }
            }
        }
    }
    riff.Close();
    close(fd);
    return 0;
}
