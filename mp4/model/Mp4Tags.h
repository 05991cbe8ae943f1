// Tag and chapter containers of the MP4 file model: the tag map (named text
// items with ASCII-case-blind keys), cover pictures, items kept byte for
// byte, and chapter lists in 100-nanosecond ticks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lib4pm {

using shared_string = std::shared_ptr<const std::string>;

inline shared_string make_shared_string(std::string_view text) { return std::make_shared<const std::string>(text); }

struct tag_item {
    // 1: further values stored under the same name are appended; 0: the item
    // holds one value that a later store replaces.
    uint8_t multi = 0;
    std::vector<shared_string> values;
    // Namespace of a freeform item; null or empty for every other item.
    shared_string mean;

    // Flags, value counts and values byte for byte; `mean` is not compared.
    bool operator==(const tag_item& other) const;
    bool operator!=(const tag_item& other) const { return !(*this == other); }
};

// Keys compare with 'A'..'Z' folded; the map is ordered by descending folded
// key.  Lookups also take plain text.
struct tag_key_order {
    using is_transparent = void;
    bool operator()(const shared_string& a, const shared_string& b) const;
    bool operator()(const shared_string& a, std::string_view b) const;
    bool operator()(std::string_view a, const shared_string& b) const;
};

using tag_map = std::map<shared_string, tag_item, tag_key_order>;

// An item with `multi` 1 and one value (the items the model makes itself).
tag_item single_value_item(std::string_view value);
// Inserts every item of `source`, replacing the whole item of an equal key.
void copy_tags(tag_map& destination, const tag_map& source);

struct picture_kind {
    shared_string name;   // may be null, counts as empty
    uint32_t number = 0;

    picture_kind() = default;
    picture_kind(shared_string n, uint32_t num) : name(std::move(n)), number(num) {}
    picture_kind(std::string_view n, uint32_t num) : name(make_shared_string(n)), number(num) {}

    // Names equal ignoring ASCII case, numbers equal.
    bool operator==(const picture_kind& other) const;
    bool operator!=(const picture_kind& other) const { return !(*this == other); }
};

struct cover_art {
    picture_kind kind;
    std::vector<uint8_t> data;   // the picture bytes as stored in the file
};

using cover_art_list = std::vector<cover_art>;

bool has_picture_kind(const cover_art_list& list, const picture_kind& kind);
// First picture of that kind, or null.
const cover_art* find_picture(const cover_art_list& list, const picture_kind& kind);

// An "ilst" item the tag reader did not recognise, kept whole.
struct raw_item {
    uint32_t type = 0;             // four type bytes, first in the high byte (as fourcc)
    std::vector<uint8_t> payload;  // the item's child boxes with their headers
};

constexpr uint64_t unknown_time = UINT64_MAX;

struct chapter {
    tag_map tags;
    uint64_t start = 0;   // 100-nanosecond ticks
};

// A chapter ends where the next begins; the last one at `end`.
struct chapter_list {
    std::vector<chapter> items;
    uint64_t end = unknown_time;
};

} // namespace lib4pm
