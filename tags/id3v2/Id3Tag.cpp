#include "tags/id3v2/Id3Tag.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "tags/id3v2/Id3Text.h"

namespace id3parser {

namespace {

constexpr u32 kAPIC = fid("APIC");
constexpr u64 kMaxFrameSize = u64(1) << 26;   // 64 MiB: larger frames are refused
constexpr u64 kSyncSafeLimit = u64(1) << 28;

// ID3v2.2 identifiers and their four-character equivalents.
const char kV22Pairs[33][2][5] = {
    {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TP1", "TPE1"}, {"TP2", "TPE2"},
    {"TP3", "TPE3"}, {"TP4", "TPE4"}, {"TCM", "TCOM"}, {"TXT", "TEXT"}, {"TLA", "TLAN"},
    {"COM", "COMM"}, {"TCO", "TCON"}, {"TAL", "TALB"}, {"TRK", "TRCK"}, {"TRC", "TSRC"},
    {"TYE", "TYER"}, {"TBP", "TBPM"}, {"TCR", "TCOP"}, {"TPB", "TPUB"}, {"TEN", "TENC"},
    {"TSS", "TSSE"}, {"PIC", "APIC"}, {"TOA", "TOPE"}, {"TXX", "TXXX"}, {"TPA", "TPOS"},
    {"WAF", "WOAF"}, {"WAR", "WOAR"}, {"WAS", "WOAS"}, {"WCP", "WCOP"}, {"WCM", "WCOM"},
    {"WPB", "WPUB"}, {"WXX", "WXXX"}, {"TCP", "TCMP"},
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

// Reads up to `size` bytes, all of them when `exact` (else parseError). When
// the stream cannot bound what it holds, the buffer grows with the bytes
// actually read instead of trusting the size.
void readUpTo(streamIn& in, u64 size, std::vector<u8>& out, bool exact)
{
    constexpr u64 kPiece = u64(1) << 20;
    if (size <= kPiece || in.remaining() != unknownSize) {
        out.resize(size);
        const u64 got = exact ? in.readExact(out.data(), size) : in.read(out.data(), size);
        out.resize(got);
        return;
    }
    out.clear();
    while (out.size() < size) {
        const u64 at = out.size();
        const u64 n = std::min(kPiece, size - at);
        out.resize(at + n);
        const u64 got = exact ? in.readExact(out.data() + at, n) : in.read(out.data() + at, n);
        if (got < n) {
            out.resize(at + got);
            return;
        }
    }
}

void readBody(streamIn& in, u64 size, std::vector<u8>& out)
{
    checkClaim(in, size);
    readUpTo(in, size, out, true);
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
        readBody(in, size, f.data);
        if (id == kAPIC)
            convertV22Picture(f);
        t.frames.push_back(std::move(f));
    }
}

// Frames of version 3 or 4.
void readFrames(tag& t, streamIn& in, parseCallback& callback, int version)
{
    for (;;) {
        u8 h[10];
        if (in.read(h, 4) < 4 || h[0] == 0)
            return;
        in.readExact(h + 4, 6);
        u32 id = be32(h);
        if ((id & 0xFF) == 0)
            id = translateV22(id >> 8);
        u64 size = version == 4 ? syncSafe(h + 4) : be32(h + 4);
        const u8 status = h[8];
        const u8 format = h[9];
        if (size >= kMaxFrameSize)
            throw parseError();
        checkClaim(in, size);
        if (version == 3) {
            if (size == 0 || (format & 0x60) || !callback.accept(id)) {
                in.skipExact(size);
                continue;
            }
            if (format & 0x80) {
                // Compressed frames are dropped without spoiling the tag.
                if (size < 4)
                    throw parseError();
                in.skipExact(size);
                continue;
            }
            frame f;
            f.id = id;
            readBody(in, size, f.data);
            t.frames.push_back(std::move(f));
            continue;
        }
        if (size == 0 || (status & 0x70) || (format & 0x44) || !callback.accept(id)) {
            in.skipExact(size);
            continue;
        }
        if (format & 0x01) {
            if (size < 4)
                throw parseError();
            in.skipExact(4);
            size -= 4;
        }
        frame f;
        f.id = id;
        if (format & 0x02) {
            // Unsynchronisation only removes bytes, so the body fits the window.
            streamLimited window(in, size);
            streamFixSync fixed(window);
            readUpTo(fixed, size, f.data, false);
            if (window.tell() < size)
                throw parseError();   // the frame claims more than the tag holds
        } else {
            readBody(in, size, f.data);
        }
        if (format & 0x08)
            throw parseError();   // compressed: the caller retries the tag as 2.3
        t.frames.push_back(std::move(f));
    }
}

void readV23(tag& t, streamIn& window, u8 flags, parseCallback& callback, bool allowUnsync)
{
    if (flags & 0x1F)
        throw parseError();
    streamFixSync fixed(window);
    streamIn& in = (allowUnsync && (flags & 0x80)) ? static_cast<streamIn&>(fixed) : window;
    if (flags & 0x40) {
        u8 b[4];
        in.readExact(b, 4);
        in.skipExact(be32(b));
    }
    readFrames(t, in, callback, 3);
}

void writeFrame(streamOut& out, const frame& f, u32 version)
{
    u8 h[14];
    putBe32(h, f.id);
    const std::vector<u8>& body = f.data;
    const u64 n = body.size();
    if (version == 3) {
        if (n >= kSyncSafeLimit)
            throw writeError();
        putBe32(h + 4, u32(n));
        h[8] = h[9] = 0;
        out.write(h, 10);
        out.write(body.data(), n);
        return;
    }
    bool unsync = n && body[n - 1] == 0xFF;
    for (u64 i = 0; !unsync && i + 1 < n; ++i)
        unsync = body[i] == 0xFF && body[i + 1] >= 0xE0;
    if (!unsync) {
        putSyncSafe(h + 4, n);
        h[8] = h[9] = 0;
        out.write(h, 10);
        out.write(body.data(), n);
        return;
    }
    std::vector<u8> coded;
    coded.reserve(n + n / 64 + 1);
    for (u64 i = 0; i < n; ++i) {
        coded.push_back(body[i]);
        if (body[i] == 0xFF && (i + 1 == n || body[i + 1] == 0 || body[i + 1] >= 0xE0))
            coded.push_back(0);
    }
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
        if (flags & 0x7F)
            throw parseError();
        if (flags & 0x80) {
            streamFixSync fixed(window);
            readFramesV22(t, fixed, callback);
        } else {
            readFramesV22(t, window, callback);
        }
        t.version = 2;
        return;
    case 3:
        readV23(t, window, flags, callback, true);
        t.version = 3;
        return;
    case 4:
        if (flags & 0x0F)
            throw parseError();
        try {
            if (flags & 0x40) {
                const u32 extended = readSyncSafe(window);
                if (extended < 6)
                    throw parseError();
                window.skipExact(extended - 4);
            }
            readFrames(t, window, callback, 4);
            t.version = 4;
        } catch (const parseError&) {
            // Many writers put plain 32-bit sizes into version 4 tags.
            std::exception_ptr first = std::current_exception();
            tag second;
            try {
                window.seek(0);
                readV23(second, window, flags, callback, false);
            } catch (const parseError&) {
                std::rethrow_exception(first);
            }
            t.frames = std::move(second.frames);
            t.version = 3;
        }
        return;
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
                 u64 imageSize)
{
    mimeType = mimeType ? mimeType : "";
    description = description ? description : "";
    const size_t mimeLength = strlen(mimeType);
    const size_t descriptionLength = strlen(description);
    f.id = kAPIC;
    f.data.clear();
    f.data.reserve(imageSize + mimeLength + descriptionLength + 4);
    f.data.push_back(0);
    f.data.insert(f.data.end(), mimeType, mimeType + mimeLength + 1);
    f.data.push_back(type);
    f.data.insert(f.data.end(), description, description + descriptionLength + 1);
    if (imageSize)
        f.data.insert(f.data.end(), image, image + imageSize);
}

}  // namespace id3parser
