// Tags come from any file the user has: every input must parse or be
// refused with parseError, map to fields without anything else escaping.
// What we write from a parsed tag must parse again: its frames written as
// they are read back the same, its frames kept unread come back, its fields
// written back unchanged read back the same, and a changed field reads back
// changed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tags/id3v2/Id3Fields.h"
#include "tags/id3v2/Id3Text.h"

using namespace id3parser;

namespace {

[[noreturn]] void Fail(int where)
{
    if (getenv("FUZZ_DEBUG"))
        fprintf(stderr, "check %d failed\n", where);
    abort();
}

tag Reparse(const tag& t, u32 alignment)
{
    streamOutBuffer out;
    write(t, out, 0, 64, alignment);
    if (out.buffer.size() % alignment)
        Fail(1);
    tag again;
    parseCallback keepAll;
    try {
        parseMemory(again, out.buffer.data(), out.buffer.size(), keepAll);
    } catch (const parseError&) {
        Fail(2);
    }
    if (again.version != t.version)
        Fail(3);
    // The frames kept unread come back as they went, identifier, flags and
    // bytes.
    if (again.unread.size() != t.unread.size())
        Fail(9);
    for (size_t i = 0; i < t.unread.size(); ++i) {
        const frame& a = t.unread[i];
        const frame& b = again.unread[i];
        if (a.id != b.id || a.status != b.status || a.format != b.format || a.data != b.data)
            Fail(9);
    }
    return again;
}

}  // namespace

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
                Fail(4);
            std::string description;
            getPictureDescription(f, description);
        } catch (const parseError&) {
        }
    }

    // The frames as they are (version 2.2 is only read; a frame without
    // identifier would read as padding).
    if (t.version == 3 || t.version == 4) {
        tag same = t;
        std::erase_if(same.frames, [](const frame& f) { return f.id == 0; });
        const tag back = Reparse(same, 1);
        if (back.frames.size() != same.frames.size()) {
            if (getenv("FUZZ_DEBUG")) {
                for (const tag* one : {static_cast<const tag*>(&same), &back}) {
                    for (const frame& f : one->frames)
                        fprintf(stderr, "%08x:%zu ", f.id, f.data.size());
                    fprintf(stderr, "\n");
                }
            }
            Fail(5);
        }
        for (size_t i = 0; i < same.frames.size(); ++i)
            if (back.frames[i].id != same.frames[i].id || back.frames[i].data != same.frames[i].data)
                Fail(6);
    }

    // Frames that are not well formed are repaired when they are written
    // anew: their fields may change. The others must come back unchanged.
    bool wellFormed = true;
    mappingContext strict;
    strict.fieldNames = &t.fieldNames;
    strict.version = t.version;
    strict.strict = true;
    for (size_t i = 0; i < t.frames.size(); ++i) {
        fieldMap one;
        try {
            frameToFields(t.frames[i], strict, one);
        } catch (const parseError&) {
            wellFormed = false;
        }
        // A frame repeated byte for byte adds nothing; one may stay.
        for (size_t k = 0; k < i && wellFormed; ++k)
            wellFormed = t.frames[k].id != t.frames[i].id || t.frames[k].data != t.frames[i].data;
    }

    writeOptions options;
    options.encoding = u8(size % 2 ? encUtf16 : encUtf8);
    options.yearAsGiven = 1;
    // The fields written back unchanged.
    tag unchanged = t;
    try {
        fieldsToFrames(unchanged, fields, options);
    } catch (const writeError&) {
        return 0;   // more values than a frame holds
    }
    fieldMap reread;
    framesToFields(Reparse(unchanged, 2), reread);
    if (t.version == 2 || t.version == 3) {
        // Version 2.3 separates names with "/" (genres with ";", spaces
        // around them left out): a value holding one, or with spaces at
        // either end, cannot come back as it was.
        auto separated = [](const fieldMap::value_type& field) {
            for (const std::string& v : field.second)
                if (!v.empty() && (v.find_first_of("/;") != std::string::npos || v.front() == ' ' || v.back() == ' '))
                    return true;
            return false;
        };
        std::erase_if(fields, separated);
        std::erase_if(reread, [&fields](const fieldMap::value_type& field) { return !fields.count(field.first); });
    }
    if (wellFormed && reread != fields) {
        if (getenv("FUZZ_DEBUG")) {
            for (const fieldMap* m : {&fields, &reread}) {
                for (const auto& [name, values] : *m) {
                    fprintf(stderr, "%s:", name.c_str());
                    for (const std::string& v : values)
                        fprintf(stderr, " [%s]", v.c_str());
                    fprintf(stderr, "\n");
                }
                fprintf(stderr, "----\n");
            }
        }
        Fail(7);
    }

    // A changed field.
    fieldMap edited;
    framesToFields(t, edited);
    edited["Title"] = {"x"};
    fieldsToFrames(t, edited, options);
    movePicturesToEnd(t);
    fieldMap changed;
    framesToFields(Reparse(t, 2), changed);
    if (changed["Title"] != std::vector<std::string>{"x"})
        Fail(8);
    return 0;
}
