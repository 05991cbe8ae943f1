// The module of the "Ogg Vorbis" row: Ogg Vorbis files (a local path or an
// http(s) address) through vorbisfile fed from the module's input, as 16-bit
// or float PCM with 5.1 in WAVE order; the Vorbis comments (pictures
// included) read as tags and rewritten through the comment editor. Files of
// its extensions that hold FLAC or Opus instead are handed whole to the FLAC
// or Opus module through a decoder host of its own.
#pragma once

#include <vorbis/vorbisfile.h>

#include <cstdint>
#include <functional>

#include "codecs/frame/CodecModule.h"
#include "decode/host/SnDecoder.h"

extern const STDecoderModule gDecoderModuleOggVorbis;

// The decoding options (under "CodecOptions") and the tagging options
// (under "Tagging"); each a value index, 0 when missing.
inline constexpr const wchar_t* kOggDecodeTo = L"OggDecodeTo";
inline constexpr const wchar_t* kOggReportErrors = L"OggReportErrors";
inline constexpr const wchar_t* kOggAlbumArt = L"OGGVC_AlbumArt";
inline constexpr const wchar_t* kOggForceUppercase = L"OggTagForceUppercase";

class clDecoder_OggVorbis : public clCodecModule
{
public:
    // "OggReportErrors".
    enum : uint32_t { kErrorsAsInformation = 0, kErrorsAsError = 1, kErrorsIgnored = 2 };
    // Frames one block may deliver when vorbisfile cannot tell the length.
    static constexpr uint64_t kUnknownLengthFrames = 100000;
    // Failed reads in a row after which a block gives what it has (a read
    // failure that persists would otherwise never end the loop).
    static constexpr int kMaxFailedReads = 64;

    explicit clDecoder_OggVorbis(const STNStdReport* report);
    ~clDecoder_OggVorbis() override;

    // The frame's Open; a file that holds FLAC or Opus answers as the module
    // it is handed to.
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    // Removes the named comments ("_albumart_..." stands for every picture),
    // or every comment without names, in one rewrite of the file.
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    // A field name as it is stored in a comment (writing) or read from one.
    static XStr MapCommentNames(const XStr& name, bool writing);
    // Whether the first page of the file at path carries Ogg-FLAC or Opus.
    static bool IsOggFLAC(const wchar_t* path);
    static bool IsOggOpus(const wchar_t* path);

    // ---- per-file state ----
    int64_t endOffset = -1;      // the input size a seek to the end remembered; -1 none
    bool libraryOpen = false;
    OggVorbis_File vf{};
    int bitstream = -1;
    bool floatOutput = false;
    uint32_t errorMode = kErrorsAsInformation;
    bool errorReported = false;
    bool inputFailed = false;
    uint64_t position = 0;       // next frame, from the stream start
    int64_t totalFrames = -1;    // -1 when vorbisfile cannot tell
    uint32_t lastBitrate = 0;
    bool subActive = false;
    clSnDecoder subDecoder;

protected:
    void ResetForOpen() override;
    bool InitLibrary(uint32_t flags) override;
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    bool StartDecoding() override;
    bool WriteTagSet(const wchar_t* path, NTag& changes) override;
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;

private:
    uint32_t CloseFile();
    // The granule position of a link's last page gives vorbisfile the
    // link's length; a damaged one gives it a length of nothing or one the
    // audio never reaches. Each link whose last page does not fit the pages
    // before it gets the length of decoding it (from the last page that
    // fits, or from its start); then the stream is back at its start.
    // False when the stream cannot be read again.
    bool CheckLinkLengths();
    // The offset from which a link whose length is in doubt is decoded to
    // count its frames: the last page that fits the pages before it, or the
    // link's start; -1 when the last page fits.
    int64_t DoubtfulLinkRecount(int link);
    // The frames of the link from the page at offset to its end, counted
    // from the link's start; -1 when it cannot be decoded.
    int64_t DecodedLinkLength(int link, int64_t from);
    // Whether the granule position of the link's first audio page fits the
    // pages after it: vorbisfile takes the link's start from it, and its
    // length as the last granule position minus that start. When it does
    // not fit, start is where the next pages that fit each other put the
    // link's start (0 when none do).
    bool LinkStartFits(int link, int64_t& start);
    // The next page in oy, read on from the input (whose place is offset)
    // up to end; false when no page is left or a read failed (error).
    bool NextPage(ogg_sync_state& oy, ogg_page& og, int64_t& offset, int64_t end, bool& error);
    // Whether the granule position of every page is the one its packets
    // give (the first page of a link sets where the link starts, its last
    // one may cut the last packet short): vorbisfile finds a frame by them.
    bool GranulesAddUp();
    // The seek of a stream whose granule positions do not add up: decoding
    // from the start, the frames before target dropped.
    bool SeekByDecoding(uint64_t target);
    bool delivered = false;   // some audio came out since the open
    // Whether a seek decodes from the start: -1 not known yet, else 0 or 1.
    int seekByDecoding = -1;
    // The end of the decode range (exclusive) in frames from the stream start.
    uint64_t EndFrame() const;
    // The hand-over of a file that is not Vorbis; false when it is neither
    // FLAC nor Opus (an unsupported format when its first page is whole,
    // else a damaged file) or the module cannot be loaded.
    bool LoadSubDecoder(const wchar_t* path, const char* context);
    // One rewrite of the comments of the file at path: edit changes the
    // comment block (the file is not written when the block stays as it
    // was). A file holding FLAC or Opus goes to its module through handOver.
    bool EditComments(const wchar_t* path, const char* context, const std::function<void(vorbis_comment*)>& edit,
                      const std::function<uint32_t(clSnDecoder&)>& handOver);

    STDecoderOpen* pendingRequest = nullptr;  // the Open in progress, for the hand-over
    uint32_t subOpenResult = 0;

    static size_t ReadCallback(void* ptr, size_t size, size_t count, void* source);
    static int SeekCallback(void* source, ogg_int64_t offset, int whence);
    static int CloseCallback(void* source);
    static long TellCallback(void* source);
};
