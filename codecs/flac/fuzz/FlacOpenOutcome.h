// What one open and close of the FLAC module hands out, for comparing the
// module's own reading of the metadata blocks with libFLAC's (the fuzz
// target and the table tests both do).
#pragma once

#include <cstdint>
#include <string>

#include "codecs/flac/DecoderFLAC.h"

namespace flacopen {

struct Outcome {
    uint32_t opened = 0;
    uint32_t closed = 0;
    bool itself = false;  // the blocks were read without libFLAC
    std::string tags, properties, info;
    std::string lines;  // the report lines; filled by the caller, who owns the report

    bool operator==(const Outcome& o) const
    {
        return opened == o.opened && closed == o.closed && tags == o.tags && properties == o.properties &&
               info == o.info && lines == o.lines;
    }
};

// Opens path with flags on module (its report already set), the reading of
// its own switched by itself, and closes it again.
inline Outcome OpenAndClose(clDecoder_FLAC& module, const wchar_t* path, uint32_t flags, bool itself)
{
    Outcome out;
    module.readMetadataItself = itself;
    STDecoderOpen open{};
    open.Path = path;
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
    return out;
}

} // namespace flacopen
