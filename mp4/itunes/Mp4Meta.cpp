/*
 * Turns the items of an "ilst" box into named fields, pictures and raw copies in the staged tags,
 * and turns those back into a "meta" payload. Reading runs from parse_meta through parse_ilst to
 * one parser per item, and text or number values end in store_tag. Writing works on a copy of the
 * tag map: items with a fixed binary form take their fields out first, and what remains becomes
 * text or freeform items. Both directions share the kItems table. A damaged item costs that item,
 * while damaged list framing empties the staged tags; either way staged.damaged is set.
 */
#include "mp4/itunes/Mp4Meta.h"

#include <cstdio>
#include <optional>

#include "mp4/stream/Mp4Box.h"
#include "mp4/stream/Mp4Text.h"
#include "tags/fields/FieldLists.h"

namespace lib4pm {

namespace {

// How the value after the eight leading bytes of a "data" child is stored: UTF-8 text, or a
// big-endian number of one, two or four bytes.
enum class item_kind { text, u8, u16, u32 };

// One row serves both directions: type to field when reading, field to type when writing.
struct item_row {
    uint32_t type;
    const char* field;
    item_kind kind;
};

constexpr uint32_t c_item(const char (&s)[4])
{
    // The casts to uint8_t keep a char above 0x7F from sign-extending into the other bytes. "nam"
    // gives 0xA96E616D.
    return 0xA9000000u | (uint32_t(uint8_t(s[0])) << 16) | (uint32_t(uint8_t(s[1])) << 8) | uint8_t(s[2]);
}

// Track, disc, tempo, genre and cover items have no row because they are handled by hand in the
// reader and in build_meta. The number rows are written in table order; text rows are written in
// the order of the tag map.
const item_row kItems[] = {
    {c_item("nam"), "title", item_kind::text},
    {c_item("ART"), "artist", item_kind::text},
    {c_item("wrt"), "composer", item_kind::text},
    {c_item("alb"), "album", item_kind::text},
    {c_item("day"), "year", item_kind::text},
    {c_item("too"), "tool", item_kind::text},
    {c_item("cmt"), "comment", item_kind::text},
    {c_item("grp"), "grouping", item_kind::text},
    {c_item("lyr"), "lyrics", item_kind::text},
    {c_item("con"), "conductor", item_kind::text},
    {c_item("wrk"), "work", item_kind::text},
    {c_item("mvn"), "movement", item_kind::text},
    {fourcc("aART"), "album artist", item_kind::text},
    {fourcc("soar"), "artistsortorder", item_kind::text},
    {fourcc("soal"), "albumsortorder", item_kind::text},
    {fourcc("sonm"), "titlesortorder", item_kind::text},
    {fourcc("soaa"), "albumartistsortorder", item_kind::text},
    {fourcc("soco"), "composersortorder", item_kind::text},
    {fourcc("cprt"), "copyright", item_kind::text},
    {fourcc("purd"), "purchasedate", item_kind::text},
    {fourcc("apID"), "purchaseaccount", item_kind::text},
    {fourcc("cpil"), "itunescompilation", item_kind::u8},
    {fourcc("pcst"), "itunespodcast", item_kind::u8},
    {fourcc("cnID"), "itunescatalogid", item_kind::u32},
    {fourcc("rtng"), "itunesadvisory", item_kind::u8},
    {fourcc("shwm"), "show movement", item_kind::u8},
    {c_item("mvi"), "movement index", item_kind::u16},
    {c_item("mvc"), "movement count", item_kind::u16},
};

const item_row* find_item(uint32_t type)
{
    for (const item_row& r : kItems)
        if (r.type == type)
            return &r;
    return nullptr;
}

// Number rows are left out on purpose. A number field still in the map when build_meta gets here
// holds letters or several values, so it must go out as a freeform item and not as text under a
// number type.
const item_row* find_text_field(std::string_view field)
{
    for (const item_row& r : kItems)
        if (r.kind == item_kind::text && equal_nocase(field, r.field))
            return &r;
    return nullptr;
}

// The Winamp extensions after the 126 names of the shared genre list.
const char* const kLaterGenres[] = {
    "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie", "BritPop", "Negerpunk",
    "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary C", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop", "SynthPop",
};
constexpr unsigned kGenreCount = kBuiltInGenreCount + sizeof kLaterGenres / sizeof kLaterGenres[0];
// Genre numbers are positions in the joined lists, so a name added or lost would shift those after
// it: 126 + 22 = 148.
static_assert(kGenreCount == 148);

const std::string kReplayGainMean = "org.hydrogenaudio.replaygain";
const std::string kItunesMean = "com.apple.iTunes";

// A null string reads as empty. The view points into the shared string, which has to outlive it.
std::string_view text_of(const shared_string& s) { return s ? std::string_view(*s) : std::string_view(); }

// Decides in store_tag whether a new value replaces the old one or joins it. Names are compared
// without case, so "iTunSMPB" matches.
bool is_single_valued(std::string_view name)
{
    for (const char* n : {"tool", "codec", "ITUNSMPB", "ITUNNORM", "CDEC"})
        if (equal_nocase(name, n))
            return true;
    return starts_with_nocase(name, "replaygain_");
}

// The rest of a "mean" or "name" child as text; a zero byte is an error.
shared_string read_child_text(stream_reader& reader, uint64_t size)
{
    // The four leading bytes must be skipped before the size is used: size - 4 is unsigned and
    // would wrap for a shorter payload. A two-byte "mean" therefore ends as a dropped item.
    reader.skip_exact(4);
    std::string text(size - 4, '\0');
    reader.read_exact(text.data(), text.size());
    if (text.find('\0') != std::string::npos)
        throw exception("String contains null character");
    return make_shared_string(text);
}

bool is_iso_midnight(std::string_view v)
{
    // Each '#' stands for one digit and the other characters must match exactly. Month and day
    // ranges are not checked.
    static const char pattern[] = "####-##-##T00:00:00Z";
    if (v.size() != 20)
        return false;
    for (size_t i = 0; i < 20; i++) {
        if (pattern[i] == '#' ? (v[i] < '0' || v[i] > '9') : v[i] != pattern[i])
            return false;
    }
    return true;
}

// Resetting "read" as well lets parse_meta accept a later "meta" after a damaged one. The damaged
// flag is left to the caller.
void clear_staged(staged_tags& s)
{
    s.tags.clear();
    s.cover_art.clear();
    s.raw_items.clear();
    s.read = false;
}

} // namespace

const char* genre_name(unsigned n)
{
    if (n < 1 || n > kGenreCount)
        return nullptr;
    // The shared list spells ID3v1 genre 123 without the space.
    if (n == 124)
        return "A capella";
    if (n <= unsigned(kBuiltInGenreCount))
        return kBuiltInGenres[n - 1];
    // Genre 127 is the first of the later names: 127 - 1 - 126 = 0, "Goa".
    return kLaterGenres[n - 1 - kBuiltInGenreCount];
}

unsigned genre_index(std::string_view name)
{
    // Counting from 1 leaves 0 free for "no match", and lets build_meta write the result straight
    // into "gnre".
    for (unsigned n = 1; n <= 80; n++)
        if (equal_nocase(name, genre_name(n)))
            return n;
    return 0;
}

// The name decides first: a single-valued name overwrites whatever is there, even an item marked
// multi. Other names append, and a new item takes the spelling of the first name stored.
void store_tag(tag_map& map, std::string_view name, const shared_string& value, const shared_string& mean)
{
    auto it = map.find(name);
    if (is_single_valued(name)) {
        if (it == map.end())
            it = map.emplace(make_shared_string(name), tag_item()).first;
        tag_item& item = it->second;
        item.multi = 0;
        item.values.assign(1, value);
        // An empty namespace does not erase the one stored by an earlier value.
        if (!text_of(mean).empty())
            item.mean = mean;
        return;
    }
    if (it == map.end()) {
        tag_item item;
        item.multi = 1;
        item.values.push_back(value);
        if (!text_of(mean).empty())
            item.mean = mean;
        map.emplace(make_shared_string(name), std::move(item));
        return;
    }
    // The namespace of the first value stays for the whole item. An existing item marked single is
    // left as it is and the new value is ignored.
    if (it->second.multi)
        it->second.values.push_back(value);
}

// Works in two phases. The loop gathers the texts, "mean" and "name" of the children, storing
// number pairs, tempo and genre numbers at once; after it the field name is chosen and the
// gathered values are stored. Since names are applied last, the order of the children does not
// matter.
bool parse_ilst_item(stream_reader& reader, uint32_t type, uint64_t size, tag_map& map)
{
    const item_row* row = find_item(type);
    const bool is_trkn = type == fourcc("trkn");
    const char* number_field = is_trkn ? "track" : "disc";
    const char* total_field = is_trkn ? "totaltracks" : "totaldiscs";
    if (size == 0)
        return false;

    // Every text "data" child is a value (tools write a list as one item of
    // several); a number is the last one.
    std::vector<shared_string> values;
    shared_string name, mean;
    bool done = false;
    uint64_t position = 0;
    // Once a number pair, tempo or genre is stored the other children are
    // not looked at; the caller skips them with the item.
    while (position < size && !done) {
        // The header is checked against the bytes left in the item, so a child cannot reach into
        // the next item.
        box_header h = read_child_header(reader, size - position, 0);
        stream_reader_atom child(reader, h.payload);
        position += h.header_length + h.payload;
        if (h.type == fourcc("mean")) {
            mean = read_child_text(child, h.payload);
        } else if (h.type == fourcc("name")) {
            name = read_child_text(child, h.payload);
        } else if (h.type == fourcc("data")) {
            // Skips the data type and the four bytes after it. The type is not consulted: the
            // item's own type decides between number and text. A "data" child too short for these
            // eight bytes fails the whole item.
            child.skip_exact(8);
            const uint64_t p = h.payload;
            if (type == fourcc("trkn") || type == fourcc("disk")) {
                // Eight leading bytes plus three 16-bit values make 14, so the two trailing bytes
                // of a "trkn" are not required. A shorter pair stores nothing and the item counts
                // as not recognised.
                if (p >= 14) {
                    child.read_u16be();
                    uint16_t number = child.read_u16be();
                    uint16_t total = child.read_u16be();
                    store_tag(map, number_field, make_shared_string(to_string(number)), nullptr);
                    // A total of 0 means that none was given, whereas a number of 0 is stored as
                    // "0".
                    if (total)
                        store_tag(map, total_field, make_shared_string(to_string(total)), nullptr);
                    done = true;
                }
            } else if (type == fourcc("tmpo")) {
                if (p >= 10) {
                    char text[24];
                    // Five digits with leading zeros: 120 becomes "00120 BPM". build_meta parses
                    // this form back, so the two must change together.
                    snprintf(text, sizeof text, "%.5u BPM", unsigned(child.read_u16be()));
                    store_tag(map, "tempo", make_shared_string(text), nullptr);
                    done = true;
                }
            } else if (type == fourcc("gnre")) {
                if (p >= 10) {
                    // A number without a name, such as 0 or 149, stores nothing, yet the item
                    // still counts as handled and is not kept raw.
                    if (const char* g = genre_name(child.read_u16be()))
                        store_tag(map, "genre", make_shared_string(g), nullptr);
                    done = true;
                }
            } else if (row && row->kind != item_kind::text) {
                // Stays null when the payload is too short for the row's width, so an empty "pcst"
                // value leaves the item unrecognised.
                shared_string number;
                if (row->kind == item_kind::u8 && p >= 9)
                    number = make_shared_string(to_string(child.read_u8()));
                else if (row->kind == item_kind::u16 && p >= 10)
                    number = make_shared_string(to_string(child.read_u16be()));
                else if (row->kind == item_kind::u32 && p >= 12)
                    number = make_shared_string(to_string(child.read_u32be()));
                // Replaces instead of appending: children 0 and 1 of a "cpil" give "1".
                if (number)
                    values.assign(1, number);
            } else if (p > 8) {
                std::string text(p - 8, '\0');
                child.read_exact(text.data(), text.size());
                // Text with a zero byte or invalid UTF-8 is passed over without failing the item,
                // so a good sibling still counts.
                const uint8_t* b = reinterpret_cast<const uint8_t*>(text.data());
                if (text.find('\0') == std::string::npos && is_valid_utf8(b, b + text.size()))
                    values.push_back(make_shared_string(text));
            }
        }
        child.finish();
    }

    // An empty text is no value.
    std::erase_if(values, [](const shared_string& v) { return text_of(v).empty(); });
    // An item whose texts were all rejected reports false, which lets the caller keep its bytes.
    if (done || values.empty())
        return done;
    // A non-empty name makes the item freeform whatever its type. The ReplayGain namespace is
    // accepted for "replaygain_" names alone, the iTunes one and an empty one for any name; others
    // are refused.
    if (!text_of(name).empty()) {
        if (equal_nocase(text_of(mean), kReplayGainMean)) {
            if (!starts_with_nocase(*name, "replaygain_"))
                return false;
        } else if (!text_of(mean).empty() && text_of(mean) != kItunesMean) {
            return false;
        }
        // The view stays valid through the loop below because "name" holds the string.
        std::string_view key = *name;
        if (equal_nocase(key, "encoding params"))
            return false;
        // These names join the fields of the standard items, so a freeform "tracknumber" and a
        // "trkn" both land in "track". build_meta reverses "codec" to "cdec".
        if (equal_nocase(key, "date"))
            key = "year";
        else if (equal_nocase(key, "tracknumber"))
            key = "track";
        else if (equal_nocase(key, "cdec"))
            key = "codec";
        for (const shared_string& value : values)
            store_tag(map, key, value, mean);
        return true;
    }
    const char* field = nullptr;
    if (type == fourcc("gnre") || type == c_item("gen"))
        field = "genre";
    else if (type == fourcc("disk"))
        field = "disc";
    else if (is_trkn)
        field = "track";
    else if (row)
        field = row->field;
    if (!field)
        return false;
    for (shared_string value : values) {
        // "2001-02-03T00:00:00Z" is stored as "2001-02-03", while any other time of day stays
        // whole. Freeform dates have returned above and keep their time.
        if (equal_nocase(field, "year") && is_iso_midnight(*value))
            value = make_shared_string(value->substr(0, 10));
        store_tag(map, field, value, nullptr);
    }
    return true;
}

// Pictures go straight into the caller's list, so those read before an error remain after the
// throw.
void parse_covr(stream_reader& reader, uint64_t size, cover_art_list& list)
{
    static const char* const kKinds[] = {"front cover", "back cover", "artist"};
    list.clear();
    size_t counted = 0;
    uint64_t position = 0;
    while (position < size) {
        box_header h = read_child_header(reader, size - position, 0);
        stream_reader_atom child(reader, h.payload);
        position += h.header_length + h.payload;
        // A "data" child too short for its eight leading bytes is passed over and does not use up
        // a kind.
        if (h.type == fourcc("data") && h.payload >= 8) {
            list.emplace_back();
            try {
                child.skip_exact(8);
                uint64_t bytes = h.payload - 8;
                // Exactly 16 MiB is still accepted. One byte more throws, which also ends the
                // reading of the pictures after it.
                if (bytes > 0x1000000)
                    throw exception("cover art atom too big");
                // Must come before the resize, so that a length the stream cannot supply fails
                // before memory is taken for it.
                child.require(bytes);
                list.back().data.resize(bytes);
                child.read_exact(list.back().data.data(), bytes);
            } catch (...) {
                // Removes the half-read entry; parse_ilst then catches the exception and marks the
                // tags damaged.
                list.pop_back();
                throw;
            }
            // The kind follows from the position alone. The fourth and later pictures get none.
            if (counted < 3)
                list.back().kind = picture_kind(kKinds[counted], 0);
            counted++;
        }
        child.finish();
    }
}

// The place of a throw decides its effect. Errors inside the try cost one item; a bad item header,
// or a payload larger than what is left, is raised outside it and reaches parse_meta, which
// empties the staged tags.
void parse_ilst(mp4file& file, stream_reader& reader, uint64_t size)
{
    staged_tags& staged = file.staged;
    uint64_t position = 0;
    while (position < size) {
        box_header h = read_child_header(reader, size - position, 0);
        stream_reader_atom item(reader, h.payload);
        reader.require(h.payload);
        position += h.header_length + h.payload;
        try {
            // Tested first, so a "covr" that the mask leaves out is skipped and does not become a
            // raw item.
            if (h.type == fourcc("covr")) {
                if (file.load_mask & load_cover_art)
                    parse_covr(item, h.payload, staged.cover_art);
            } else if (file.load_mask & load_raw_items) {
                // Parsing consumes the stream, so the payload is cached first. When the item is
                // not recognised the cached bytes move into the raw item unchanged.
                stream_reader_memcache copy(item);
                if (!parse_ilst_item(copy, h.type, h.payload, staged.tags)) {
                    raw_item raw;
                    raw.type = h.type;
                    raw.payload = std::move(copy.data);
                    staged.raw_items.push_back(std::move(raw));
                }
            } else if (file.load_mask & load_tags) {
                parse_ilst_item(item, h.type, h.payload, staged.tags);
            }
        } catch (const exception&) {
            // The item is dropped; the others are still read.
            staged.damaged = true;
        }
        // Runs after a caught error too: the item may have been left half read, and the next
        // header starts at its end.
        item.finish();
    }
}

void parse_meta(mp4file& file, stream_reader& reader, uint64_t size)
{
    if (!(file.load_mask & (load_tags | load_cover_art)) || file.staged.read)
        return;
    // Set before anything is read, so that an empty "meta" also counts as the first one.
    file.staged.read = true;
    try {
        reader.read_u8();
        reader.read_u24be();
        if (size < 5)
            return;
        uint64_t position = 4;
        while (position < size) {
            box_header h;
            // This inner try treats a broken child header as the end of the list and keeps the
            // tags. Errors from the rest of the loop go to the outer catch, which clears them.
            try {
                h = read_child_header(reader, size - position, 0);
            } catch (const exception&) {
                // What was read so far stays.
                file.staged.damaged = true;
                return;
            }
            stream_reader_atom child(reader, h.payload);
            reader.require(h.payload);
            if (h.type == fourcc("ilst"))
                parse_ilst(file, child, h.payload);
            child.finish();
            position += h.header_length + h.payload;
        }
    } catch (const exception&) {
        // Damaged framing: nothing of this "meta" is trusted, the rest of the
        // file is still read.
        clear_staged(file.staged);
        file.staged.damaged = true;
    }
}

// ------------------------------------------------------------------ writing

namespace {

// An empty string passes, so callers that need a number test for emptiness themselves.
bool all_digits(std::string_view v)
{
    for (char c : v)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The decimal value of a digit string, cut to its low bits.
uint64_t digits_value(std::string_view v)
{
    // Unsigned wrap-around leaves the low bits right for any length, so "70000" cut to 16 bits
    // gives 4464.
    uint64_t n = 0;
    for (char c : v)
        n = n * 10 + uint64_t(c - '0');
    return n;
}

// The single value of an item, removing the item; nothing when the item is
// missing, holds several values or (for numbers) other characters than digits.
std::optional<std::string> take(tag_map& map, std::string_view field, bool digits)
{
    auto it = map.find(field);
    // A refused item stays in the map, where the last tag loop of build_meta still writes it.
    if (it == map.end() || it->second.values.size() != 1)
        return std::nullopt;
    // The text is copied because the erase below frees the item the view points into.
    std::string v(text_of(it->second.values.front()));
    if (digits && !all_digits(v))
        return std::nullopt;
    map.erase(it);
    return v;
}

void write_type(membuffer& out, uint32_t type) { out.write_u32be(type); }

// data_size is that of the whole "data" box, so callers add these 16 header bytes to their value
// size.
void write_data_header(membuffer& out, uint64_t data_size, uint32_t data_type)
{
    out.write_u32be(data_size);
    write_type(out, fourcc("data"));
    out.write_u32be(data_type);
    out.write_u32be(uint32_t(0));
}

void write_text_item(membuffer& out, uint32_t type, std::string_view text)
{
    // 24 is the item's own header of 8 bytes plus the 16 of "data": the text "Album" gives an item
    // of 29 holding a child of 21.
    out.write_u32be(uint64_t(text.size()) + 24);
    write_type(out, type);
    write_data_header(out, uint64_t(text.size()) + 16, 1);
    out.write(text.data(), text.size());
}

// The "trkn" or "disk" item of a number (a, else b) and its total. The total
// is taken from the map only when there is a number to write it with: a
// total beside a number that is no single whole number (several values, or
// text) stays a field of its own, written as a freeform item like that
// number, so that neither is lost.
void write_number_pair(membuffer& out, tag_map& map, uint32_t type, bool trkn, std::optional<std::string> a,
                       const std::optional<std::string>& b, std::string_view totalField)
{
    if (!a || a->empty())
        a = b;
    if (!a || a->empty())
        return;
    const std::optional<std::string> total = take(map, totalField, true);
    // A track holds four 16-bit values and a disc three: 8 + 16 + 8 = 32 and 8 + 16 + 6 = 30.
    out.write_u32be(uint32_t(trkn ? 32 : 30));
    write_type(out, type);
    write_data_header(out, trkn ? 24 : 22, 0);
    out.write_u16be(uint16_t(0));
    out.write_u16be(uint16_t(digits_value(*a)));
    out.write_u16be(uint16_t(total ? digits_value(*total) : 0));
    if (trkn)
        out.write_u16be(uint16_t(0));
}

void write_freeform(membuffer& out, std::string_view mean, std::string_view name, std::string_view value)
{
    // The fixed part is 8 for the item, 12 each for "mean" and "name", and 16 for "data". With
    // "com.apple.iTunes", "disc" and "3/4" the size is 48 + 16 + 4 + 3 = 71.
    out.write_u32be(48 + uint64_t(mean.size()) + name.size() + value.size());
    write_type(out, fourcc("----"));
    out.write_u32be(uint64_t(mean.size()) + 12);
    write_type(out, fourcc("mean"));
    out.write_u32be(uint32_t(0));
    out.write(mean.data(), mean.size());
    out.write_u32be(uint64_t(name.size()) + 12);
    write_type(out, fourcc("name"));
    out.write_u32be(uint32_t(0));
    out.write(name.data(), name.size());
    write_data_header(out, uint64_t(value.size()) + 16, 1);
    out.write(value.data(), value.size());
}

// Judged by the leading bytes of the picture: 14 for PNG, 13 for JPEG, 0 for anything else,
// including data too short to tell.
uint32_t picture_data_type(const std::vector<uint8_t>& d)
{
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (d.size() >= 8 && std::equal(png, png + 8, d.begin()))
        return 14;
    if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xD8)
        return 13;
    return 0;
}

} // namespace

void build_meta(const staged_tags& staged, membuffer& out)
{
    // Fields are removed from this copy as they are written, so whatever is left at the end still
    // needs an item and the staged tags stay unchanged.
    tag_map map = staged.tags;
    membuffer ilst;

    auto track = take(map, "track", true);
    auto tracknumber = take(map, "tracknumber", true);
    write_number_pair(ilst, map, fourcc("trkn"), true, track, tracknumber, "totaltracks");
    auto disc = take(map, "disc", true);
    auto discnumber = take(map, "discnumber", true);
    write_number_pair(ilst, map, fourcc("disk"), false, disc, discnumber, "totaldiscs");

    for (const item_row& r : kItems) {
        if (r.kind == item_kind::text)
            continue;
        // Several values or other characters than digits leave the field in the map, and it goes
        // out as freeform below.
        auto v = take(map, r.field, true);
        if (!v || v->empty())
            continue;
        // Cut to the item's width when written: "300" in a one-byte item becomes 44.
        uint64_t n = digits_value(*v);
        uint32_t width = r.kind == item_kind::u8 ? 1 : r.kind == item_kind::u16 ? 2 : 4;
        ilst.write_u32be(24 + width);
        write_type(ilst, r.type);
        write_data_header(ilst, 16 + width, 21);
        if (width == 1)
            ilst.write_u8(uint8_t(n));
        else if (width == 2)
            ilst.write_u16be(uint16_t(n));
        else
            ilst.write_u32be(uint32_t(n));
    }

    // The reader's "tempo" text ("00120 BPM") goes back into "tmpo".
    auto tempo = map.find(std::string_view("tempo"));
    // The field is not fetched with take, since it must stay in the map when its value does not
    // fit "tmpo".
    if (tempo != map.end() && tempo->second.values.size() == 1) {
        std::string_view v = text_of(tempo->second.values.front());
        if (v.size() > 4 && v.substr(v.size() - 4) == " BPM")
            v.remove_suffix(4);
        // At most nine digits keep digits_value from wrapping, so the comparison with 0xFFFF sees
        // the true number.
        if (!v.empty() && v.size() <= 9 && all_digits(v) && digits_value(v) <= 0xFFFF) {
            ilst.write_u32be(uint32_t(26));
            write_type(ilst, fourcc("tmpo"));
            write_data_header(ilst, 18, 21);
            ilst.write_u16be(uint16_t(digits_value(v)));
            // Has to follow the last use of v, which points into this item.
            map.erase(tempo);
        }
    }

    // A list of genres is not taken; it stays in the map and goes out as freeform "genre" items.
    auto genre = take(map, "genre", false);
    if (genre && !genre->empty()) {
        // "jazz" is written as number 9 and so reads back as "Jazz". Names beyond the first 80
        // keep their text.
        if (unsigned g = genre_index(*genre)) {
            ilst.write_u32be(uint32_t(26));
            write_type(ilst, fourcc("gnre"));
            write_data_header(ilst, 18, 0);
            ilst.write_u16be(uint16_t(g));
        } else {
            write_text_item(ilst, c_item("gen"), *genre);
        }
    }

    // One item per value: the reader appends repeated items, so a list comes back in the same
    // order.
    for (const auto& [key, item] : map) {
        const item_row* row = find_text_field(text_of(key));
        for (const shared_string& v : item.values) {
            if (row) {
                write_text_item(ilst, row->type, text_of(v));
                continue;
            }
            std::string_view name = text_of(key);
            if (!item.multi && equal_nocase(name, "codec"))
                name = "cdec";
            std::string_view mean = text_of(item.mean).empty() ? std::string_view(kItunesMean) : text_of(item.mean);
            write_freeform(ilst, mean, name, text_of(v));
        }
    }

    if (!staged.cover_art.empty()) {
        membuffer covr;
        // The reader assigns kinds by position, so the loop stops at the first missing one. An
        // "artist" picture written without a "back cover" would come back as the back cover.
        for (const char* kind : {"front cover", "back cover", "artist"}) {
            const cover_art* art = find_picture(staged.cover_art, picture_kind(kind, 0));
            if (!art)
                break;
            write_data_header(covr, uint64_t(art->data.size()) + 16, picture_data_type(art->data));
            covr.write(art->data.data(), art->data.size());
        }
        // Pictures past the third of a "covr" are read without a kind; they
        // stay, after the named ones.
        for (const cover_art& art : staged.cover_art) {
            if (!text_of(art.kind.name).empty())
                continue;
            write_data_header(covr, uint64_t(art.data.size()) + 16, picture_data_type(art.data));
            covr.write(art.data.data(), art.data.size());
        }
        ilst.write_u32be(covr.used + 8);
        write_type(ilst, fourcc("covr"));
        ilst.write(covr);
    }

    // Only the box header is rebuilt; the payload goes out as it was read.
    for (const raw_item& raw : staged.raw_items) {
        ilst.write_u32be(uint64_t(raw.payload.size()) + 8);
        write_type(ilst, raw.type);
        ilst.write(raw.payload.data(), raw.payload.size());
    }

    out.write_u32be(uint32_t(0));
    // 8 header bytes, six 32-bit values and one closing byte: 8 + 24 + 1 = 33.
    out.write_u32be(uint32_t(33));
    write_type(out, fourcc("hdlr"));
    out.write_u32be(uint32_t(0));
    out.write_u32be(uint32_t(0));
    write_type(out, fourcc("mdir"));
    write_type(out, fourcc("appl"));
    out.write_u32be(uint32_t(0));
    out.write_u32be(uint32_t(0));
    out.write_u8(0);
    // The size precedes the content, which is why the items were collected in a buffer of their
    // own.
    out.write_u32be(ilst.used + 8);
    write_type(out, fourcc("ilst"));
    out.write(ilst);
}

bool has_plain_cover_art(const mp4file& file)
{
    // With n pictures the first n kinds must each be found, which leaves no room for a duplicate
    // or another kind. No pictures at all also passes.
    if (file.chapters.items.size() != 1 || file.cover_art.size() > 3)
        return false;
    static const char* const kKinds[] = {"front cover", "back cover", "artist"};
    for (size_t i = 0; i < file.cover_art.size(); i++)
        if (!has_picture_kind(file.cover_art, picture_kind(kKinds[i], 0)))
            return false;
    return true;
}

} // namespace lib4pm
