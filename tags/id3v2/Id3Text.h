// Text inside ID3v2 frames: the four encodings of the encoding byte with
// their byte-order marks and terminators, the strings of text, comment,
// lyrics, URL and user-URL frames, and the character-set converter behind
// them. Text enters and leaves as UTF-8. Invalid text is repaired (Windows-1252
// for invalid UTF-8, little-endian for unmarked UTF-16, "?" for what a target
// cannot hold) unless `strict` asks for parseError instead.
#pragma once

#include <string>

#include "tags/id3v2/Id3Tag.h"

namespace id3parser {

// Encoding bytes.
enum : u8 {
    encLatin1 = 0,     // read and written as Windows-1252
    encUtf16 = 1,      // byte-order mark before each string; written little-endian
    encUtf16BE = 2,    // no mark; read only
    encUtf8 = 3,
};

// ---- character-set converter ----
// Decoding stops at the first 0 byte or unit, or at the length. The 16-bit
// side is UTF-16 in machine order.
enum charset : u32 {
    charsetWindows1252 = 0,
    charsetAscii = 1,
    charsetLatin1 = 2,
    charsetUtf8 = 3,
};

std::u16string toUtf16(charset from, const char* bytes, u64 length);
std::string fromUtf16(charset to, const u16* units, u64 length);
// The bytes up to the first 0 decode as UTF-8 and encode back to themselves.
bool isValidUtf8(const char* bytes, u64 length);

std::string cp1252ToUtf8(const char* bytes, u64 length);
std::string latin1ToUtf8(const char* bytes, u64 length);
std::string utf16leToUtf8(const u8* bytes, u64 length);   // length in bytes
std::string utf16beToUtf8(const u8* bytes, u64 length);
std::string utf8ToCp1252(const char* bytes, u64 length);
std::string utf8ToLatin1(const char* bytes, u64 length);
std::u16string utf8ToUtf16(const char* bytes, u64 length);

// ---- strings of text frames ----
// 4 for "COMM" and "USLT" (encoding and language), 1 for other text frames.
u64 textHeaderLength(const frame& f);

// Strings in the frame: terminators counted, plus one for an unterminated
// last string. Throws parseError for a body shorter than its header, an
// encoding above 3 or more than 1024 terminators.
u64 countStrings(const frame& f);

// Where a loop over the strings of one frame stands: string `index` starts
// at byte `position` of the body.
struct stringCursor {
    u64 index = 0;
    u64 position = 0;
};

// String number `index` (0-based) as UTF-8; empty beyond the last string.
void getString(const frame& f, bool strict, std::string& out, u64 index);
// The same, continuing from (and updating) the cursor.
void getString(const frame& f, bool strict, std::string& out, u64 index, stringCursor& cursor);

// One string in the given encoding.
void decodeText(std::string& out, u8 encoding, const u8* bytes, u64 length, bool strict);

// The body becomes the header (encoding, and "eng" for "COMM" / "USLT") and
// one string. Encodings 0, 1 and 3; any other throws writeError.
void setText(frame& f, const char* utf8, u8 encoding);
// One more string in the body's encoding (parseError for an empty body or an
// encoding other than 0, 1 and 3).
void appendText(frame& f, const char* utf8);
// Encoding 0, the text as Windows-1252 and its terminator.
void setLatinText(frame& f, const char* utf8);
// The header, n bytes as given and `padding` zero bytes.
void setTextPadded(frame& f, u8 encoding, const u8* bytes, u64 n, u64 padding);

// URL frames: the whole body in ISO-8859-1.
void getUrl(const frame& f, std::string& out);
void setUrl(frame& f, const char* utf8);
// "WXXX": the URL after the description (which is string 0).
void getUserUrl(const frame& f, std::string& out);
void setUserUrl(frame& f, const char* description, const char* url, u8 encoding);

// The description of an "APIC" frame, decoded leniently.
void getPictureDescription(const frame& f, std::string& out);

// Comment and lyrics frames in encodings 2 and 3 become encoding 1, which
// version 2.3 can hold; the language code is kept.
void recodeForV23(frame& f);

bool isUserText(const frame& f);       // "TXXX"
bool isTextFrame(const frame& f);      // "T..."
bool isPlainTextFrame(const frame& f); // "T..." but not "TXXX"

// ---- comment lookups ----
bool commentHasDescription(const frame& f, const char* description);
bool findCommentText(const tag& t, const char* description, std::string& out);
bool removeComments(tag& t, const char* description);
// Encoder delay and sample count of the first usable "iTunSMPB" comment.
bool findGaplessInfo(const tag& t, u64& delay, u64& length);

}  // namespace id3parser
