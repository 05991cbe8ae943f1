#include "mp4/model/Mp4File.h"

#include "mp4/model/Mp4Parsers.h"

namespace lib4pm {

mp4file::mp4file() = default;
mp4file::~mp4file() = default;

void mp4file::open(file_reader& reader, bool seekable, uint32_t mask)
{
    if (seekable)
        reader.seek(0);
    load_mask = mask;
    parse_top_level(seekable, reader);
    merge_fragments();
    determine_duration();
    if (seekable)
        read_chapter_track(reader);
    if (staged.read) {
        tags.clear();
        cover_art.clear();
        copy_tags(tags, staged.tags);
        cover_art = staged.cover_art;
    }
    build_chapter_list();
}

void mp4file::parse_top_level(bool seekable, file_reader& reader)
{
    uint64_t position = 0;
    bool moov_seen = false;
    bool mdat_seen = false;
    box_header h;
    while (read_box_header(reader, box_tolerate_id3v1, h)) {
        uint64_t total = h.header_length + h.payload;
        scanned_length += total;
        if (h.type == fourcc("moof")) {
            parser_moof p(position, reader, *this);
            walk_boxes(p, reader, h.payload);
        } else if (h.type == fourcc("moov") && !moov_seen) {
            // Only the first "moov" counts, as for other readers: a tag
            // writer killed between putting a new one in and freeing the old
            // one leaves two, each describing the same media.
            moov_offset = position;
            moov_size = total;
            parser_moov p(*this);
            walk_boxes(p, reader, h.payload);
            moov_seen = true;
        } else {
            if (h.type == fourcc("mdat")) {
                // A stream cannot come back for a "moov" behind its media.
                if (!seekable) {
                    if (moov_seen)
                        return;
                    throw exception("attempting to stream a non-optimized file");
                }
                mdat_seen = true;
            }
            try {
                reader.skip_exact(h.payload);
            } catch (const exception_truncation&) {
                // Cut short inside or after the media: what was read stands.
                if (!mdat_seen)
                    throw;
                if (moov_seen)
                    return;
                throw exception("moov box not found");
            }
        }
        position += total;
    }
    if (!moov_seen)
        throw exception("moov box not found");
}

void mp4file::merge_fragments()
{
    // Runs belong to the track whose "tkhd" carries their track ID; a run of
    // a track that is not in the model is dropped.
    for (const auto& [id, runs] : fragments) {
        for (const auto& t : tracks) {
            if (t->track_id == id) {
                merge_fragment_runs(*t, runs);
                break;
            }
        }
    }
    fragments.clear();
    defaults.clear();
}

std::vector<uint8_t> extract_udta(file_reader& reader, bool seekable)
{
    if (seekable)
        reader.seek(0);
    box_header h;
    for (;;) {
        if (!read_box_header(reader, box_tolerate_id3v1, h))
            throw exception("moov box not found");
        if (h.type == fourcc("mdat") && !seekable)
            throw exception("attempting to stream a non-optimized file");
        if (h.type == fourcc("moov")) {
            std::vector<uint8_t> result;
            bool udta_seen = false;
            walk_boxes(
                [&](stream_reader& r, uint32_t type, uint64_t size) {
                    if (type != fourcc("udta"))
                        return;
                    if (udta_seen)
                        throw exception("duplicate udta box");
                    udta_seen = true;
                    r.require(size);
                    result.resize(size);
                    r.read_exact(result.data(), size);
                },
                reader, h.payload);
            return result;
        }
        reader.skip_exact(h.payload);
    }
}

std::vector<uint8_t> read_moov_payload(file_reader& reader, bool seekable)
{
    if (seekable)
        reader.seek(0);
    std::vector<uint8_t> result;
    bool moov_read = false;
    bool mdat_seen = false;
    box_header h;
    while (read_box_header(reader, box_tolerate_id3v1, h)) {
        if (h.type == fourcc("mdat")) {
            if (!seekable) {
                if (moov_read)
                    return result;
                throw exception("attempting to stream a non-optimized file");
            }
            mdat_seen = true;
        }
        // The first "moov" counts (see mp4file::parse_top_level).
        if (h.type == fourcc("moov") && !moov_read) {
            // Sized only once the file is known to hold that many bytes.
            reader.require(h.payload);
            result.resize(h.payload);
            reader.read_exact(result.data(), h.payload);
            moov_read = true;
            continue;
        }
        try {
            reader.skip_exact(h.payload);
        } catch (const exception_truncation&) {
            if (!mdat_seen)
                throw;
            break;
        }
    }
    if (!moov_read)
        throw exception("moov box not found");
    return result;
}

} // namespace lib4pm
