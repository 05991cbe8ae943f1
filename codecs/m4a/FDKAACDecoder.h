// The one place the program talks to its AAC decoding library (FAAD2).
//
// The callers were written for a fill-and-decode library: bytes are passed
// in with Fill (kept in the wrapper's own input buffer), DecodeFrame decodes
// one frame from them and tells a frame that needs more input apart from a
// damaged one, and the decoded frame waits in a 16-bit output buffer until
// CopyOut hands it out at the width the module wants, in the WAVE channel
// order (front left, front right, centre, LFE, back left, back right, ...).
//
// Three things differ from what a caller might expect of FAAD2 itself:
// - FAAD2 decodes an AAC-LC stream of 24 kHz or less at twice its rate in
//   case SBR is signalled implicitly; when the first frame shows no SBR the
//   decoder is opened again without that upsampling, so such a stream
//   decodes at its own rate with no added delay.
// - FAAD2 conceals nothing: a damaged frame is an error there. Here a
//   damaged access unit or ADTS frame is muted instead: it decodes (0) to
//   a frame of silence as long as the frames before it, and the count of
//   muted frames grows. A decoder started again on the same stream
//   (Restart, DecodeFrameFlush) keeps the length the frames decoded before
//   gave, so a damaged first frame is muted too once a probe decoded the
//   frames after it. Before any frame gave its length, and in an ADIF
//   stream, it stays a decode error (2), its bytes dropped (an ADTS stream
//   resynchronises on the next header) so the caller may go on.
// - An ADTS frame is decoded only once all its bytes are held; until then
//   DecodeFrame answers 1 (more input).
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XMem.h"

class clFDKAACDecoder
{
public:
    // DecodeFrame results.
    enum : int { kDecoded = 0, kNeedInput = 1, kError = 2 };
    // Transports.
    enum : uint32_t { kRaw = 0, kADIF = 1, kADTS = 2 };

    static constexpr uint32_t kOutputBytes = 65536;
    // The most input held at once: a frame is at most 6144 bits per channel
    // (8 channels), with room for the start of the next one.
    static constexpr uint32_t kInputBytes = 16384;

    clFDKAACDecoder() = default;
    ~clFDKAACDecoder();
    clFDKAACDecoder(const clFDKAACDecoder&) = delete;
    clFDKAACDecoder& operator=(const clFDKAACDecoder&) = delete;

    // A decoder for raw access units (an MPEG-4 track; ConfigRaw follows),
    // an ADIF stream or an ADTS stream; a previous one is closed first.
    bool OpenRaw();
    bool OpenADIF();
    bool OpenADTS();
    // Output buffer sized, counters cleared; false without a decoder.
    bool Init();
    void Close();
    bool IsOpen() const { return handle != nullptr; }

    // The AudioSpecificConfig of a raw stream; false when refused.
    bool ConfigRaw(const uint8_t* config, uint32_t length);
    // Bytes taken into the input buffer (fewer than length when it is
    // full); 0 for no bytes.
    uint32_t Fill(const uint8_t* bytes, uint32_t length);
    // kDecoded (a muted frame too), kNeedInput or kError (the damaged
    // frame's bytes dropped).
    int DecodeFrame();
    // Fill then DecodeFrame: the bytes taken when a frame was decoded, else
    // 0. A raw access unit is taken whole, and what the frame left of it
    // is dropped; one longer than the input buffer is a damaged frame.
    uint32_t FillAndDecode(const uint8_t* bytes, uint32_t length);
    // After a seek: the held input, the decoded frame and the decoder's
    // history dropped; 0.
    int DecodeFrameFlush();
    // The same stream from its start again, after a probe of its first
    // frames: as DecodeFrameFlush, and the counters start afresh; false
    // without a decoder.
    bool Restart();

    // The stream information, meaningful after the first decoded frame.
    uint32_t SampleRate() const { return sampleRate; }
    uint32_t Channels() const { return channels; }
    uint32_t FrameSize() const { return frameSize; }   // sample frames of the last decoded frame
    uint32_t AudioObjectType() const { return objectType; }
    bool HasSBR() const { return sbr; }
    bool HasPS() const { return ps; }
    // No whole frame is left in the input the decoder was given.
    bool AllInputConsumed() const;
    // Input bytes the last decoded frame took.
    uint64_t LastFrameBytes() const { return lastFrameBytes; }
    // Input bytes passed in since the last Init.
    uint64_t BytesFilled() const { return bytesFilled; }
    // The last decoded frame was a damaged one, muted.
    bool LastFrameMuted() const { return lastMuted; }
    // Frames muted since the last Init.
    uint64_t MutedFrames() const { return mutedFrames; }

    // frames sample frames of the decoded frame from frame `first` on, at
    // 8 (unsigned), 16, 24 or 32 bits (the 16-bit sample in the high bytes);
    // any other width writes nothing.
    void CopyOut(void* destination, uint32_t first, uint32_t frames, uint32_t bits) const;

private:
    bool OpenTransport(uint32_t kind);
    // The library handle for the transport, with or without the implicit
    // upsampling; initialised from the held bytes (ADTS, ADIF) or from the
    // configuration (raw).
    bool MakeHandle(bool noImplicitUpsampling);
    bool InitFromInput();
    // The length of the ADTS frame at the start of the held input (0 when
    // no header is there), and whether the header is whole.
    uint32_t ADTSFrameLength(bool& headerWhole) const;
    void DropInput(uint32_t bytes);
    // Drops bytes up to the next ADTS sync after the first byte.
    void Resync();
    void TakeFrame(const void* samples, const void* info);
    // A frame of silence of the stream's frame length for the damaged frame
    // of `bytes` held bytes (dropped); false when the length is not known.
    bool MuteFrame(uint32_t bytes);

    void* handle = nullptr;                 // NeAACDecHandle
    uint32_t transport = kRaw;
    bool libraryReady = false;              // NeAACDecInit / NeAACDecInit2 done
    bool noUpsampling = false;              // reopened without implicit SBR upsampling
    bool firstFrameSeen = false;
    XMem config;                            // the raw configuration, dataLength bytes
    XMem output;                            // kOutputBytes: the decoded frame, interleaved 16-bit
    XMem inputBuffer;                       // kInputBytes
    uint32_t held = 0;                      // bytes of input from inputStart
    uint32_t inputStart = 0;
    bool lastNeedInput = false;             // the last DecodeFrame wanted more input
    uint32_t adtsChannels = 0;              // channel configuration of the last ADTS header
    uint64_t lastFrameBytes = 0;
    uint64_t bytesFilled = 0;
    bool lastMuted = false;
    uint64_t mutedFrames = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t frameSize = 0;
    uint32_t objectType = 0;
    bool sbr = false;
    bool ps = false;
};

// The decode log's error line for a frame DecodeFrame just muted, ms into
// the output of a file of the kind named ("m4a", "aac"), for whoever reads
// the log. A scan does not tell a damaged file by it: the scan reads a
// file's log only when the file fails to decode, and one whose damaged
// frames were muted decodes to its end, so it is recorded as a clean file
// is. The first kMutedFrameLines muted frames get a line each, the next one
// a line saying the rest get none.
inline constexpr uint64_t kMutedFrameLines = 8;
void LogMutedFrame(const clFDKAACDecoder& decoder, const wchar_t* kind, uint64_t ms, const STNStdReport* report);
