// Small text functions the library's consumers share: whether audio is
// lossless, codec display names, the keys by which tracks are grouped into
// albums, an artist's sort form, the placeholder cover paths and a UTF-8
// variant of the tag model's raw form; a path shortened for display, the
// local time as a text and the process's genre list.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

class NTag;

// "Audio Quality" of the properties holds "peRfect" or "lOssless" (ASCII case ignored).
bool IsLosslessQuality(const NTag& properties);
// ".ape" -> "Monkeys Audio", ".flac" -> "FLAC": the upper-cased extension
// without its dot, or its display name.
XStr CodecDisplayName(const XStr& extension);
// Removes {...}, [...] and (...) spans (the first opening character with the
// first closing one after it) until nothing more goes.
XStr StripBracketedText(const XStr& text);
// Every character replaced through the Latin letter folding table.
void FoldLatinLetters(XStr& text);
// A folded, ASCII-lower-cased copy.
XStr FoldLatinLower(const XStr& text);
// "lanterns-blueharbour" from "The Lanterns" and "Blue Harbour (Remastered)".
XStr NormaliseAlbumKey(const XStr& artist, const XStr& album);
// "lanterns-tides-disc2": lower-cased keys with an optional disc part and
// two optional extra parts (null for none).
XStr NormaliseAlbumKeyWithDisc(const XStr& artist, const XStr& album, int32_t disc, const wchar_t* extra1,
                               const wchar_t* extra2);
// The hash of the u32 values of the list (sum + (sum of squares << 15),
// wrapping).
uint32_t AlbumLengthsHash(const XList& lengths);
// The hash as 8 upper-case hexadecimal digits, then ";" and each value.
XStr AlbumLengthsKey(const XList& lengths);
// "Lanterns, the" from "The Lanterns", "Lee, Ann" from "Ann Lee feat. Bo Ray".
XStr NormaliseArtistForMatch(const XStr& artist);
// The placeholder covers that ship with the program.
XStr CDDiscBlackImagePath();
XStr CDDiscWhiteImagePath();

// A folder as a short display text: the home folder as "~", a standard
// folder of it by its own name ("~/Music/Rock/" -> "Music/Rock"), no
// trailing "/".
XStr ShortenDisplayPath(const XStr& path);
// The local time as "2024-03-05 07:05:09.042".
XStr LocalTimestampText();
// The genres of the profile's "genres.txt" (made with the built-in genres
// when missing), sorted with ASCII case ignored; read on the first call and
// kept for the life of the process.
void GetGenreList(XStrList& out);

// The tag set in the UTF-8 raw form: u32 count, then per element a u32
// length (4 + name bytes + 1 + value bytes + 1 + data), the name and the
// value each ended by a 0 byte, the data.
uint64_t TagsRawUTF8Size(const NTag& tags);
bool TagsToRawUTF8(const NTag& tags, XMem& out);
// Empties the set and reads that form; an element with data is added as
// data (its text dropped). A malformed or cut form leaves the set empty
// and answers false.
bool TagsFromRawUTF8(NTag& tags, const void* bytes, int64_t size);
