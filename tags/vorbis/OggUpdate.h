// Rewriting the comment packet of an Ogg stream: the header packets are
// handed to a hook that may rebuild the comment packet, the start of the
// stream is re-paged, and every later page is copied (those of the edited
// stream renumbered) into a temporary file that then replaces the original.
// When the new header takes as many pages as the old one, nothing after it
// changes, and the rest of the file is copied as it stands, without being
// parsed again.
#pragma once

#include "base/files/XFile.h"
#include "base/files/XFileRewrite.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

#include <cstdint>
#include <functional>
#include <ogg/ogg.h>
#include <vorbis/codec.h>

class clOggUpdate
{
public:
    XStr source;          // the file to rewrite
    XStr temp;            // the temporary file beside it, once made
    XFile input;          // the source under an exclusive lock (opened by Run unless already open)
    XFileRewrite output;  // the temporary file

    explicit clOggUpdate(const wchar_t* path);
    // A temporary file still there is deleted.
    virtual ~clOggUpdate();
    clOggUpdate(const clOggUpdate&) = delete;
    clOggUpdate& operator=(const clOggUpdate&) = delete;

    // Why the last Run failed.
    enum class Failure {
        None,
        Open,         // the file cannot be opened (missing, no access, locked)
        Temporary,    // no temporary file can be made beside it
        Read,         // reading the file failed
        NoComments,   // no comment packet the hook accepts (not such a stream, damaged)
        Write,        // writing or replacing failed (a full disk)
    };
    Failure failure = Failure::None;

    // Rewrites the file; false (the source untouched) when it cannot be read,
    // holds no comment packet the hook accepts, or anything cannot be written.
    // True without touching the file when the hook found the packet
    // unchanged.
    bool Run();

    // The log text of a failed Run that is the same for every stream kind;
    // empty for NoComments, which each caller words for its own streams.
    XStr FailureText() const;

protected:
    // May replace the packet's bytes; true when this was the comment packet
    // (the header is then complete). Set `refused` to stop the rewrite, or
    // `unchanged` with it when the new packet is the old one.
    virtual bool BuildCommentPacket(int64_t packetno, XMem& packet) = 0;
    class PageWriter;
    bool RewritePages();
    bool CopyRest(ogg_sync_state& oy, PageWriter& writer);

    bool refused = false;
    bool unchanged = false;
    bool readFailed = false;
    bool outputFailed = false;
};

// How a comment packet of the OpusTags family starts and ends.
struct OpusTagsMagic
{
    const char* magic;  // "OpusTags"; empty for none
    size_t length;      // 8
    bool noFraming;     // no framing byte after the comments (Opus)
};
extern const OpusTagsMagic kOpusTagsMagic;

// Parses a comment packet into vc (cleared first); false, with vc empty,
// when the magic differs or a length or count runs past the packet.
bool ParseOpusTagsPacket(const uint8_t* packet, size_t size, vorbis_comment* vc, const OpusTagsMagic& magic);
void BuildOpusTagsPacket(XMem& packet, const vorbis_comment* vc, const OpusTagsMagic& magic);

// Rewrites the OpusTags packet of an Opus file: removes the named comments
// (a list of 0-terminated names ended by an empty one; an empty list removes
// every comment), then writes a tag set into it, in one rewrite.
class clOpusUpdate : public clOggUpdate
{
public:
    const wchar_t* names = nullptr;
    NTag tags;

    explicit clOpusUpdate(const wchar_t* path) : clOggUpdate(path) {}

    // False when the packet does not parse: it is then left as it was.
    // unchanged (when given) tells whether the comments say what they said.
    static bool WriteTags(XMem& packet, const NTag& tags, const OpusTagsMagic& magic, bool* unchanged = nullptr);
    static bool RemoveTags(XMem& packet, const wchar_t* names, const OpusTagsMagic& magic,
                           bool* unchanged = nullptr);

protected:
    bool BuildCommentPacket(int64_t packetno, XMem& packet) override;
};

// How the comment packet of Vorbis starts and ends (with the framing bit).
extern const OpusTagsMagic kVorbisCommentMagic;

// Rewrites the comment packet of an Ogg Vorbis file through `edit`.
class clVorbisUpdate : public clOggUpdate
{
public:
    std::function<void(vorbis_comment*)> edit;
    // Why the stream was refused (NoComments), for the message.
    const char* why = "";

    explicit clVorbisUpdate(const wchar_t* path);
    ~clVorbisUpdate() override;

protected:
    bool BuildCommentPacket(int64_t packetno, XMem& packet) override;

private:
    vorbis_info info;
    vorbis_comment comments;
};
