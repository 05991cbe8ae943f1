#include "mp4/writer/Mp4Rewrite.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "mp4/stream/Mp4Box.h"
#include "mp4/writer/Mp4Layout.h"

namespace lib4pm {

// ---------------------------------------------------------------- boxes

void write_moov_box(stream_writer& writer, const uint8_t* payload, uint64_t length)
{
    if (moov_box_size(length) == length + 8) {
        writer.write_u32be(uint32_t(length + 8));
        writer.write_u32be(fourcc("moov"));
    } else {
        writer.write_u32be(uint32_t(1));
        writer.write_u32be(fourcc("moov"));
        writer.write_u64be(length + 16);
    }
    if (payload)
        writer.write(payload, length);
    else
        writer.write_zeros(length);
}

void write_free_box(stream_writer& writer, uint64_t size)
{
    if (size < 8)
        throw exception_assert();
    if (size <= (uint64_t(1) << 31)) {
        writer.write_u32be(uint32_t(size));
        writer.write_u32be(fourcc("free"));
        writer.write_zeros(size - 8);
    } else {
        writer.write_u32be(uint32_t(1));
        writer.write_u32be(fourcc("free"));
        writer.write_u64be(size);
        writer.write_zeros(size - 16);
    }
}

uint64_t remap_offset(const box_list& list, uint64_t offset)
{
    for (const box_entry& e : list) {
        if (e.old_position < 0)
            continue;
        if (e.new_position < 0)
            throw exception_assert();
        uint64_t old = uint64_t(e.old_position);
        if (offset >= old && offset - old < e.size)
            return offset - old + uint64_t(e.new_position);
    }
    throw exception("could not remap stco entry");
}

// ---------------------------------------------------------------- chunk offsets

uint64_t moov_updater::read(void* buffer, uint64_t n)
{
    uint64_t left = position < data->size() ? data->size() - position : 0;
    n = std::min(n, left);
    if (n)
        memcpy(buffer, data->data() + position, n);
    position += n;
    return n;
}

void moov_updater::seek(uint64_t p)
{
    if (p > data->size())
        throw exception_truncation();
    position = p;
}

namespace {

// Rewrites `count` big-endian entries of `width` bytes starting at the
// updater's position.
void remap_entries(moov_updater& u, stream_reader& box, uint64_t count, unsigned width,
                   const std::function<uint64_t(uint64_t)>& remap)
{
    for (uint64_t i = 0; i < count; i++) {
        uint8_t* p = u.data->data() + u.tell();
        uint64_t value = width == 4 ? box.read_u32be() : box.read_u64be();
        uint64_t moved = remap(value);
        if (width == 4)
            store_u32be(p, narrow_u32(moved));
        else
            store_u64be(p, moved);
    }
}

void remap_table(moov_updater& u, stream_reader& box, uint32_t type, uint64_t size,
                 const std::function<uint64_t(uint64_t)>& remap)
{
    if (type == fourcc("stco") || type == fourcc("co64")) {
        const unsigned width = type == fourcc("stco") ? 4 : 8;
        if (size < 8)
            throw exception("invalid stco atom");
        box.read_u32be();
        uint64_t count = box.read_u32be();
        if (count * width + 8 > size)
            throw exception("invalid stco atom");
        remap_entries(u, box, count, width, remap);
    } else if (type == fourcc("saio")) {
        // Auxiliary information (encryption data) by absolute file offset.
        if (size < 8)
            throw exception("invalid saio atom");
        uint8_t version = box.read_u8();
        uint32_t flags = box.read_u24be();
        uint64_t head = 8;
        if (flags & 1) {
            if (size < 16)
                throw exception("invalid saio atom");
            box.skip_exact(8);
            head = 16;
        }
        const unsigned width = version == 0 ? 4 : 8;
        uint64_t count = box.read_u32be();
        if (count * width + head > size)
            throw exception("invalid saio atom");
        remap_entries(u, box, count, width, remap);
    }
}

// Walks into the children of `type` only, calling `inner` for each.
box_function descend(uint32_t type, box_function inner)
{
    return [type, inner](stream_reader& r, uint32_t t, uint64_t size) {
        if (t == type)
            walk_boxes(inner, r, size);
    };
}

} // namespace

bool samples_without_chunk_offsets(const std::vector<uint8_t>& payload)
{
    bool found = false;
    stream_reader_mem r(payload.data(), payload.size());
    walk_boxes(
        [&](stream_reader& trak, uint32_t type, uint64_t size) {
            if (type != fourcc("trak"))
                return;
            bool samples = false;
            uint64_t offsets = 0;   // entries of the last table, as the reader keeps it
            box_function tables = [&](stream_reader& b, uint32_t t, uint64_t n) {
                if (n < 8)
                    return;
                if (t == fourcc("stts")) {
                    b.read_u32be();
                    const uint64_t count = std::min<uint64_t>(b.read_u32be(), (n - 8) / 8);
                    for (uint64_t i = 0; i < count && !samples; i++) {
                        samples = b.read_u32be() != 0;
                        b.read_u32be();
                    }
                } else if (t == fourcc("stco") || t == fourcc("co64")) {
                    b.read_u32be();
                    offsets = b.read_u32be();
                }
            };
            walk_boxes(descend(fourcc("mdia"), descend(fourcc("minf"), descend(fourcc("stbl"), tables))), trak, size);
            found = found || (samples && !offsets);
        },
        r, payload.size());
    return found;
}

void remap_chunk_offsets(std::vector<uint8_t>& payload, const std::function<uint64_t(uint64_t)>& remap)
{
    moov_updater u(payload, nullptr);
    box_function tables = [&](stream_reader& r, uint32_t type, uint64_t size) { remap_table(u, r, type, size, remap); };
    walk_boxes(descend(fourcc("trak"), descend(fourcc("mdia"), descend(fourcc("minf"), descend(fourcc("stbl"), tables)))),
               u, payload.size());
}

// ---------------------------------------------------------------- fragments

namespace {

std::vector<uint8_t> read_box_bytes(file_reader& f, const box_entry& e)
{
    // Fragment headers are small; a giant one is not held in memory.
    if (e.size > 0x4000000)
        throw exception("cannot rewrite this fragmented file: a fragment box is too large");
    f.seek(uint64_t(e.old_position));
    f.require(e.size);
    std::vector<uint8_t> bytes(e.size);
    f.read_exact(bytes.data(), e.size);
    return bytes;
}

uint64_t remap_fragment(const box_list& list, uint64_t offset)
{
    try {
        return remap_offset(list, offset);
    } catch (const exception_assert&) {
        throw;
    } catch (const exception&) {
        throw exception("cannot rewrite this fragmented file: a fragment offset points outside its media");
    }
}

// The children of a box held in memory, with their payload positions.
template <class F>
void each_child(const std::vector<uint8_t>& bytes, uint64_t begin, uint64_t end, F f)
{
    stream_reader_mem r(bytes.data() + begin, end - begin);
    uint64_t at = 0;
    while (at < end - begin) {
        box_header h = read_child_header(r, end - begin - at, 0);
        uint64_t payload = begin + at + h.header_length;
        f(h.type, payload, h.payload);
        at += h.header_length + h.payload;
        r.position = at;
    }
}

// "moof": explicit base data offsets of "tfhd" are file positions.
bool patch_moof(std::vector<uint8_t>& bytes, uint32_t header, const box_list& list)
{
    bool changed = false;
    each_child(bytes, header, bytes.size(), [&](uint32_t type, uint64_t p, uint64_t n) {
        if (type != fourcc("traf"))
            return;
        each_child(bytes, p, p + n, [&](uint32_t t, uint64_t q, uint64_t m) {
            if (t != fourcc("tfhd") || m < 16 || !(load_u32be(&bytes[q]) & 0x000001))
                return;
            store_u64be(&bytes[q + 8], remap_fragment(list, load_u64be(&bytes[q + 8])));
            changed = true;
        });
    });
    return changed;
}

// "mfra": the random-access tables name their "moof" boxes by file position.
bool patch_mfra(std::vector<uint8_t>& bytes, uint32_t header, const box_list& list)
{
    bool changed = false;
    each_child(bytes, header, bytes.size(), [&](uint32_t type, uint64_t p, uint64_t n) {
        if (type != fourcc("tfra"))
            return;
        if (n < 16)
            throw exception("invalid tfra atom");
        uint8_t version = bytes[p];
        uint32_t sizes = load_u32be(&bytes[p + 8]);
        uint64_t count = load_u32be(&bytes[p + 12]);
        uint64_t time_width = version == 1 ? 8 : 4;
        uint64_t entry = 2 * time_width + ((sizes >> 4) & 3) + ((sizes >> 2) & 3) + (sizes & 3) + 3;
        if (count > (n - 16) / entry)
            throw exception("invalid tfra atom");
        for (uint64_t i = 0; i < count; i++) {
            uint8_t* field = &bytes[p + 16 + i * entry + time_width];
            if (version == 1)
                store_u64be(field, remap_fragment(list, load_u64be(field)));
            else
                store_u32be(field, narrow_u32(remap_fragment(list, load_u32be(field))));
            changed = true;
        }
    });
    return changed;
}

// "sidx": its references start a distance after the box's own end.  The
// distance changes when the new "moov" comes between the two; a span that
// the new "moov" would split cannot be described any more.
bool patch_sidx(std::vector<uint8_t>& bytes, uint32_t header, const box_entry& e, const box_list& list)
{
    const uint64_t n = bytes.size() - header;
    const uint8_t* p = &bytes[header];
    if (n < 24)
        throw exception("invalid sidx atom");
    const uint8_t version = p[0];
    const uint64_t first_at = header + (version == 0 ? 16 : 20);
    if (first_at + (version == 0 ? 4 : 8) + 4 > bytes.size())
        throw exception("invalid sidx atom");
    uint64_t first = version == 0 ? load_u32be(&bytes[first_at]) : load_u64be(&bytes[first_at]);
    uint64_t refs_at = first_at + (version == 0 ? 4 : 8);
    uint64_t count = load_u16be(&bytes[refs_at + 2]);
    if (refs_at + 4 + count * 12 > bytes.size())
        throw exception("invalid sidx atom");
    uint64_t span = 0;
    for (uint64_t i = 0; i < count; i++)
        span += load_u32be(&bytes[refs_at + 4 + i * 12]) & 0x7FFFFFFF;
    const uint64_t old_anchor = uint64_t(e.old_position) + e.size;
    const uint64_t new_anchor = uint64_t(e.new_position) + e.size;
    if (!span)
        return false;
    const uint64_t old_first = old_anchor + first;
    const uint64_t new_first = remap_fragment(list, old_first);
    const uint64_t old_last = old_first + span - 1;
    if (new_first < new_anchor || remap_fragment(list, old_last) - new_first != old_last - old_first)
        throw exception("cannot rewrite this fragmented file: its segment index would span the new moov");
    if (new_first - new_anchor == first)
        return false;
    if (version == 0)
        store_u32be(&bytes[first_at], narrow_u32(new_first - new_anchor));
    else
        store_u64be(&bytes[first_at], new_first - new_anchor);
    return true;
}

// Fragment boxes whose offsets change, patched, by their list index.
std::map<size_t, std::vector<uint8_t>> patch_fragments(file_reader& source, const box_list& list)
{
    std::map<size_t, std::vector<uint8_t>> patched;
    for (size_t i = 0; i < list.size(); i++) {
        const box_entry& e = list[i];
        if (e.old_position < 0 ||
            (e.type != fourcc("moof") && e.type != fourcc("mfra") && e.type != fourcc("sidx")))
            continue;
        std::vector<uint8_t> bytes = read_box_bytes(source, e);
        uint32_t header = load_u32be(bytes.data()) == 1 ? 16 : 8;
        bool changed = e.type == fourcc("moof")   ? patch_moof(bytes, header, list)
                       : e.type == fourcc("mfra") ? patch_mfra(bytes, header, list)
                                                  : patch_sidx(bytes, header, e, list);
        if (changed)
            patched.emplace(i, std::move(bytes));
    }
    return patched;
}

} // namespace

// ---------------------------------------------------------------- replace_moov

namespace {

// `owned`, when given, holds the payload and may be changed.
file_reader_writer* replace_moov_from(mp4file* model, file_reader_writer& source, temporary_file_server& server,
                                      uint32_t flags, const uint8_t* payload, uint64_t length,
                                      std::vector<uint8_t>* owned, const rewrite_options* options)
{
    uint64_t padding = options && options->padding ? options->padding : 4096;
    uint64_t slack = options && options->slack_limit ? options->slack_limit : 65536;
    slack = std::max(slack, 2 * padding);

    const file_layout layout = scan_layout(source);
    box_list list;
    for (const top_box& b : layout.boxes)
        list.push_back({b.type, int64_t(b.position), b.size, -1});
    // Bytes after the last box stay after the last box; as a candidate place
    // they let a file whose media runs to its end take a "moov" before them.
    const bool trailing = layout.trailing() != 0;
    if (trailing)
        list.push_back({0, int64_t(layout.data_end), layout.trailing(), -1});
    if (list.empty())
        throw exception("malformed file, cannot update tags");

    // The largest hole before the media, after "ftyp" when there is one.
    bool holes = std::none_of(list.begin(), list.end(), [](const box_entry& e) { return e.type == fourcc("ftyp"); });
    uint64_t pos = 0, free_total = 0, best_position = 0, best_hole = 0;
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < list.size(); i++) {
        const box_entry& e = list[i];
        if (e.type == fourcc("free") || e.type == fourcc("moov")) {
            free_total += e.size;
            continue;
        }
        if (holes) {
            uint64_t hole = uint64_t(e.old_position) - pos;
            if (best == SIZE_MAX || hole > best_hole) {
                best = i;
                best_position = pos;
                best_hole = hole;
            }
        }
        if (e.type == fourcc("mdat") || e.type == fourcc("moof"))
            break;
        pos = uint64_t(e.old_position) + e.size;
        if (e.type == fourcc("ftyp"))
            holes = true;
    }
    if (best == SIZE_MAX)
        throw exception("malformed file, cannot update tags");

    const uint64_t m = moov_box_size(length);
    if (flags && free_total == m)
        return nullptr;

    bool rewrite = (flags & relayout_optimize) || free_total > m + slack || !(best_hole == m || best_hole >= m + 8) ||
                   (best_hole > (uint64_t(1) << 31) && best_hole != m);

    std::vector<top_box> moovs;
    uint64_t media_end = 0;
    for (const top_box& b : layout.boxes) {
        if (b.type == fourcc("moov"))
            moovs.push_back(b);
        else if (!is_free_box(b.type))
            media_end = b.position + b.size;
    }

    // The new "moov" goes into the hole only once no old one is in the way:
    // an old one there is first replaced by a copy after the media.  Where
    // that copy cannot go, the file is rewritten instead.
    const uint64_t hole_end = best_position + best_hole;
    const bool in_the_way = std::any_of(moovs.begin(), moovs.end(), [&](const top_box& b) {
        return b.position < hole_end && b.position + b.size > best_position;
    });
    // Changed in place all or nothing (under the file's journal), the new
    // "moov" goes straight over the old one: a crash at any moment undoes
    // the whole change, so no stand-in needs to be on disk first.
    const bool all_or_nothing = source.all_or_nothing();
    const bool stage = in_the_way && !all_or_nothing;
    uint64_t stage_at = append_position(layout), stage_room = m;
    const bool stage_in_free_space =
        !rewrite && stage && find_free_run(layout, std::max(media_end, hole_end), m, stage_at, stage_room);
    if (!rewrite && stage && !stage_in_free_space && trailing && !trailing_movable(layout, payload, length))
        rewrite = true;

    if (!rewrite) {
        std::vector<top_box> staging;
        if (all_or_nothing) {
            // The old boxes in the hole are written over.
            moovs.erase(std::remove_if(moovs.begin(), moovs.end(),
                                       [&](const top_box& b) {
                                           return b.position < hole_end && b.position + b.size > best_position;
                                       }),
                        moovs.end());
        }
        // The file model learns where the "moov" now lies and where the
        // file ends.
        const auto placed = [&](uint64_t end) {
            if (model) {
                model->moov_offset = best_position;
                model->moov_size = m;
                model->scanned_length = end;
            }
        };
        if (all_or_nothing && moovs.empty()) {
            // No old "moov" outside the hole: the change is the hole's new
            // bytes, in one last write (after the cut of free space behind
            // the media, when there is some to cut).
            const uint64_t end = trailing ? source.size() : std::max(media_end, hole_end);
            if (end < source.size())
                source.truncate(end);
            fill_room(source, best_position, best_hole, payload, length);
            source.flush();
            placed(end);
            return nullptr;
        }
        if (in_the_way && all_or_nothing) {
            // Its old bytes are kept at once rather than write by write.
            source.will_change(best_position, best_hole);
        } else if (in_the_way) {
            // A copy after the media stands in while the hole is rewritten.
            // Once it is on disk, one header over the whole hole retires
            // the old "moov" boxes there; that header is on disk before the
            // new payload covers their bytes, which thus need no zeros.
            if (!stage_in_free_space)
                open_room_at_end(source, layout, m, payload, length);
            const uint64_t at = stage_at, room = stage_room;
            publish_moov(source, at, room, payload, length, moovs, false, false);
            staging.push_back({fourcc("moov"), at, m, uint32_t(m - length)});
            for (const top_box& b : moovs)
                if (b.position < best_position || b.position >= hole_end)
                    free_box_in_place(source, b);
            cover_with_free_box(source, best_position, best_hole);
            source.barrier();
            moovs.clear();
        }
        // The stand-in is freed, or lies in what is cut off below.
        publish_moov(source, best_position, best_hole, payload, length, staging.empty() ? moovs : staging, true,
                     staging.empty() || trailing);

        // Free space after the last box of content goes, unless bytes that
        // are kept follow it.
        uint64_t end = std::max(media_end, hole_end);
        if (trailing)
            end = source.size();
        else
            source.truncate(end);
        source.flush();
        placed(end);
        return nullptr;
    }

    // Full rewrite: the kept boxes in order, the new "moov" and its padding
    // just before the best box.
    box_list kept;
    for (size_t i = 0; i < list.size(); i++) {
        const box_entry& e = list[i];
        if (i == best) {
            kept.push_back({fourcc("moov"), -1, m, -1});
            if (!(flags & relayout_optimize))
                kept.push_back({fourcc("free"), -1, padding, -1});
        }
        if (e.type != fourcc("free") && e.type != fourcc("moov"))
            kept.push_back(e);
    }
    uint64_t running = 0;
    for (box_entry& e : kept) {
        e.new_position = int64_t(running);
        running += e.size;
    }

    // Everything that can fail on the content is checked before the
    // temporary file exists.
    std::vector<uint8_t> copy;
    if (!owned && payload)
        copy.assign(payload, payload + length);
    else if (!owned)
        copy.resize(length);
    std::vector<uint8_t>& moov = owned ? *owned : copy;
    remap_chunk_offsets(moov, [&](uint64_t offset) { return remap_offset(kept, offset); });
    // Readers find the chunks of a track without chunk offsets at byte 8 of
    // the file; no table of the new "moov" follows that byte when it moves.
    if (samples_without_chunk_offsets(moov)) {
        bool stays = false;
        try {
            stays = remap_offset(kept, implied_chunk_offset) == implied_chunk_offset;
        } catch (const exception_assert&) {
            throw;
        } catch (const exception&) {
        }
        if (!stays)
            throw exception("cannot rewrite this file: a track has samples but no chunk offsets");
    }
    std::map<size_t, std::vector<uint8_t>> patched = patch_fragments(source, kept);

    file_reader_writer* out = server.create();
    out->seek(0);
    out->truncate(0);
    // A full disk fails before the copy of the media, not at its end.
    out->reserve(running);
    for (size_t i = 0; i < kept.size(); i++) {
        const box_entry& e = kept[i];
        if (out->tell() != uint64_t(e.new_position))
            throw exception_assert();
        if (e.old_position >= 0) {
            auto p = patched.find(i);
            if (p != patched.end()) {
                out->write(p->second.data(), p->second.size());
            } else if (!out->copy_range_from(source, uint64_t(e.old_position), e.size)) {
                source.seek(uint64_t(e.old_position));
                copy_stream_exact(source, *out, e.size);
            }
        } else if (e.type == fourcc("free")) {
            write_free_box(*out, e.size);
        } else {
            if (moov_box_size(moov.size()) != m)
                throw exception_assert();
            write_moov_box(*out, moov.data(), moov.size());
        }
    }

    if (model) {
        for (const box_entry& e : kept)
            if (e.old_position < 0 && e.type == fourcc("moov"))
                model->moov_offset = uint64_t(e.new_position);
        model->moov_size = m;
        model->scanned_length = running;
        for (auto& t : model->tracks)
            for (uint64_t& offset : t->chunk_offsets)
                offset = remap_offset(kept, offset);
    }
    return out;
}

} // namespace

file_reader_writer* replace_moov(mp4file* model, file_reader_writer& source, temporary_file_server& server,
                                 uint32_t flags, const uint8_t* payload, uint64_t length,
                                 const rewrite_options* options)
{
    return replace_moov_from(model, source, server, flags, payload, length, nullptr, options);
}

file_reader_writer* replace_moov(mp4file* model, file_reader_writer& source, temporary_file_server& server,
                                 uint32_t flags, std::vector<uint8_t>&& payload, const rewrite_options* options)
{
    return replace_moov_from(model, source, server, flags, payload.data(), payload.size(), &payload, options);
}

} // namespace lib4pm
