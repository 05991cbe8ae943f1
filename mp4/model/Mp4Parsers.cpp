/*
 * Sorts the boxes inside "moov" and "moof" by type and stores what they hold in the file model. A
 * container box hands its children to a parser of its own through walk_boxes, over the same file
 * and, below "trak", the same track. A track is built apart and joins the file only once its whole
 * box has been read. Fragments depend on order: the "trex" defaults must be in the file before a
 * "tfhd" looks them up, and a "tfhd" must precede the "trun" boxes that use it. Runs are gathered
 * by track ID.
 */
#include "mp4/model/Mp4Parsers.h"

#include "mp4/itunes/Mp4Meta.h"

namespace lib4pm {

void parser_moov::run(stream_reader& reader, uint32_t type, uint64_t size)
{
    switch (type) {
    case fourcc("trak"): {
        auto track = std::make_shared<mp4track>();
        try {
            parser_trak p(file, *track);
            walk_boxes(p, reader, size);
            // The scale is still zero when the track had no "mdhd" at all, so this drops such a
            // track as well as one that states zero.
            if (!track->time_scale)
                throw exception("Invalid track time scale");
        } catch (const exception&) {
            // A damaged track is left out; the rest of the file still opens.
            return;
        }
        file.tracks.push_back(std::move(track));
        break;
    }
    case fourcc("mvex"): {
        parser_mvex p(file);
        walk_boxes(p, reader, size);
        break;
    }
    case fourcc("udta"): {
        parser_udta p(file);
        walk_boxes(p, reader, size);
        break;
    }
    case fourcc("mvhd"):
        read_mvhd(file, reader);
        break;
    default:
        break;
    }
}

void parser_trak::run(stream_reader& reader, uint32_t type, uint64_t size)
{
    switch (type) {
    case fourcc("mdia"): {
        parser_mdia p(file, track);
        walk_boxes(p, reader, size);
        break;
    }
    case fourcc("tkhd"): {
        // The track ID ties fragment runs and chapter references to this
        // track.  A header too short to hold it leaves the ID unknown.
        uint8_t version = reader.read_u8();
        reader.read_u24be();
        uint64_t times = version == 1 ? 16 : 8;
        // Version and flags take 4 bytes, the times 8 or 16, the ID 4: the payload must hold 16
        // bytes in version 0 and 24 in version 1.
        if (size >= 4 + times + 4) {
            reader.skip_exact(times);
            track.track_id = reader.read_u32be();
        }
        break;
    }
    case fourcc("tref"):
        walk_boxes(
            [this](stream_reader& r, uint32_t t, uint64_t) {
                if (t == fourcc("chap"))
                    track.chapter_track = r.read_u32be();
            },
            reader, size);
        break;
    case fourcc("edts"):
        walk_boxes(
            [this](stream_reader& r, uint32_t t, uint64_t s) {
                // Only a version-0 list of exactly one entry is used.
                if (t == fourcc("elst") && s == 20) {
                    // Version, flags and the entry count are 8 bytes and one 32-bit entry is 12,
                    // hence the size 20 above; two entries make 32.
                    r.skip_exact(8);
                    track.edit_segment_duration = r.read_u32be();
                    track.edit_media_time = r.read_u32be();
                }
            },
            reader, size);
        break;
    default:
        break;
    }
}

void parser_mdia::run(stream_reader& reader, uint32_t type, uint64_t size)
{
    if (type == fourcc("minf")) {
        parser_minf p(file, track);
        walk_boxes(p, reader, size);
    } else if (type == fourcc("mdhd")) {
        read_mdhd(track, reader);
    }
}

void parser_minf::run(stream_reader& reader, uint32_t type, uint64_t size)
{
    if (type == fourcc("stbl")) {
        parser_stbl p(file, track);
        walk_boxes(p, reader, size);
    }
}

void parser_stbl::run(stream_reader& reader, uint32_t type, uint64_t size)
{
    // The tables of a kind the caller did not ask for are not read at all.
    // A text track is read whole for its chapter titles, and only for them.
    uint32_t kind = track.codec;
    if (kind == codec_text) {
        if (file.load_mask & load_chapters)
            read_sample_table_box(track, reader, type, size, file.load_mask | load_tables);
        return;
    }
    // The codec is unknown until "stsd" has been read, so that box gets through under any mask,
    // and the tables after it are then judged by the kind it set.
    bool pass = kind == codec_none || (is_audio_kind(kind) && (file.load_mask & load_audio)) ||
                (is_video_kind(kind) && (file.load_mask & load_video));
    if (pass)
        read_sample_table_box(track, reader, type, size, file.load_mask);
}

void parser_udta::run(stream_reader& reader, uint32_t type, uint64_t size)
{
    if (type == fourcc("meta"))
        parse_meta(file, reader, size);
    else if (type == fourcc("chpl") && (file.load_mask & load_chapters))
        read_chpl(file, reader);
}

void parser_mvex::run(stream_reader& reader, uint32_t type, uint64_t)
{
    if (type != fourcc("trex"))
        return;
    reader.read_u8();
    reader.read_u24be();
    track_defaults d;
    d.track_id = reader.read_u32be();
    d.description_index = reader.read_u32be();
    d.duration = reader.read_u32be();
    d.size = reader.read_u32be();
    d.flags = reader.read_u32be();
    file.defaults.push_back(d);
}

void parser_moof::run(stream_reader& reader, uint32_t type, uint64_t size)
{
    if (type == fourcc("traf")) {
        // A new parser per "traf" resets the track, its defaults and previous_run_end, which
        // starts at the "moof" start.
        parser_traf p(moof_start, source, file);
        walk_boxes(p, reader, size);
    }
}

void parser_traf::run(stream_reader& reader, uint32_t type, uint64_t)
{
    if (type == fourcc("tfhd"))
        read_tfhd(reader);
    else if (type == fourcc("trun"))
        read_trun(reader);
}

void parser_traf::read_tfhd(stream_reader& reader)
{
    reader.read_u8();
    uint32_t flags = reader.read_u24be();
    track_id = reader.read_u32be();
    const track_defaults* d = nullptr;
    for (const track_defaults& t : file.defaults)
        if (t.track_id == track_id) {
            d = &t;
            break;
        }
    if (!d)
        throw exception("Invalid track ID");
    // The optional fields follow in this order and only when flagged, so each must be read in
    // turn. With flags 0x020010 the base is the "moof" start, the size is read here and the other
    // defaults come from "trex".
    if (flags & 0x000001)
        base_data_offset = reader.read_u64be();
    else if (flags & 0x020000)
        base_data_offset = moof_start;
    else
        base_data_offset = previous_run_end;
    description_index = (flags & 0x000002) ? reader.read_u32be() : d->description_index;
    default_duration = (flags & 0x000008) ? reader.read_u32be() : d->duration;
    default_size = (flags & 0x000010) ? reader.read_u32be() : d->size;
    default_flags = (flags & 0x000020) ? reader.read_u32be() : d->flags;
    tfhd_seen = true;
}

void parser_traf::read_trun(stream_reader& reader)
{
    if (!tfhd_seen)
        throw exception("Got trun, expected tfhd first");
    reader.read_u8();
    uint32_t flags = reader.read_u24be();
    uint32_t count = reader.read_u32be();
    // The offset is signed: 0xFFFFFFF0 means -16, and with base 5000 the unsigned sum below wraps
    // round to 4984. A base of 10 with -20 would fall before the file and is refused first.
    int64_t data_offset = (flags & 0x000001) ? int64_t(int32_t(reader.read_u32be())) : 0;
    if (flags & 0x000004)
        reader.read_u32be();
    if (data_offset < 0 && uint64_t(-data_offset) > base_data_offset)
        throw exception("Invalid data");
    uint64_t offset = base_data_offset + uint64_t(data_offset);

    // The count comes from the file: before a record is stored it must be
    // backed by real bytes, either the per-sample fields in this box or,
    // when every sample takes the defaults, the sample data in the file.
    uint64_t record_bytes = 4 * uint64_t(__builtin_popcount(flags & 0x000F00));
    // Each flag bit in 0x000F00 adds one 32-bit field per sample, so 0x000300 means 8 bytes a
    // record. The product stays below 2^36 and cannot overflow 64 bits.
    if (record_bytes) {
        reader.require(count * record_bytes);
    } else {
        uint64_t total = source.size();
        // A default size of 0 counts as 1, which avoids a division by zero and still caps the
        // count. With 100 bytes left and size 4, 25 samples pass and 26 throw.
        uint64_t each = default_size ? default_size : 1;
        uint64_t room = offset < total ? total - offset : 0;
        if (count > room / each)
            throw exception_truncation();
    }

    fragment_run run;
    run.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        fragment_sample s;
        s.offset = offset;
        s.duration = (flags & 0x000100) ? reader.read_u32be() : default_duration;
        s.size = (flags & 0x000200) ? reader.read_u32be() : default_size;
        // Sample flags and the composition offset are not kept but must be read to reach the next
        // record.
        if (flags & 0x000400)
            reader.read_u32be();
        if (flags & 0x000800)
            reader.read_u32be();
        run.push_back(s);
        offset += s.size;
    }
    previous_run_end = offset;
    file.fragments[track_id].push_back(std::move(run));
}

} // namespace lib4pm
