#include "mp4/model/Mp4File.h"

#include "mp4/model/Mp4Parsers.h"

#include <algorithm>
#include <utility>

namespace lib4pm {

namespace {

// Whether a box of which only `held` of its `claimed` payload bytes are in
// the file lost nothing but padding: its children up to the cut are whole,
// and the one the cut falls into is a "free" or "skip" box whose header is
// whole, or a "udta" (in "moov") or "meta" (in "udta") cut the same way.  A
// cut at a box boundary or inside anything else may have taken content.
bool cut_in_padding(const uint8_t* data, uint64_t held, uint64_t claimed, uint32_t type)
{
    uint64_t at = 0;
    if (type == fourcc("meta")) {
        if (held < 4)
            return false;
        at = 4;   // version and flags before the children
    }
    while (at < held) {
        const uint64_t left = held - at;
        if (left < 8)
            return false;
        uint64_t size = load_u32be(data + at);
        const uint32_t child = load_u32be(data + at + 4);
        uint64_t header = 8;
        if (size == 1) {
            if (left < 16)
                return false;
            size = load_u64be(data + at + 8);
            header = 16;
        }
        if (size < header || claimed - at < header)
            return false;
        size = std::min(size, claimed - at);   // as the walker cuts it to its parent
        if (size <= left) {
            at += size;
            continue;
        }
        if (child == fourcc("free") || child == fourcc("skip"))
            return true;
        if ((type == fourcc("moov") && child == fourcc("udta")) || (type == fourcc("udta") && child == fourcc("meta")))
            return cut_in_padding(data + at + header, left - header, size - header, child);
        return false;
    }
    return false;
}

// The payload of the top-level "moov" the reader stands at, `claimed` bytes
// long.  When the file ends inside it, `cut` is set and `held` receives the
// bytes that are there; the length returned is then theirs when only
// trailing padding is lost (a tag writer cut short), else still the claimed
// one, so that reading ends at the end of the data as it would in the file.
uint64_t moov_in_file(file_reader& reader, uint64_t claimed, std::vector<uint8_t>& held, bool& cut)
{
    const uint64_t size = reader.size(), at = reader.tell();
    const uint64_t left = at < size ? size - at : 0;
    cut = claimed > left;
    if (!cut)
        return claimed;
    held.resize(left);
    reader.read_exact(held.data(), left);
    return cut_in_padding(held.data(), left, claimed, fourcc("moov")) ? left : claimed;
}

// Walks the children of a "moov" payload, from the file or from what
// moov_in_file held of it.
void walk_moov(parser& p, file_reader& reader, uint64_t claimed)
{
    std::vector<uint8_t> held;
    bool cut = false;
    const uint64_t length = moov_in_file(reader, claimed, held, cut);
    if (!cut) {
        walk_boxes(p, reader, length);
        return;
    }
    stream_reader_mem m(held.data(), held.size());
    walk_boxes(p, m, length);
}

} // namespace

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
    if (seekable && (load_mask & load_chapters))
        read_chapter_track(reader);
    if (staged.read) {
        tags.clear();
        cover_art.clear();
        copy_tags(tags, staged.tags);
        // A model that can be written keeps the pictures as read for a
        // write without refill; one opened only to read them (a scan) can
        // give the staged bytes away instead of copying them.
        if ((load_mask & load_for_tag_write) == load_for_tag_write)
            cover_art = staged.cover_art;
        else
            cover_art = std::move(staged.cover_art);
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
            walk_moov(p, reader, h.payload);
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
            parser_lambda p([&](stream_reader& r, uint32_t type, uint64_t size) {
                if (type != fourcc("udta"))
                    return;
                if (udta_seen)
                    throw exception("duplicate udta box");
                udta_seen = true;
                r.require(size);
                result.resize(size);
                r.read_exact(result.data(), size);
            });
            walk_moov(p, reader, h.payload);
            return result;
        }
        reader.skip_exact(h.payload);
    }
}

std::vector<uint8_t> read_moov_payload(file_reader& reader, bool seekable, uint64_t spare)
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
            std::vector<uint8_t> held;
            bool cut = false;
            const uint64_t length = moov_in_file(reader, h.payload, held, cut);
            if (!cut) {
                if (spare && length < result.max_size() && spare < result.max_size() - length)
                    result.reserve(length + spare);
                result.resize(length);
                reader.read_exact(result.data(), length);
            } else if (length == held.size()) {
                result = std::move(held);
            } else {
                throw exception_truncation();
            }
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
