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
    // The sample tables (time-to-sample, sizes, sample-to-chunk, chunk
    // offsets, sync samples, composition offsets) of the tracks whose kind
    // is read: what decoding needs.  Without them a track has its
    // description, time scale and duration (the time-to-sample table is read
    // only when the media header gives no duration), no sample count.
    load_tables = 0x01,
    load_tags = 0x02,          // tag items
    load_chapters = 0x04,      // the "chpl" list and the titles of a chapter track
    load_cover_art = 0x08,
    load_audio = 0x10,         // sample descriptions (and with load_tables the tables) of audio tracks
    load_video = 0x20,         // those of video tracks
    load_raw_items = 0x40,     // keep unrecognised tag items as raw items
    // What a library scan reads: every tag item and picture, the audio
    // properties and the duration; no sample table, no chapter.
    load_tags_and_properties = load_tags | load_cover_art | load_raw_items | load_audio,
    // What a tag writer needs read, so that no item is lost.
    load_for_tag_write = load_tags | load_cover_art | load_raw_items | load_chapters,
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
    // Part of the "meta" could not be read (an item or the framing was
    // damaged): what was read is not the whole tag, so it is not written back.
    bool damaged = false;
    tag_map tags;
    cover_art_list cover_art;
    std::vector<raw_item> raw_items;
};

constexpr uint64_t ticks_per_second = 10000000;

// A chapter title is a line of text; a chapter-track sample claiming more is
// damaged and must not make us read (or allocate) its whole claimed size.
constexpr uint32_t max_chapter_sample = 64 * 1024;
// More samples than any chapter list holds: a damaged table, whose
// thousands of entries must not each become a chapter.
constexpr uint64_t max_chapter_samples = 4096;

class temporary_file_server;
struct rewrite_options;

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
    // A chapter track was read into track_chapters.  Emptying them then
    // tells the writers to stop referring to that track.
    bool track_chapters_read = false;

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
    // Index of the track a "tref"/"chap" reference names (by track ID, else
    // by position), or track_count() when there is none.
    size_t chapter_track_index(uint32_t reference) const;

    // ---- Writing the model's tags and chapters back (mp4/writer/Mp4ModelWriter.cpp).
    // The file is the one the model was opened from (with every part of the
    // tags loaded); its "moov" is rebuilt with the model's tags, pictures and
    // chapters and placed as the tag writer places one, so a write that
    // fails or is killed leaves the old file or a file that opens with the
    // old or the new tags and the same samples.  After a failure the model
    // is to be opened again.

    // Edit flags of the writers.
    enum : uint32_t {
        // Refill what is written from the model: the tags (below), the
        // pictures from cover_art, the "chpl" list from the shown chapters.
        edit_refill = 1,
        // With edit_refill: the tags are the file tags as they are; without
        // it, the items every shown chapter holds with equal values, which
        // then also become the file tags.
        edit_file_tags = 4,
    };
    // The new "moov" after the media: into free space there or appended.
    void write_tags_in_place(file_reader_writer& file, uint32_t edit_flags);
    // The new "moov" before the media: into free space there, or the whole
    // file rewritten into a temporary file of `server`, which is returned
    // (null when the file was changed in place).  The model's chunk offsets
    // follow the new layout.
    file_reader_writer* write_tags_rewrite(file_reader_writer& file, temporary_file_server& server,
                                           uint32_t edit_flags, const rewrite_options* options = nullptr);
    // The unchanged "moov" put before the media (flag relayout_optimize:
    // a rewrite without padding).
    file_reader_writer* relayout(file_reader_writer& file, temporary_file_server& server, uint32_t flags);
    // The new "moov" payload: the file's children with every "trak" through
    // tag_write_filter_trak, the movie and media header times the caller
    // changed, and a new "udta" ("meta" from the staged tags, "chpl") last.
    membuffer build_moov_payload(file_reader& file);
    // Appends the "trak" box of a payload without the free space inside its
    // sample entries and, once the chapter-track chapters were emptied,
    // without "chap" references.  A track that does not parse is copied.
    void tag_write_filter_trak(stream_reader& reader, uint64_t size, membuffer& out);
    // The next write leaves out the other children of "udta", the "chpl"
    // box, every child of audio sample entries other than their decoder
    // configuration, and the chapter track: its references go and its text
    // samples are overwritten with zeros.
    void set_minimal_write() { minimal_write = true; }

    // Keeps only the single-valued file tags, without the ReplayGain values
    // and "iTunNORM" (loudness measured on the audio as it was).
    void keep_single_valued_tags();
    // Keeps only the single-valued "iTunSMPB", "tool" and "codec" items.
    void keep_encoder_tags();

private:
    bool minimal_write = false;
    // The movie times the write being built puts into "mvhd" and "mdhd":
    // those the caller changed in the model.
    struct time_change {
        bool creation = false;
        bool modification = false;
    } time_changes;

    void check_writable(file_reader& file, bool tags) const;
    void refill_staged(uint32_t edit_flags);
    std::vector<size_t> chapter_text_tracks() const;
    void zero_samples(file_reader_writer& file, const std::vector<size_t>& text_tracks);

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
// Payload of the "moov" box.  `spare` bytes of capacity are set aside past
// it for a caller that appends to the payload (no second copy on growth).
std::vector<uint8_t> read_moov_payload(file_reader& reader, bool seekable, uint64_t spare = 0);

} // namespace lib4pm
