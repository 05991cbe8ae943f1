// The iTunes tag layer: the items of "ilst" (inside "meta", inside "udta",
// inside "moov") read into the staged tags of a file model, and the staged
// tags written back as a "meta" payload.
//
// Item names are four bytes; 0xA9 stands first in the "(c)" items ("\xA9nam").
// Texts are UTF-8 narrow strings.
#pragma once

#include <cstdint>
#include <string_view>

#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Stream.h"

namespace lib4pm {

// Reads the "ilst" of a "meta" payload into file.staged (the first "meta"
// only).  Damaged framing empties the staged tags and is swallowed.
void parse_meta(mp4file& file, stream_reader& reader, uint64_t size);
void parse_ilst(mp4file& file, stream_reader& reader, uint64_t size);
// True when the item was stored or dropped by rule, false when it was not
// recognised (it may then be kept as a raw item).
bool parse_ilst_item(stream_reader& reader, uint32_t type, uint64_t size, tag_map& map);
// Replaces the pictures of `list` with those of a "covr" item.
void parse_covr(stream_reader& reader, uint64_t size, cover_art_list& list);
// Stores one value: appended to a multi-valued item, replacing a single-valued
// one ("tool", "codec", "ITUNSMPB", "ITUNNORM", "CDEC", "replaygain_...").
void store_tag(tag_map& map, std::string_view name, const shared_string& value, const shared_string& mean);

// Appends a complete "meta" payload made from the staged tags.
void build_meta(const staged_tags& staged, membuffer& out);

// 1-based position among the first 80 genre names (ASCII case folded), or 0.
unsigned genre_index(std::string_view name);
// Genre n of the 148-name list (1-based), or null.
const char* genre_name(unsigned n);

// One chapter and at most the three pictures "front cover", "back cover",
// "artist" in that order.
bool has_plain_cover_art(const mp4file& file);

} // namespace lib4pm
