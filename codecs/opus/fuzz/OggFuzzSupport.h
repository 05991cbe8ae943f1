// The cycle both Ogg modules' fuzz targets run on any bytes, whose outcome
// each target checks against what must hold: the module opens and decodes
// what it can; a comment is written into the file and everything read back;
// the full set read back is written again, twice. Beside it, the decode run
// of every codec target.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "codecs/frame/CodecModule.h"
#include "codecs/frame/fuzz/CodecFuzzSupport.h"
#include "decode/format/fuzz/FuzzSupport.h"

namespace oggfuzz {

// The settings store the module consults is private to the run (and empty).
inline void PrivateSettings()
{
    static const bool done = [] {
        setenv("VORODO_XREGISTRY_LOCATION", "/nonexistent/cadenzio-fuzz/XRegistry", 1);
        return true;
    }();
    (void)done;
}

// A folder of this process for the file under test, removed when it ends.
inline const std::string& Folder()
{
    return codecfuzz::Folder("ogg");
}

inline bool WriteAll(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = size == 0 || write(fd, data, size) == ssize_t(size);
    close(fd);
    return ok;
}

inline std::string ReadAll(const std::string& path)
{
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, size_t(n));
    close(fd);
    return out;
}

struct Reading {
    bool opened = false;
    bool wholeBlocks = true;  // no block larger than 16 MiB, of part frames or without data
    NTag tags;
    std::string pcm;
};

// Opens through a fresh module and decodes at most a few dozen blocks,
// stopping at a block that is not whole (see Reading).
template <class Module>
Reading ReadWithModule(const XStr& path, uint32_t flags)
{
    STNStdReport none{0, 0, 0};
    Module module(&none);
    STDecoderOpen open{};
    open.Path = path.p;
    open.Flags = flags;
    Reading r;
    r.opened = module.Open(&open) == 1;
    if (r.opened) {
        if (open.TagData)
            r.tags.FromRaw(open.TagData, open.TagSize);
        const uint32_t align = open.Info.WFXEx.Format.nBlockAlign;
        for (int i = 0; (flags & kOpenDecode) && i < 48; ++i) {
            STDecodeBlock block{};
            if (!module.DecodeBlock(&block))
                break;
            if (block.Size > (1u << 24) || (align && block.Size % align != 0) || (block.Size && !block.Data)) {
                r.wholeBlocks = false;
                break;
            }
            if (block.Size)
                r.pcm.append(reinterpret_cast<const char*>(block.Data), block.Size);
            if (block.EndOfStream)
                break;
        }
        module.SetPosition(1);
    }
    module.Close(nullptr);
    return r;
}

template <class Module>
bool WriteTags(const XStr& path, const NTag& tags)
{
    STNStdReport none{0, 0, 0};
    Module module(&none);
    XMem raw;
    if (!tags.ToRaw(raw) || raw.dataLength == 0)
        return false;
    STDecoderQuery q{};
    q.Text1 = path.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.dataLength);
    return module.Set(L"IDTags", &q) == 1;
}

// The elements by name, value and bytes, order aside: the writers may move
// a field they rewrote to the end.
inline std::vector<std::string> Sorted(const NTag& tags)
{
    std::vector<std::string> out;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const STInternalTag* e = tags.GetAt(i);
        std::string item = std::string(e->Name.UTF8()) + "=" + e->Value.UTF8() + "#";
        if (e->Data.size > 0)
            item.append(reinterpret_cast<const char*>(e->Data.ptr), size_t(e->Data.size));
        out.push_back(std::move(item));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What the cycle over one input gave.
struct Cycle {
    bool ran = false;      // the input was laid down as a file
    Reading before;        // the file as given
    bool written = false;  // the comment write was taken
    std::string refused;   // the file after a refused write
    Reading after;         // the file after the comment write
    NTag expected;         // before's comments with the written one
    bool rewrote = false;  // after's comments written back in full were taken
    std::string once;      // the file after that write
    bool rewroteAgain = false;  // read once more and written back again
    std::string twice;     // the file after the second write

    bool WholeBlocks() const { return before.wholeBlocks && after.wholeBlocks; }
};

// The comment every cycle writes.
inline const wchar_t* const kAddedName = L"FUZZWRITE";

template <class Module>
Cycle RunCycle(const uint8_t* data, size_t size, const char* extension)
{
    Cycle c;
    PrivateSettings();
    if (Folder().empty())
        return c;
    const std::string path = Folder() + "/f" + extension;
    if (!WriteAll(path, data, size))
        return c;
    c.ran = true;
    const XStr wide(path.c_str(), true);
    const uint32_t all = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
    c.before = ReadWithModule<Module>(wide, all);

    NTag added;
    added.Add(kAddedName, L"1");
    c.written = WriteTags<Module>(wide, added);
    if (!c.written) {
        c.refused = ReadAll(path);
        unlink(path.c_str());
        return c;
    }
    c.after = ReadWithModule<Module>(wide, all);
    c.expected = c.before.tags;
    c.expected.RemoveAll(kAddedName);
    c.expected.Add(kAddedName, L"1");
    if (c.after.opened && c.after.tags.Count() > 0) {
        c.rewrote = WriteTags<Module>(wide, c.after.tags);
        if (c.rewrote) {
            c.once = ReadAll(path);
            const Reading again = ReadWithModule<Module>(wide, kOpenTags);
            c.rewroteAgain = again.opened && WriteTags<Module>(wide, again.tags);
            c.twice = ReadAll(path);
        }
    }
    unlink(path.c_str());
    return c;
}

// What the decode run every codec target makes (codecfuzz) breaks over the
// same bytes, in a file of their own: the length the open reported and,
// where exact tells from the open module that its seeks land on their
// frame, the samples after a seek back to the start and into the audio.
// A file the module hands to another (handedOver, by its path) is left
// alone: its blocks are the other module's. Null when nothing broke.
template <class Module>
const char* BrokenDecodeInvariant(const uint8_t* data, size_t size, const char* extension,
                                  bool (*exact)(const Module&) = nullptr,
                                  bool (*handedOver)(const wchar_t* path) = nullptr)
{
    PrivateSettings();
    if (Folder().empty())
        return nullptr;
    const std::string path = Folder() + "/decode" + extension;
    if (!WriteAll(path, data, size))
        return nullptr;
    const char* broken = nullptr;
    if (!handedOver || !handedOver(XStr(path.c_str(), true).p)) {
        const codecfuzz::DecodeRun run =
            codecfuzz::DecodeFromStartTwice<Module>(path, nullptr, size ? data[size / 2] : 0, exact);
        broken = codecfuzz::BrokenInvariant(run, path, std::string(reinterpret_cast<const char*>(data), size),
                                            run.exactSeeks);
    }
    unlink(path.c_str());
    return broken;
}

} // namespace oggfuzz
