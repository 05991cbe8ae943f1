// The parsed model of one MP4 file (M4A, M4B, MP4): tracks with their sample
// tables, the movie header, the tags and cover art of "ilst", and the chapter
// list the program shows.  Built once by open from a file_reader, then
// queried; the tag writer may change tags, art and chapters afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "mp4/model/Mp4Tags.h"
#include "mp4/stream/Mp4Stream.h"
#include "mp4/tracks/Mp4Track.h"

namespace lib4pm {

// Parts of the file open reads.
enum : uint32_t {
    load_tables = 0x01,        // sample-to-chunk, chunk offsets, sync samples (and video composition offsets)
    load_tags = 0x02,          // tag items
    load_cover_art = 0x08,
    load_audio = 0x10,         // sample descriptions and tables of audio tracks
    load_video = 0x20,         // those of video tracks
    load_raw_items = 0x40,     // keep unrecognised tag items as raw items
    load_everything = 0xFFFFFFFF,
};

// Defaults of a fragmented track ("trex").
struct track_defaults {
    uint32_t track_id = 0;
    uint32_t description_index = 0;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

// Tags read while "meta" is parsed, copied into the model after the scan.
struct staged_tags {
    bool read = false;
    tag_map tags;
    cover_art_list cover_art;
    std::vector<raw_item> raw_items;
};

constexpr uint64_t ticks_per_second = 10000000;

class mp4file {
public:
    uint32_t load_mask = 0;
    uint64_t moov_offset = 0;       // first byte of the "moov" header
    uint64_t moov_size = 0;         // total length, header included
    uint64_t scanned_length = 0;    // declared lengths of all top-level boxes
    uint64_t modification_time = 0;
    uint64_t creation_time = 0;
    uint32_t time_scale = 0;        // movie ("mvhd")
    uint64_t duration = 0;
    std::vector<std::shared_ptr<mp4track>> tracks;   // index = track number
    std::vector<track_defaults> defaults;
    std::map<uint32_t, std::vector<fragment_run>> fragments;   // by track ID
    chapter_list chapters;          // the list the program shows
    tag_map tags;                   // file tags
    cover_art_list cover_art;
    staged_tags staged;
    chapter_list track_chapters;    // from a QuickTime chapter track
    chapter_list chpl_chapters;     // from "chpl"

    mp4file();
    ~mp4file();

    // Builds the model; throws the lib4pm::exception family.  After a throw
    // the model is partly filled and is to be discarded.
    void open(file_reader& reader, bool seekable, uint32_t mask);
    void parse_top_level(bool seekable, file_reader& reader);

    // Steps of open, also used by the tag writer.
    void merge_fragments();
    void determine_duration();
    void read_chapter_track(file_reader& reader);
    void build_chapter_list();

    // Tracks.  A track index at or beyond track_count() throws
    // exception_out_of_range.
    size_t track_count() const { return tracks.size(); }
    mp4track& track(size_t index);
    const mp4track& track(size_t index) const;
    bool find_track(uint32_t kind, size_t& index) const;
    uint32_t track_codec(size_t index) const;
    uint8_t track_object_type(size_t index) const;
    audio_info track_audio_info(size_t index) const;
    void get_decoder_config(size_t index, std::vector<uint8_t>& out) const;
    // Sample holding `time` (media time-scale units) and the time left into it.
    uint32_t time_to_sample(size_t index, uint64_t time, uint64_t& remainder) const;
    uint64_t sample_offset(size_t index, uint64_t sample) const;
    sample_iterator sample_iterator_at(size_t index, uint64_t sample) const;
    bool next_sample(sample_iterator& it) const;
    lib4pm::frame_info frame_info(const sample_iterator& it) const;

    // Shown chapters (times in 100-nanosecond ticks or seconds).  A chapter
    // index out of range throws exception_out_of_range.
    size_t chapter_count() const { return chapters.items.size(); }
    uint64_t chapter_start(size_t n) const;
    double chapter_start_seconds(size_t n) const;
    // Start of the next chapter, or the list's end; an unknown end throws
    // "Incomplete chapter information".
    uint64_t chapter_end(size_t n) const;
    double chapter_end_seconds(size_t n) const;
    void chapter_range(size_t n, double& start, double& end) const;
    void chapters_range(double& start, double& end) const;
    tag_map& chapter_tags(size_t n);
    const tag_map& chapter_tags(size_t n) const;
    void set_chapter_tags(size_t n, const tag_map& map);
    void set_chapter_count(size_t count);
    void set_chapter_start(size_t n, uint64_t ticks);
    void set_chapter_start_seconds(size_t n, double seconds);
    tag_map& file_tags() { return tags; }
    const tag_map& file_tags() const { return tags; }
    void set_file_tags(const tag_map& map) { tags = map; }
    // Edit-list start and end of a track in seconds; (0, 0) without a time scale.
    void track_edit_range(size_t index, double& start, double& end) const;

private:
    chapter& checked_chapter(size_t n);
    const chapter& checked_chapter(size_t n) const;
};

// Size of sample `sample` of a track.
uint32_t SampleTableAt(const mp4file& file, size_t track, uint64_t sample);
// Reads sample `sample` into buffer (capacity `capacity`) and returns its size.
uint32_t SampleTableAt5(const mp4file& file, size_t track, uint64_t sample, file_reader& reader, void* buffer,
                        uint64_t capacity);

// 100-nanosecond ticks of `value` units of `scale` per second, rounded to
// nearest; a scale of 0 throws exception_invalid_timescale.  Saturates below
// unknown_time instead of wrapping.
uint64_t ticks(uint64_t value, uint32_t scale);

// Payload of the "udta" box inside "moov" (empty when there is none).
std::vector<uint8_t> extract_udta(file_reader& reader, bool seekable);
// Payload of the "moov" box.
std::vector<uint8_t> read_moov_payload(file_reader& reader, bool seekable);

} // namespace lib4pm
