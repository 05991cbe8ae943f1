// Any bytes as a FLAC file (an Ogg-FLAC one when they begin with "OggS"):
// the module opens and decodes what it can (never more frames than the
// length the open reported; a seek into the audio gives the samples
// decoding from the start gave there), and the tags it read, written back,
// leave the audio where it was; what then reads back is written the same
// way again, byte for byte, and reads back alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/flac/DecoderFLAC.h"
#include "codecs/frame/fuzz/CodecFuzzSupport.h"
#include "decode/format/fuzz/FuzzSupport.h"

namespace {

using codecfuzz::ReadAll;
using codecfuzz::WriteAll;

// Opens through the module with the flags, decodes a few blocks when asked;
// the tags read.
NTag ReadWithModule(const XStr& path, uint32_t flags)
{
    STNStdReport none{0, 0, 0};
    clDecoder_FLAC module(&none);
    STDecoderOpen open{};
    open.Path = path.p;
    open.Flags = flags;
    NTag tags;
    if (module.Open(&open)) {
        if (open.TagData)
            tags.FromRaw(open.TagData, open.TagSize);
        for (int i = 0; (flags & kOpenDecode) && i < 32; ++i) {
            STDecodeBlock block{};
            if (!module.DecodeBlock(&block) || block.EndOfStream)
                break;
            if (block.Size > module.decodeBuffer.capacity)
                abort();
        }
        module.SetPosition(1);
    }
    module.Close(nullptr);
    return tags;
}

// Writes the tags the file holds back into it; true when it wrote.
bool WriteBack(const XStr& path)
{
    STNStdReport none{0, 0, 0};
    XFile file;
    if (!file.OpenUpdate(path.p))
        return false;
    return FLACEditTags(
        file,
        [](const NTag& present, NTag& out) {
            out = present;
            return true;
        },
        &none, "fuzz");
}

// The bytes of the audio (everything after the metadata), or false.
bool AudioOf(const std::string& path, std::string& audio)
{
    XFile file;
    const XStr wide(path.c_str(), true);
    if (!file.OpenReadNoLock(wide.p))
        return false;
    int64_t start = 0;
    const wchar_t* why = nullptr;
    if (!FLACFindAudioStart(file, file.GetSize(), start, why))
        return false;
    audio = ReadAll(path).substr(size_t(start));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codecfuzz::PrivateSettings();
    const std::string& folder = codecfuzz::Folder("flac");
    if (folder.empty())
        return 0;
    const bool ogg = size >= 4 && std::memcmp(data, "OggS", 4) == 0;
    const std::string path = folder + (ogg ? "/f.oga" : "/f.flac");
    if (!WriteAll(path, data, size))
        return 0;
    const XStr wide(path.c_str(), true);
    const NTag read = ReadWithModule(wide, kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties);
    const codecfuzz::DecodeRun run = codecfuzz::DecodeFromStartTwice<clDecoder_FLAC>(
        path, nullptr, size ? data[size / 2] : 0, [](const clDecoder_FLAC&) { return true; });
    if (const char* broken =
            codecfuzz::BrokenInvariant(run, path, std::string(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "invariant: %s\n", broken);
        abort();
    }

    std::string audioBefore;
    const bool native = AudioOf(path, audioBefore);
    if (WriteBack(wide)) {
        std::string audioAfter;
        if (!native || !AudioOf(path, audioAfter) || audioAfter != audioBefore)
            abort();  // a write that succeeded moved or changed the audio
        const std::string once = ReadAll(path);
        const NTag first = ReadWithModule(wide, kOpenTags);
        if (!WriteBack(wide) || ReadAll(path) != once)
            abort();  // writing back what was read changed the file
        if (!SameTags(first, ReadWithModule(wide, kOpenTags), true))
            abort();
    } else if (ReadAll(path) != std::string(reinterpret_cast<const char*>(data), size)) {
        abort();  // a refused write touched the file
    }
    unlink(path.c_str());
    (void)read;
    return 0;
}
