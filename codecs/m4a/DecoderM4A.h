// The module of the "M4A" row: MPEG-4 audio files (".m4a", ".mp4", ".m4b")
// with an AAC or an Apple Lossless track, and raw AAC streams (".aac"),
// which it hands whole to the raw AAC decoder. It reads the iTunes tags of
// an MPEG-4 file through its own scan of the atoms (top level, then the
// children of the first "moov"), lists those atoms in the "Atoms" property
// and writes the tags through the MP4 library (M4ATagWriter.cpp).
//
// The decoding itself (the AAC and ALAC track decoders over the file's
// sample tables, and the raw AAC decoder) lives in the decoders' own files,
// reached through the factories of STM4ADecoders: tags, "Atoms" and tag
// writing do not depend on them (tests put stand-ins in their place).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/text/XList.h"
#include "codecs/frame/CodecModule.h"
#include "mp4/atoms/MP4AtomHandler.h"

// The track of an MPEG-4 file being decoded (AAC or ALAC).
class clM4ATrackDecoder
{
public:
    virtual ~clM4ATrackDecoder() = default;

    // What Open found.
    struct Format {
        uint32_t bits = 16;       // in: the "M4aDecodeTo" choice; ALAC replaces it with its own
        uint32_t channels = 0;
        uint32_t sampleRate = 0;
        uint64_t totalFrames = 0;
        bool alac = false;
        int64_t bitsPerSecond = 0;
        int64_t fileSize = 0;
    };
    // Opens the file's AAC track (preferred) or its ALAC track, adding the
    // gapless element of an AAC track to `tags`. False after logging why
    // ("Unable to decode m4a file (...)" lines included).
    virtual bool Open(const wchar_t* path, uint32_t flags, NTag& tags, Format& format) = 0;
    // The track's property elements ("Audio Quality", "Encoder", ...).
    virtual void FillAudioProps(const XStr& versionText, NTag& properties, NTag& tags) = 0;
    // Decodes the next block into the buffer; 0 on failure.
    virtual uint32_t DecodeBlock(STDecodeBlock* block, PCMBuffer& buffer, bool ignoreErrors, XStrList& errors) = 0;
    virtual bool SetPosition(uint64_t frame) = 0;
    virtual void Close() = 0;
};

// The decoders the module hands work to; a null member is not available.
struct STM4ADecoders {
    // Whether a path is a raw AAC stream (".aac", or an address of that
    // content type).
    bool (*isRawAAC)(const wchar_t* path) = nullptr;
    // The raw AAC decoder, an instance answering Open, Set, Close,
    // DecodeBlock, SetPosition and DeleteATag as the module does.
    std::unique_ptr<clDecoderInstance> (*newRawAAC)(const STNStdReport* report) = nullptr;
    // Its close, which reports the errors met while they were ignored.
    uint32_t (*closeRaw)(clDecoderInstance* raw, void* passOn) = nullptr;
    std::unique_ptr<clM4ATrackDecoder> (*newTrack)(const STNStdReport* report) = nullptr;
};
// The program's decoders (M4ATrackDecoders.cpp), in place until replaced.
STM4ADecoders DefaultM4ADecoders();
void SetM4ADecoders(const STM4ADecoders& decoders);
const STM4ADecoders& M4ADecoders();
// ".aac" in any case: what decides before the raw AAC decoder is there.
bool M4AHasAACExtension(const wchar_t* path);

class clDecoder_M4A : public clCodecModule
{
public:
    bool ignoreErrors = false;
    XStrList errorMessages;
    uint64_t totalFrames = 0;
    MP4AtomHandler fileAtoms;
    MP4AtomHandler movieAtoms;
    bool alacFlag = false;
    bool rawFlag = false;
    std::unique_ptr<clDecoderInstance> rawDecoder;
    uint32_t (*rawClose)(clDecoderInstance* raw, void* passOn) = nullptr;   // of the factory that made it
    std::unique_ptr<clM4ATrackDecoder> track;
    int64_t trackBitsPerSecond = 0;
    int64_t trackFileSize = 0;

    explicit clDecoder_M4A(const STNStdReport* report);
    ~clDecoder_M4A() override;

    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;
    uint32_t WriteIDTags(const wchar_t* path, const void* data, uint32_t size) override;

    // ---- tag writing (M4ATagWriter.cpp) ----
    // The tags of the file as an open with the tags flag reads them; false
    // when it does not open.
    static bool ReadFileTags(NTag& out, const wchar_t* path);
    // Only the gapless element ("ITUNSMPB") of the file's tags.
    static void KeepITunSMPBOnly(NTag& out, const wchar_t* path);
    // Replaces every iTunes item of the file with the tags (items the tag
    // model does not know stay unless deleteAll). 1 written, 0 failed with
    // the file as it was (or, killed inside an in-place step, a complete
    // file with the old or the new tags).
    static uint32_t WriteTheseTags(const NTag& tags, const wchar_t* path, const STNStdReport* report, bool deleteAll);

    // The "Atoms" property text of the scanned atoms.
    XStr AtomsText() const;

protected:
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    // The file's tags after the change set, written as one replacement of
    // its iTunes items.
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;

private:
    void CloseFile();
    // Step 7 of an open: the atoms of the local file and the tags of the
    // "udta" of its first "moov".
    void ScanAtomsAndTags();
    bool RawAAC(const wchar_t* path) const;
    bool EnsureRawDecoder();
};

extern const STDecoderModule gDecoderModuleM4A;
