// What the decoder modules ask of a track: its codec and parameters, its
// decoder configuration, where a sample lies and how to read it, and the
// iterator for reading samples one after the other.
#include "mp4/model/Mp4File.h"

namespace lib4pm {

namespace {

// Moves a cursor {entry, index inside the entry} of a run table one sample
// on; past the last entry both become no_cursor.
template <class Entry>
void step_cursor(const std::vector<Entry>& table, uint64_t& entry, uint64_t& index)
{
    // A cursor that has left its table, or never had one, stays out of it.
    if (entry == no_cursor)
        return;
    index++;
    // A loop rather than a single test, because entries with a count of 0 hold no sample and must
    // be passed over too.
    while (entry < table.size() && index >= table[entry].count) {
        entry++;
        index = 0;
    }
    if (entry >= table.size())
        entry = index = no_cursor;
}

void check_sample(const mp4track& t, uint64_t sample)
{
    // Sample numbers are 0-based, so sample_count itself is already outside.
    if (sample >= t.sample_count)
        throw exception_out_of_range();
}

} // namespace

mp4track& mp4file::track(size_t index)
{
    if (index >= tracks.size())
        throw exception_out_of_range();
    return *tracks[index];
}

const mp4track& mp4file::track(size_t index) const
{
    if (index >= tracks.size())
        throw exception_out_of_range();
    return *tracks[index];
}

// Finds the first track of the kind; index keeps its old value when there is none.
bool mp4file::find_track(uint32_t kind, size_t& index) const
{
    for (size_t i = 0; i < tracks.size(); i++)
        if (tracks[i]->codec == kind) {
            index = i;
            return true;
        }
    return false;
}

uint32_t mp4file::track_codec(size_t index) const { return track(index).codec; }

uint8_t mp4file::track_object_type(size_t index) const { return track(index).object_type; }

audio_info mp4file::track_audio_info(size_t index) const
{
    const mp4track& t = track(index);
    audio_info info;
    info.sample_rate = t.sample_rate;
    info.channels = t.channels;
    info.bits_per_sample = t.bits_per_sample;
    info.time_scale = t.time_scale;
    info.sample_count = t.sample_count;
    info.max_bitrate = t.max_bitrate;
    info.width = t.width;
    info.height = t.height;
    info.duration = t.duration;
    // From the sizes of the samples when they were read, else what the
    // sample description says.
    const bool sizes = t.sample_count && (t.constant_size || !t.sample_sizes.empty());
    if (sizes && t.duration && t.duration != unknown_time) {
        // Bytes times time scale times 8 can exceed 64 bits, hence the 128-bit product. 4410 bytes
        // over 44100 units at 44100 per second give 35280 bits per second.
        unsigned __int128 bits = (unsigned __int128)t.total_bytes() * t.time_scale * 8;
        info.avg_bitrate = uint32_t(uint64_t(bits / t.duration));
    } else {
        info.avg_bitrate = t.avg_bitrate;
    }
    return info;
}

void mp4file::get_decoder_config(size_t index, std::vector<uint8_t>& out) const { out = track(index).decoder_config; }

// Finds the sample playing at a media time and how far into it the time lies. With a delta of
// 1024, time 1500 gives sample 1 and remainder 476. A time at or past the end of the table throws
// and leaves remainder unset.
uint32_t mp4file::time_to_sample(size_t index, uint64_t time, uint64_t& remainder) const
{
    const mp4track& t = track(index);
    uint64_t start = 0;
    uint64_t before = 0;
    for (const stts_entry& e : t.stts) {
        uint64_t span = uint64_t(e.count) * e.delta;
        // start never exceeds time here, so the subtraction cannot wrap. Entries with a zero delta
        // have no span and never match; their samples are only counted in before.
        if (time - start < span) {
            uint64_t into = time - start;
            uint64_t k = e.delta ? into / e.delta : 0;
            remainder = into - k * e.delta;
            return uint32_t(before + k);
        }
        start += span;
        before += e.count;
        if (start > time)
            break;
    }
    throw exception_out_of_range();
}

uint64_t mp4file::sample_offset(size_t index, uint64_t sample) const
{
    const mp4track& t = track(index);
    check_sample(t, sample);
    return lib4pm::sample_offset(t, sample);
}

// Sets up the cursors by walking the tables from the start, once; next_sample then moves them on
// step by step. A "ctts" or "stts" table that ends before the sample leaves its cursor at
// no_cursor.
sample_iterator mp4file::sample_iterator_at(size_t index, uint64_t sample) const
{
    const mp4track& t = track(index);
    sample_iterator it;
    it.track = index;
    it.sample = sample;

    uint64_t before = 0;
    for (size_t i = 0; i < t.ctts.size(); i++) {
        // before grows only by counts that sample has already passed, so this difference cannot
        // wrap.
        if (sample - before < t.ctts[i].count) {
            it.ctts_entry = i;
            it.ctts_index = sample - before;
            break;
        }
        before += t.ctts[i].count;
    }

    before = 0;
    uint64_t time = 0;
    for (size_t i = 0; i < t.stts.size(); i++) {
        if (sample - before < t.stts[i].count) {
            it.stts_entry = i;
            it.stts_index = sample - before;
            it.decode_time = time + it.stts_index * t.stts[i].delta;
            break;
        }
        before += t.stts[i].count;
        time += uint64_t(t.stts[i].count) * t.stts[i].delta;
    }

    chunk_position pos;
    locate_chunk(t, sample, pos);
    // Called for its exception alone: a chunk that the offset table does not list fails here, not
    // first in frame_info.
    chunk_offset(t, pos.chunk);
    it.stsc_entry = pos.stsc_entry;
    it.stsc_first_sample = pos.stsc_first_sample;
    it.chunk = pos.chunk;
    it.chunk_first_sample = pos.chunk_first_sample;
    it.chunk_byte_offset = sizes_between(t, pos.chunk_first_sample, sample);
    return it;
}

bool mp4file::next_sample(sample_iterator& it) const
{
    const mp4track& t = track(it.track);
    // At the last sample the iterator is left unchanged, so it still describes that sample.
    if (it.sample + 1 >= t.sample_count)
        return false;

    step_cursor(t.ctts, it.ctts_entry, it.ctts_index);
    // The delta belongs to the sample being left, so it is added before the "stts" cursor moves.
    // The other order would use the new sample's duration wherever a new entry begins.
    if (it.stts_entry != no_cursor)
        it.decode_time += t.stts[it.stts_entry].delta;
    step_cursor(t.stts, it.stts_entry, it.stts_index);

    // Also the size of the sample being left, so it is fetched before the number goes up.
    uint32_t left_size = sample_size(t, it.sample);
    it.sample++;
    // Resuming from the stored "stsc" entry spares the walk from the table's start.
    chunk_position pos{it.stsc_entry, it.stsc_first_sample, 0, 0};
    locate_chunk(t, it.sample, pos);
    it.stsc_entry = pos.stsc_entry;
    it.stsc_first_sample = pos.stsc_first_sample;
    // In a new chunk the byte offset is computed afresh; within the same one the size just left is
    // enough. From sample 2 of size 12 to sample 3 it goes from 0 to 12.
    if (pos.chunk != it.chunk) {
        chunk_offset(t, pos.chunk);
        it.chunk = pos.chunk;
        it.chunk_first_sample = pos.chunk_first_sample;
        it.chunk_byte_offset = sizes_between(t, pos.chunk_first_sample, it.sample);
    } else {
        it.chunk_byte_offset += left_size;
    }
    return true;
}

frame_info mp4file::frame_info(const sample_iterator& it) const
{
    const mp4track& t = track(it.track);
    lib4pm::frame_info f;
    f.duration = it.stts_entry != no_cursor ? t.stts[it.stts_entry].delta : 0;
    f.composition_offset = it.ctts_entry != no_cursor ? t.ctts[it.ctts_entry].offset : 0;
    // The decode time plus this sample's composition offset: 250 + 1000 gives 1250. Without a
    // "ctts" entry the two times are equal.
    f.presentation_time = it.decode_time + f.composition_offset;
    f.time_scale = t.time_scale;
    f.offset = chunk_offset(t, it.chunk) + it.chunk_byte_offset;
    f.size = sample_size(t, it.sample);
    return f;
}

uint32_t SampleTableAt(const mp4file& file, size_t track, uint64_t sample)
{
    const mp4track& t = file.track(track);
    check_sample(t, sample);
    return sample_size(t, sample);
}

// Reads one whole sample into the caller's buffer and returns its size. The reader is moved to the
// sample's position, so its earlier position is lost.
uint32_t SampleTableAt5(const mp4file& file, size_t track, uint64_t sample, file_reader& reader, void* buffer,
                        uint64_t capacity)
{
    const mp4track& t = file.track(track);
    check_sample(t, sample);
    uint32_t size = sample_size(t, sample);
    // Checked before the seek, so a refused call neither moves the reader nor writes to the
    // buffer. A buffer of exactly the sample's size is enough.
    if (size > capacity)
        throw exception("passed buffer too small");
    reader.seek(lib4pm::sample_offset(t, sample));
    if (reader.read(buffer, size) < size)
        throw exception("frame data incomplete");
    return size;
}

} // namespace lib4pm
