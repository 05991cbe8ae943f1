// Helpers of the codec modules' decode fuzz targets: the input as a file of
// the run's own folder (gone when the run ends), and one open and decode through a module with a seek
// back to the start and a second open sought into the audio, whose outcome
// each target checks against what must hold.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "codecs/frame/CodecModule.h"
#include "decode/format/fuzz/FuzzSupport.h"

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

// A folder made in the temporary folder and removed, with what it holds,
// when the process ends: a run leaves nothing behind.
class RunFolder
{
public:
    explicit RunFolder(const char* name)
    {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t == '/' ? t : "/tmp") + "/cz-fuzz-" + name + "-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~RunFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The folder of this process for the files under test (the name of the
// first call names it); empty when it could not be made.
inline const std::string& Folder(const char* name)
{
    static const RunFolder folder(name);
    return folder.Path();
}

// Removes the input's file however the target leaves, so that the folder
// holds only the input in hand.
struct RemovedAtEnd
{
    std::string path;
    ~RemovedAtEnd() { unlink(path.c_str()); }
};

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
// decode buffer; ended (when given) set at the end mark.
inline std::string DecodeSome(clCodecModule& module, int blocks, bool& whole, bool* ended = nullptr)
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
        if (block.EndOfStream) {
            if (ended)
                *ended = true;
            break;
        }
    }
    return out;
}

// What one open of a file, blocks from the start, a seek back to the start
// and as many blocks again gave; and what a second open, sought straight to
// a frame inside what the first decoded, gave from there.
struct DecodeRun
{
    bool opened = false;
    bool sought = false;       // the seek back to the start was taken
    bool wholeBlocks = true;   // every block whole sample frames within the buffer
    std::string first, again;  // the samples before and after the seek
    int64_t reported = -1;     // the length the open reported (ReportedFrames)
    uint32_t frameBytes = 0;   // of the output format
    uint64_t target = 0;       // the frame the second open was sought to
    bool targetSought = false; // that seek was taken
    std::string fromTarget;    // the samples it gave from there
    bool exactSeeks = false;   // the stream's seeks land on their frame
};

// Blocks each decode takes at most.
inline constexpr int kFuzzBlocks = 16;

template <class Module>
bool OpenModule(Module& module, const XStr& path, const wchar_t* setKey)
{
    if (setKey) {
        STDecoderQuery q{};
        module.Set(setKey, &q);
    }
    STDecoderOpen open{};
    open.Path = path.p;
    open.Flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
    return module.Open(&open) != 0;
}

// Opens the file with the module (given the Set key first, when there is
// one), decodes some blocks, seeks back to the start and decodes as many
// again, and closes it; then opens it again, seeks to a frame inside what
// was decoded (pick chooses which) and decodes from there. exact tells from
// the open module whether its seeks land on their frame (null: they need
// not).
template <class Module>
DecodeRun DecodeFromStartTwice(const std::string& path, const wchar_t* setKey = nullptr, uint32_t pick = 0,
                               bool (*exact)(const Module&) = nullptr)
{
    DecodeRun run;
    STNStdReport none{0, 0, 0};
    const XStr wide(path.c_str(), true);
    {
        Module module(&none);
        run.opened = OpenModule(module, wide, setKey);
        if (run.opened) {
            run.reported = ::ReportedFrames(module.properties);
            run.exactSeeks = exact && exact(module);
            run.frameBytes = module.outputFormat->nBlockAlign;
            run.first = DecodeSome(module, kFuzzBlocks, run.wholeBlocks);
            run.sought = run.wholeBlocks && module.SetPosition(0) != 0;
            if (run.sought)
                run.again = DecodeSome(module, kFuzzBlocks, run.wholeBlocks);
        }
        module.Close(nullptr);
    }
    const uint64_t frames = run.frameBytes ? run.first.size() / run.frameBytes : 0;
    if (!run.wholeBlocks || frames < 2)
        return run;
    run.target = frames * (pick % 8 + 1) / 9;
    Module module(&none);
    if (OpenModule(module, wide, setKey) && module.outputFormat->nBlockAlign == run.frameBytes) {
        run.targetSought = module.SetPosition(run.target) != 0;
        if (run.targetSought)
            run.fromTarget = DecodeSome(module, kFuzzBlocks, run.wholeBlocks);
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

// The invariants every decoder target asserts, broken or not: each block
// whole sample frames within the decode buffer, the start decoded the same
// after the seek back to it (unless sameAfterSeekBack is false: a decoder
// whose state after a seek differs from a fresh one's, as libopusfile's),
// never more frames from a place than the length
// the open reported leaves after it, the file as it was; and, for a stream
// whose seeks land on their frame (exactSeeks), a seek followed by decoding
// gives the samples decoding from the start gave from that frame on.
// Returns what broke, or null.
inline const char* BrokenInvariant(const DecodeRun& run, const std::string& path, const std::string& bytes,
                                   bool sameAfterSeekBack = true)
{
    if (!run.wholeBlocks)
        return "a block of part frames, or larger than the decode buffer";
    if (sameAfterSeekBack && run.sought && !SameStart(run.first, run.again))
        return "the start decoded differently after the seek back to it";
    if (run.reported >= 0 && run.frameBytes) {
        const uint64_t reported = uint64_t(run.reported);
        if (run.first.size() / run.frameBytes > reported || run.again.size() / run.frameBytes > reported ||
            (run.targetSought && run.fromTarget.size() / run.frameBytes > reported - std::min(reported, run.target)))
            return "more frames than the length the open reported";
    }
    if (run.exactSeeks && run.targetSought) {
        const std::string rest = run.first.substr(size_t(run.target) * run.frameBytes);
        if (!SameStart(rest, run.fromTarget) || (run.fromTarget.empty() && !rest.empty()))
            return "a seek gave other samples than decoding from the start to its frame";
    }
    if (ReadAll(path) != bytes)
        return "decoding changed the file";
    return nullptr;
}

} // namespace codecfuzz
