// Raw AAC files and streams for the M4A module: ".aac" files holding ADTS
// frames or an ADIF stream (behind an ID3v2 tag when there is one), and
// http(s) streams of the content types "audio/aacp" and "audio/aac". The
// module hands every call for such a file to this decoder, which finds the
// first frame, probes the stream, estimates bit rate and duration from the
// ADTS headers, decodes frame by frame until the input or a trailing tag
// ends, and reads and writes the file's APEv2, ID3v2 and ID3v1 tags.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "codecs/frame/CodecModule.h"
#include "codecs/m4a/FDKAACDecoder.h"

// Settings under "CodecOptions" / "Tagging".
inline constexpr const wchar_t* kAacIgnoreErrors = L"aacIgnoreErrors";
inline constexpr const wchar_t* kAacDecodeTo = L"aacDecodeTo";
inline constexpr const wchar_t* kAacTagDefault = L"aacTagDefault";
inline constexpr const wchar_t* kAacID3v2Version = L"aacID3v2Version";
inline constexpr const wchar_t* kAacID3v2Unicode = L"aacID3v2UnicodeEncode";

class clDecoder_AAC : public clCodecModule
{
public:
    static constexpr uint32_t kInputBytes = 4608;
    // Reopens of a stream whose first read held no frame start.
    static constexpr int kMaxURLRetries = 9;
    enum : uint32_t { kHeaderRaw = 0, kHeaderADTS = 1, kHeaderADIF = 2 };
    // Frames in a row that fail before a stream (or a file read with
    // errors ignored) is taken to have ended: a server sending anything but
    // AAC would otherwise hold the decoder for ever.
    static constexpr uint32_t kMaxFailedRun = 256;

    // ---- the module fields the M4A module shares ----
    bool ignoreErrors = false;
    XStrList errorMessages;

    // ---- the stream ----
    clFDKAACDecoder decoder;
    uint8_t inputBuffer[kInputBytes] = {};
    uint32_t headerKind = kHeaderRaw;
    uint32_t probedObjectType = 0;
    bool inputEnded = false;
    uint32_t bufferValid = 0;
    uint32_t bufferPosition = 0;
    double duration = 0;          // seconds (estimate)
    uint64_t bitRate = 0;         // bits per second (estimate)
    uint64_t totalFrames = 0;     // sample frames (estimate)
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint64_t framesDelivered = 0;
    uint8_t sbr = 0, ps = 0;
    uint32_t blockObjectType = 0;
    uint32_t outputBits = 16;
    uint32_t lastFrameOutputBytes = 0;
    uint32_t failedRun = 0;
    XStr openedPath;

    explicit clDecoder_AAC(const STNStdReport* report);
    ~clDecoder_AAC() override;

    // ".aac" (any case); an address of another ending when its content
    // type is "audio/aacp" or "audio/aac" (this asks the server).
    static bool IsRawAACFile(const wchar_t* path);

    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    // Only the position moves; the stream goes on where it was.
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;
    // Each collected error text as an information line, then Close.
    uint32_t ReportAndClose(void* passOn);

    // ---- stream operations ----
    // Opens the input, finds the first frame, probes it, estimates the
    // length; false with the error line.
    bool Create(const wchar_t* path, uint32_t bits, uint32_t& outChannels, uint32_t& outRate, uint64_t& outTotal);
    // Moves the unread bytes to the front and reads up to a full buffer; a
    // trailing tag ("TAG", "LYRICSBEGIN", "APETAGEX") ends the input.
    void RefillInput();
    bool FeedDecoder();
    bool DecodeFrame();
    // Bit rate (kbps) and duration (seconds) from the ADTS headers of a
    // local file (the first frame only for a stream).
    void ScanADTSFrames(uint32_t& kbps, double& seconds);
    uint32_t DecodeStreamBlock(STDecodeBlock* block, PCMBuffer& buffer);
    void BuildProperties(const XStr& versionText);
    static XStr QualityText(uint64_t bitRate, bool sbr, bool ps, uint32_t channels, bool he);
    void SetSampleCounter(uint64_t frame);
    void CloseStream();

    // The bit rate of an ADIF header (its first bytes), 0 when it has none.
    static uint32_t ADIFBitRate(const uint8_t* bytes, uint32_t count);

protected:
    void ResetForOpen() override;
    bool OpenInput(const wchar_t* path) override;
    bool InitLibrary(uint32_t flags) override;
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    bool WriteTagSet(const wchar_t* path, NTag& changes) override;
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;
};
