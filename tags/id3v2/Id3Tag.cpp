#include "tags/id3v2/Id3Tag.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "tags/id3v2/Id3Limits.h"
#include "tags/id3v2/Id3Text.h"

namespace id3parser {

namespace {

constexpr u32 kAPIC = fid("APIC");

// ID3v2.2 identifiers and their four-character equivalents: every frame of
// version 2.2 and the ones iTunes added. Only the picture's body changes its
// layout (see convertV22Picture); "CRM" (encrypted meta frame) has no
// equivalent.
const char kV22Pairs[71][2][5] = {
    {"BUF", "RBUF"}, {"CNT", "PCNT"}, {"COM", "COMM"}, {"CRA", "AENC"}, {"ETC", "ETCO"}, {"EQU", "EQUA"},
    {"GEO", "GEOB"}, {"GP1", "GRP1"}, {"IPL", "IPLS"}, {"LNK", "LINK"}, {"MCI", "MCDI"}, {"MLL", "MLLT"},
    {"MVI", "MVIN"}, {"MVN", "MVNM"}, {"PIC", "APIC"}, {"POP", "POPM"}, {"REV", "RVRB"}, {"RVA", "RVAD"},
    {"SLT", "SYLT"}, {"STC", "SYTC"}, {"TAL", "TALB"}, {"TBP", "TBPM"}, {"TCM", "TCOM"}, {"TCO", "TCON"},
    {"TCP", "TCMP"}, {"TCR", "TCOP"}, {"TDA", "TDAT"}, {"TDY", "TDLY"}, {"TEN", "TENC"}, {"TFT", "TFLT"},
    {"TIM", "TIME"}, {"TKE", "TKEY"}, {"TLA", "TLAN"}, {"TLE", "TLEN"}, {"TMT", "TMED"}, {"TOA", "TOPE"},
    {"TOF", "TOFN"}, {"TOL", "TOLY"}, {"TOR", "TORY"}, {"TOT", "TOAL"}, {"TP1", "TPE1"}, {"TP2", "TPE2"},
    {"TP3", "TPE3"}, {"TP4", "TPE4"}, {"TPA", "TPOS"}, {"TPB", "TPUB"}, {"TRC", "TSRC"}, {"TRD", "TRDA"},
    {"TRK", "TRCK"}, {"TS2", "TSO2"}, {"TSA", "TSOA"}, {"TSC", "TSOC"}, {"TSI", "TSIZ"}, {"TSP", "TSOP"},
    {"TSS", "TSSE"}, {"TST", "TSOT"}, {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TXT", "TEXT"},
    {"TXX", "TXXX"}, {"TYE", "TYER"}, {"UFI", "UFID"}, {"ULT", "USLT"}, {"WAF", "WOAF"}, {"WAR", "WOAR"},
    {"WAS", "WOAS"}, {"WCM", "WCOM"}, {"WCP", "WCOP"}, {"WPB", "WPUB"}, {"WXX", "WXXX"},
};

u32 be32(const u8* p)
{
    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]);
}

u32 syncSafe(const u8* p)
{
    if ((p[0] | p[1] | p[2] | p[3]) & 0x80)
        throw parseError();
    return u32(p[0]) << 21 | u32(p[1]) << 14 | u32(p[2]) << 7 | u32(p[3]);
}

u32 readSyncSafe(streamIn& in)
{
    u8 b[4];
    in.readExact(b, 4);
    return syncSafe(b);
}

void putSyncSafe(u8* p, u64 v)
{
    if (v >= kSyncSafeLimit)
        throw writeError();
    p[0] = u8(v >> 21 & 0x7F);
    p[1] = u8(v >> 14 & 0x7F);
    p[2] = u8(v >> 7 & 0x7F);
    p[3] = u8(v & 0x7F);
}

void putBe32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// A frame may not claim more bytes than its stream can still give: the
// claim is refused before anything is allocated for it.
void checkClaim(streamIn& in, u64 size)
{
    if (size > in.remaining())
        throw parseError();
}

// Appends `size` bytes read from the stream to `out` (parseError when it
// holds fewer). When the stream cannot bound what it holds, the buffer grows
// with the bytes actually read instead of trusting the size.
void appendExact(streamIn& in, u64 size, std::vector<u8>& out)
{
    constexpr u64 kPiece = u64(1) << 20;
    const u64 start = out.size();
    if (size <= kPiece || in.remaining() != unknownSize) {
        out.resize(start + size);
        in.readExact(out.data() + start, size);
        return;
    }
    for (u64 done = 0; done < size;) {
        const u64 n = std::min(kPiece, size - done);
        out.resize(start + done + n);
        in.readExact(out.data() + start + done, n);
        done += n;
    }
}

void readBody(streamIn& in, u64 size, std::vector<u8>& out)
{
    checkClaim(in, size);
    out.clear();
    appendExact(in, size, out);
}

// Whether a frame body holds a false synchronisation (FF followed by E0 or
// more, or a final FF): one that does was not unsynchronised after all,
// whatever its flag says.
bool hasFalseSync(const u8* data, u64 n)
{
    for (const u8* p = data; n && (p = static_cast<const u8*>(memchr(p, 0xFF, n - u64(p - data))));) {
        const u64 i = u64(p - data);
        if (i + 1 == n || data[i + 1] >= 0xE0)
            return true;
        ++p;
        if (u64(p - data) >= n)
            break;
    }
    return false;
}

// Undoes unsynchronisation (FF 00 gives FF) from `from` to `to`, which may
// be the same buffer or lie before it: the runs between FF 00 pairs move
// down. Returns the bytes written.
u64 undoUnsyncTo(u8* to, const u8* from, u64 n)
{
    u64 out = 0;
    u64 at = 0;
    while (at < n) {
        const void* ff = memchr(from + at, 0xFF, n - at);
        const u64 end = ff ? u64(static_cast<const u8*>(ff) - from) + 1 : n;
        if (to + out != from + at)
            memmove(to + out, from + at, end - at);
        out += end - at;
        at = end;
        if (ff && at < n && from[at] == 0)
            ++at;
    }
    return out;
}

// Undoes the unsynchronisation of one frame body in place, unless it holds
// a false synchronisation: it is then kept as it is.
void undoUnsync(std::vector<u8>& b)
{
    if (b.empty() || hasFalseSync(b.data(), b.size()))
        return;
    b.resize(undoUnsyncTo(b.data(), b.data(), b.size()));
}

// The length of the bytes before the image in the first `n` bytes of an
// attached picture's body ("PIC" of version 2.2 when v22: a format of three
// characters instead of a MIME type), as pictureData finds the image; 0 when
// those bytes do not hold all of them or the layout is not one it reads.
u64 pictureHeadLength(const u8* b, u64 n, bool v22)
{
    if (n == 0)
        return 0;
    const u8 encoding = b[0];
    u64 at;
    if (v22) {
        if (encoding >= 2 || n < 4)
            return 0;
        at = 4;
    } else {
        if (encoding > 3)
            return 0;
        const void* z = n > 1 ? memchr(b + 1, 0, n - 1) : nullptr;
        if (!z)
            return 0;
        at = u64(static_cast<const u8*>(z) - b) + 1;
    }
    if (at >= n)
        return 0;
    ++at;   // the picture type
    if (encoding == 0 || encoding == 3) {
        const void* z = at < n ? memchr(b + at, 0, n - at) : nullptr;
        return z ? u64(static_cast<const u8*>(z) - b) + 1 : 0;
    }
    u64 end = at;
    while (end + 1 < n && (b[end] | b[end + 1]))
        end += 2;
    return end + 1 < n ? end + 2 : 0;
}

// The body of an attached picture of `size` bytes (already checked against
// what the stream holds) that becomes frame `index`. When the callback gives
// a buffer, the image goes there and the frame keeps the bytes before it;
// otherwise, or when the bytes before the image do not parse, the frame
// holds the whole body. Only the few bytes read to find where the image
// starts pass through the frame.
void readPicture(streamIn& in, u64 size, frame& f, u64 index, parseCallback& callback, bool v22)
{
    // The bytes before the image rarely reach a few dozen; a long
    // description is looked for in growing steps.
    constexpr u64 kFirstLook = 256;
    constexpr u64 kLongestHead = u64(1) << 16;
    u64 have = 0;
    u64 head = 0;
    for (u64 want = std::min(size, kFirstLook);; want = std::min(size, want * 4)) {
        f.data.resize(want);
        in.readExact(f.data.data() + have, want - have);
        have = want;
        head = pictureHeadLength(f.data.data(), have, v22);
        if (head || have == size || have >= kLongestHead)
            break;
    }
    u8* image = head && head < size && in.remaining() != unknownSize ? callback.imageBuffer(index, size - head) : nullptr;
    if (!image) {
        appendExact(in, size - have, f.data);
        return;
    }
    memcpy(image, f.data.data() + head, have - head);
    in.readExact(image + (have - head), size - have);
    f.data.resize(head);
    f.imageApart = true;
    callback.imageRead(index, size - head);
}

// The same for an unsynchronised body of version 2.4: read as it is into
// the callback's buffer (room for all of it), the bytes before the image
// undone into the frame, the image undone to the start of the buffer.
void readUnsyncPicture(streamIn& in, u64 size, frame& f, u64 index, parseCallback& callback)
{
    u8* raw = in.remaining() != unknownSize ? callback.imageBuffer(index, size) : nullptr;
    if (!raw) {
        readBody(in, size, f.data);
        undoUnsync(f.data);
        return;
    }
    in.readExact(raw, size);
    const bool undo = !hasFalseSync(raw, size);
    // The raw bytes that hold the head: undone a piece at a time until the
    // head is complete.
    u64 head = 0;
    for (u64 look = std::min<u64>(size, 256);; look = std::min(size, look * 4)) {
        f.data.assign(raw, raw + look);
        if (undo)
            f.data.resize(undoUnsyncTo(f.data.data(), f.data.data(), look));
        head = pictureHeadLength(f.data.data(), f.data.size(), false);
        if (head || look == size)
            break;
    }
    if (!head) {
        // Not a layout the image can be taken from: the whole body stays in
        // the frame, and the buffer is not used.
        f.data.assign(raw, raw + size);
        if (undo)
            f.data.resize(undoUnsyncTo(f.data.data(), f.data.data(), size));
        return;
    }
    // Where in the raw bytes the head ends: the bytes that undo to its
    // length, with the 0 of a final FF 00 pair.
    u64 end = head;
    if (undo) {
        u64 produced = 0;
        end = 0;
        while (produced < head) {
            ++produced;
            if (raw[end++] == 0xFF && end < size && raw[end] == 0)
                ++end;
        }
    }
    f.data.resize(head);
    const u64 length = undo ? undoUnsyncTo(raw, raw + end, size - end) : size - end;
    if (!undo)
        memmove(raw, raw + end, length);
    f.imageApart = true;
    callback.imageRead(index, length);
}

// "PIC" bodies name the image format with three characters; "APIC" bodies
// carry a MIME type.
void convertV22Picture(frame& f)
{
    const std::vector<u8>& b = f.data;
    if (b.size() < 4 || b[0] >= 2)
        throw parseError();
    const char* mime = "image/x-unknown";
    if (memcmp(&b[1], "PNG", 3) == 0)
        mime = "image/png";
    else if (memcmp(&b[1], "JPG", 3) == 0)
        mime = "image/jpeg";
    else if (memcmp(&b[1], "GIF", 3) == 0)
        mime = "image/gif";
    std::vector<u8> body;
    const size_t mimeLength = strlen(mime);
    body.reserve(b.size() + mimeLength);
    body.push_back(b[0]);
    body.insert(body.end(), mime, mime + mimeLength + 1);
    body.insert(body.end(), b.begin() + 4, b.end());
    f.data.swap(body);
}

void readFramesV22(tag& t, streamIn& in, parseCallback& callback)
{
    for (;;) {
        u8 h[6];
        if (in.read(h, 3) < 3 || h[0] == 0)
            return;
        in.readExact(h + 3, 3);
        const u32 size = u32(h[3]) << 16 | u32(h[4]) << 8 | h[5];
        if (size == 0)
            continue;
        checkClaim(in, size);
        const u32 id = translateV22(u32(h[0]) << 16 | u32(h[1]) << 8 | h[2]);
        if (id == 0 && !callback.accept(0)) {
            in.skipExact(size);
            continue;
        }
        frame f;
        f.id = id;
        if (id == kAPIC) {
            readPicture(in, size, f, t.frames.size(), callback, true);
            convertV22Picture(f);
        } else {
            readBody(in, size, f.data);
        }
        t.frames.push_back(std::move(f));
    }
}

// How the frame headers of a version 2.3 or 2.4 tag are read.
struct frameLayout {
    u32 flags;       // 3 or 4: the version whose flag bits the headers carry
    bool syncSafe;   // sizes are sync-safe numbers
};

bool isIdChar(u8 c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Four characters A-Z or 0-9, or three and a 0 byte (a version 2.2
// identifier, as some writers put into later tags).
bool isFrameId(const u8* h)
{
    return isIdChar(h[0]) && isIdChar(h[1]) && isIdChar(h[2]) && (isIdChar(h[3]) || h[3] == 0);
}

// A frame the parser cannot read, kept with its header's flags and its body
// as the tag holds it. One whose identifier has no four-character name
// (three characters and a 0 byte that no version 2.2 identifier matches)
// keeps the identifier it came with: written back as 0 it would read as
// padding and hide, or have the sizes of version 2.4 misread over, every
// frame around it. Without a valid identifier it is passed over, as frames
// read without one are dropped when the tag is written.
void keepUnread(tag& t, streamIn& in, const u8* header, u32 id, u64 size, u8 status, u8 format)
{
    if (id == 0) {
        if (!isFrameId(header)) {
            in.skipExact(size);
            return;
        }
        id = be32(header);
    }
    frame f;
    f.id = id;
    f.status = status;
    f.format = format;
    readBody(in, size, f.data);
    t.unread.push_back(std::move(f));
}

// Frames of version 3 or 4.
void readFrames(tag& t, streamIn& in, parseCallback& callback, frameLayout layout)
{
    for (;;) {
        u8 h[10];
        if (in.read(h, 4) < 4 || h[0] == 0)
            return;
        in.readExact(h + 4, 6);
        u32 id = be32(h);
        if ((id & 0xFF) == 0)
            id = translateV22(id >> 8);
        u64 size = layout.syncSafe ? syncSafe(h + 4) : be32(h + 4);
        const u8 status = h[8];
        const u8 format = h[9];
        if (size >= kMaxFrameSize)
            throw parseError();
        checkClaim(in, size);
        if (layout.flags == 3) {
            if (size == 0 || !callback.accept(id)) {
                in.skipExact(size);
                continue;
            }
            if (format & 0xE0) {
                // Compressed, encrypted or grouped: kept as found, without
                // spoiling the tag.
                if ((format & 0x80) && size < 4)
                    throw parseError();
                keepUnread(t, in, h, id, size, status, format);
                continue;
            }
            frame f;
            f.id = id;
            if (id == kAPIC)
                readPicture(in, size, f, t.frames.size(), callback, false);
            else
                readBody(in, size, f.data);
            t.frames.push_back(std::move(f));
            continue;
        }
        // A frame we cannot read (grouped, compressed, encrypted, or too
        // short for its data-length indicator) is passed over on its own;
        // the frames around it are still read. The grouped, compressed and
        // encrypted ones are kept as found, to be written back.
        if (size == 0 || (status & 0x70) || ((format & 0x01) && size < 4) || !callback.accept(id)) {
            in.skipExact(size);
            continue;
        }
        if (format & 0x4C) {
            keepUnread(t, in, h, id, size, status, format);
            continue;
        }
        if (format & 0x01) {
            in.skipExact(4);
            size -= 4;
            if (size == 0)
                continue;   // nothing after the indicator, as a frame of size 0
        }
        frame f;
        f.id = id;
        if (id == kAPIC && (format & 0x02)) {
            readUnsyncPicture(in, size, f, t.frames.size(), callback);
        } else if (id == kAPIC) {
            readPicture(in, size, f, t.frames.size(), callback, false);
        } else {
            readBody(in, size, f.data);
            if (format & 0x02)
                undoUnsync(f.data);
        }
        t.frames.push_back(std::move(f));
    }
}

// How far the frame headers lead when their sizes are read one way: how
// many frames with a valid identifier it passes, and whether the walk ended
// where a frame list ends: at the end of the tag, or at padding (nothing
// but 0 bytes up to the end).
struct frameWalk {
    u64 frames = 0;
    bool clean = false;
};

bool onlyZerosFollow(streamIn& in, const u8* read, u64 got)
{
    for (u64 i = 0; i < got; ++i)
        if (read[i])
            return false;
    u8 buffer[4096];
    for (;;) {
        const u64 n = in.read(buffer, sizeof buffer);
        if (n == 0)
            return true;
        for (u64 i = 0; i < n; ++i)
            if (buffer[i])
                return false;
    }
}

frameWalk walkFrames(streamIn& in, bool syncSafeSizes)
{
    frameWalk w;
    for (;;) {
        u8 h[10];
        const u64 got = in.read(h, 10);
        if (got == 0 || h[0] == 0) {
            w.clean = onlyZerosFollow(in, h, got);
            return w;
        }
        if (got < 10 || (syncSafeSizes && ((h[4] | h[5] | h[6] | h[7]) & 0x80)))
            return w;
        const u64 size = syncSafeSizes ? syncSafe(h + 4) : be32(h + 4);
        if (size >= kMaxFrameSize || in.skip(size) < size)
            return w;
        // A frame with a strange identifier does not count, but the walk
        // goes on past it.
        w.frames += isFrameId(h);
    }
}

// Many writers put plain 32-bit frame sizes into version 2.4 tags. They
// differ from sync-safe ones only from 128 bytes on, where reading them the
// wrong way lands inside a frame body. Sync-safe sizes, as the version asks
// for, stand when they lead cleanly through the tag; otherwise plain ones
// win when they do, or pass more frames. A stream that cannot seek back is
// read as the version asks.
bool hasPlainFrameSizes(streamIn& in)
{
    u64 start;
    try {
        start = in.tell();
    } catch (const notSeekableError&) {
        return false;
    }
    const frameWalk syncSafeWalk = walkFrames(in, true);
    in.seek(start);
    if (syncSafeWalk.clean)
        return false;
    const frameWalk plainWalk = walkFrames(in, false);
    in.seek(start);
    return plainWalk.clean || plainWalk.frames > syncSafeWalk.frames;
}

// A version 2.2 or 2.3 tag, its unsynchronisation undone when `unsync`.
void readOldTag(tag& t, streamIn& window, u8 major, u8 flags, parseCallback& callback, bool unsync)
{
    streamFixSync fixed(window);
    streamIn& in = unsync ? static_cast<streamIn&>(fixed) : window;
    if (major == 2) {
        readFramesV22(t, in, callback);
        return;
    }
    if (flags & 0x40) {
        u8 b[4];
        in.readExact(b, 4);
        in.skipExact(be32(b));
    }
    readFrames(t, in, callback, frameLayout{3, false});
}

void writeUnreadFrame(streamOut& out, const frame& f, u32 version)
{
    const u64 n = f.data.size();
    if (n >= kMaxFrameSize)
        throw writeError();
    u8 h[10];
    putBe32(h, f.id);
    if (version == 3)
        putBe32(h + 4, u32(n));
    else
        putSyncSafe(h + 4, n);
    h[8] = f.status;
    h[9] = f.format;
    out.write(h, 10);
    out.write(f.data.data(), n);
}

void writeFrame(streamOut& out, const frame& f, u32 version)
{
    u8 h[14];
    putBe32(h, f.id);
    const std::vector<u8>& body = f.data;
    const u64 n = body.size();
    // What the parser would refuse is not written.
    if (n >= kMaxFrameSize)
        throw writeError();
    if (version == 3) {
        putBe32(h + 4, u32(n));
        h[8] = h[9] = 0;
        out.write(h, 10);
        out.write(body.data(), n);
        return;
    }
    // Only FF bytes matter; they are found with memchr.
    const u8* const data = body.data();
    auto nextFF = [data, n](u64 from) {
        const void* ff = from < n ? memchr(data + from, 0xFF, n - from) : nullptr;
        return ff ? u64(static_cast<const u8*>(ff) - data) : n;
    };
    // A false synchronisation needs unsynchronising; the escapes then also
    // go after every FF followed by 0.
    bool unsync = false;
    u64 escapes = 0;
    for (u64 i = nextFF(0); i < n; i = nextFF(i + 1)) {
        const bool last = i + 1 == n;
        unsync = unsync || last || data[i + 1] >= 0xE0;
        escapes += last || data[i + 1] == 0 || data[i + 1] >= 0xE0;
    }
    if (!unsync) {
        putSyncSafe(h + 4, n);
        h[8] = h[9] = 0;
        out.write(h, 10);
        out.write(data, n);
        return;
    }
    if (n + escapes + 4 >= kMaxFrameSize)
        throw writeError();
    std::vector<u8> coded;
    coded.reserve(n + escapes);
    u64 from = 0;
    for (u64 i = nextFF(0); i < n; i = nextFF(i + 1)) {
        coded.insert(coded.end(), data + from, data + i + 1);
        from = i + 1;
        if (i + 1 == n || data[i + 1] == 0 || data[i + 1] >= 0xE0)
            coded.push_back(0);
    }
    coded.insert(coded.end(), data + from, data + n);
    putSyncSafe(h + 4, u64(coded.size()) + 4);
    h[8] = 0;
    h[9] = 0x03;   // unsynchronised, with a data-length indicator
    putSyncSafe(h + 10, n);
    out.write(h, 14);
    out.write(coded.data(), coded.size());
}

u64 checkedAdd(u64 a, u64 b)
{
    if (a > ~u64(0) - b)
        throw std::overflow_error("overflow");
    return a + b;
}

}  // namespace

bool parseCallback::accept(u32)
{
    return true;
}

u8* parseCallback::imageBuffer(u64, u64)
{
    return nullptr;
}

void parseCallback::imageRead(u64, u64) {}

bool FIDFilter23date::matches(u32 id) const
{
    return id == fid("TYER") || id == fid("TDAT");
}

u32 translateV22(u32 id22)
{
    for (const auto& pair : kV22Pairs) {
        if ((u32(u8(pair[0][0])) << 16 | u32(u8(pair[0][1])) << 8 | u8(pair[0][2])) == id22)
            return be32(reinterpret_cast<const u8*>(pair[1]));
    }
    return 0;
}

void parse(tag& t, streamIn& input, parseCallback& callback)
{
    t.frames.clear();
    t.unread.clear();
    t.version = 0;
    u8 h[6];
    input.readExact(h, 6);
    if (memcmp(h, "ID3", 3) != 0)
        throw parseError();
    const u8 major = h[3];
    const u8 flags = h[5];
    const u32 size = readSyncSafe(input);
    streamLimited window(input, size);
    switch (major) {
    case 2:
    case 3: {
        if (flags & (major == 2 ? 0x7F : 0x1F))
            throw parseError();
        const bool unsync = flags & 0x80;
        try {
            readOldTag(t, window, major, flags, callback, unsync);
        } catch (const unsyncError&) {
            // Flagged as unsynchronised but holding false synchronisations:
            // the writer did not unsynchronise, so the bytes are read as
            // they are.
            std::exception_ptr first = std::current_exception();
            try {
                t.frames.clear();
                t.unread.clear();
                window.seek(0);
                readOldTag(t, window, major, flags, callback, false);
            } catch (const parseError&) {
                t.frames.clear();
                std::rethrow_exception(first);
            }
        }
        t.version = major;
        return;
    }
    case 4: {
        if (flags & 0x0F)
            throw parseError();
        if (flags & 0x40) {
            const u32 extended = readSyncSafe(window);
            if (extended < 6)
                throw parseError();
            window.skipExact(extended - 4);
        }
        // The frame flags are those of version 2.4 whichever way the sizes
        // are written.
        readFrames(t, window, callback, frameLayout{4, !hasPlainFrameSizes(window)});
        t.version = 4;
        return;
    }
    default:
        throw parseError();
    }
}

void parseMemory(tag& t, const void* bytes, u64 size, parseCallback& callback)
{
    streamInMem in(bytes, size);
    parse(t, in, callback);
}

void write(const tag& t, streamOut& out, u64 existingSize, u32 maxPadding, u32 alignment)
{
    if (t.version != 3 && t.version != 4)
        throw writeError();
    streamOutBuffer frames;
    for (const frame& f : t.frames)
        writeFrame(frames, f, t.version);
    // The frames kept unread go back as they came, with their flags; their
    // bytes are only meaningful under the flags of the version they came in,
    // which an existing tag keeps.
    for (const frame& f : t.unread)
        writeUnreadFrame(frames, f, t.version);

    // Version 4 frames carry their own unsynchronisation flag; the header
    // flag would tell readers that every frame is unsynchronised.
    const u8 head[6] = {'I', 'D', '3', u8(t.version), 0, 0};
    out.write(head, 6);

    const u64 used = checkedAdd(10, frames.buffer.size());
    u64 padding;
    if (used <= existingSize && existingSize - used <= maxPadding)
        padding = existingSize - used;
    else
        padding = std::min<u64>(maxPadding, 2048);
    const u64 align = alignment ? alignment : 1;
    u64 total = checkedAdd(used, padding);
    if (total % align)
        total = checkedAdd(total, align - total % align);
    if (total - 10 > 0xFFFFFFFFull)
        throw std::overflow_error("overflow");
    u8 size[4];
    putSyncSafe(size, total - 10);
    out.write(size, 4);
    out.write(frames.buffer.data(), frames.buffer.size());
    static const u8 zeros[256] = {};
    for (u64 left = total - used; left;) {
        const u64 n = std::min<u64>(left, sizeof zeros);
        out.write(zeros, n);
        left -= n;
    }
}

void clear(tag& t, u32 version)
{
    t.frames.clear();
    t.unread.clear();
    t.version = version;
}

u64 removeFrames(tag& t, u32 id)
{
    const auto end = std::remove_if(t.frames.begin(), t.frames.end(), [id](const frame& f) { return f.id == id; });
    const u64 n = u64(t.frames.end() - end);
    t.frames.erase(end, t.frames.end());
    return n;
}

void movePicturesToEnd(tag& t)
{
    std::vector<frame> others, fronts, pictures;
    for (frame& f : t.frames) {
        if (!isPicture(f))
            others.push_back(std::move(f));
        else if (pictureTypeOrZero(f) == 3)
            fronts.push_back(std::move(f));
        else
            pictures.push_back(std::move(f));
    }
    for (frame& f : fronts)
        others.push_back(std::move(f));
    for (frame& f : pictures)
        others.push_back(std::move(f));
    t.frames.swap(others);
}

void setFieldName(tag& t, const char* frameId, const char* fieldName)
{
    u32 id = 0;
    for (int i = 0; i < 4; ++i) {
        const u8 c = frameId && *frameId ? u8(*frameId++) : 0;
        id = id << 8 | c;
    }
    t.fieldNames[id] = fieldName ? fieldName : "";
}

// ---- pictures ----

bool isPicture(const frame& f)
{
    return f.id == kAPIC;
}

u64 pictureDescriptionOffset(const frame& f)
{
    if (!isPicture(f) || f.data.empty())
        throw parseError();
    const u8* b = f.data.data();
    const u64 n = f.data.size();
    const void* end = memchr(b + 1, 0, n - 1);
    if (!end)
        throw parseError();
    const u64 typeAt = u64(static_cast<const u8*>(end) - b) + 1;
    if (typeAt >= n)
        throw parseError();
    return typeAt + 1;
}

void pictureData(const frame& f, u8& type, const u8*& image, u64& imageSize)
{
    const u64 at = pictureDescriptionOffset(f);
    const u8* b = f.data.data();
    const u64 n = f.data.size();
    u64 end;
    switch (b[0]) {
    case 0:
    case 3: {
        const void* z = at < n ? memchr(b + at, 0, n - at) : nullptr;
        if (!z)
            throw parseError();
        end = u64(static_cast<const u8*>(z) - b) + 1;
        break;
    }
    case 1:
    case 2:
        end = at;
        while (end + 1 < n && (b[end] | b[end + 1]))
            end += 2;
        if (end + 1 >= n)
            throw parseError();
        end += 2;
        break;
    default:
        throw parseError();
    }
    type = b[at - 1] > 20 ? 0 : b[at - 1];
    image = b + end;
    imageSize = n - end;
}

u8 pictureType(const frame& f)
{
    u8 type;
    const u8* image;
    u64 size;
    pictureData(f, type, image, size);
    return type;
}

u8 pictureTypeOrZero(const frame& f)
{
    try {
        return pictureType(f);
    } catch (const parseError&) {
        return 0;
    }
}

std::string pictureMimeType(const frame& f)
{
    u8 type;
    const u8* image;
    u64 size;
    pictureData(f, type, image, size);
    const char* mime = reinterpret_cast<const char*>(f.data.data() + 1);
    return latin1ToUtf8(mime, strlen(mime));
}

void makePicture(frame& f, u8 type, const char* mimeType, const char* description, const u8* image,
                 u64 imageSize, u32 version)
{
    mimeType = mimeType ? mimeType : "";
    description = description ? description : "";
    const size_t mimeLength = strlen(mimeType);
    // ISO-8859-1 only for text every reader reads alike in it (no C1
    // controls, which we read as Windows-1252).
    bool latin = true;
    for (char16_t c : utf8ToUtf16(description, strlen(description)))
        latin = latin && (c < 0x80 || (c >= 0xA0 && c <= 0xFF));
    frame text;
    text.id = kAPIC;
    setText(text, description, latin ? encLatin1 : version == 4 ? encUtf8 : encUtf16);
    f.id = kAPIC;
    f.data.clear();
    f.data.reserve(imageSize + mimeLength + text.data.size() + 2);
    f.data.push_back(text.data[0]);
    f.data.insert(f.data.end(), mimeType, mimeType + mimeLength + 1);
    f.data.push_back(type);
    f.data.insert(f.data.end(), text.data.begin() + 1, text.data.end());
    if (imageSize)
        f.data.insert(f.data.end(), image, image + imageSize);
}

}  // namespace id3parser
