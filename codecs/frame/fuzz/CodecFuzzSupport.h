// Helpers of the codec modules' decode fuzz targets: the input as a file of
// the run's own folder, and one open and decode through a module that must
// leave the file as it was, hand out whole sample frames within its buffer,
// and give the same samples again after a seek back to the start.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

// Up to `blocks` blocks from where the module stands; aborts on a block that
// is not whole sample frames within the decode buffer.
inline std::string DecodeSome(clCodecModule& module, int blocks)
{
    std::string out;
    for (int i = 0; i < blocks; ++i) {
        STDecodeBlock block{};
        if (!module.DecodeBlock(&block))
            break;
        const uint32_t align = block.WFXEx.Format.nBlockAlign;
        if (block.Size > module.decodeBuffer.capacity || (block.Size && (align == 0 || block.Size % align)))
            abort();
        out.append(reinterpret_cast<const char*>(block.Data), block.Size);
        if (block.EndOfStream)
            break;
    }
    return out;
}

// Opens the file with the module (made by make, given the Set keys first),
// decodes a few blocks, seeks back to the start and decodes as many again:
// the same samples both times, and the file untouched.
template <class Module>
void CheckDecode(const std::string& path, const std::string& bytes, const wchar_t* setKey = nullptr)
{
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
    if (module.Open(&open)) {
        const std::string first = DecodeSome(module, 8);
        if (module.SetPosition(0)) {
            const std::string again = DecodeSome(module, 8);
            if (again.size() < first.size() ? first.compare(0, again.size(), again) != 0
                                            : again.compare(0, first.size(), first) != 0)
                abort();  // the start of the stream decoded differently
        }
    }
    module.Close(nullptr);
    if (ReadAll(path) != bytes)
        abort();  // decoding changed the file
}

} // namespace codecfuzz
