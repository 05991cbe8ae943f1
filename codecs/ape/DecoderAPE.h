// The module of the "Monkey's Audio" row: ".ape" files through libavformat's
// Monkey's Audio demuxer and libavcodec's decoder, which read the file only
// through the module's read-only adapter (clAPEInput) over the decoder
// input. Decoded frames go into the module's own sample queue, from which
// every block takes exactly the frames it is given; a decode range, seeking
// to the frame that holds the target and dropping what lies before it, and
// passing over damaged frames while counting them. APEv2 and ID3v1 tags are
// read, APEv2 tags written and removed.
#pragma once

#include <cstdint>
#include <string>

#include "base/text/XList.h"
#include "codecs/ape/APEInput.h"
#include "codecs/frame/CodecModule.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

extern const STDecoderModule gDecoderModuleAPE;

// The decoding option (under "CodecOptions"): non-zero goes on past errors.
inline constexpr const wchar_t* kApeIgnoreErrors = L"ApeIgnoreErrors";

class clDecoder_APE : public clCodecModule
{
public:
    explicit clDecoder_APE(const STNStdReport* report);
    ~clDecoder_APE() override;

    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    // "Error: " and the text of an error code of the Monkey's Audio family.
    static XStr ErrorText(int64_t code);
    // The "Encoder" version text: 3990 gives "3.99", 4000 "4".
    static XStr VersionText(uint32_t version);

    // Error codes of the family that the module reports.
    enum : int64_t {
        kErrorRead = 1000,
        kErrorInvalidInput = 1002,
        kErrorTooSmall = 1008,
        kErrorChecksum = 1009,
        kErrorDecompressing = 1010,
        kErrorBadParameter = 1012,
        kErrorUnsupportedType = 1013,
        kErrorUnsupportedVersion = 1014,
        kErrorMemory = 2000,
    };

    // ---- per-file state ----
    bool ignoreErrors = false;
    uint32_t errorCount = 0;
    XStrList errorTexts;
    clAPEInput io;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    uint32_t fileVersion = 0;
    uint32_t compressionLevel = 0;
    uint64_t totalBlocks = 0;
    uint64_t currentBlock = 0;     // next block delivered
    // The queue: the bytes of `held` (in the output format) from heldAt to
    // ready, then pendingSilence blocks of silence; together they are the
    // blocks from currentBlock on. The bytes of held from ready on are the
    // blocks of the frame being decoded, kept back until the decoder has
    // checked the frame's checksum: a damaged frame never plays. queueEnd
    // is the block after the last one decoded (below currentBlock while a
    // seek drops blocks).
    std::string held;
    size_t heldAt = 0;
    size_t ready = 0;
    uint64_t queueEnd = 0;
    uint64_t pendingSilence = 0;   // blocks of silence behind the ready bytes
    bool resync = false;           // the next packet tells where decoding stands
    bool demuxerDone = false;      // no more packets
    bool decoderDrained = false;   // the decoder gave its last frame
    uint64_t packetBlocks = 0;     // blocks of the packet being decoded
    uint64_t packetStart = 0;      // the block it starts at
    uint64_t packetDecoded = 0;    // of them decoded so far
    bool packetCut = false;        // the packet holds less than its frame
    // Decoding stopped at an error (reported) after the blocks before it
    // went out: the next block fails.
    bool stopped = false;
    std::string libraryMessage;    // the last error the libraries logged

protected:
    void ResetForOpen() override;
    bool OpenInput(const wchar_t* path) override;
    bool InitLibrary(uint32_t flags) override;
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    bool StartDecoding() override;
    bool WriteTagSet(const wchar_t* path, NTag& changes) override;
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;

private:
    uint32_t CloseFile();
    uint64_t RangeEnd() const;
    uint64_t QueuedFrames() const;
    bool SeekTo(uint64_t target);
    // Decodes until the queue holds something (a frame or silence) or
    // nothing more comes; false on an error that stops decoding (reported).
    bool FillQueue();
    // Takes the decoder's next frame into the queue; the libav result.
    int ReceiveFrame();
    // Appends the count blocks of `frame` (decoded) or count blocks of
    // silence (decoded false) to the queue, less those before currentBlock;
    // decoded blocks are kept back while KeepsBack().
    void Queue(bool decoded, uint64_t count);
    // Whether the blocks of the packet being decoded wait for its checksum:
    // a frame of a file that has one (3.90 on), and bytes to check.
    bool KeepsBack() const;
    // The blocks kept back may go out (true when there were some), or are
    // dropped.
    bool ReleaseKept();
    void DropKept();
    // The blocks first.. (count of them) of `frame` into out in the output
    // format.
    void ConvertFrame(uint64_t first, uint64_t count, uint8_t* out) const;
    // Empties the queue.
    void DropHeld();
    // A damaged frame: the error reported (false: decoding stops) or, with
    // errors ignored, counted and its missing blocks queued as silence.
    bool DecodingError(int64_t code);
    int64_t CodeOf(int averror, bool opening) const;
    // The code of a decoder error: a frame that ran out of bytes is a file
    // too small.
    int64_t DecodeErrorCode(int averror) const;
    // Whether the packet holds fewer bytes than the seek table gives its
    // frame (a cut file, or a header without its audio).
    bool FrameCut(const AVPacket* packet) const;
    void NoteLibraryMessage(const char* text);

    friend void APELogSink(clDecoder_APE* self, const char* text);
};
