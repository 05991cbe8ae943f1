// The in-memory ID3v2 tag (a list of raw frames and a version), its parser
// for versions 2.2, 2.3 and 2.4, its writer for 2.3 and 2.4, the attached
// picture layout and the frame filters. Frame bodies are kept as found (with
// unsynchronisation and data-length indicators undone); text inside them is
// the business of Id3Text.h, their meaning that of Id3Fields.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tags/id3v2/Id3Stream.h"

namespace id3parser {

// A frame identifier: four ASCII characters, the first in the top byte.
constexpr u32 fid(const char (&s)[5])
{
    return u32(u8(s[0])) << 24 | u32(u8(s[1])) << 16 | u32(u8(s[2])) << 8 | u32(u8(s[3]));
}

struct frame {
    u32 id = 0;
    std::vector<u8> data;   // the body after the frame header
    // The header's two flag bytes (status, format) of a frame kept unread.
    u8 status = 0;
    u8 format = 0;
    // An attached picture whose image went to the parse callback's buffer:
    // data ends where the image began.
    bool imageApart = false;
};

struct tag {
    std::vector<frame> frames;          // file order; new frames go at the end
    std::map<u32, std::string> fieldNames;  // per-tag field-name overrides
    u32 version = 0;                    // 2, 3 or 4; 0 when empty or failed
    // Frames whose bodies cannot be read (compressed, encrypted or grouped)
    // kept as found, flags and all: a tag written back in the version they
    // came in holds them again, so that a write never drops what it could
    // not read.
    std::vector<frame> unread;
};

// Asked by the parser whether to keep a frame; the base keeps every frame.
//
// A caller that keeps the images of attached pictures apart from the frames
// (in buffers of its own, so that each image byte goes from the input into
// its final place once) answers imageBuffer: the parser then reads the
// image of the picture that becomes frame `index` of the tag straight into
// that buffer of at least `size` bytes, leaves in the frame's body only the
// bytes before the image (encoding, MIME type, type, description), marks
// the frame imageApart and tells the image's length with imageRead (shorter
// than `size` when unsynchronisation was undone). A buffer given for a frame
// that is not marked (its body did not parse, or the parse failed or was
// repeated) is not used.
class parseCallback
{
public:
    virtual ~parseCallback() = default;
    virtual bool accept(u32 id);
    // The base keeps images in their frames (null).
    virtual u8* imageBuffer(u64 index, u64 size);
    virtual void imageRead(u64 index, u64 length);
};

// Selects groups of frames.
class FIDFilter
{
public:
    virtual ~FIDFilter() = default;
    virtual bool matches(u32 id) const = 0;
};

class FIDFilterAny : public FIDFilter
{
public:
    bool matches(u32) const override { return true; }
};

class FIDFilterOne : public FIDFilter
{
public:
    explicit FIDFilterOne(u32 one) : id(one) {}
    bool matches(u32 other) const override { return other == id; }
    u32 id;
};

// "TYER" and "TDAT".
class FIDFilter23date : public FIDFilter
{
public:
    bool matches(u32 id) const override;
};

// The four-character identifier of an ID3v2.2 identifier (three characters
// in the low bytes of `id22`); 0 when it has none.
u32 translateV22(u32 id22);

// Reads one tag from the input's current position into `t` (emptied first).
// Throws parseError; after a failure `t` holds what was read before it.
void parse(tag& t, streamIn& input, parseCallback& callback);
void parseMemory(tag& t, const void* bytes, u64 size, parseCallback& callback);

// Writes header, frames and padding. existingSize is the room of the tag
// being replaced (0 for none); a new tag that fits it within maxPadding fills
// it exactly, otherwise min(maxPadding, 2048) bytes of padding follow. The
// total is rounded up to a multiple of alignment. Throws writeError (version
// other than 3 or 4, sizes beyond the size fields) or std::overflow_error.
void write(const tag& t, streamOut& out, u64 existingSize, u32 maxPadding, u32 alignment);

void clear(tag& t, u32 version);
// Removes every frame with the identifier; how many went.
u64 removeFrames(tag& t, u32 id);
// Pictures after all other frames: front covers first, then the others, each
// group in its order.
void movePicturesToEnd(tag& t);
// fieldNames[first four characters of frameId] = fieldName.
void setFieldName(tag& t, const char* frameId, const char* fieldName);

// ---- attached pictures ("APIC") ----
bool isPicture(const frame& f);
// Type (0 to 20; higher types read as 0) and image bytes inside the body.
// Throws parseError for another frame or a broken layout.
void pictureData(const frame& f, u8& type, const u8*& image, u64& imageSize);
u8 pictureType(const frame& f);
// 0 where pictureData would throw parseError.
u8 pictureTypeOrZero(const frame& f);
std::string pictureMimeType(const frame& f);
// The description is UTF-8; it is stored in ISO-8859-1 when that holds it
// (as every reader reads it alike), else in UTF-16 for version 2.3 and UTF-8
// for 2.4, so that no character of it is lost.
void makePicture(frame& f, u8 type, const char* mimeType, const char* description, const u8* image,
                 u64 imageSize, u32 version = 3);

// Offset of the picture description in an "APIC" body (after the encoding,
// the MIME type and the type byte); throws parseError when it lies outside.
u64 pictureDescriptionOffset(const frame& f);

}  // namespace id3parser
