// Movie and media headers ("mvhd", "mdhd"), the movie duration and the
// conversion of media times to 100-nanosecond ticks.
#include "mp4/model/Mp4File.h"
#include "mp4/model/Mp4Parsers.h"

#include <cmath>

namespace lib4pm {

uint64_t ticks(uint64_t value, uint32_t scale)
{
    if (!scale)
        throw exception_invalid_timescale();
    // 128-bit so that long or damaged durations do not wrap around.
    unsigned __int128 t = ((unsigned __int128)value * ticks_per_second + scale / 2) / scale;
    return t >= unknown_time ? unknown_time - 1 : uint64_t(t);
}

void read_mvhd(mp4file& file, stream_reader& reader)
{
    uint8_t version = reader.read_u8();
    reader.read_u24be();
    if (version == 1) {
        file.creation_time = reader.read_u64be();
        file.modification_time = reader.read_u64be();
        file.time_scale = reader.read_u32be();
        file.duration = reader.read_u64be();
    } else if (version == 0) {
        file.creation_time = reader.read_u32be();
        file.modification_time = reader.read_u32be();
        file.time_scale = reader.read_u32be();
        file.duration = reader.read_u32be();
    } else {
        throw exception("unknown mvhd version");
    }
}

void read_mdhd(mp4track& track, stream_reader& reader)
{
    uint8_t version = reader.read_u8();
    reader.read_u24be();
    if (version == 0) {
        reader.skip_exact(8);
        track.time_scale = reader.read_u32be();
        uint32_t d = reader.read_u32be();
        track.duration = d == UINT32_MAX ? unknown_time : d;
    } else if (version == 1) {
        reader.skip_exact(16);
        track.time_scale = reader.read_u32be();
        track.duration = reader.read_u64be();
    } else {
        throw exception("unknown mdhd version");
    }
    if (!track.time_scale)
        throw exception_invalid_timescale();
    reader.read_u16be();   // language
    reader.read_u16be();
}

void mp4file::determine_duration()
{
    if (!time_scale)
        throw exception("invalid or missing mvhd data");
    for (const auto& t : tracks)
        fix_up_track(*t);
    if (!duration) {
        for (const auto& t : tracks) {
            // An unknown media duration says nothing about the movie's.
            if (t->duration && t->duration != unknown_time && t->time_scale) {
                double d = std::floor(double(t->duration) * time_scale / t->time_scale + 0.5);
                duration = d >= 18446744073709549568.0 ? unknown_time - 1 : uint64_t(d);
                break;
            }
        }
    }
    if (!duration)
        throw exception("could not determine file duration");
}

} // namespace lib4pm
