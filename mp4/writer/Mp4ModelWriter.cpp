// The model-based tag writer: the "moov" of a file rebuilt from the file
// model (its tags, pictures, chapters and movie times) and put back into the
// file through the same steps as the tag writer's, so that a failure or a
// kill at any moment leaves a file that opens with the old or the new tags.
#include <algorithm>
#include <utility>

#include "mp4/itunes/Mp4Meta.h"
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/stream/Mp4Text.h"
#include "mp4/writer/Mp4Layout.h"
#include "mp4/writer/Mp4Rewrite.h"
#include "mp4/writer/Mp4TagWriter.h"

namespace lib4pm {

namespace {

// The "chpl" count is one byte for other readers.
constexpr size_t kMaxChplChapters = 255;
constexpr size_t kMaxChplTitle = 255;

std::vector<uint8_t> read_payload(stream_reader& reader, uint64_t size)
{
    reader.require(size);
    std::vector<uint8_t> bytes(size);
    reader.read_exact(bytes.data(), size);
    return bytes;
}

void put_box(membuffer& out, uint32_t type, const membuffer& payload)
{
    write_box(out, type, payload.bytes(), payload.used);
}

void put_box(membuffer& out, uint32_t type, const std::vector<uint8_t>& payload)
{
    write_box(out, type, payload.data(), payload.size());
}

bool is_padding(uint32_t type) { return type == fourcc("free") || type == fourcc("skip"); }

// Creation and modification time of an "mvhd" or "mdhd" payload (versions 0
// and 1); false for any other form.
bool header_times(const std::vector<uint8_t>& p, uint64_t& creation, uint64_t& modification)
{
    if (p.size() >= 20 && p[0] == 1) {
        creation = load_u64be(&p[4]);
        modification = load_u64be(&p[12]);
        return true;
    }
    if (p.size() >= 12 && p[0] == 0) {
        creation = load_u32be(&p[4]);
        modification = load_u32be(&p[8]);
        return true;
    }
    return false;
}

// A version-0 header keeps a time that needs more than 32 bits as it was.
void set_header_times(std::vector<uint8_t>& p, const uint64_t* creation, const uint64_t* modification)
{
    if (p.size() >= 20 && p[0] == 1) {
        if (creation)
            store_u64be(&p[4], *creation);
        if (modification)
            store_u64be(&p[12], *modification);
    } else if (p.size() >= 12 && p[0] == 0) {
        if (creation && *creation <= UINT32_MAX)
            store_u32be(&p[4], uint32_t(*creation));
        if (modification && *modification <= UINT32_MAX)
            store_u32be(&p[8], uint32_t(*modification));
    }
}

struct child_box {
    uint32_t type;
    size_t start;   // of the header
    size_t size;    // whole box
};

// The boxes of bytes [from, end) of a sample entry; false unless they fill it
// exactly (then the entry is not touched).
bool entry_children(const std::vector<uint8_t>& e, size_t from, std::vector<child_box>& out)
{
    size_t at = from;
    while (at < e.size()) {
        const size_t left = e.size() - at;
        if (left < 8)
            return false;
        uint64_t size = load_u32be(&e[at]);
        uint64_t header = 8;
        if (size == 1) {
            if (left < 16)
                return false;
            size = load_u64be(&e[at + 8]);
            header = 16;
        }
        if (size < header || size > left)
            return false;
        out.push_back({load_u32be(&e[at + 4]), at, size_t(size)});
        at += size;
    }
    return true;
}

// The children an audio sample entry needs in the minimal form: its decoder
// configuration ("esds", "alac", "dfLa", "dac3", "dec3", or the QuickTime
// "wave" that holds one).
bool decoder_box(uint32_t type)
{
    for (const char* t : {"esds", "alac", "dfLa", "dac3", "dec3", "wave"})
        if (load_u32be(reinterpret_cast<const uint8_t*>(t)) == type)
            return true;
    return false;
}

// One sample entry of "stsd", without its free space (and in the minimal form
// with only the decoder configuration of an audio entry).  Entries of a
// form not known here are copied.
void filter_sample_entry(uint32_t type, const std::vector<uint8_t>& e, bool minimal, membuffer& out)
{
    const uint32_t kind = codec_kind_of(type);
    size_t fixed = 0;
    if (is_audio_kind(kind) && e.size() >= 28) {
        // The sound description's version decides how long its fields are.
        const uint16_t version = load_u16be(&e[8]);
        fixed = version == 0 ? 28 : version == 1 ? 44 : version == 2 ? 64 : 0;
    } else if (is_video_kind(kind)) {
        fixed = 78;
    }
    std::vector<child_box> children;
    if (!fixed || e.size() < fixed || !entry_children(e, fixed, children)) {
        put_box(out, type, e);
        return;
    }
    membuffer entry;
    entry.write(e.data(), fixed);
    for (const child_box& c : children) {
        if (is_padding(c.type) || (minimal && is_audio_kind(kind) && !decoder_box(c.type)))
            continue;
        entry.write(e.data() + c.start, c.size);
    }
    put_box(out, type, entry);
}

void filter_stsd(stream_reader& reader, uint64_t size, bool minimal, membuffer& out)
{
    const std::vector<uint8_t> bytes = read_payload(reader, size);
    if (bytes.size() < 8) {
        put_box(out, fourcc("stsd"), bytes);
        return;
    }
    membuffer stsd;
    stsd.write(bytes.data(), 8);   // version, flags, entry count
    stream_reader_mem r(bytes.data() + 8, bytes.size() - 8);
    uint64_t at = 0;
    while (at < r.size) {
        // Sample entry types may hold control characters (PCM).
        box_header h = read_child_header(r, r.size - at, box_allow_control);
        stream_reader_atom entry(r, h.payload);
        filter_sample_entry(h.type, read_payload(entry, h.payload), minimal, stsd);
        at += h.header_length + h.payload;
    }
    put_box(out, fourcc("stsd"), stsd);
}

// The text of a chapter's "title" when it holds exactly one, cut to what
// "chpl" stores without splitting a character.
std::string_view chpl_title(const chapter& c)
{
    auto it = c.tags.find(std::string_view("title"));
    if (it == c.tags.end() || it->second.values.size() != 1 || !it->second.values[0])
        return {};
    std::string_view t = *it->second.values[0];
    if (t.size() > kMaxChplTitle) {
        size_t n = kMaxChplTitle;
        while (n > 0 && (uint8_t(t[n]) & 0xC0) == 0x80)
            n--;
        t = t.substr(0, n);
    }
    return t;
}

void write_chpl(const chapter_list& list, membuffer& out)
{
    const size_t n = std::min(list.items.size(), kMaxChplChapters);
    membuffer chpl;
    chpl.write_u8(1);
    chpl.write_u32be(uint32_t(0));
    chpl.write_u32be(uint32_t(n));
    for (size_t i = 0; i < n; i++) {
        const std::string_view title = chpl_title(list.items[i]);
        chpl.write_u64be(list.items[i].start);
        chpl.write_u8(uint8_t(title.size()));
        chpl.write(title.data(), title.size());
    }
    put_box(out, fourcc("chpl"), chpl);
}

// Loudness measured on the audio as it was.
const char* const kMeasured[] = {"replaygain_album_gain", "replaygain_album_peak", "replaygain_track_gain",
                                 "replaygain_track_peak", "iTunNORM"};

// Minimal mode holds for one write, whatever its outcome.
struct minimal_scope {
    bool& flag;
    ~minimal_scope() { flag = false; }
};

} // namespace

// ---------------------------------------------------------------- the new "moov"

void mp4file::tag_write_filter_trak(stream_reader& reader, uint64_t size, membuffer& out)
{
    const std::vector<uint8_t> bytes = read_payload(reader, size);
    const bool drop_chapters = minimal_write || (track_chapters_read && track_chapters.items.empty());
    const uint64_t* creation = time_changes.creation ? &creation_time : nullptr;
    const uint64_t* modification = time_changes.modification ? &modification_time : nullptr;
    membuffer trak;
    try {
        stream_reader_mem r(bytes.data(), bytes.size());
        walk_boxes(
            [&](stream_reader& child, uint32_t type, uint64_t n) {
                if (type == fourcc("tref") && drop_chapters) {
                    membuffer tref;
                    walk_boxes(
                        [&](stream_reader& c, uint32_t t, uint64_t m) {
                            if (t != fourcc("chap"))
                                copy_box(tref, c, m, t);
                        },
                        child, n);
                    if (tref.used)
                        put_box(trak, type, tref);
                    return;
                }
                if (type != fourcc("mdia")) {
                    copy_box(trak, child, n, type);
                    return;
                }
                membuffer mdia;
                walk_boxes(
                    [&](stream_reader& c, uint32_t t, uint64_t m) {
                        if (t == fourcc("mdhd")) {
                            std::vector<uint8_t> p = read_payload(c, m);
                            set_header_times(p, creation, modification);
                            put_box(mdia, t, p);
                        } else if (t == fourcc("minf")) {
                            membuffer minf;
                            walk_boxes(
                                [&](stream_reader& d, uint32_t u, uint64_t k) {
                                    if (u != fourcc("stbl")) {
                                        copy_box(minf, d, k, u);
                                        return;
                                    }
                                    membuffer stbl;
                                    walk_boxes(
                                        [&](stream_reader& e, uint32_t v, uint64_t j) {
                                            if (v == fourcc("stsd"))
                                                filter_stsd(e, j, minimal_write, stbl);
                                            else
                                                copy_box(stbl, e, j, v);
                                        },
                                        d, k);
                                    put_box(minf, u, stbl);
                                },
                                c, m);
                            put_box(mdia, t, minf);
                        } else {
                            copy_box(mdia, c, m, t);
                        }
                    },
                    child, n);
                put_box(trak, type, mdia);
            },
            r, bytes.size());
    } catch (const exception&) {
        // What does not parse here is not the writer's to change.
        put_box(out, fourcc("trak"), bytes);
        return;
    }
    put_box(out, fourcc("trak"), trak);
}

membuffer mp4file::build_moov_payload(file_reader& file)
{
    const std::vector<uint8_t> old = read_moov_payload(file, true);

    // The times the file's movie header holds: the model's differ only where
    // the caller set them.
    time_changes = time_change();
    stream_reader_mem probe(old.data(), old.size());
    walk_boxes(
        [&](stream_reader& r, uint32_t type, uint64_t size) {
            uint64_t c = 0, m = 0;
            if (type == fourcc("mvhd") && header_times(read_payload(r, size), c, m)) {
                time_changes.creation = c != creation_time;
                time_changes.modification = m != modification_time;
            }
        },
        probe, old.size());
    const uint64_t* creation = time_changes.creation ? &creation_time : nullptr;
    const uint64_t* modification = time_changes.modification ? &modification_time : nullptr;

    membuffer out;
    out.data.reserve(old.size() + 4096);
    membuffer kept;   // children of the old "udta" that stay
    bool meta_seen = false;
    stream_reader_mem r(old.data(), old.size());
    walk_boxes(
        [&](stream_reader& child, uint32_t type, uint64_t size) {
            if (type == fourcc("udta")) {
                if (minimal_write)
                    return;
                walk_boxes(
                    [&](stream_reader& c, uint32_t t, uint64_t n) {
                        // The first "meta" is the one the model read and
                        // writes anew; a later one is not the model's.
                        if (t == fourcc("meta") && !meta_seen) {
                            meta_seen = true;
                            return;
                        }
                        if (t != fourcc("chpl") && t != fourcc("tags"))
                            copy_box(kept, c, n, t);
                    },
                    child, size);
            } else if (type == fourcc("trak")) {
                tag_write_filter_trak(child, size, out);
            } else if (type == fourcc("mvhd")) {
                std::vector<uint8_t> p = read_payload(child, size);
                set_header_times(p, creation, modification);
                put_box(out, type, p);
            } else {
                copy_box(out, child, size, type);
            }
        },
        r, old.size());

    membuffer udta;
    udta.write(kept);
    membuffer meta;
    build_meta(staged, meta);
    put_box(udta, fourcc("meta"), meta);
    if (!minimal_write && !chpl_chapters.items.empty())
        write_chpl(chpl_chapters, udta);
    put_box(out, fourcc("udta"), udta);
    return out;
}

// ---------------------------------------------------------------- what is written

void mp4file::check_writable(file_reader& file, bool tags) const
{
    if (tags) {
        // Items the model did not keep would be lost.
        if ((load_mask & load_for_tag_write) != load_for_tag_write)
            throw exception("the tags were not read whole, they cannot be written");
        if (staged.damaged)
            throw exception("the file's tags are damaged, they are not replaced");
        if (minimal_write && !(load_mask & load_tables))
            throw exception("the chapter track was not read, it cannot be cleared");
    }
    // The model must describe this file: its "moov" is where it was read.
    const file_layout layout = scan_layout(file);
    for (const top_box& b : layout.boxes) {
        if (b.type != fourcc("moov"))
            continue;
        if (b.position != moov_offset || b.size != moov_size)
            throw exception("the file changed since it was read");
        return;
    }
    throw exception("moov box not found");
}

void mp4file::refill_staged(uint32_t edit_flags)
{
    tag_map written;
    if ((edit_flags & edit_file_tags) || chapters.items.empty()) {
        written = tags;
    } else {
        written = chapters.items.front().tags;
        std::erase_if(written, [&](const auto& item) {
            for (const chapter& c : chapters.items) {
                auto it = c.tags.find(item.first);
                if (it == c.tags.end() || it->second != item.second)
                    return true;
            }
            return false;
        });
        // The chapter number and count the shown list gives several
        // chapters are no tags of the file.
        for (const char* key : {"track", "totaltracks"}) {
            if (chapters.items.size() < 2)
                break;
            auto it = written.find(std::string_view(key));
            auto file_item = tags.find(std::string_view(key));
            if (it != written.end() && (file_item == tags.end() || file_item->second != it->second))
                written.erase(it);
        }
        tags = written;
    }
    staged.tags = written;
    staged.cover_art = cover_art;
    staged.read = true;

    // A file without chapters shows one spanning it, which is no chapter to
    // write; chapters that were read, or were made, are.
    if (chapters.items.size() >= 2 || !chpl_chapters.items.empty() || !track_chapters.items.empty()) {
        chpl_chapters.items.clear();
        for (const chapter& c : chapters.items) {
            chapter written_chapter;
            written_chapter.start = c.start;
            const std::string_view title = chpl_title(c);
            if (!title.empty())
                written_chapter.tags.emplace(make_shared_string("title"), single_value_item(title));
            chpl_chapters.items.push_back(std::move(written_chapter));
        }
    }
}

std::vector<size_t> mp4file::chapter_text_tracks() const
{
    std::vector<size_t> out;
    for (const auto& t : tracks) {
        const size_t index = chapter_track_index(t->chapter_track);
        if (index < tracks.size() && std::find(out.begin(), out.end(), index) == out.end())
            out.push_back(index);
    }
    return out;
}

void mp4file::zero_samples(file_reader_writer& file, const std::vector<size_t>& text_tracks)
{
    if (text_tracks.empty())
        return;
    const file_layout layout = scan_layout(file);
    auto in_media = [&](uint64_t at, uint64_t n) {
        for (const top_box& b : layout.boxes)
            if (b.type == fourcc("mdat") && at >= b.position + b.header_length && at <= b.position + b.size &&
                n <= b.position + b.size - at)
                return true;
        return false;
    };
    bool written = false;
    for (size_t index : text_tracks) {
        // Only text samples that lie inside the media and that no other
        // track shares are chapter titles to clear.
        const mp4track& t = track(index);
        if (t.codec != codec_text || !t.sample_count || t.sample_count > max_chapter_samples)
            continue;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        try {
            sample_iterator it = sample_iterator_at(index, 0);
            do {
                const lib4pm::frame_info f = frame_info(it);
                if (!f.size || f.size > max_chapter_sample || !in_media(f.offset, f.size))
                    throw exception("not a chapter title");
                ranges.emplace_back(f.offset, f.offset + f.size);
            } while (next_sample(it));
            std::sort(ranges.begin(), ranges.end());
            for (size_t other = 0; other < tracks.size(); other++) {
                if (other == index || !tracks[other]->sample_count)
                    continue;
                sample_iterator it2 = sample_iterator_at(other, 0);
                do {
                    const lib4pm::frame_info f = frame_info(it2);
                    const uint64_t end = f.offset + f.size;
                    auto next = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(f.offset, UINT64_MAX));
                    if ((next != ranges.end() && next->first < end && f.size) ||
                        (next != ranges.begin() && std::prev(next)->second > f.offset && f.size))
                        throw exception("shared with another track");
                } while (next_sample(it2));
            }
        } catch (const exception&) {
            continue;
        }
        for (const auto& [begin, end] : ranges) {
            file.seek(begin);
            file.write_zeros(end - begin);
        }
        written = true;
    }
    if (written)
        file.flush();
}

void mp4file::write_tags_in_place(file_reader_writer& file, uint32_t edit_flags)
{
    minimal_scope scope{minimal_write};
    check_writable(file, true);
    const std::vector<size_t> text = minimal_write ? chapter_text_tracks() : std::vector<size_t>();
    if (edit_flags & edit_refill)
        refill_staged(edit_flags);
    if (minimal_write) {
        track_chapters.items.clear();
        chpl_chapters.items.clear();
    }
    const membuffer moov = build_moov_payload(file);
    const uint64_t at = write_moov_at_end(file, moov.bytes(), moov.used);
    moov_offset = at;
    moov_size = moov_box_size(moov.used);
    scanned_length = scan_layout(file).data_end;
    zero_samples(file, text);
    build_chapter_list();
}

file_reader_writer* mp4file::write_tags_rewrite(file_reader_writer& file, temporary_file_server& server,
                                                uint32_t edit_flags, const rewrite_options* options)
{
    minimal_scope scope{minimal_write};
    check_writable(file, true);
    const std::vector<size_t> text = minimal_write ? chapter_text_tracks() : std::vector<size_t>();
    if (edit_flags & edit_refill)
        refill_staged(edit_flags);
    if (minimal_write) {
        track_chapters.items.clear();
        chpl_chapters.items.clear();
    }
    membuffer moov = build_moov_payload(file);
    file_reader_writer* out = replace_moov(this, file, server, 0, std::move(moov.data), options);
    // Before a rewrite is put in place, or after the new "moov" stopped
    // naming the chapter track.
    zero_samples(out ? *out : file, text);
    build_chapter_list();
    return out;
}

file_reader_writer* mp4file::relayout(file_reader_writer& file, temporary_file_server& server, uint32_t flags)
{
    check_writable(file, false);
    std::vector<uint8_t> moov = read_moov_payload(file, true);
    return replace_moov(this, file, server, flags, std::move(moov), nullptr);
}

// ---------------------------------------------------------------- model edits

void mp4file::keep_single_valued_tags()
{
    std::erase_if(tags, [](const auto& item) {
        if (item.second.multi)
            return true;
        for (const char* name : kMeasured)
            if (equal_nocase(*item.first, name))
                return true;
        return false;
    });
}

void mp4file::keep_encoder_tags()
{
    std::erase_if(tags, [](const auto& item) {
        return item.second.multi ||
               !(equal_nocase(*item.first, "iTunSMPB") || equal_nocase(*item.first, "tool") ||
                 equal_nocase(*item.first, "codec"));
    });
}

} // namespace lib4pm
