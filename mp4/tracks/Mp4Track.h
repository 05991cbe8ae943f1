// One track of an MP4 file: its sample description (codec, audio or picture
// parameters, decoder configuration) and its sample tables as read from
// "stbl", or rebuilt from the runs of a fragmented file.
#pragma once

#include <cstdint>
#include <vector>

namespace lib4pm {

class stream_reader;

// Codec kinds, from the sample entry type.
enum codec_kind : uint32_t {
    codec_none = 0,      // no sample description read yet
    codec_unknown = 1,
    codec_aac = 3,       // "mp4a"
    codec_ac3 = 4,       // "ac-3"
    codec_eac3 = 5,      // "ec-3"
    codec_alac = 6,      // "alac"
    codec_amr_nb = 7,    // "samr", "damr"
    codec_amr_wb = 8,    // "sawp"
    codec_twos = 9,      // 16-bit big-endian PCM
    codec_pcm = 10,      // type bytes 01 00 00 00
    codec_flac = 11,     // "fLaC"
    codec_mp4v = 14,
    codec_avc = 15,      // "avc1"
    codec_hevc = 16,     // "hvc1", "hev1"
    codec_text = 19,     // "text" (chapter titles)
};

uint32_t codec_kind_of(uint32_t sample_entry_type);
inline bool is_audio_kind(uint32_t kind) { return kind >= 3 && kind <= 11; }
inline bool is_video_kind(uint32_t kind) { return kind >= 14 && kind <= 16; }
// Audio without the two AMR kinds.
inline bool is_plain_audio_kind(uint32_t kind) { return is_audio_kind(kind) && kind != 7 && kind != 8; }

struct stts_entry {
    uint32_t count;
    uint32_t delta;
};

struct ctts_entry {
    uint32_t count;
    uint32_t offset;
};

struct stsc_entry {
    uint32_t first_chunk;        // 1-based
    uint32_t samples_per_chunk;
    uint32_t description_index;
};

class mp4track {
public:
    uint32_t codec = codec_none;
    uint32_t edit_media_time = 0;          // from a one-entry "elst"
    uint32_t edit_segment_duration = 0;
    uint32_t channels = 0;
    uint32_t bits_per_sample = 0;
    uint32_t sample_rate = 0;              // whole hertz
    uint8_t object_type = 0;               // "esds" object type indication
    uint32_t sample_count = 0;             // sum of the time-to-sample counts
    uint32_t constant_size = 0;            // 0: one size per sample below
    std::vector<uint32_t> sample_sizes;
    std::vector<stts_entry> stts;
    std::vector<stsc_entry> stsc;
    std::vector<uint64_t> chunk_offsets;   // absolute file positions
    std::vector<ctts_entry> ctts;
    std::vector<uint8_t> decoder_config;   // AudioSpecificConfig, "alac" payload or FLAC stream header
    uint8_t stream_priority = 0;
    uint32_t max_bitrate = 0;
    uint32_t avg_bitrate = 0;
    uint32_t time_scale = 0;               // "mdhd"; never 0 in a kept track
    uint64_t duration = 0;                 // "mdhd"; all ones = unknown
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> sync_samples;    // 0-based, strictly increasing
    std::vector<uint8_t> esds;             // raw "esds" payload without version and flags
    uint32_t chapter_track = 0;            // "tref"/"chap" reference, 0 = none
    uint32_t track_id = 0;                 // "tkhd"; 0 when the track had none
    bool stts_read = false;

    // Total bytes of all samples (64-bit).
    uint64_t total_bytes() const;
};

// Records handed to callers.
struct audio_info {
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint32_t avg_bitrate = 0;
    uint32_t bits_per_sample = 0;
    uint32_t time_scale = 0;
    uint32_t sample_count = 0;
    uint32_t max_bitrate = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t duration = 0;
};

struct frame_info {
    uint32_t duration = 0;
    uint64_t presentation_time = 0;   // media time-scale units
    uint32_t composition_offset = 0;
    uint32_t time_scale = 0;
    uint64_t offset = 0;              // file position
    uint32_t size = 0;
};

constexpr uint64_t no_cursor = UINT64_MAX;

// Sequential access to the samples of one track without repeating the table
// walks for every sample.
struct sample_iterator {
    uint64_t sample = 0;
    uint64_t track = 0;
    uint64_t ctts_entry = no_cursor;
    uint64_t ctts_index = no_cursor;
    uint64_t stts_entry = no_cursor;
    uint64_t stts_index = no_cursor;
    uint64_t decode_time = 0;
    uint64_t chunk_byte_offset = 0;   // of the current sample inside its chunk
    uint64_t stsc_entry = 0;
    uint64_t stsc_first_sample = 0;
    uint64_t chunk = 0;               // 1-based
    uint64_t chunk_first_sample = 0;
};

// One sample of a fragment run.
struct fragment_sample {
    uint64_t offset;
    uint32_t size;
    uint32_t duration;
};

using fragment_run = std::vector<fragment_sample>;

// Parsers of the "stbl" children and the sample description, called after
// the load-mask filter; `load_mask` is the file's.
void read_stsd(mp4track& track, stream_reader& reader, uint64_t size, uint32_t load_mask);
void read_esds(mp4track& track, stream_reader& reader, uint64_t size);
void read_audio_specific_config(mp4track& track);
void read_sample_table_box(mp4track& track, stream_reader& reader, uint32_t type, uint64_t size, uint32_t load_mask);

// Replaces the tables of a track with the runs of a fragmented file.
void merge_fragment_runs(mp4track& track, const std::vector<fragment_run>& runs);
// Completes a track after the scan (duration from the tables, PCM channels).
void fix_up_track(mp4track& track);

// Sample location (all arithmetic 64-bit).
struct chunk_position {
    uint64_t stsc_entry = 0;
    uint64_t stsc_first_sample = 0;
    uint64_t chunk = 0;
    uint64_t chunk_first_sample = 0;
};
// Finds the chunk of sample n, walking "stsc" from the cursor in `pos`
// (whose entry's first sample must not lie beyond n).
void locate_chunk(const mp4track& track, uint64_t n, chunk_position& pos);
// Where every chunk of a track without chunk offsets is taken to start.
constexpr uint64_t implied_chunk_offset = 8;
uint64_t chunk_offset(const mp4track& track, uint64_t chunk);
// Bytes of the samples [first, end) of the track.
uint64_t sizes_between(const mp4track& track, uint64_t first, uint64_t end);
uint32_t sample_size(const mp4track& track, uint64_t n);
uint64_t sample_offset(const mp4track& track, uint64_t n);

} // namespace lib4pm
