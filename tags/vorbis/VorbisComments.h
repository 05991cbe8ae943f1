// Vorbis comments <-> tag sets: the comment names of the tag fields (by the
// tagging options), several values as several comments, the CD table of
// contents as "CDTOC", pictures as base64 "METADATA_BLOCK_PICTURE" blocks,
// track and disc totals, the rating scale, and removal by field name.
#pragma once

#include "base/text/XMem.h"
#include "base/text/XStr.h"

#include <cstdint>
#include <string>
#include <vorbis/codec.h>

class NTag;

// Maps one field name in place: toVorbis from the tag model to a comment
// name (with the upper-case option and "=" made "_"), else back.
void LoadVorbisCommentMap(XStr& name, bool toVorbis);

// Replaces the elements of out with the comments of vc.
void VorbisCommentsToTags(NTag& out, const vorbis_comment* vc);
// Stores the elements of tags into vc, replacing comments of the same names;
// false (vc unchanged) when tags holds nothing that is written.
bool TagsToVorbisComments(vorbis_comment* vc, const NTag& tags);
// Removes comments by field name; names null or empty removes every comment
// (the vendor stays), else a list of 0-terminated names ended by an empty one.
void RemoveVorbisComments(vorbis_comment* vc, const wchar_t* names);
// The comment begins with nameWithEquals (ASCII case ignored), after
// "ALBUM ARTIST" became "ALBUMARTIST" in both.
bool VorbisFieldNameMatches(const wchar_t* nameWithEquals, const wchar_t* comment);

// What a comment block says, as bytes to compare: the vendor and, field by
// field (names with ASCII case ignored), the comments in their order. Where
// fields stand among each other does not count, so a block written back as
// it was read compares equal to the one it came from.
std::string CanonicalVorbisComments(const vorbis_comment* vc);

// One picture of a "METADATA_BLOCK_PICTURE" comment (a FLAC picture block).
struct VorbisPictureBlock
{
    uint32_t type = 3;
    XStr mime;         // ASCII
    XStr description;  // from UTF-8
    uint32_t width = 0, height = 0, depth = 0, colours = 0;
    XMem data;
};
// Decodes the base64 text of a comment value; false when it is not base64
// or a length runs past the block.
bool DecodeVorbisPictureBlock(const char* base64, size_t length, VorbisPictureBlock& out, bool* longEnough = nullptr);
// The base64 text (no line breaks) of a picture block; empty on failure.
std::string EncodeVorbisPictureBlock(const VorbisPictureBlock& block);
