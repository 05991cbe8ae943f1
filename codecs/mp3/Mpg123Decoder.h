// MPEG audio (Layers I to III of MPEG 1, 2 and 2.5) to PCM through mpg123's
// feed interface, converted into the output format the MP3 module chose.
//
// The decoder is fed either from an input file (a local path or an http(s)
// stream) or, in packet mode, with compressed bytes handed in by the caller
// (another module that found MPEG audio inside its own container); packets
// may cut frames anywhere.
//
// Around mpg123 it keeps its own view of a file's stream: where the MPEG
// frames begin and end (a leading ID3v2 tag and trailing ID3v1 and APE tags
// left out), the first frame with its Xing, Info, VBRI and LAME headers,
// constant or variable bit rate, the sample count, duration and average bit
// rate, the encoder, and the gapless range. Samples are counted from the
// first frame of the stream (an Info or Xing frame counts as a frame of
// silence), which is the count the decode range is kept in: the caller's
// range is moved by the encoder's delay so that the output starts and ends
// where the encoder's input did.
#pragma once

#include <cstdint>
#include <vector>

#include "base/system/StdReport.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "codecs/mp3/MpegFrame.h"
#include "decode/format/WaveFormat.h"
#include "decode/pcm/PCMBuffer.h"
#include "decode/pcm/PCMSampleView.h"

class DecoderInputFile;
struct mpg123_handle_struct;

// The output format is the decoder's own base.
class clMpg123Decoder : public WaveFormatDesc
{
public:
    static constexpr uint64_t kRangeToEnd = ~uint64_t(0);
    // mpg123's "resync failed" result.
    static constexpr int kResyncFail = 28;
    // Results of mpg123 that repeat without audio and without reading on
    // before the feed loop gives up on the input it holds.
    static constexpr int kMaxIdleResults = 8;
    // Input is read in blocks of this size.
    static constexpr uint32_t kBlockBytes = 65536;
    // mpg123's decoder delay, which an encoder's delay does not count.
    static constexpr uint32_t kDecoderDelay = 529;
    // The size a server that gives no length is taken to have.
    static constexpr int64_t kUnknownStreamSize = 4294967295000;
    // The ID3v2 bytes kept from the start of a stream (a longer tag is
    // stepped over, its rest not kept).
    static constexpr uint64_t kMaxKeptID3v2 = 64ull << 20;

    STNStdReport report{0, 0, 0};
    XMem pending;               // decoded samples not yet converted (dataLength bytes)
    PCMSampleView view;         // writes the output format
    bool endOfStream = false;   // exhausted, or a decoding error that ends the stream
    bool inputExhausted = false;
    XStr optionText;            // of the output conversion (dither)
    uint32_t averageBitRate = 0;  // bits per second
    uint32_t lastBitRate = 0;
    uint64_t durationMs = 0;
    uint64_t totalSamples = 0;  // sample frames of the stream, without the encoder's delay and padding
    DecoderInputFile* input = nullptr;
    uint32_t errorsAreFatal = 0;  // "Mp3DecodeErrors": 1 a corrupt stream ends decoding
    bool errorNoted = false;      // the information line went out for this stream
    uint64_t rangeFirst = 0, rangeLast = kRangeToEnd;  // in samples counted from the first frame
    bool libraryInitialised = false;
    mpg123_handle_struct* handle = nullptr;
    uint64_t producedBytes = 0;   // output bytes of the range decoded (delivered or pending)
    bool floatDecoding = false;   // mpg123 hands out 32-bit floats (else 16-bit integers)
    bool formatOnly = false;      // stop decoding once the output format is known (kept by Init)
    bool packetMode = false;

    // ---- the stream of a file ----
    int64_t audioEnd = 0;         // where the MPEG data ends (trailing tags left out)
    uint64_t audioStart = 0;      // the first frame
    XMem inputBuffer;             // the block read last, `held` bytes
    uint32_t held = 0;
    uint64_t readPosition = 0;    // the input's offset after the block
    XMem id3v2Bytes;              // the ID3v2 tags at the start of the stream
    STMpegFrameInfo firstFrame;   // the first frame, with its encoder headers
    bool located = false;         // the first frame was looked for
    bool vbr = false;
    bool xingFound = false, infoFound = false, vbriFound = false, lameFound = false;
    XStr encoderText;             // found in the stream, or guessed ("... (Guess)")
    // Where the stream's output stands: the sample (from the first frame)
    // that the next decoded sample is; set from mpg123's frame number at the
    // first frame after a start.
    uint64_t rawNext = 0;
    bool timelineSet = false;
    uint32_t decodedChannels = 0; // of the samples mpg123 hands out now (the output may have others)
    uint64_t frameBase = 0;       // the frame the feeding started at
    uint64_t discardUntil = 0;    // decoded samples before this one are not the caller's
    bool rangeDone = false;       // the range end was decoded: nothing more is fed
    bool framesSinceStart = false;
    bool readFailed = false;      // a read of the input reported an error
    // The frames of a local file as mpg123 reads them from the first on,
    // found when a seek needs them by mpg123's own reading of the stream
    // (its resync after damage and the frames of other versions or layers
    // it takes included): where each begins, its length and header, the
    // sample of the stream it begins at, and the step of mpg123's synthesis
    // ring when it is decoded from the start. An Info or Xing frame is the
    // first, a frame of silence mpg123 passes over.
    struct STWalkedFrame {
        uint64_t offset : 48;
        uint64_t length : 16;   // bytes, the header included
        uint64_t sample : 39;
        uint64_t header : 21;   // the header's bits after the sync
        uint64_t ring : 4;      // synthesis steps before it, modulo 16
    };
    std::vector<STWalkedFrame> walkedFrames;
    mpg123_handle_struct* walkHandle = nullptr;  // the reading of the walk, fed on where it stopped
    uint64_t walkFed = 0;         // the input offset fed to the walk next
    bool walkDone = false;
    bool walkStereo = false;      // a frame of two channels was walked
    bool walkLayer3 = false;      // a Layer III frame was walked
    // mpg123 keeps the frame length it found at the first free-format header
    // of a stream that does not start in free format: the walked frame that
    // was (none: UINT64_MAX) and that length.
    uint64_t walkFreeFrame = UINT64_MAX;
    long walkFreeSize = -1;
    // A seek starts feeding on a frame after the first: the first frames of
    // the next block read are looked at (see PatchSeekStart).
    bool seekStartPending = false;

    // An ID3v2 tag at the start of a packet stream is skipped here, never
    // handed to mpg123, which would hold (or allocate) all the bytes its
    // header claims before it could step over it: up to 10 bytes of a
    // possible tag header wait in head; skipLeft counts the tag bytes still
    // to drop.
    bool atStreamStart = true;
    uint8_t head[10] = {};
    uint32_t headBytes = 0;
    uint64_t skipLeft = 0;

    clMpg123Decoder();
    ~clMpg123Decoder();
    clMpg123Decoder(const clMpg123Decoder&) = delete;
    clMpg123Decoder& operator=(const clMpg123Decoder&) = delete;

    // Starts a stream (resetting first). outputCode: 0 16-bit, 1 24-bit,
    // 2 32-bit integers, 3 32-bit float. In packet mode no input is read:
    // DecodePacket brings the bytes. Otherwise the stream is located and
    // analysed and decoded until its output format is known. The range is
    // in samples of the decoded audio (the encoder's delay left out); it
    // is moved into the decoder's count. False with an error line.
    bool Init(DecoderInputFile* inputFile, const STNStdReport* sink, int32_t outputCode, uint32_t fatalErrors,
              const wchar_t* options, bool packets, uint64_t first, uint64_t last);
    // Moves decoded samples into the output (up to capacity bytes, whole
    // sample frames), feeding the input as needed. In packet mode all
    // pending samples go into packet (grown to hold them, its used bytes =
    // produced). bitRate: the mean bit rate of the frames of this call (0
    // when none). False on a read or a fatal decoding error.
    bool FillMp3Buffer(uint8_t* out, uint32_t capacity, uint32_t& produced, uint32_t& bitRate, PCMBuffer* packet);
    // Decodes one packet of compressed bytes into buffer (its used bytes are
    // what came out; 0 while mpg123 needs more). last: no more input
    // follows, so what mpg123 still holds is decoded now and the stream ends.
    bool DecodePacket(const uint8_t* bytes, uint32_t count, PCMBuffer& buffer, uint32_t& bitRate,
                      bool last = false);
    // Output bytes delivered beyond the range start.
    uint64_t OutputPosition() const;
    // Moves to a sample frame counted from the range start: a local file to
    // exactly that sample, a stream that can seek to the place its length
    // makes likely. False when the input cannot seek.
    bool SeekToSample(uint64_t frame);
    // Reads the next block of the input and feeds it to mpg123 (with
    // locate, the stream is located first). False on a read failure.
    bool FeedDataInMPG123(bool locate);
    // Back to the state before Init: the library handle released, the
    // buffers freed.
    void Reset();

    // The output's samples per channel per frame of the stream.
    uint32_t SamplesPerFrame() const { return firstFrame.SamplesPerFrame(); }
    // Where the decoded output ends in the decoder's count (the range end,
    // or the stream's end as far as it is known; kRangeToEnd when not).
    uint64_t StreamEnd() const;

private:
    // Feeds bytes to mpg123 and collects what it decodes.
    bool DecodeFed(const uint8_t* bytes, size_t count);
    // Keeps what mpg123 decoded of one frame, cut to the range.
    bool TakeDecoded(const uint8_t* audio, size_t bytes, int64_t frameNumber);
    // Takes from the front of bytes what belongs to leading ID3v2 tags (or
    // may, while their header is incomplete): the rest is for mpg123. The
    // held start of the stream, once it is not a tag, is fed first.
    bool SkipLeadingTags(const uint8_t*& bytes, size_t& count);
    // No more input: the held bytes go to mpg123, and when no frame came out
    // yet (after a jump onto the last frame's header), mpg123 stops waiting
    // for a frame header after it to confirm it.
    bool FinishInput();
    // A decoding error that ends the stream: the error line and the flags.
    bool FailDecoding();
    // A stretch of the stream that could not be decoded: with errors not
    // fatal an information line (once per stream) and true, decoding goes
    // on; false when it must end.
    bool NoteCorruption();
    uint32_t OutputBytesPerSample() const { return Format()->wBitsPerSample / 8; }
    uint32_t DecodedBytesPerSample() const { return floatDecoding ? 4 : 2; }
    // mpg123 set up for a new feed (a start or a jump).
    bool OpenFeed();

    // ---- the stream of a file ----
    // Moves the audio end back over an ID3v1 block and an APE tag.
    void ExcludeTrailingTags();
    // Reads up to count bytes of the input from readPosition on (moving it),
    // never past the audio end; the bytes read, fewer only at the end or
    // on a read error (readFailed set).
    uint32_t ReadStream(uint8_t* to, uint32_t count);
    // Reads from the input into the block from its `keep` first bytes on,
    // never past the audio end; the bytes read.
    uint32_t FillBlock(uint32_t keep);
    // The next `count` bytes of the input from readPosition (which the
    // caller moves on); error set when the read failed.
    uint32_t ReadOn(uint8_t* to, uint32_t count, bool& error);
    // The leading ID3v2 tags, the first frame, the bit rates and the totals
    // from the block just read; feedFrom: the first byte of it to decode.
    bool LocateStream(uint32_t& feedFrom);
    // Finds the first confirmed frame (the next frame header follows it, or
    // the audio ends with it) at or after the stream offset start within
    // the block, reading on through the stream as FindFirstMpegFrame does;
    // the block then holds the frame, and start becomes its offset. Without
    // one the last frame that parses in the block is taken, unless chained.
    // False when there is no such frame.
    bool FindFirstFrame(uint64_t& start, STMpegFrameInfo& frame, bool chained = false);
    // Variable or constant bit rate, from frames in the middle of a local file.
    void ScanBitrates();
    // The encoder text of a stream without LAME or VBRI header: found in
    // the last bytes of the file, or guessed from the first frame.
    void GuessEncoder();
    // Reads count bytes at an offset of a local input and goes back to
    // where it was; the bytes read.
    uint32_t ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count);
    // mpg123 set up as the decoding handle is (flags, output formats, the
    // free-format frame length), its feed opened, with or without its index
    // of frame offsets (which the walk needs not); null when it cannot be.
    mpg123_handle_struct* NewConfiguredHandle(long freeFormatSize, bool frameIndex);
    // The free-format frame length mpg123 is given for this stream (-1:
    // none, it finds it itself).
    long StreamFreeFormatSize() const;
    // Walks the frames on (see walkedFrames) until one begins after the
    // stream sample `sample`, or the stream ends.
    void WalkTo(uint64_t sample);
    // Takes what the walk's handle reads of the input fed so far.
    void TakeWalkedFrames();
    // The walked frame a decode that is to give the samples of frame k as
    // decoding from the start gave them must start on (see SeekToSample).
    uint64_t SeekStartFrame(uint64_t k);
    // Whether mpg123, started on walked frame i, decodes it first: the
    // header after it is one of its stream (mpg123 looks ahead on the first
    // frame of a feed) and it does not look like an Info frame (the first
    // frame of a feed that does is passed over).
    bool FrameStartsDecoding(uint64_t i);
    // The first frames of a seek's feed in the block just read: a Layer III
    // frame of MPEG 2 or 2.5 whose bit reservoir the feed does not hold
    // yet gets the side information of a silent frame (see there).
    void PatchSeekStart();
};
