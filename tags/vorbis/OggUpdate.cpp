#include "tags/vorbis/OggUpdate.h"

#include "base/files/XPath.h"
#include "tags/vorbis/VorbisComments.h"
#include "tags/vorbis/VorbisLimits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ogg/ogg.h>
#include <string>
#include <vector>

const OpusTagsMagic kOpusTagsMagic = {"OpusTags", 8, true};

clOggUpdate::clOggUpdate(const wchar_t* path) : source(path ? path : L"")
{
}

clOggUpdate::~clOggUpdate()
{
    input.Close();
    if (output.IsOpen())
        output.Abort();
}

bool clOggUpdate::Run()
{
    refused = unchanged = readFailed = outputFailed = false;
    failure = Failure::None;
    // The real file behind a symbolic link is the one replaced, so the link
    // keeps pointing at the new contents.
    XStr target = source;
    ResolvePath(target);
    // Exclusive: no other writer may change the file between our read and
    // the replacement. A caller may have opened (and locked) it already.
    if (!input.IsOpen() && !input.Open(target.p, XFILE_READ, XFILE_OPEN_EXISTING, false, false)) {
        failure = Failure::Open;
        return false;
    }
    if (!output.Begin(target.p)) {
        failure = Failure::Temporary;
        input.Close();
        return false;
    }
    temp = output;
    bool ok = RewritePages();
    if (ok) {
        ok = output.Commit();
        if (!ok)
            failure = Failure::Write;
    } else {
        failure = unchanged ? Failure::None
                  : readFailed ? Failure::Read
                  : output.WriteFailed() || outputFailed ? Failure::Write
                                                          : Failure::NoComments;
        output.Abort();
    }
    input.Close();
    // Nothing to write: the file stays as it is, and that is success.
    return ok || unchanged;
}

namespace {

constexpr uint32_t kReadBlock = 65536;
constexpr size_t kWriteBlock = 256 * 1024;

}  // namespace

// Pages gathered and written in large blocks: a write per page header and
// body would cost two system calls for every 4 KB of audio.
class clOggUpdate::PageWriter
{
public:
    explicit PageWriter(XFile& out) : out(out) {}
    bool Add(const void* bytes, size_t n)
    {
        buffer.append(static_cast<const char*>(bytes), n);
        return buffer.size() < kWriteBlock || Flush();
    }
    bool Page(const ogg_page& og)
    {
        return Add(og.header, size_t(og.header_len)) && Add(og.body, size_t(og.body_len));
    }
    bool Flush()
    {
        // A page is at most 65,307 bytes: the buffer stays far below 4 GB.
        const bool ok = buffer.empty() || out.Write(buffer.data(), uint32_t(buffer.size()), XFILE_POS_CURRENT);
        buffer.clear();
        return ok;
    }

private:
    XFile& out;
    std::string buffer;
};

namespace {

struct OggStates
{
    ogg_sync_state oy;
    ogg_stream_state in;
    ogg_stream_state out;
    OggStates()
    {
        ogg_sync_init(&oy);
        ogg_stream_init(&in, 0);
        ogg_stream_init(&out, 0);
    }
    ~OggStates()
    {
        ogg_stream_clear(&out);
        ogg_stream_clear(&in);
        ogg_sync_clear(&oy);
    }
};

}  // namespace

bool clOggUpdate::CopyRest(ogg_sync_state& oy, PageWriter& writer)
{
    // The bytes read ahead that no page took yet, then the rest of the file.
    const long held = oy.fill - oy.returned;
    if (held > 0 && !writer.Add(oy.data + oy.returned, size_t(held)))
        return false;
    if (!writer.Flush())
        return false;
    bool sizeError = false;
    const int64_t from = input.GetPosition();
    const int64_t size = input.GetSize(&sizeError);
    const int64_t to = output.GetPosition();
    if (sizeError || from < 0 || to < 0) {
        readFailed = true;
        return false;
    }
    if (size > from && !CopyRange(input.fd, from, output.fd, to, size - from)) {
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
            outputFailed = true;
        else
            readFailed = true;
        return false;
    }
    if (!output.Seek(0, XFILE_SEEK_END)) {
        outputFailed = true;
        return false;
    }
    return true;
}

bool clOggUpdate::RewritePages()
{
    OggStates st;
    PageWriter writer(output);
    ogg_page og;
    ogg_packet op;
    uint32_t pages = 0;
    // The pages of the edited stream the header took in the source, and the
    // number of the last of them.
    uint32_t headerPagesIn = 0;
    long lastHeaderPage = -1;
    bool headerDone = false, first = true, ended = false;
    int serial = 0;
    // Pages of other streams multiplexed with ours that come among our
    // headers; they follow our first page in the output.
    std::vector<std::string> otherHeaderPages;

    for (;;) {
        char* buffer = ogg_sync_buffer(&st.oy, kReadBlock);
        if (!buffer)
            return false;
        bool error = false;
        uint32_t n = input.Read(buffer, kReadBlock, XFILE_POS_CURRENT, &error);
        if (error) {
            readFailed = true;
            return false;
        }
        ogg_sync_wrote(&st.oy, long(n));

        for (;;) {
            int r = ogg_sync_pageout(&st.oy, &og);
            if (r == 0)
                break;
            if (r < 0)
                continue;  // bytes between pages are skipped
            if (first) {
                serial = ogg_page_serialno(&og);
                ogg_stream_reset_serialno(&st.in, serial);
                ogg_stream_reset_serialno(&st.out, serial);
                first = false;
            }
            if (!headerDone) {
                if (ogg_page_serialno(&og) != serial) {
                    otherHeaderPages.emplace_back(reinterpret_cast<const char*>(og.header), size_t(og.header_len));
                    otherHeaderPages.back().append(reinterpret_cast<const char*>(og.body), size_t(og.body_len));
                    continue;
                }
                if (ogg_stream_pagein(&st.in, &og) != 0)
                    return false;
                ++headerPagesIn;
                lastHeaderPage = ogg_page_pageno(&og);
                while (!headerDone && ogg_stream_packetout(&st.in, &op) == 1) {
                    XMem packet;
                    if (!packet.Set(op.packet, uint64_t(op.bytes)))
                        return false;
                    headerDone = BuildCommentPacket(op.packetno, packet);
                    if (refused)
                        return false;
                    op.packet = packet.ptr;
                    op.bytes = long(packet.dataLength);
                    ogg_stream_packetin(&st.out, &op);
                }
                if (!headerDone)
                    continue;
                // Audio sharing the comment packet's last page would be lost
                // by re-paging only the header: refuse such a stream.
                if (ogg_stream_packetpeek(&st.in, nullptr) == 1 || st.in.body_fill > st.in.body_returned)
                    return false;
                if (ogg_page_eos(&og))
                    ended = true;
                uint32_t flushed = 0;
                while (ogg_stream_flush(&st.out, &og)) {
                    if (!writer.Page(og))
                        return false;
                    ++pages;
                    if (++flushed == 1) {
                        for (const std::string& page : otherHeaderPages)
                            if (!writer.Add(page.data(), page.size()))
                                return false;
                    }
                }
                if (flushed == 0)
                    return false;
                // The new header took as many pages as the old one, numbered
                // as they were: every later page keeps its number and its
                // bytes, so the rest of the file is copied as it stands.
                if (pages == headerPagesIn && lastHeaderPage == long(headerPagesIn) - 1) {
                    if (!CopyRest(st.oy, writer))
                        return false;
                    bool sizeError = false;
                    return output.GetSize(&sizeError) > 0 && !sizeError;
                }
                continue;
            }
            // After the header: pages are copied as they stand; those of the
            // edited stream get consecutive numbers (the header may have
            // taken more or fewer pages than before). Other streams, and
            // whatever follows the end of ours, keep theirs.
            if (!ended && ogg_page_serialno(&og) == serial) {
                if (ogg_page_pageno(&og) != long(pages) && og.header_len >= 22) {
                    for (int i = 0; i < 4; ++i)
                        og.header[18 + i] = static_cast<unsigned char>((pages >> (8 * i)) & 0xFF);
                    ogg_page_checksum_set(&og);
                }
                ++pages;
                if (ogg_page_eos(&og))
                    ended = true;
            }
            if (!writer.Page(og))
                return false;
        }
        if (n == 0)
            break;
    }
    if (!writer.Flush())
        return false;
    bool sizeError = false;
    return headerDone && output.GetSize(&sizeError) > 0 && !sizeError;
}

bool ParseOpusTagsPacket(const uint8_t* packet, size_t size, vorbis_comment* vc, const OpusTagsMagic& magic)
{
    vorbis_comment_clear(vc);
    vorbis_comment_init(vc);
    size_t pos = 0;
    auto fail = [&] {
        vorbis_comment_clear(vc);
        vorbis_comment_init(vc);
        return false;
    };
    if (!packet || size > kVorbisMaxCommentPacket)
        return fail();
    if (magic.length) {
        if (size < magic.length || memcmp(packet, magic.magic, magic.length) != 0)
            return fail();
        pos = magic.length;
    }
    auto u32 = [&](uint32_t& v) {
        if (size - pos < 4)
            return false;
        v = uint32_t(packet[pos]) | uint32_t(packet[pos + 1]) << 8 | uint32_t(packet[pos + 2]) << 16 |
            uint32_t(packet[pos + 3]) << 24;
        pos += 4;
        return true;
    };
    // A length is trusted only as far as the packet still has bytes.
    auto str = [&](std::string& s) {
        uint32_t len;
        if (!u32(len) || len > size - pos)
            return false;
        s.assign(reinterpret_cast<const char*>(packet + pos), len);
        pos += len;
        return true;
    };
    uint32_t vendorLength;
    if (!u32(vendorLength) || vendorLength > size - pos)
        return fail();
    vc->vendor = static_cast<char*>(malloc(size_t(vendorLength) + 1));
    if (!vc->vendor)
        return fail();
    memcpy(vc->vendor, packet + pos, vendorLength);
    vc->vendor[vendorLength] = 0;
    pos += vendorLength;
    uint32_t count;
    if (!u32(count) || count > (size - pos) / 4)
        return fail();
    std::string comment;
    for (uint32_t i = 0; i < count; ++i) {
        if (!str(comment))
            return fail();
        vorbis_comment_add(vc, comment.c_str());
    }
    return true;
}

void BuildOpusTagsPacket(XMem& packet, const vorbis_comment* vc, const OpusTagsMagic& magic)
{
    // Sized first and written once: a comment packet may hold a picture of
    // many megabytes.
    const char* vendor = vc->vendor ? vc->vendor : "";
    const auto comment = [vc](int i) {
        return vc->user_comments && vc->user_comments[i] ? vc->user_comments[i] : "";
    };
    uint64_t size = magic.length + 4 + strlen(vendor) + 4 + (magic.noFraming ? 0 : 1);
    for (int i = 0; i < vc->comments; ++i)
        size += 4 + strlen(comment(i));
    if (!packet.SetSize(size)) {
        packet.dataLength = 0;
        return;
    }
    uint8_t* out = packet.ptr;
    const auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            *out++ = uint8_t(v >> (8 * i));
    };
    const auto text = [&](const char* t) {
        const size_t n = strlen(t);
        put(uint32_t(n));
        if (n)
            memcpy(out, t, n);
        out += n;
    };
    if (magic.length) {
        memcpy(out, magic.magic, magic.length);
        out += magic.length;
    }
    text(vendor);
    put(uint32_t(vc->comments));
    for (int i = 0; i < vc->comments; ++i)
        text(comment(i));
    if (!magic.noFraming)
        *out++ = 1;
    packet.dataLength = size;
}

namespace {

// Parses the packet, lets `edit` change the comments and rebuilds it; an
// unreadable packet is refused rather than replaced by an empty one.
template <class Edit>
bool EditOpusTags(XMem& packet, const OpusTagsMagic& magic, bool* unchanged, Edit edit)
{
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    bool ok = ParseOpusTagsPacket(packet.ptr, size_t(packet.dataLength), &vc, magic);
    if (ok) {
        const std::string before = CanonicalVorbisComments(&vc);
        edit(&vc);
        if (unchanged)
            *unchanged = CanonicalVorbisComments(&vc) == before;
        XMem built;
        BuildOpusTagsPacket(built, &vc, magic);
        // A packet the reader would refuse is not written.
        ok = built.dataLength <= kVorbisMaxCommentPacket && built.dataLength > 0;
        if (ok)
            packet = std::move(built);
    }
    vorbis_comment_clear(&vc);
    return ok;
}

}  // namespace

bool clOpusUpdate::WriteTags(XMem& packet, const NTag& tags, const OpusTagsMagic& magic, bool* unchanged)
{
    return EditOpusTags(packet, magic, unchanged, [&](vorbis_comment* vc) { TagsToVorbisComments(vc, tags); });
}

bool clOpusUpdate::RemoveTags(XMem& packet, const wchar_t* names, const OpusTagsMagic& magic, bool* unchanged)
{
    return EditOpusTags(packet, magic, unchanged, [&](vorbis_comment* vc) { RemoveVorbisComments(vc, names); });
}

bool clOpusUpdate::BuildCommentPacket(int64_t packetno, XMem& packet)
{
    if (packetno != 1)
        return false;
    bool same = false;
    // The removal first, then the fields: both are edits of this one packet.
    bool ok = EditOpusTags(packet, kOpusTagsMagic, &same, [&](vorbis_comment* vc) {
        if (names)
            RemoveVorbisComments(vc, names);
        if (tags.Count())
            TagsToVorbisComments(vc, tags);
    });
    if (!ok)
        refused = true;
    // The same comments again: the file is not rewritten for nothing.
    if (ok && same)
        refused = unchanged = true;
    return true;
}

const OpusTagsMagic kVorbisCommentMagic = {"\x03vorbis", 7, false};

clVorbisUpdate::clVorbisUpdate(const wchar_t* path) : clOggUpdate(path)
{
    vorbis_info_init(&info);
    vorbis_comment_init(&comments);
}

clVorbisUpdate::~clVorbisUpdate()
{
    vorbis_comment_clear(&comments);
    vorbis_info_clear(&info);
}

bool clVorbisUpdate::BuildCommentPacket(int64_t packetno, XMem& packet)
{
    ogg_packet op{};
    op.packet = packet.ptr;
    op.bytes = long(packet.dataLength);
    op.b_o_s = packetno == 0;
    op.packetno = packetno;
    // All three header packets are checked as the decoder checks them: a
    // file the decoder would refuse is refused here too. The setup packet
    // is only checked, and copied as it is.
    if (packetno == 0) {
        if (vorbis_synthesis_headerin(&info, &comments, &op) < 0) {
            why = "Ogg bitstream does not contain vorbis data.";
            refused = true;
        }
        return false;
    }
    if (packetno == 1) {
        if (packet.dataLength > kVorbisMaxCommentPacket) {
            why = "Comment header too large.";
            refused = true;
            return false;
        }
        if (vorbis_synthesis_headerin(&info, &comments, &op) < 0) {
            why = "Corrupt secondary header.";
            refused = true;
            return false;
        }
        const std::string before = CanonicalVorbisComments(&comments);
        if (edit)
            edit(&comments);
        // The same comments again: the file is not rewritten for nothing.
        if (CanonicalVorbisComments(&comments) == before) {
            refused = unchanged = true;
            return false;
        }
        XMem built;
        BuildOpusTagsPacket(built, &comments, kVorbisCommentMagic);
        if (built.dataLength == 0 || built.dataLength > kVorbisMaxCommentPacket) {
            why = "Comment header too large.";
            refused = true;
            return false;
        }
        packet = std::move(built);
        return false;
    }
    if (vorbis_synthesis_headerin(&info, &comments, &op) < 0) {
        why = "Corrupt secondary header.";
        refused = true;
    }
    return true;
}

XStr clOggUpdate::FailureText() const
{
    XStr e;
    switch (failure) {
    case Failure::NoComments:
        break;
    case Failure::Open:
        e = FileOpenErrorText(source.p);
        break;
    case Failure::Temporary:
        e = L"Error cannot create a temporary file beside '";
        e.Append(source.p);
        e.Append(L"', tags not written.");
        break;
    case Failure::Read:
        e = L"Error reading the file, tags not written.";
        break;
    default:
        e = L"Error writing to file, disk full?";
        break;
    }
    return e;
}
