/*
 * Turns the text in ID3v2 frame bodies into UTF-8 and back, and builds the comment, URL and
 * gapless lookups on top. Text in 8-bit sets runs through Reader8, whose code points encode8 or
 * the UTF-16 encoder writes out; UTF-16 input goes through units16ToCharset. For reading,
 * getString finds a string by its terminators and hands the bytes to decodeText; for writing,
 * setText starts a body and appendText adds strings in the same encoding. The frame's id must be
 * set before setText, since it decides whether language bytes follow the encoding byte.
 * Conversions end at the first zero character.
 */
#include "tags/id3v2/Id3Text.h"

#include <cstring>

#include "kz/core/KZUnicode.h"
#include "tags/id3v2/Id3Limits.h"

namespace id3parser {

namespace {

constexpr u32 kCOMM = fid("COMM");
constexpr u32 kUSLT = fid("USLT");
constexpr u32 kTXXX = fid("TXXX");

// ---- code points ----

// One character of an 8-bit character set; 0 at the end, at a 0 byte or at
// a UTF-8 sequence that is not valid (which ends the text).
inline u64 decode8(charset cs, const u8* s, u64 n, u32& cp)
{
    if (n == 0 || s[0] == 0)
        return 0;
    const u8 b = s[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    switch (cs) {
    case charsetWindows1252:
        // A byte with no Windows-1252 character still counts as one byte read, so the text goes on
        // after the "?".
        if (!KZ::cp1252ToCodePoint(cp, b))
            cp = '?';
        return 1;
    case charsetAscii:
        cp = '?';
        return 1;
    case charsetLatin1:
        // 0x80 to 0x9F are control codes in ISO-8859-1, not printable characters, so they read as
        // "?".
        cp = b < 0xA0 ? u32('?') : b;
        return 1;
    case charsetUtf8:
        return KZ::utf8Decode(s, cp, n);
    }
    return 0;
}

// A character the target set lacks becomes a single "?", so the conversion never fails but may
// lose text; UTF-8 is the one target here that needs no such substitute.
inline void encode8(charset cs, u32 cp, std::string& out)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
        return;
    }
    switch (cs) {
    case charsetWindows1252: {
        u8 b;
        out.push_back(KZ::codePointToCp1252(b, cp) ? char(b) : '?');
        return;
    }
    case charsetAscii:
        out.push_back('?');
        return;
    case charsetLatin1:
        out.push_back(cp >= 0xA0 && cp <= 0xFF ? char(cp) : '?');
        return;
    case charsetUtf8: {
        u8 buf[6];
        const u64 n = KZ::utf8Encode(cp, buf);
        out.append(reinterpret_cast<const char*>(buf), n);
        return;
    }
    }
}

// UTF-16 surrogates: a high one carries the upper ten bits of a character beyond U+FFFF, the low
// one after it the lower ten.
inline bool isHigh(u32 c) { return c >= 0xD800 && c < 0xDC00; }
inline bool isLow(u32 c) { return c >= 0xDC00 && c < 0xE000; }

// Characters of 8-bit text as they come out of a trip through UTF-16:
// characters beyond U+10FFFF become "?", and a high surrogate followed by a
// low one (each encoded on its own) becomes one character.
class Reader8
{
public:
    Reader8(charset cs, const u8* s, u64 n) : cs_(cs), s_(s), n_(n) {}

    bool next(u32& cp)
    {
        if (!raw(cp))
            return false;
        if (cp > 0x10FFFF) {
            cp = '?';
        } else if (isHigh(cp)) {
            u32 low;
            // Remembered so that a unit that turns out not to be a low surrogate is given back and
            // decoded by the next call.
            const u64 at = pos_;
            if (raw(low) && isLow(low))
                cp = ((cp & 0x3FF) << 10 | (low & 0x3FF)) + 0x10000;
            else
                pos_ = at;
        }
        return true;
    }

    // Appends the run of ASCII bytes that starts here.
    void copyAscii(std::string& out)
    {
        const u64 start = pos_;
        // One comparison for 1 to 0x7F: a 0 byte wraps to the largest unsigned value and fails, as
        // does 0x80, which gives 0x7F. The run therefore stops at a terminator as well as at a
        // non-ASCII byte.
        while (pos_ < n_ && s_[pos_] - 1u < 0x7Fu)
            ++pos_;
        out.append(reinterpret_cast<const char*>(s_ + start), pos_ - start);
    }

private:
    // When nothing can be decoded the position stays where it is, so a further call gives the same
    // answer.
    bool raw(u32& cp)
    {
        const u64 used = decode8(cs_, s_ + pos_, n_ - pos_, cp);
        pos_ += used;
        return used != 0;
    }

    charset cs_;
    const u8* s_;
    u64 n_;
    u64 pos_ = 0;
};

// Characters of UTF-16 units in either byte order (or machine order for
// u16 arrays). A lone surrogate becomes U+FFFD, as it does everywhere else
// text turns into UTF-8: kept as itself, its bytes would not survive the
// trip into the caller's tag, and a write-back would no longer recognise
// the frame it came from (a comment would be written twice).
template <class Unit>
std::string units16ToCharset(charset cs, u64 count, Unit unit)
{
    std::string out;
    out.reserve(count);
    for (u64 i = 0; i < count; ++i) {
        u32 c = unit(i);
        // A zero unit ends the text even when count reaches further, which lets callers pass the
        // whole rest of a frame body.
        if (c == 0)
            break;
        if (c < 0x80) {
            out.push_back(char(c));
            continue;
        }
        // The bound on i + 1 keeps a high surrogate in the last unit from reading past the end.
        // The ++i in the next line consumes the low half, so the loop does not see it again as a
        // lone one.
        if (isHigh(c) && i + 1 < count && isLow(unit(i + 1)))
            c = ((c & 0x3FF) << 10 | (unit(++i) & 0x3FF)) + 0x10000;
        else if (isHigh(c) || isLow(c))
            c = 0xFFFD;
        encode8(cs, c, out);
    }
    return out;
}

// Alternates between copying an ASCII run in one go and converting a single other character. ASCII
// bytes are the same in all the sets handled here, so the run needs no decoding.
std::string convert8(charset from, charset to, const char* bytes, u64 length)
{
    std::string out;
    const u8* s = reinterpret_cast<const u8*>(bytes);
    // length is just an upper bound, as the text may end at an early zero; beyond 4096 bytes the
    // string grows as needed.
    out.reserve(length < 4096 ? length : 4096);
    Reader8 r(from, s, length);
    u32 cp;
    for (;;) {
        r.copyAscii(out);
        // False at the end, at a zero byte or at an invalid UTF-8 sequence; what was converted up
        // to there is the result.
        if (!r.next(cp))
            break;
        encode8(to, cp, out);
    }
    return out;
}

u64 strnlen8(const u8* s, u64 n)
{
    const void* z = memchr(s, 0, n);
    return z ? u64(static_cast<const u8*>(z) - s) : n;
}

bool isLanguageFrame(const frame& f)
{
    return f.id == kCOMM || f.id == kUSLT;
}

// Drops the old body and starts a new one. Comments and lyrics get the language "eng", whatever
// language the frame had before.
void putHeader(frame& f, u8 encoding)
{
    f.data.clear();
    f.data.push_back(encoding);
    if (isLanguageFrame(f))
        f.data.insert(f.data.end(), {'e', 'n', 'g'});
}

// Appends one string with its terminator. An encoding without a case adds nothing, so callers must
// have checked it first.
void appendEncoded(std::vector<u8>& body, u8 encoding, const char* utf8)
{
    const u64 n = strlen(utf8);
    switch (encoding) {
    case encUtf8:
        // The + 1 takes the terminating zero of the C string along.
        body.insert(body.end(), utf8, utf8 + n + 1);
        return;
    case encLatin1: {
        // Encoding 0 is written as Windows-1252, matching decodeText, which reads it that way; so
        // a euro sign survives the round trip.
        const std::string s = utf8ToCp1252(utf8, n);
        body.insert(body.end(), s.begin(), s.end());
        body.push_back(0);
        return;
    }
    case encUtf16: {
        const std::u16string u = utf8ToUtf16(utf8, n);
        body.reserve(body.size() + 2 * u.size() + 4);
        // Little-endian byte order mark, written before each string and not just once per frame.
        // "A" becomes FF FE 41 00 00 00.
        body.push_back(0xFF);
        body.push_back(0xFE);
        for (char16_t c : u) {
            body.push_back(u8(c));
            body.push_back(u8(c >> 8));
        }
        body.push_back(0);
        body.push_back(0);
        return;
    }
    }
}

}  // namespace

// ---- converter ----

std::u16string toUtf16(charset from, const char* bytes, u64 length)
{
    std::u16string out;
    Reader8 r(from, reinterpret_cast<const u8*>(bytes), length);
    u32 cp;
    while (r.next(cp)) {
        u16 u[2];
        const u64 n = KZ::utf16Encode(cp, u);
        out.append(reinterpret_cast<const char16_t*>(u), n);
    }
    return out;
}

std::string fromUtf16(charset to, const u16* units, u64 length)
{
    return units16ToCharset(to, length, [units](u64 i) -> u32 { return units[i]; });
}

// Checks by converting to UTF-8 again and comparing. An invalid sequence cuts the result short,
// and a surrogate pair encoded as two three-byte sequences comes back as four bytes, so both
// differ from the input. Just the bytes before the first zero are judged.
bool isValidUtf8(const char* bytes, u64 length)
{
    const u8* s = reinterpret_cast<const u8*>(bytes);
    const u64 n = strnlen8(s, length);
    u64 i = 0;
    while (i < n && s[i] < 0x80)
        ++i;
    if (i == n)
        return true;
    const std::string back = convert8(charsetUtf8, charsetUtf8, bytes, n);
    return back.size() == n && memcmp(back.data(), bytes, n) == 0;
}

std::string cp1252ToUtf8(const char* bytes, u64 length)
{
    return convert8(charsetWindows1252, charsetUtf8, bytes, length);
}

std::string latin1ToUtf8(const char* bytes, u64 length)
{
    return convert8(charsetLatin1, charsetUtf8, bytes, length);
}

std::string utf16leToUtf8(const u8* bytes, u64 length)
{
    // Halving the length drops an odd byte at the end.
    return units16ToCharset(charsetUtf8, length / 2,
                            [bytes](u64 i) -> u32 { return u32(bytes[2 * i]) | u32(bytes[2 * i + 1]) << 8; });
}

std::string utf16beToUtf8(const u8* bytes, u64 length)
{
    return units16ToCharset(charsetUtf8, length / 2,
                            [bytes](u64 i) -> u32 { return u32(bytes[2 * i]) << 8 | u32(bytes[2 * i + 1]); });
}

std::string utf8ToCp1252(const char* bytes, u64 length)
{
    return convert8(charsetUtf8, charsetWindows1252, bytes, length);
}

std::string utf8ToLatin1(const char* bytes, u64 length)
{
    return convert8(charsetUtf8, charsetLatin1, bytes, length);
}

std::u16string utf8ToUtf16(const char* bytes, u64 length)
{
    return toUtf16(charsetUtf8, bytes, length);
}

// ---- strings of frames ----

u64 textHeaderLength(const frame& f)
{
    return isLanguageFrame(f) ? 4 : 1;
}

// Counts terminators, plus one for a last string that has none: "a", 0, "b" gives 2, and so does
// "a", 0, "b", 0. Adjacent terminators each count, whereas getString steps over a run of them.
// Throws parseError for a body shorter than its header, an encoding above 3 or too many strings.
u64 countStrings(const frame& f)
{
    const u64 header = textHeaderLength(f);
    const u64 size = f.data.size();
    if (size < header || f.data[0] > 3)
        throw parseError();
    const u8* text = f.data.data() + header;
    const u64 n = size - header;
    u64 zeros = 0;
    bool lastIsZero;
    if (f.data[0] == encUtf16 || f.data[0] == encUtf16BE) {
        const u64 units = n / 2;
        if (units == 0)
            return 0;
        for (u64 i = 0; i < units; ++i) {
            // Both bytes of a unit must be zero, since ASCII letters in UTF-16 have one zero byte
            // each.
            if ((text[2 * i] | text[2 * i + 1]) == 0 && ++zeros > kMaxStringsInFrame)
                throw parseError();
        }
        lastIsZero = (text[2 * units - 2] | text[2 * units - 1]) == 0;
    } else {
        if (n == 0)
            return 0;
        // The ++p steps past the zero just found; once p reaches the end, memchr searches zero
        // bytes and returns null, which ends the loop.
        for (const u8* p = text; (p = static_cast<const u8*>(memchr(p, 0, u64(text + n - p)))); ++p) {
            if (++zeros > kMaxStringsInFrame)
                throw parseError();
        }
        lastIsZero = text[n - 1] == 0;
    }
    return zeros + (lastIsZero ? 0 : 1);
}

// Searches from the start of the body on each call; to read several strings in order, pass a
// cursor to the other overload.
void getString(const frame& f, bool strict, std::string& out, u64 index)
{
    stringCursor cursor;
    getString(f, strict, out, index, cursor);
}

// Finds string number index, counted from 0, and decodes it. The cursor keeps the index and offset
// reached, so reading strings in rising order scans the body once. An index beyond the last string
// gives an empty result, not an error.
void getString(const frame& f, bool strict, std::string& out, u64 index, stringCursor& cursor)
{
    const u64 header = textHeaderLength(f);
    const u64 size = f.data.size();
    if (size < header || f.data[0] > 3)
        throw parseError();
    const u8* b = f.data.data();
    const u8 encoding = b[0];
    const u64 unit = (encoding == encUtf16 || encoding == encUtf16BE) ? 2 : 1;
    // Rounded down to whole units: with a one-byte header and 8 bytes in all, UTF-16 text ends at
    // 1 + 6 = 7, so zeroAt never reads past the body.
    const u64 end = header + (size - header) / unit * unit;
    // A cursor that is already beyond the wanted string, or does not fit this body, restarts at
    // the first string.
    if (cursor.index > index || cursor.position < header || cursor.position > end)
        cursor = stringCursor{0, header};
    u64 at = cursor.position;
    u64 i = cursor.index;
    auto zeroAt = [&](u64 p) { return unit == 1 ? b[p] == 0 : (b[p] | b[p + 1]) == 0; };
    while (i < index && at < end) {
        if (unit == 1) {
            // Straight to the next terminator.
            const void* z = memchr(b + at, 0, end - at);
            if (!z) {
                at = end;
                break;
            }
            at = u64(static_cast<const u8*>(z) - b);
        } else {
            while (at < end && !zeroAt(at))
                at += 2;
            if (at == end)
                break;
        }
        at += unit;
        ++i;
        // A run of zeros separates strings just as a single one does: in 00 "a" 00 00 "b", string
        // 1 starts at offset 4. Zeros right at the start are not skipped, so an empty comment
        // description is still string 0.
        while (at < end && zeroAt(at))
            at += unit;
    }
    cursor = stringCursor{i, at};
    if (i < index || at >= end) {
        out.clear();   // beyond the last string
        return;
    }
    // The rest of the body is passed, not just this string, because decodeText stops at the
    // terminator itself.
    decodeText(out, encoding, b + at, size - at, strict);
}

// Strict mode throws parseError where lenient mode guesses: at bytes from 0x80 up in encoding 0,
// at UTF-16 without a byte order mark and at invalid UTF-8. An encoding above 3 throws in both
// modes.
void decodeText(std::string& out, u8 encoding, const u8* bytes, u64 length, bool strict)
{
    switch (encoding) {
    case encLatin1: {
        const u64 n = strnlen8(bytes, length);
        if (strict) {
            for (u64 i = 0; i < n; ++i)
                if (bytes[i] >= 0x80)
                    throw parseError();
        }
        out = cp1252ToUtf8(reinterpret_cast<const char*>(bytes), n);
        return;
    }
    case encUtf16:
        if (length < 2) {
            if (strict)
                throw parseError();
            out.clear();
            return;
        }
        if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
            out = utf16leToUtf8(bytes + 2, length - 2);
        } else if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
            out = utf16beToUtf8(bytes + 2, length - 2);
        } else {
            if (strict)
                throw parseError();
            // Without a byte order mark the first two bytes are already text, so none are skipped,
            // and little-endian order is assumed.
            out = utf16leToUtf8(bytes, length);
        }
        return;
    case encUtf16BE:
        out = utf16beToUtf8(bytes, length);
        return;
    case encUtf8: {
        const char* s = reinterpret_cast<const char*>(bytes);
        const u64 n = strnlen8(bytes, length);
        if (isValidUtf8(s, n)) {
            out.assign(s, n);
            return;
        }
        if (strict)
            throw parseError();
        // Text labelled UTF-8 that is not valid is taken for Windows-1252: a final byte E9 in
        // "caf" E9 becomes "é".
        out = cp1252ToUtf8(s, n);
        return;
    }
    default:
        throw parseError();
    }
}

// Replaces the body with one terminated string; null counts as empty. The encoding is checked
// first, so a writeError leaves the frame as it was. Big-endian UTF-16 can be read but is refused
// here.
void setText(frame& f, const char* utf8, u8 encoding)
{
    if (encoding != encLatin1 && encoding != encUtf16 && encoding != encUtf8)
        throw writeError();
    putHeader(f, encoding);
    appendEncoded(f.data, encoding, utf8 ? utf8 : "");
}

// Adds a string in the encoding the body already declares. For a comment, setText with "d" and
// then appendText with "x" in encoding 0 gives 00 "eng" "d" 00 "x" 00.
void appendText(frame& f, const char* utf8)
{
    if (f.data.empty())
        throw parseError();
    const u8 encoding = f.data[0];
    if (encoding != encLatin1 && encoding != encUtf16 && encoding != encUtf8)
        throw parseError();
    appendEncoded(f.data, encoding, utf8 ? utf8 : "");
}

// Unlike setText, writes no language bytes, even for a comment or lyrics frame.
void setLatinText(frame& f, const char* utf8)
{
    f.data.clear();
    f.data.push_back(encLatin1);
    appendEncoded(f.data, encLatin1, utf8 ? utf8 : "");
}

// Stores bytes that are already encoded, with no check and no terminator of its own; the zeros of
// the padding are what ends the text.
void setTextPadded(frame& f, u8 encoding, const u8* bytes, u64 n, u64 padding)
{
    putHeader(f, encoding);
    if (n)
        f.data.insert(f.data.end(), bytes, bytes + n);
    f.data.insert(f.data.end(), padding, 0);
}

// A plain URL frame has no encoding byte: the text starts at offset 0 and is ISO-8859-1, up to the
// first zero or the end.
void getUrl(const frame& f, std::string& out)
{
    if (f.data.empty())
        throw parseError();
    out = latin1ToUtf8(reinterpret_cast<const char*>(f.data.data()), f.data.size());
}

void setUrl(frame& f, const char* utf8)
{
    utf8 = utf8 ? utf8 : "";
    const std::string s = utf8ToLatin1(utf8, strlen(utf8));
    f.data.assign(s.begin(), s.end());
}

void getUserUrl(const frame& f, std::string& out)
{
    const u64 n = f.data.size();
    if (n == 0 || f.data[0] > 3)
        throw parseError();
    const u8* b = f.data.data();
    const u64 unit = (b[0] == encUtf16 || b[0] == encUtf16BE) ? 2 : 1;
    u64 at = 1;
    // Skips the description in whole units, so that the zero high byte of an ASCII letter in
    // UTF-16 is not taken for the terminator.
    while (at + unit <= n && (unit == 1 ? b[at] != 0 : (b[at] | b[at + 1]) != 0))
        at += unit;
    // The description must be terminated, or the start of the URL is unknown. An empty URL after
    // the terminator is accepted.
    if (at + unit > n)
        throw parseError();
    at += unit;
    out = latin1ToUtf8(reinterpret_cast<const char*>(b + at), n - at);
}

// The encoding applies to the description alone; the URL follows its terminator as ISO-8859-1,
// unterminated, as getUserUrl expects.
void setUserUrl(frame& f, const char* description, const char* url, u8 encoding)
{
    setText(f, description, encoding);
    url = url ? url : "";
    const std::string s = utf8ToLatin1(url, strlen(url));
    f.data.insert(f.data.end(), s.begin(), s.end());
}

void getPictureDescription(const frame& f, std::string& out)
{
    u8 type;
    const u8* image;
    u64 imageSize;
    // Called for its checks: it throws for a frame that is not a picture or has a broken layout.
    // The values it returns are not used.
    pictureData(f, type, image, imageSize);
    const u64 at = pictureDescriptionOffset(f);
    decodeText(out, f.data[0], f.data.data() + at, f.data.size() - at, false);
}

void recodeForV23(frame& f)
{
    if (f.data.size() <= 3)
        throw parseError();
    const u8 encoding = f.data[0];
    // Version 2.3 defines encodings 0 and 1 alone, so bodies in these stay as they are; encodings
    // 2 and 3 are rewritten as UTF-16 with a byte order mark.
    if (encoding == encLatin1 || encoding == encUtf16 || encoding >= 128)
        return;
    if (encoding > 3)
        throw parseError();
    const u64 n = countStrings(f);
    if (n == 0)
        throw parseError();
    // Built apart from f and swapped in at the end, so a parseError on the way leaves f unchanged.
    // The id is copied before setText, which needs it to choose the header.
    frame recoded;
    recoded.id = f.id;
    stringCursor cursor;
    std::string s;
    for (u64 i = 0; i < n; ++i) {
        getString(f, false, s, i, cursor);
        if (i == 0)
            setText(recoded, s.c_str(), encUtf16);
        else
            appendText(recoded, s.c_str());
    }
    if (recoded.data.size() <= 3)
        throw parseError();
    memcpy(recoded.data.data() + 1, f.data.data() + 1, 3);
    f.data.swap(recoded.data);
}

bool isUserText(const frame& f)
{
    return f.id == kTXXX;
}

bool isTextFrame(const frame& f)
{
    // The first character of the identifier sits in the top byte. This includes "TXXX", whose
    // first string is a description, which is why isPlainTextFrame leaves it out.
    return (f.id >> 24) == 'T';
}

bool isPlainTextFrame(const frame& f)
{
    return isTextFrame(f) && !isUserText(f);
}

// String 0 of a comment is its description, string 1 its text. Both sides are compared as UTF-8,
// so the frame's own encoding does not matter. Null matches an empty description, and an
// unreadable comment matches nothing.
bool commentHasDescription(const frame& f, const char* description)
{
    if (f.id != kCOMM)
        return false;
    try {
        std::string s;
        getString(f, false, s, 0);
        return s == (description ? description : "");
    } catch (const parseError&) {
        return false;
    }
}

// The first comment with the description decides. One that has no text still counts as found and
// leaves out empty; without a match out is not touched.
bool findCommentText(const tag& t, const char* description, std::string& out)
{
    for (const frame& f : t.frames) {
        if (!commentHasDescription(f, description))
            continue;
        try {
            getString(f, false, out, 1);
            return true;
        } catch (const parseError&) {
            return false;
        }
    }
    return false;
}

bool removeComments(tag& t, const char* description)
{
    const u64 before = t.frames.size();
    std::erase_if(t.frames, [description](const frame& f) { return commentHasDescription(f, description); });
    return t.frames.size() != before;
}

// Reads the gapless comment that iTunes writes. The text " 00000000 00000840 000001CA
// 0000000000001000" gives delay 0x840 = 2112 and length 0x1000 = 4096. A comment that is
// unreadable or lacks usable values is passed over for the next one; delay and length are set only
// on success.
bool findGaplessInfo(const tag& t, u64& delay, u64& length)
{
    for (const frame& f : t.frames) {
        if (!commentHasDescription(f, "iTunSMPB"))
            continue;
        std::string text;
        try {
            getString(f, false, text, 1);
        } catch (const parseError&) {
            continue;
        }
        // Hexadecimal fields separated by spaces; field 1 is the encoder
        // delay, field 3 the sample count before encoding.
        u64 fields[4] = {};
        int k = 0;
        for (size_t i = 0; i < text.size() && k < 4;) {
            while (i < text.size() && text[i] == ' ')
                ++i;
            // Spaces at the end of the text do not start another field; fields not present keep
            // the value 0.
            if (i == text.size())
                break;
            u64 v = 0;
            for (; i < text.size() && text[i] != ' '; ++i) {
                const char c = text[i];
                const u64 d = c >= '0' && c <= '9'   ? u64(c - '0')
                              : c >= 'a' && c <= 'f' ? u64(c - 'a' + 10)
                              : c >= 'A' && c <= 'F' ? u64(c - 'A' + 10)
                                                     : 0;
                // Unsigned arithmetic wraps, so of a field with more than 16 digits the last 16
                // remain.
                v = v * 16 + d;
            }
            fields[k++] = v;
        }
        // A zero length, which a missing field also gives, is refused. The second test keeps delay
        // + length within 64 bits, so a caller can add the two without overflow.
        if (fields[3] != 0 && fields[3] <= ~u64(0) - fields[1]) {
            delay = fields[1];
            length = fields[3];
            return true;
        }
    }
    return false;
}

}  // namespace id3parser
