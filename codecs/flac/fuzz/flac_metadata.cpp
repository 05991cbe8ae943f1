// Any bytes as a native FLAC file, opened for tags, properties and audio
// information twice: once with the module reading the metadata blocks
// itself where it can, once through libFLAC alone. Both opens answer alike
// and hand out the same tag set, properties, audio information and report
// lines, byte for byte; and the reading of its own never refuses a file.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/flac/DecoderFLAC.h"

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
        std::string tmpl = std::string(t && *t == '/' ? t : "/tmp") + "/cz-fuzz-flacmeta-XXXXXX";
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

std::string ReadFrom(int fd)
{
    std::string out;
    char buffer[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
        out.append(buffer, size_t(n));
        at += n;
    }
    return out;
}

struct Outcome {
    uint32_t opened = 0;
    uint32_t closed = 0;
    bool itself = false;
    std::string tags, properties, info, lines;

    bool operator==(const Outcome& o) const
    {
        return opened == o.opened && closed == o.closed && tags == o.tags && properties == o.properties &&
               info == o.info && lines == o.lines;
    }
};

Outcome OpenWith(const XStr& path, uint32_t flags, bool itself)
{
    Outcome out;
    const int fd = memfd_create("report", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    const STNStdReport report{fd, fd, fd};
    {
        clDecoder_FLAC module(&report);
        module.readMetadataItself = itself;
        STDecoderOpen open{};
        open.Path = path.p;
        open.Flags = flags;
        out.opened = module.Open(&open);
        out.itself = module.metadataReadItself;
        if (out.opened) {
            if (open.TagData)
                out.tags.assign(reinterpret_cast<const char*>(open.TagData), open.TagSize);
            if (open.PropData)
                out.properties.assign(reinterpret_cast<const char*>(open.PropData), open.PropSize);
            uint8_t info[STSnAudioInfo::kStoredSize];
            open.Info.ToBytes(info);
            out.info.assign(reinterpret_cast<const char*>(info), sizeof info);
        }
        out.closed = module.Close(nullptr);
    }
    out.lines = ReadFrom(fd);
    close(fd);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)kPrivateSettings;
    if (Folder().empty())
        return 0;
    const std::string path = Folder() + "/f.flac";
    if (!WriteAll(path, data, size))
        return 0;
    const XStr wide(path.c_str(), true);
    for (const uint32_t flags : {kOpenTags | kOpenProperties, kOpenTags | kOpenProperties | kOpenInfo}) {
        const Outcome own = OpenWith(wide, flags, true);
        const Outcome library = OpenWith(wide, flags, false);
        if (library.itself || (own.itself && !own.opened))
            abort();  // the switch does not hold, or a read of its own failed the open
        if (!(own == library))
            abort();  // the two readings differ
    }
    unlink(path.c_str());
    return 0;
}
