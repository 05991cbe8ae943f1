/*
 * Edits the comments of an Ogg Vorbis stream held in a vcedit_state, reading and writing through
 * caller-supplied callbacks. Opening reads as far as the three header packets, keeps the first and
 * third as raw bytes and parses the comments into s->vc, which the caller then changes in place.
 * Writing packs new headers from these and re-pages the audio behind them, taking up the input
 * where opening stopped. Both steps share the sync and stream states, because the last block read
 * while opening may already hold audio. The order is therefore open, edit, write, then open again
 * or clear.
 */
#include "tags/vorbis/VcEdit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tags/vorbis/VorbisLimits.h"

namespace {

constexpr size_t kChunk = 4096;

// Each pointer is nulled once freed, so this can run on a fresh, a half-opened or an already
// cleared state. The ogg and vorbis clear calls free only what the structs hold; the structs come
// from new and need their own delete. lasterror is left alone, so the reason for a failed open can
// still be read afterwards.
void ClearInternals(vcedit_state* s)
{
    if (s->vc) {
        vorbis_comment_clear(s->vc);
        delete s->vc;
        s->vc = nullptr;
    }
    if (s->vi) {
        vorbis_info_clear(s->vi);
        delete s->vi;
        s->vi = nullptr;
    }
    if (s->os) {
        ogg_stream_clear(s->os);
        delete s->os;
        s->os = nullptr;
    }
    if (s->oy) {
        ogg_sync_clear(s->oy);
        delete s->oy;
        s->oy = nullptr;
    }
    free(s->vendor);
    s->vendor = nullptr;
    free(s->mainbuf);
    s->mainbuf = nullptr;
    free(s->bookbuf);
    s->bookbuf = nullptr;
    s->mainlen = s->booklen = 0;
    s->otherheaderpages.clear();
}

unsigned char* CopyPacket(const ogg_packet& p)
{
    // At least one byte is allocated, so null means that memory ran out and not that the packet
    // was empty. The copy is released with free.
    auto* b = static_cast<unsigned char*>(malloc(p.bytes > 0 ? size_t(p.bytes) : 1));
    if (b && p.bytes > 0)
        memcpy(b, p.packet, size_t(p.bytes));
    return b;
}

// Reads one block into the sync state; the count read (0 at the end).
size_t ReadBlock(vcedit_state* s)
{
    char* buffer = ogg_sync_buffer(s->oy, long(kChunk));
    if (!buffer)
        return 0;
    size_t n = s->read(buffer, 1, kChunk, s->in);
    ogg_sync_wrote(s->oy, long(n));
    return n;
}

bool WriteAll(vcedit_state* s, const unsigned char* p, long n, void* out)
{
    // An empty part succeeds without calling the callback; a short write counts as a failure.
    return n <= 0 || s->write(p, 1, size_t(n), out) == size_t(n);
}

bool WritePage(vcedit_state* s, const ogg_page& og, void* out)
{
    return WriteAll(s, og.header, og.header_len, out) && WriteAll(s, og.body, og.body_len, out);
}

std::string PageBytes(const ogg_page& og)
{
    std::string b(reinterpret_cast<const char*>(og.header), size_t(og.header_len));
    b.append(reinterpret_cast<const char*>(og.body), size_t(og.body_len));
    return b;
}

// Number of samples the packet adds to the running granule position.
int BlockSize(vcedit_state* s, ogg_packet* p)
{
    long cur = vorbis_packet_blocksize(s->vi, p);
    if (cur < 0)
        return 0;  // not an audio packet: it adds nothing and changes no window
    // Each block overlaps its neighbours, so a packet completes a quarter of the previous size
    // plus a quarter of its own. Sizes 256, 2048, 2048 give 0, then (2048 + 256) / 4 = 576, then
    // 1024. The first block has nothing to overlap and only sets prevW.
    int ret = int((cur + s->prevW) / 4);
    if (!s->prevW) {
        s->prevW = int(cur);
        return 0;
    }
    s->prevW = int(cur);
    return ret;
}

// The next audio packet of the edited stream. Pages of streams multiplexed
// with it go straight to the output as they stand; a new stream's first page
// (the next link of a chained file) ends the stream and is kept for the caller.
int FetchNextPacket(vcedit_state* s, ogg_packet* p, ogg_page* page, void* out, bool* writeFailed)
{
    for (;;) {
        if (ogg_stream_packetout(s->os, p) > 0)
            return 1;
        // Tested only when no packet came out, so the packets of the last page are still delivered
        // after eosin is set.
        if (s->eosin)
            return 0;
        while (ogg_sync_pageout(s->oy, page) <= 0) {
            if (ReadBlock(s) == 0)
                return 0;
        }
        if (ogg_page_serialno(page) != s->serial) {
            if (ogg_page_bos(page)) {
                s->eosin = 1;
                s->extrapage = 1;
                return 0;
            }
            if (!WritePage(s, *page, out)) {
                *writeFailed = true;
                return 0;
            }
            continue;
        }
        if (ogg_page_eos(page))
            s->eosin = 1;
        ogg_stream_pagein(s->os, page);
    }
}

void PutU32(std::string& b, uint32_t v)
{
    // Lowest byte first, whatever the machine: 300 (0x12C) becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        b += char((v >> (8 * i)) & 0xFF);
}

std::string CommentHeader(const vorbis_comment* vc, const char* vendor)
{
    std::string b("\x03vorbis", 7);
    const size_t vlen = vendor ? strlen(vendor) : 0;
    PutU32(b, uint32_t(vlen));
    b.append(vendor ? vendor : "", vlen);
    PutU32(b, uint32_t(vc->comments));
    for (int i = 0; i < vc->comments; ++i) {
        // A missing entry is written with length 0 rather than skipped, so the entries still match
        // the count written before them.
        if (vc->user_comments && vc->user_comments[i]) {
            const uint32_t len = uint32_t(vc->comment_lengths[i]);
            PutU32(b, len);
            b.append(vc->user_comments[i], len);
        } else {
            PutU32(b, 0);
        }
    }
    b += char(1);
    return b;
}

}  // namespace

vcedit_state* vcedit_new_state()
{
    // The first open clears the state before filling it, so the pointers must start out null.
    return new vcedit_state();
}

// The state keeps ownership; the pointer is null before a successful open and dies with the next
// open or clear.
vorbis_comment* vcedit_comments(vcedit_state* state)
{
    return state ? state->vc : nullptr;
}

const char* vcedit_error(vcedit_state* state)
{
    return state ? state->lasterror : nullptr;
}

void vcedit_clear(vcedit_state* state)
{
    if (!state)
        return;
    ClearInternals(state);
    delete state;
}

int vcedit_open_callbacks(vcedit_state* s, void* in, vcedit_read_func read, vcedit_write_func write)
{
    ogg_page og;
    ogg_packet header;
    ClearInternals(s);
    s->in = in;
    s->read = read;
    s->write = write;
    s->prevW = s->extrapage = s->eosin = 0;
    s->oy = new ogg_sync_state;
    ogg_sync_init(s->oy);

    size_t bytes = 0;
    for (int chunks = 0;; ++chunks) {
        bytes = ReadBlock(s);
        if (ogg_sync_pageout(s->oy, &og) == 1)
            break;
        // With full blocks, the first page must turn up within eleven reads, 11 * 4096 = 45,056
        // bytes. A full last block means there was data but no page in it; a short one means the
        // input ended.
        if (chunks >= 10 || bytes == 0) {
            s->lasterror = bytes == kChunk ? "Input is not an Ogg bitstream." : "Input truncated or empty.";
            ClearInternals(s);
            return -1;
        }
    }

    s->serial = ogg_page_serialno(&og);
    s->os = new ogg_stream_state;
    ogg_stream_init(s->os, int(s->serial));
    s->vi = new vorbis_info;
    vorbis_info_init(s->vi);
    s->vc = new vorbis_comment;
    vorbis_comment_init(s->vc);

    const char* error = nullptr;
    if (ogg_stream_pagein(s->os, &og) < 0)
        error = "Error reading first page of Ogg bitstream.";
    else if (ogg_stream_packetout(s->os, &header) != 1)
        error = "Error reading initial header packet.";
    else if (vorbis_synthesis_headerin(s->vi, s->vc, &header) < 0)
        error = "Ogg bitstream does not contain vorbis data.";
    if (!error) {
        // The packet's bytes belong to the stream state and may be overwritten by later pages,
        // hence the copy.
        s->mainlen = int(header.bytes);
        s->mainbuf = CopyPacket(header);
    }

    // Counts the headers still expected: 0 is the comment packet, 1 the setup packet.
    int i = 0;
    while (!error && i < 2) {
        int result = ogg_sync_pageout(s->oy, &og);
        if (result == 0) {
            if (ReadBlock(s) == 0)
                error = "EOF before end of vorbis headers.";
            continue;
        }
        if (result < 0)
            continue;
        if (ogg_page_serialno(&og) != s->serial) {
            // Another stream multiplexed with this one: kept, never dropped.
            s->otherheaderpages.push_back(PageBytes(og));
            continue;
        }
        ogg_stream_pagein(s->os, &og);
        // Both packets may share a page, or one may span several. Stopping at two leaves any audio
        // behind them in s->os for FetchNextPacket.
        while (i < 2) {
            result = ogg_stream_packetout(s->os, &header);
            if (result == 0)
                break;
            if (result < 0) {
                error = "Corrupt secondary header.";
                break;
            }
            if (i == 0 && uint64_t(header.bytes) > kVorbisMaxCommentPacket) {
                error = "Comment header too large.";
                break;
            }
            if (vorbis_synthesis_headerin(s->vi, s->vc, &header) < 0) {
                error = "Corrupt secondary header.";
                break;
            }
            if (i == 1) {
                s->booklen = int(header.bytes);
                s->bookbuf = CopyPacket(header);
            }
            ++i;
        }
    }
    if (error) {
        s->lasterror = error;
        ClearInternals(s);
        return -1;
    }
    // Writing takes the vendor from this copy, so it survives edits that replace the contents of
    // s->vc.
    s->vendor = strdup(s->vc->vendor ? s->vc->vendor : "");
    return 0;
}

int vcedit_write(vcedit_state* s, void* out)
{
    if (!s || !s->os || !s->vc) {
        if (s)
            s->lasterror = "No Ogg Vorbis stream is open.";
        return -1;
    }
    ogg_stream_state so;
    ogg_stream_init(&so, int(s->serial));
    ogg_page og;
    ogg_packet op;
    bool failed = false;

    std::string comment = CommentHeader(s->vc, s->vendor);
    // Checked before the first page goes out, so a refusal writes nothing.
    if (comment.size() > kVorbisMaxCommentPacket) {
        s->lasterror = "Comment header too large.";
        return -1;
    }
    ogg_packet main{}, com{}, book{};
    main.packet = s->mainbuf;
    main.bytes = s->mainlen;
    main.b_o_s = 1;
    main.packetno = 0;
    com.packet = reinterpret_cast<unsigned char*>(comment.data());
    com.bytes = long(comment.size());
    com.packetno = 1;
    book.packet = s->bookbuf;
    book.bytes = s->booklen;
    book.packetno = 2;

    // The identification packet has a page of its own; the pages of other
    // multiplexed streams' headers follow it, then our comment and setup.
    ogg_stream_packetin(&so, &main);
    while (!failed && ogg_stream_flush(&so, &og))
        failed = !WritePage(s, og, out);
    for (const std::string& page : s->otherheaderpages)
        if (!failed && !WriteAll(s, reinterpret_cast<const unsigned char*>(page.data()), long(page.size()), out))
            failed = true;
    ogg_stream_packetin(&so, &com);
    ogg_stream_packetin(&so, &book);
    // Flushing to the end closes the header pages, so the first audio packet starts a page of its
    // own.
    while (!failed && ogg_stream_flush(&so, &og))
        failed = !WritePage(s, og, out);

    ogg_int64_t granpos = 0;
    bool needflush = false, needout = false;
    ogg_page fetched;
    // The page break chosen for a packet is made only after the next one has been fetched. The
    // last packet thus still waits in so when the end flag is set below.
    while (!failed && FetchNextPacket(s, &op, &fetched, out, &failed)) {
        granpos += BlockSize(s, &op);
        if (needflush) {
            if (ogg_stream_flush(&so, &og) && !WritePage(s, og, out))
                failed = true;
        } else if (needout) {
            if (ogg_stream_pageout(&so, &og) && !WritePage(s, og, out))
                failed = true;
        }
        needflush = needout = false;
        // Only the last packet completed on a source page carries a position. The others get the
        // running count, since a new page may end on them.
        if (op.granulepos == -1) {
            op.granulepos = granpos;
            ogg_stream_packetin(&so, &op);
        } else if (granpos > op.granulepos) {
            // The source claims fewer samples than the blocks add up to, as when the end of a
            // stream is trimmed. With 10,240 counted and 10,000 stated, 10,000 is kept, counting
            // resumes from there, and the flush ends a page on this packet so that the position is
            // stored.
            granpos = op.granulepos;
            ogg_stream_packetin(&so, &op);
            needflush = true;
        } else {
            ogg_stream_packetin(&so, &op);
            needout = true;
        }
    }

    if (!failed) {
        // Marks the page that empties so as the last one, even if the source never flagged its
        // end.
        so.e_o_s = 1;
        while (!failed && ogg_stream_flush(&so, &og))
            failed = !WritePage(s, og, out);
    }
    // The kept page still points into the sync buffer, so it goes out before the next pageout or
    // read can move those bytes.
    if (!failed && s->extrapage) {
        failed = !WritePage(s, fetched, out);
        s->extrapage = 0;
    }

    // Everything after the edited stream (the next links of a chain) goes
    // out page by page as it stands.
    s->eosin = 0;
    // From here eosin means the end of the input, not of the edited stream. Pages already buffered
    // are drained before each read.
    while (!failed && !s->eosin) {
        for (;;) {
            int result = ogg_sync_pageout(s->oy, &og);
            if (result == 0)
                break;
            if (result < 0) {
                // Damage here does not fail the write: the text is set, yet the result can still
                // be 0.
                s->lasterror = "Corrupt or missing data, continuing...";
            } else if (!WritePage(s, og, out)) {
                failed = true;
                break;
            }
        }
        if (!failed && ReadBlock(s) == 0)
            s->eosin = 1;
    }

    ogg_stream_clear(&so);
    free(s->mainbuf);
    s->mainbuf = nullptr;
    free(s->bookbuf);
    s->bookbuf = nullptr;
    if (failed || !s->eosin) {
        s->lasterror = "Error writing stream to output. Output stream may be corrupted or truncated.";
        return -1;
    }
    return 0;
}
