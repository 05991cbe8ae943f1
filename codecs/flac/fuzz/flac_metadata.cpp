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
#include "codecs/frame/fuzz/CodecFuzzSupport.h"

namespace {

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
    codecfuzz::PrivateSettings();
    const std::string& folder = codecfuzz::Folder("flacmeta");
    if (folder.empty())
        return 0;
    const std::string path = folder + "/f.flac";
    if (!codecfuzz::WriteAll(path, data, size))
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
