// Helpers of the codec modules' decode fuzz targets: the input as a file of
// the run's own folder, and one open and decode through a module with a seek
// back to the start, whose outcome each target checks against what must hold.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/frame/CodecModule.h"

namespace codecfuzz {

// The settings store the modules consult is private to the run (and empty).
inline bool PrivateSettings()
{
    static const bool done = [] {
        setenv("VORODO_XREGISTRY_LOCATION", "/nonexistent/cadenzio-fuzz/XRegistry", 1);
        return true;
    }();
    return done;
}

inline const std::string& Folder(const char* name)
{
    static const std::string folder = [name] {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t == '/' ? t : "/tmp") + "/cz-fuzz-" + name + "-XXXXXX";
        return std::string(mkdtemp(tmpl.data()) ? tmpl : std::string());
    }();
    return folder;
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

// Up to `blocks` blocks from where the module stands; whole false (and the
// decoding stopped) at a block that is not whole sample frames within the
// decode buffer.
inline std::string DecodeSome(clCodecModule& module, int blocks, bool& whole)
{
    std::string out;
    for (int i = 0; i < blocks; ++i) {
        STDecodeBlock block{};
        if (!module.DecodeBlock(&block))
            break;
        const uint32_t align = block.WFXEx.Format.nBlockAlign;
        if (block.Size > module.decodeBuffer.capacity || (block.Size && (align == 0 || block.Size % align))) {
            whole = false;
            break;
        }
        out.append(reinterpret_cast<const char*>(block.Data), block.Size);
        if (block.EndOfStream)
            break;
    }
    return out;
}

// What one open of a file, a few blocks, a seek back to the start and as
// many blocks again gave.
struct DecodeRun
{
    bool opened = false;
    bool sought = false;       // the seek back to the start was taken
    bool wholeBlocks = true;   // every block whole sample frames within the buffer
    std::string first, again;  // the samples before and after the seek
};

// Opens the file with the module (given the Set key first, when there is
// one), decodes a few blocks, seeks back to the start and decodes as many
// again, and closes it.
template <class Module>
DecodeRun DecodeFromStartTwice(const std::string& path, const wchar_t* setKey = nullptr)
{
    DecodeRun run;
    STNStdReport none{0, 0, 0};
    Module module(&none);
    if (setKey) {
        STDecoderQuery q{};
        module.Set(setKey, &q);
    }
    const XStr wide(path.c_str(), true);
    STDecoderOpen open{};
    open.Path = wide.p;
    open.Flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
    run.opened = module.Open(&open) != 0;
    if (run.opened) {
        run.first = DecodeSome(module, 8, run.wholeBlocks);
        run.sought = run.wholeBlocks && module.SetPosition(0) != 0;
        if (run.sought)
            run.again = DecodeSome(module, 8, run.wholeBlocks);
    }
    module.Close(nullptr);
    return run;
}

// Whether the shorter of two decodes from the start is the start of the
// longer (they may stop after different block counts).
inline bool SameStart(const std::string& a, const std::string& b)
{
    return a.size() < b.size() ? b.compare(0, a.size(), a) == 0 : a.compare(0, b.size(), b) == 0;
}

// The invariant every decoder target asserts, broken or not: each block
// whole sample frames within the decode buffer, the start decoded the same
// after the seek back to it, the file as it was. Returns what broke, or
// null.
inline const char* BrokenInvariant(const DecodeRun& run, const std::string& path, const std::string& bytes)
{
    if (!run.wholeBlocks)
        return "a block of part frames, or larger than the decode buffer";
    if (run.sought && !SameStart(run.first, run.again))
        return "the start decoded differently after the seek back to it";
    if (ReadAll(path) != bytes)
        return "decoding changed the file";
    return nullptr;
}

} // namespace codecfuzz
