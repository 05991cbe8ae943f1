// The sample tables of "stbl", the fragment runs that replace them, and the
// location of a sample in the file.
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/tracks/Mp4Track.h"

namespace lib4pm {

namespace {

// The comparison subtracts instead of adding, so the test itself cannot wrap. A sum past
// UINT64_MAX stays at UINT64_MAX, so a table of huge counts cannot come out as a short duration.
uint64_t add_saturated(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

void read_version_and_flags(stream_reader& reader)
{
    reader.read_u8();
    reader.read_u24be();
}

} // namespace

// Fills the part of the track that one child box of "stbl" describes; a type without a case leaves
// the track as it is. The reader must stand at the start of the box's payload. "stsd" is passed on
// whatever the mask says, since codec and parameters are wanted even without tables.
void read_sample_table_box(mp4track& track, stream_reader& reader, uint32_t type, uint64_t size, uint32_t load_mask)
{
    const bool tables = load_mask & load_tables;
    switch (type) {
    case fourcc("stsd"):
        read_stsd(track, reader, size, load_mask);
        break;
    case fourcc("stts"): {
        // Without the tables the media header's duration stands; only a
        // track without one has it summed from this table.
        if (!tables && track.duration && track.duration != unknown_time)
            break;
        // A flag is used rather than stts.empty(), so a table with zero entries still counts as
        // read.
        if (track.stts_read)
            throw exception("duplicate stts data");
        read_version_and_flags(reader);
        uint32_t count = reader.read_u32be();
        reader.read_u32be_records(track.stts, count);
        uint32_t samples = 0;
        for (const stts_entry& e : track.stts)
            samples += e.count;
        // The sample count comes from this sum, not from the count in "stsz". The bounds check of
        // single samples and the end of iteration rest on it.
        track.sample_count = samples;
        track.stts_read = true;
        break;
    }
    case fourcc("ctts"): {
        if (!tables)
            break;
        if (!track.ctts.empty())
            throw exception("duplicate ctts data");
        read_version_and_flags(reader);
        uint32_t count = reader.read_u32be();
        reader.read_u32be_records(track.ctts, count);
        break;
    }
    case fourcc("stss"): {
        if (!tables)
            break;
        reader.read_u32be();
        uint32_t count = reader.read_u32be();
        reader.read_u32be_array(track.sync_samples, count);
        // Starting from 0 lets one comparison refuse both sample number 0 and a repeated or
        // falling number. The file's 1-based number is remembered before the entry is made
        // 0-based: 1, 5, 9 become 0, 4, 8.
        uint32_t previous = 0;
        for (uint32_t& s : track.sync_samples) {
            if (s <= previous)
                throw exception("invalid stss data");
            previous = s;
            s -= 1;
        }
        break;
    }
    case fourcc("stsz"): {
        if (!tables)
            break;
        read_version_and_flags(reader);
        track.constant_size = reader.read_u32be();
        uint32_t count = reader.read_u32be();
        // With a constant size no list of sizes follows in the box, so the count is read but
        // nothing more.
        if (!track.constant_size)
            reader.read_u32be_array(track.sample_sizes, count);
        break;
    }
    case fourcc("stz2"): {
        if (!tables)
            break;
        // Skips version, flags and three reserved bytes; the eighth byte is the width of one size
        // in bits.
        reader.skip_exact(7);
        unsigned bits = reader.read_u8();
        uint32_t count = reader.read_u32be();
        // Zero makes the size lookups turn to sample_sizes, which the next read fills.
        track.constant_size = 0;
        reader.read_packed_array(track.sample_sizes, count, bits);
        break;
    }
    case fourcc("stsc"): {
        if (!tables)
            break;
        read_version_and_flags(reader);
        uint32_t count = reader.read_u32be();
        reader.read_u32be_records(track.stsc, count);
        break;
    }
    case fourcc("stco"): {
        if (!tables)
            break;
        read_version_and_flags(reader);
        uint32_t count = reader.read_u32be();
        // 32-bit offsets are widened into the same 64-bit vector that "co64" fills, so
        // chunk_offset need not know which box was there.
        reader.read_u32be_array_wide(track.chunk_offsets, count);
        break;
    }
    case fourcc("co64"): {
        if (!tables)
            break;
        read_version_and_flags(reader);
        uint32_t count = reader.read_u32be();
        reader.read_u64be_array(track.chunk_offsets, count);
        break;
    }
    default:
        break;
    }
}

// Turns each run into one chunk. Only the offset of a run's first sample is kept; later ones are
// worked out again from the sizes, so the samples of a run must lie back to back. Composition
// offsets and sync samples are not touched.
void merge_fragment_runs(mp4track& track, const std::vector<fragment_run>& runs)
{
    uint64_t records = 0;
    for (const fragment_run& run : runs)
        records += run.size();
    track.sample_count = narrow_u32(records);

    bool same = true;
    uint32_t first_size = 0;
    bool have_first = false;
    for (const fragment_run& run : runs)
        for (const fragment_sample& s : run) {
            if (!have_first) {
                first_size = s.size;
                have_first = true;
            } else if (s.size != first_size) {
                same = false;
            }
        }
    track.sample_sizes.clear();
    // One size shared by all samples is stored once. If they are all 0 the list is filled instead,
    // because a constant_size of 0 already means "look in the list".
    if (have_first && same && first_size >= 1) {
        track.constant_size = first_size;
    } else {
        track.constant_size = 0;
        track.sample_sizes.reserve(records);
        for (const fragment_run& run : runs)
            for (const fragment_sample& s : run)
                track.sample_sizes.push_back(s.size);
    }

    track.stts.clear();
    uint64_t duration = 0;
    stts_entry group{0, 0};
    for (const fragment_run& run : runs)
        for (const fragment_sample& s : run) {
            duration += s.duration;
            // Neighbours of equal duration share an entry. A full 32-bit count closes the group,
            // and the next sample opens another with the same delta.
            if (group.count && s.duration == group.delta && group.count < UINT32_MAX) {
                group.count++;
                continue;
            }
            if (group.count)
                track.stts.push_back(group);
            group = {1, s.duration};
        }
    // A closing group of zero duration is left out, though its samples stay in sample_count.
    // Durations 1024, 1024, 1024, 0 give the single entry {3, 1024} and a count of 4; for the last
    // sample the iterator then has no time entry and frame_info reports duration 0.
    if (group.count && group.delta)
        track.stts.push_back(group);

    track.chunk_offsets.clear();
    track.stsc.clear();
    uint32_t number = 1;
    for (const fragment_run& run : runs) {
        // front() needs a sample, and a chunk of zero samples could not be located later.
        if (run.empty())
            throw exception_out_of_range();
        track.chunk_offsets.push_back(run.front().offset);
        track.stsc.push_back({number++, narrow_u32(run.size()), 1});
    }
    track.duration = duration;
}

void fix_up_track(mp4track& track)
{
    if (!track.time_scale)
        throw exception("Invalid track time scale");
    // A duration from the media header wins; 0 means it gave none. Entries {2, 1024} and {1, 512}
    // sum to 2560. The tables must therefore be complete before this call.
    if (!track.duration) {
        uint64_t total = 0;
        for (const stts_entry& e : track.stts)
            total = add_saturated(total, uint64_t(e.count) * e.delta);
        track.duration = total;
    }
    // For PCM the constant size is taken as one sample of each channel: 6 bytes at 24 bits give 6
    // / 3 = 2 channels. A result outside 1 to 8 leaves the channel count of the sample
    // description.
    if (track.codec == codec_pcm && track.constant_size >= 1 && track.bits_per_sample >= 1 &&
        track.bits_per_sample % 8 == 0) {
        uint32_t channels = track.constant_size / (track.bits_per_sample / 8);
        if (channels >= 1 && channels <= 8)
            track.channels = channels;
    }
}

uint64_t mp4track::total_bytes() const
{
    if (constant_size)
        return uint64_t(sample_count) * constant_size;
    uint64_t total = 0;
    for (uint32_t s : sample_sizes)
        total += s;
    return total;
}

// Each "stsc" entry holds until the next one's first chunk, so it covers (f1 - f0) *
// samples_per_chunk samples. With entries {1, 2} and {3, 1}, sample 5 passes the first entry's 4
// samples, lies 1 chunk into the second, and is found in chunk 4, whose first sample is 5.
void locate_chunk(const mp4track& track, uint64_t n, chunk_position& pos)
{
    const std::vector<stsc_entry>& e = track.stsc;
    // A cursor beyond n, or outside the table, restarts from the first entry, so n - first below
    // cannot go negative.
    if (pos.stsc_entry >= e.size() || pos.stsc_first_sample > n) {
        pos.stsc_entry = 0;
        pos.stsc_first_sample = 0;
    }
    if (e.empty()) {
        pos.chunk = 1;
        pos.chunk_first_sample = pos.stsc_first_sample;
        return;
    }
    uint64_t entry = pos.stsc_entry;
    uint64_t first = pos.stsc_first_sample;
    while (entry + 1 < e.size()) {
        uint32_t f0 = e[entry].first_chunk;
        uint32_t f1 = e[entry + 1].first_chunk;
        // A first chunk that goes backwards is a damaged table: the current
        // entry is taken to run on.
        if (f1 < f0)
            break;
        // Multiplied in 64 bits: 65536 chunks of 65536 samples are 2^32 samples, which 32 bits
        // would turn into 0.
        uint64_t span = uint64_t(f1 - f0) * e[entry].samples_per_chunk;
        // The next entry would start beyond any 64-bit sample number, so n belongs to the current
        // one.
        if (span > UINT64_MAX - first)
            break;
        uint64_t next_first = first + span;
        if (next_first > n)
            break;
        entry++;
        first = next_first;
    }
    pos.stsc_entry = entry;
    pos.stsc_first_sample = first;
    uint32_t per_chunk = e[entry].samples_per_chunk;
    // Keeps a zero out of the division. A zero entry in mid-table spans no samples and is normally
    // walked over, so this concerns the entry where the walk ends.
    if (!per_chunk) {
        pos.chunk = 1;
        pos.chunk_first_sample = first;
        return;
    }
    uint64_t k = (n - first) / per_chunk;
    pos.chunk = uint64_t(e[entry].first_chunk) + k;
    pos.chunk_first_sample = first + k * per_chunk;
}

uint64_t chunk_offset(const mp4track& track, uint64_t chunk)
{
    // Chunk numbers are 1-based; 0 arises when "stsc" names 0 as a first chunk.
    if (!chunk)
        throw exception_out_of_range();
    if (track.chunk_offsets.empty())
        return implied_chunk_offset;
    // A chunk the offset table does not list is an error, never some other
    // chunk's data.
    if (chunk > track.chunk_offsets.size())
        throw exception_out_of_range();
    return track.chunk_offsets[chunk - 1];
}

// Needs first <= end. As end is exclusive, a sample can be located without having a size itself:
// with sizes 4 and 5, sample 2 starts 9 bytes into its chunk.
uint64_t sizes_between(const mp4track& track, uint64_t first, uint64_t end)
{
    if (track.constant_size)
        return uint64_t(track.constant_size) * (end - first);
    if (track.sample_sizes.empty())
        throw exception("Track contains no readable frames");
    if (end > track.sample_sizes.size())
        throw exception_out_of_range();
    uint64_t total = 0;
    for (uint64_t i = first; i < end; i++)
        total += track.sample_sizes[i];
    return total;
}

uint32_t sample_size(const mp4track& track, uint64_t n)
{
    if (track.constant_size)
        return track.constant_size;
    if (n >= track.sample_sizes.size())
        throw exception_out_of_range();
    return track.sample_sizes[n];
}

// Adds the sizes of the samples before n in its chunk to the chunk's start. The cursor is new on
// each call, so the walk begins at the first "stsc" entry; n is not compared with sample_count
// here.
uint64_t sample_offset(const mp4track& track, uint64_t n)
{
    chunk_position pos;
    locate_chunk(track, n, pos);
    uint64_t base = chunk_offset(track, pos.chunk);
    return base + sizes_between(track, pos.chunk_first_sample, n);
}

} // namespace lib4pm
