#include "tags/vorbis/OggUpdate.h"

#include "base/files/XPath.h"
#include "tags/vorbis/VorbisComments.h"
#include "tags/vorbis/VorbisLimits.h"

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
    refused = false;
    // The real file behind a symbolic link is the one replaced, so the link
    // keeps pointing at the new contents.
    XStr target = source;
    ResolvePath(target);
    // Exclusive: no other writer may change the file between our read and
    // the replacement.
    if (!input.Open(target.p, XFILE_READ, XFILE_OPEN_EXISTING, false, false))
        return false;
    if (!output.Begin(target.p)) {
        input.Close();
        return false;
    }
    temp = output;
    bool ok = RewritePages();
    if (ok)
        ok = output.Commit();
    else
        output.Abort();
    input.Close();
    return ok;
}

namespace {

bool WritePage(XFile& out, const ogg_page& og)
{
    return out.Write(og.header, uint32_t(og.header_len), XFILE_POS_CURRENT) &&
           out.Write(og.body, uint32_t(og.body_len), XFILE_POS_CURRENT);
}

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

bool clOggUpdate::RewritePages()
{
    OggStates st;
    ogg_page og;
    ogg_packet op;
    uint32_t pages = 0;
    bool headerDone = false, first = true, ended = false;
    int serial = 0;
    // Pages of other streams multiplexed with ours that come among our
    // headers; they follow our first page in the output.
    std::vector<std::string> otherHeaderPages;

    for (;;) {
        char* buffer = ogg_sync_buffer(&st.oy, 4096);
        if (!buffer)
            return false;
        bool error = false;
        uint32_t n = input.Read(buffer, 4096, XFILE_POS_CURRENT, &error);
        if (error)
            return false;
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
                    if (!WritePage(output, og))
                        return false;
                    ++pages;
                    if (++flushed == 1) {
                        for (const std::string& page : otherHeaderPages)
                            if (!output.Write(page.data(), uint32_t(page.size()), XFILE_POS_CURRENT))
                                return false;
                    }
                }
                if (flushed == 0)
                    return false;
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
            if (!WritePage(output, og))
                return false;
        }
        if (n == 0)
            break;
    }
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
    std::string vendor;
    if (!str(vendor))
        return fail();
    vc->vendor = static_cast<char*>(malloc(vendor.size() + 1));
    if (!vc->vendor)
        return fail();
    memcpy(vc->vendor, vendor.c_str(), vendor.size() + 1);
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
    std::string b;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b += char((v >> (8 * i)) & 0xFF);
    };
    if (magic.length)
        b.append(magic.magic, magic.length);
    const char* vendor = vc->vendor ? vc->vendor : "";
    put(uint32_t(strlen(vendor)));
    b += vendor;
    put(uint32_t(vc->comments));
    for (int i = 0; i < vc->comments; ++i) {
        const char* c = vc->user_comments && vc->user_comments[i] ? vc->user_comments[i] : "";
        put(uint32_t(strlen(c)));
        b += c;
    }
    if (!magic.noFraming)
        b += char(1);
    packet.Set(b.data(), b.size());
}

namespace {

// Parses the packet, lets `edit` change the comments and rebuilds it; an
// unreadable packet is refused rather than replaced by an empty one.
template <class Edit>
bool EditOpusTags(XMem& packet, const OpusTagsMagic& magic, Edit edit)
{
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    bool ok = ParseOpusTagsPacket(packet.ptr, size_t(packet.dataLength), &vc, magic);
    if (ok) {
        edit(&vc);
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

bool clOpusUpdate::WriteTags(XMem& packet, const NTag& tags, const OpusTagsMagic& magic)
{
    return EditOpusTags(packet, magic, [&](vorbis_comment* vc) { TagsToVorbisComments(vc, tags); });
}

bool clOpusUpdate::RemoveTags(XMem& packet, const wchar_t* names, const OpusTagsMagic& magic)
{
    return EditOpusTags(packet, magic, [&](vorbis_comment* vc) { RemoveVorbisComments(vc, names); });
}

bool clOpusUpdate::BuildCommentPacket(int64_t packetno, XMem& packet)
{
    if (packetno != 1)
        return false;
    bool ok = names ? RemoveTags(packet, names, kOpusTagsMagic) : WriteTags(packet, tags, kOpusTagsMagic);
    if (!ok)
        refused = true;
    return true;
}
