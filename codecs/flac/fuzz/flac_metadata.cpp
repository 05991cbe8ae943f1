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
#include "codecs/flac/fuzz/FlacOpenOutcome.h"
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

flacopen::Outcome OpenWith(const XStr& path, uint32_t flags, bool itself)
{
    const int fd = memfd_create("report", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    const STNStdReport report{fd, fd, fd};
    flacopen::Outcome out;
    {
        clDecoder_FLAC module(&report);
        out = flacopen::OpenAndClose(module, path.p, flags, itself);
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
        const flacopen::Outcome own = OpenWith(wide, flags, true);
        const flacopen::Outcome library = OpenWith(wide, flags, false);
        if (library.itself || (own.itself && !own.opened))
            abort();  // the switch does not hold, or a read of its own failed the open
        if (!(own == library))
            abort();  // the two readings differ
    }
    unlink(path.c_str());
    return 0;
}
