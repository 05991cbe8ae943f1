// MPEG audio (Layers I to III of MPEG 1, 2 and 2.5) to PCM through mpg123's
// feed interface, converted into the output format the MP3 module chose.
// The decoder is fed either from an input file or, in packet mode, with
// compressed bytes handed in by the caller (another module that found MPEG
// audio inside its own container); packets may cut frames anywhere.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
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
    // Results of mpg123 that repeat without audio before the feed loop gives
    // up on the input it holds.
    static constexpr int kMaxIdleResults = 8;

    STNStdReport report{0, 0, 0};
    XMem pending;               // decoded samples not yet converted (dataLength bytes)
    PCMSampleView view;         // writes the output format
    bool endOfStream = false;   // exhausted, or a decoding error that ends the stream
    bool inputExhausted = false;
    XStr optionText;            // of the output conversion (dither)
    uint32_t averageBitRate = 0;  // bits per second
    uint32_t lastBitRate = 0;
    DecoderInputFile* input = nullptr;
    uint32_t errorsAreFatal = 0;  // "Mp3DecodeErrors": 1 a corrupt stream ends decoding
    bool errorNoted = false;      // the information line went out for this stream
    uint64_t rangeFirst = 0, rangeLast = kRangeToEnd;
    bool libraryInitialised = false;
    mpg123_handle_struct* handle = nullptr;
    uint64_t producedBytes = 0;   // output bytes decoded, converted or pending
    bool floatDecoding = false;   // mpg123 hands out 32-bit floats (else 16-bit integers)
    bool formatOnly = false;      // stop decoding once the output format is known
    bool packetMode = false;
    // An ID3v2 tag at the start of the stream is skipped here, never handed
    // to mpg123, which would hold (or allocate) all the bytes its header
    // claims before it could step over it: up to 10 bytes of a possible tag
    // header wait in head; skipLeft counts the tag bytes still to drop.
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
    // DecodePacket brings the bytes. False with an error line when mpg123
    // cannot be set up (or, for now, when an input file is asked for).
    bool Init(DecoderInputFile* inputFile, const STNStdReport* sink, int32_t outputCode, uint32_t fatalErrors,
              const wchar_t* options, bool packets, uint64_t first, uint64_t last);
    // Moves decoded samples into the output. In packet mode all pending
    // samples go into packet (grown to hold them, its used bytes = produced).
    // bitRate: the mean bit rate of the frames of this call (0 when none).
    bool FillMp3Buffer(uint8_t* out, uint32_t capacity, uint32_t& produced, uint32_t& bitRate, PCMBuffer* packet);
    // Decodes one packet of compressed bytes into buffer (its used bytes are
    // what came out; 0 while mpg123 needs more). last: no more input
    // follows, so what mpg123 still holds is decoded now and the stream ends.
    bool DecodePacket(const uint8_t* bytes, uint32_t count, PCMBuffer& buffer, uint32_t& bitRate,
                      bool last = false);
    // Output bytes delivered beyond the range start.
    uint64_t OutputPosition() const;
    // Back to the state before Init: the library handle released, the
    // buffers freed.
    void Reset();

private:
    // Feeds bytes to mpg123 and collects what it decodes.
    bool DecodeFed(const uint8_t* bytes, size_t count);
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
};
