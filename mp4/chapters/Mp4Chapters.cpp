// Chapters: the Nero-style "chpl" box, the QuickTime chapter track, and the
// list the program shows, which falls back to one chapter spanning the
// playable range (the iTunes gapless item, else a one-entry edit list, else
// the durations).
#include "mp4/model/Mp4File.h"
#include "mp4/model/Mp4Parsers.h"
#include "mp4/stream/Mp4Text.h"

#include <cmath>

namespace lib4pm {

namespace {

constexpr uint32_t kMaxChapters = 1024;
// Samples an SBR decoder adds in front of the output beyond the core delay.
constexpr uint64_t kSbrExtraDelay = 481;

const char* const kTitle = "title";

void set_title(tag_map& map, std::string_view text)
{
    map.insert_or_assign(make_shared_string(kTitle), single_value_item(text));
}

std::string chapter_text(const std::vector<uint8_t>& sample)
{
    if (sample.size() < 2)
        throw exception_truncation();
    uint32_t length = load_u16be(sample.data());
    if (length > sample.size() - 2)
        throw exception_truncation();
    const uint8_t* text = sample.data() + 2;
    if (length >= 2 && ((text[0] == 0xFE && text[1] == 0xFF) || (text[0] == 0xFF && text[1] == 0xFE))) {
        bool big_endian = text[0] == 0xFE;
        size_t count = length / 2 - 1;
        std::vector<uint16_t> units(count);
        for (size_t i = 0; i < count; i++) {
            const uint8_t* p = text + 2 + 2 * i;
            units[i] = big_endian ? uint16_t((p[0] << 8) | p[1]) : uint16_t((p[1] << 8) | p[0]);
        }
        return utf16_to_utf8(units.data(), units.size());
    }
    return std::string(reinterpret_cast<const char*>(text), length);
}

// Fields of hexadecimal digits separated by spaces; any other character
// counts as the digit 0.
std::vector<uint64_t> gapless_fields(const std::string& text)
{
    std::vector<uint64_t> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            i++;
        if (i >= text.size())
            break;
        uint64_t v = 0;
        for (; i < text.size() && text[i] != ' '; i++) {
            char c = text[i];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = unsigned(c - 'A' + 10);
            v = (v << 4) | digit;
        }
        fields.push_back(v);
    }
    return fields;
}

} // namespace

void read_chpl(mp4file& file, stream_reader& reader)
{
    uint8_t version = reader.read_u8();
    if (version > 1)
        return;
    reader.read_u32be();
    uint32_t count = reader.read_u32be();
    if (count > kMaxChapters)
        throw exception("invalid chapter count");
    if (!count)
        return;
    std::vector<chapter>& list = file.chpl_chapters.items;
    list.assign(count, chapter());
    for (chapter& c : list) {
        c.start = version == 1 ? reader.read_u64be() : reader.read_u32be();
        uint8_t length = reader.read_u8();
        std::string title = reader.read_text_field(length);
        if (!title.empty())
            set_title(c.tags, title);
    }
}

size_t mp4file::chapter_track_index(uint32_t r) const
{
    if (!r)
        return tracks.size();
    // The reference names a track ID; files whose IDs are not known fall
    // back to the track's position.
    for (size_t i = 0; i < tracks.size(); i++)
        if (tracks[i]->track_id == r)
            return i;
    return r - 1 < tracks.size() ? r - 1 : tracks.size();
}

void mp4file::read_chapter_track(file_reader& reader)
{
    for (const auto& referrer : tracks) {
        const size_t index = chapter_track_index(referrer->chapter_track);
        if (index == tracks.size())
            continue;
        try {
            const mp4track& t = *tracks[index];
            std::vector<chapter> found;
            if (t.sample_count > max_chapter_samples)
                throw exception("Malformed chapter text");
            if (t.sample_count) {
                sample_iterator it = sample_iterator_at(index, 0);
                std::vector<uint8_t> bytes;
                do {
                    lib4pm::frame_info f = frame_info(it);
                    if (!f.size || f.size > max_chapter_sample)
                        throw exception("Malformed chapter text");
                    bytes.resize(f.size);
                    reader.seek(f.offset);
                    reader.read_exact(bytes.data(), f.size);
                    chapter c;
                    c.start = ticks(f.presentation_time, t.time_scale);
                    std::string text = chapter_text(bytes);
                    if (!text.empty())
                        set_title(c.tags, text);
                    found.push_back(std::move(c));
                } while (next_sample(it));
            }
            track_chapters.items = std::move(found);
            track_chapters_read = true;
            return;
        } catch (const exception&) {
            // A broken chapter track counts as absent.
        }
    }
}

void mp4file::build_chapter_list()
{
    uint64_t start = 0;
    uint64_t end = 0;
    bool gapless = false;

    const tag_item* smpb = nullptr;
    if (staged.read) {
        auto it = staged.tags.find(std::string_view("ITUNSMPB"));
        if (it != staged.tags.end() && !it->second.values.empty() && it->second.values.front())
            smpb = &it->second;
    }
    if (smpb) {
        std::vector<uint64_t> f = gapless_fields(*smpb->values.front());
        uint64_t delay = f.size() > 1 ? f[1] : 0;
        uint64_t valid = f.size() > 3 ? f[3] : 0;
        if (valid && delay <= UINT64_MAX - valid) {
            const mp4track* audio = nullptr;
            for (const auto& t : tracks)
                if (is_audio_kind(t->codec) && t->time_scale) {
                    audio = t.get();
                    break;
                }
            if (audio) {
                bool sbr = audio->codec == codec_aac && uint64_t(audio->sample_rate) >= 2 * uint64_t(audio->time_scale);
                uint64_t first = delay;
                uint64_t last = delay + valid;
                if (sbr) {
                    first = first > UINT64_MAX - kSbrExtraDelay ? UINT64_MAX : first + kSbrExtraDelay;
                    last = last > UINT64_MAX - kSbrExtraDelay ? UINT64_MAX : last + kSbrExtraDelay;
                }
                start = ticks(first, audio->time_scale);
                end = ticks(last, audio->time_scale);
                gapless = true;
            }
        }
    }
    if (!gapless) {
        for (const auto& t : tracks) {
            if (!is_audio_kind(t->codec))
                continue;
            if (t->sample_rate == time_scale && t->edit_segment_duration) {
                start = ticks(t->edit_media_time, time_scale);
                uint64_t length = ticks(t->edit_segment_duration, time_scale);
                end = length >= unknown_time - start ? unknown_time - 1 : start + length;
            } else {
                // An unknown media duration gives no end; the movie's decides.
                end = t->duration == unknown_time ? 0 : ticks(t->duration, t->time_scale);
            }
        }
    }
    if (!end)
        end = ticks(duration, time_scale);

    const chapter_list* source = nullptr;
    if (!chpl_chapters.items.empty())
        source = &chpl_chapters;
    else if (!track_chapters.items.empty())
        source = &track_chapters;
    if (source && gapless && source->items.size() == 1)
        source = nullptr;

    chapters.items.clear();
    chapters.end = end;
    if (!source) {
        chapter c;
        c.tags = tags;
        c.start = start;
        chapters.items.push_back(std::move(c));
        return;
    }
    size_t n = source->items.size();
    chapters.items.reserve(n);
    for (size_t i = 0; i < n; i++) {
        chapter c;
        c.start = source->items[i].start;
        c.tags = tags;
        copy_tags(c.tags, source->items[i].tags);
        if (n >= 2) {
            c.tags.emplace(make_shared_string("track"), single_value_item(to_string(int64_t(i + 1))));
            c.tags.emplace(make_shared_string("totaltracks"), single_value_item(to_string(int64_t(n))));
        }
        chapters.items.push_back(std::move(c));
    }
}

// ---------------------------------------------------------------- accessors

chapter& mp4file::checked_chapter(size_t n)
{
    if (n >= chapters.items.size())
        throw exception_out_of_range();
    return chapters.items[n];
}

const chapter& mp4file::checked_chapter(size_t n) const
{
    if (n >= chapters.items.size())
        throw exception_out_of_range();
    return chapters.items[n];
}

uint64_t mp4file::chapter_start(size_t n) const { return checked_chapter(n).start; }

double mp4file::chapter_start_seconds(size_t n) const { return double(chapter_start(n)) / ticks_per_second; }

uint64_t mp4file::chapter_end(size_t n) const
{
    checked_chapter(n);
    uint64_t end = n + 1 < chapters.items.size() ? chapters.items[n + 1].start : chapters.end;
    if (end == unknown_time)
        throw exception("Incomplete chapter information");
    return end;
}

double mp4file::chapter_end_seconds(size_t n) const { return double(chapter_end(n)) / ticks_per_second; }

void mp4file::chapter_range(size_t n, double& start, double& end) const
{
    start = chapter_start_seconds(n);
    end = chapter_end_seconds(n);
}

void mp4file::chapters_range(double& start, double& end) const
{
    if (chapters.items.empty())
        throw exception_out_of_range();
    start = chapter_start_seconds(0);
    end = chapter_end_seconds(chapters.items.size() - 1);
}

tag_map& mp4file::chapter_tags(size_t n) { return checked_chapter(n).tags; }

const tag_map& mp4file::chapter_tags(size_t n) const { return checked_chapter(n).tags; }

void mp4file::set_chapter_tags(size_t n, const tag_map& map) { checked_chapter(n).tags = map; }

void mp4file::set_chapter_count(size_t count) { chapters.items.resize(count); }

void mp4file::set_chapter_start(size_t n, uint64_t t) { checked_chapter(n).start = t; }

void mp4file::set_chapter_start_seconds(size_t n, double seconds)
{
    double t = std::floor(seconds * double(ticks_per_second) + 0.5);
    // Negative or out-of-range seconds are clamped rather than converted
    // into an undefined integer.
    uint64_t v = !(t > 0) ? 0 : t >= 18446744073709549568.0 ? unknown_time - 1 : uint64_t(t);
    checked_chapter(n).start = v;
}

void mp4file::track_edit_range(size_t index, double& start, double& end) const
{
    const mp4track& t = track(index);
    if (!t.time_scale) {
        start = end = 0;
        return;
    }
    start = double(t.edit_media_time) / t.time_scale;
    end = (double(t.edit_media_time) + t.edit_segment_duration) / t.time_scale;
}

} // namespace lib4pm
