// Tags come from any file the user has: every input must parse or be
// refused with parseError, map to fields without anything else escaping, and
// whatever we rebuild and write from a parsed tag must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tags/id3v2/Id3Fields.h"
#include "tags/id3v2/Id3Text.h"

using namespace id3parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tag t;
    parseCallback keepAll;
    try {
        parseMemory(t, data, size, keepAll);
    } catch (const parseError&) {
        return 0;
    }
    fieldMap fields;
    framesToFields(t, fields);
    for (const frame& f : t.frames) {
        if (!isPicture(f))
            continue;
        try {
            u8 type;
            const u8* image;
            u64 imageSize;
            pictureData(f, type, image, imageSize);
            if (image < f.data.data() || image + imageSize != f.data.data() + f.data.size() || type > 20)
                abort();
            std::string description;
            getPictureDescription(f, description);
        } catch (const parseError&) {
        }
    }

    // Rebuild with a changed field and write it the way the tag class does.
    fields["Title"] = {"x"};
    writeOptions options;
    options.encoding = u8(size % 2 ? encUtf16 : encUtf8);
    try {
        fieldsToFrames(t, fields, options);
    } catch (const parseError&) {
        return 0;
    } catch (const writeError&) {
        return 0;
    }
    movePicturesToEnd(t);
    streamOutBuffer out;
    write(t, out, size, 64, 2);
    if (out.buffer.size() % 2)
        abort();
    tag again;
    try {
        parseMemory(again, out.buffer.data(), out.buffer.size(), keepAll);
    } catch (const parseError&) {
        abort();
    }
    if (again.version != t.version)
        abort();
    fieldMap reread;
    framesToFields(again, reread);
    if (reread["Title"] != std::vector<std::string>{"x"})
        abort();
    return 0;
}
