// Any bytes as a FLAC file (an Ogg-FLAC one when they begin with "OggS"):
// the module opens and decodes what it can, and the tags it read, written
// back, leave the audio where it was; what then reads back is written the
// same way again, byte for byte, and reads back alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/flac/DecoderFLAC.h"
#include "decode/format/fuzz/FuzzSupport.h"

namespace {

// The settings store the module consults is private to the run (and empty).
const bool kPrivateSettings = [] {
    setenv("VORODO_XREGISTRY_LOCATION", "/nonexistent/cadenzio-fuzz/XRegistry", 1);
    return true;
}();

// A folder of this process for the file under test.
const std::string& Folder()
{
    static const std::string folder = [] {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t == '/' ? t : "/tmp") + "/cz-fuzz-flac-XXXXXX";
        return std::string(mkdtemp(tmpl.data()) ? tmpl : std::string());
    }();
    return folder;
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = size == 0 || write(fd, data, size) == ssize_t(size);
    close(fd);
    return ok;
}

std::string ReadAll(const std::string& path)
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
    (void)kPrivateSettings;
    if (Folder().empty())
        return 0;
    const bool ogg = size >= 4 && std::memcmp(data, "OggS", 4) == 0;
    const std::string path = Folder() + (ogg ? "/f.oga" : "/f.flac");
    if (!WriteAll(path, data, size))
        return 0;
    const XStr wide(path.c_str(), true);
    const NTag read = ReadWithModule(wide, kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties);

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
