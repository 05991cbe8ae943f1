// What the compressed-format modules share: their settings keys, the
// output sample format option, and the base of their instances: the input,
// the decode range, output format and decode buffer, the tag and property
// sets, the answers to Get, the Set keys, the steps of Open, and the frames
// of tag reading and writing, audio information and properties.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/system/StdReport.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/input/DecoderInputFile.h"
#include "decode/pcm/PCMBuffer.h"
#include "tags/model/BaseTag.h"
#include "tags/model/NTag.h"

// Settings of the modules, under the root "HKCU"; a missing value reads 0.
inline constexpr const wchar_t* kCodecOptionsKey = L"Software\\Velmora\\Sonalto\\CodecOptions";
inline constexpr const wchar_t* kCodecTaggingKey = L"Software\\Velmora\\Sonalto\\Tagging";
uint32_t CodecOption(const wchar_t* name);
uint32_t CodecTaggingOption(const wchar_t* name);

// The "Output" option values of the modules that decode to a chosen sample
// format, in index order (null-terminated).
extern const wchar_t* const kCodecOutputValues[];

// The sample format an "Output" value asks for.
struct CodecOutputFormat
{
    enum : int32_t { kInt16 = 0, kInt24 = 1, kInt32 = 2, kFloat32 = 3 };
    int32_t code = kInt16;
    XStr optionText;  // -dither="0" for the dithered values, else empty

    // 0 (and any value past the list) 16-bit, 1 24-bit, 2 32-bit, 3 32-bit
    // float, 4 and 5 16- and 24-bit with dither; Highest Quality overrides
    // all of it with float and no dither.
    static CodecOutputFormat FromOption(uint32_t value, bool highestQuality);
    uint16_t Bits() const { return code == kInt24 ? 24 : code == kInt16 ? 16 : 32; }
    uint16_t FormatTag() const { return code == kFloat32 ? kWaveFormatIEEEFloat : kWaveFormatPCM; }
};

// What a module answers to the Get keys; a key whose member is null (or a
// count of 0) is not answered.
struct STCodecAnswers
{
    const STDecoderFileType* fileTypes = nullptr;   // "Decodes"
    int fileTypeCount = 0;
    const wchar_t* const* streamTypes = nullptr;    // "StreamingDecodes", null-terminated
    const wchar_t* description = nullptr;           // "Decoder Description"
    const wchar_t* propertyElements = nullptr;      // "Property Elements"
    const wchar_t* defaultPropertyElements = nullptr;
    const STDecoderOptionRow* tagOptions = nullptr; // "ID Tag Options"
    int tagOptionCount = 0;
    const STDecoderOptionRow* options = nullptr;    // "Options"
    int optionCount = 0;
    bool canStreamHTTP = false;                     // "CanStreamHTTP" answers 1 without text
};

// Bytes of the frame's decode buffer: 500 ms of the format, raised to
// floorBytes (cut to whole blocks) when that is less; 0 when the format
// has no byte rate.
uint32_t CodecDecodeBufferBytes(WaveFormatDesc format, uint32_t floorBytes);

// "Channel Mapping" of a channel count (1 to 8); empty for other counts.
const wchar_t* CodecChannelMappingText(uint32_t channels);

// Interleaved six-channel frames, in place, from the Vorbis order (front
// left, centre, front right, rear left, rear right, LFE) to the WAVE order
// (front left, front right, centre, LFE, rear left, rear right): Ogg streams
// carry 5.1 in the first order, and the rest of the program (and the
// "Channel Mapping" text) reads the second.
void CodecReorderVorbis51(uint8_t* data, uint32_t frames, uint32_t bytesPerSample);

// Base of the compressed-format module instances.
class clCodecModule : public clDecoderInstance
{
public:
    static constexpr uint64_t kRangeToEnd = ~uint64_t(0);

    // Sample frames from the start of the stream; last all ones: to the end.
    uint64_t rangeFirst = 0;
    uint64_t rangeLast = kRangeToEnd;
    WaveFormatDesc outputFormat;
    PCMBuffer decodeBuffer;
    // "Decode As" "Highest Quality": decode to 32-bit float, no dither.
    bool highestQuality = false;

    // The frame's floor of the decode buffer.
    static constexpr uint32_t kDecodeBufferFloor = 32768;

    // The input of the open file (a local path or an http(s) address).
    DecoderInputFile input;
    // The tags and properties of the open file, and the raw forms handed
    // out by Open (valid until the next Open, Close or the instance's end).
    NTag tags;
    NTag properties;
    XMem tagBytes;
    XMem propertyBytes;
    // What Get answers (set by the module's constructor).
    const STCodecAnswers* answers = nullptr;
    // Whether "Decode As" "Highest Quality" has an effect on this module.
    bool honoursDecodeAs = false;
    // Whether "Set Decode Range" is taken (1) or refused (0).
    bool takesDecodeRange = true;
    // Modules that write ID3v2 tags take the two option overrides.
    ID3v2OptionOverrides* id3Overrides = nullptr;
    // The internal entries of a tag write that the module's tags can hold.
    uint32_t tagKeepMask = kKeepCDToc | kKeepArtwork | kKeepCRC;
    // The tags are read before the decoding library starts (the module
    // reads them itself), or after it (the library parses them).
    bool readTagsBeforeLibrary = true;
    // The file is put back at its start after the tags were read, for a
    // library that reads on from the descriptor's offset; a module whose
    // decoder reads a file by position needs no rewind.
    bool rewindAfterTags = true;

    explicit clCodecModule(const STNStdReport* report);

    // The keys of `answers`, compared exactly; the key goes to the trace.
    uint32_t Get(const wchar_t* key, STDecoderQuery* query) override;
    // "Set Decode Range", "IDTags" (WriteIDTags), "Decode As", the two
    // ID3v2 overrides; other keys answer 0.
    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    // The open sequence over the steps below: external packets refused, the
    // input opened, tags, library, properties, tags handed out, audio
    // information, decode buffer and the start of decoding, by the flags.
    uint32_t Open(STDecoderOpen* request) override;

    // A serialised tag set written into the file at path: 0 without path,
    // bytes or count, or when they do not parse; the internal entries the
    // module cannot hold dropped; nothing left answers 1 with the file
    // untouched; else WriteTagSet.
    virtual uint32_t WriteIDTags(const wchar_t* path, const void* data, uint32_t size);
    // A kIDTagsEditKey change set written as one update (the internal
    // entries the module cannot hold dropped from the fields to set).
    uint32_t WriteIDTagsEdit(const wchar_t* path, const STDecoderQuery* query);
    // Whether the module takes kIDTagsEditKey (EditTagSet is overridden).
    bool takesTagEdits = false;

protected:
    // ---- the steps of Open, in their order ----
    // Per-file state back to its start, decoding options read.
    virtual void ResetForOpen() {}
    // "Opening file '...' for read access: " and the input opened; the
    // open error line (context "Open") when it cannot be.
    virtual bool OpenInput(const wchar_t* path);
    // The decoding library over the input, by the open flags.
    virtual bool InitLibrary(uint32_t flags);
    // Fills `tags` and the version text (a URL has no tags).
    virtual void ReadIDTags(XStr& versionText);
    // Fills `properties`.
    virtual void FillAudioProps(const XStr& versionText);
    // Fills the audio information.
    virtual void FillAudioInfo(STSnAudioInfo& info);
    // "Creating Decode Buffer: " and the buffer of CodecDecodeBufferBytes.
    virtual bool CreateDecodeBuffers();
    // What comes after the buffer (a seek to the range start).
    virtual bool StartDecoding() { return true; }
    // Writes a set of changes (internal entries cut, not empty) into the file.
    virtual bool WriteTagSet(const wchar_t* path, NTag& changes);
    // Writes a whole change set (removals and fields) in one update.
    virtual bool EditTagSet(const wchar_t* path, STTagEdit& edit);

    // ---- frames the steps are built from ----
    // Reads the tags of the open local input with each reader in order: the
    // first reader that has a field wins; the readers' "TagVersion" values
    // joined by " & " into versionText. The input is at offset 0 afterwards.
    void ReadTagsWith(BaseTag* const* readers, size_t count, XStr& versionText);
    // The debug lines of a tag set (three tabs, name, ": ", value or the
    // first bytes of a data element).
    void LogTagDebugLines(const NTag& tag);
    // Adds a property with its trace line.
    void AddProperty(const wchar_t* name, const XStr& value);
    // The audio information from the output format and the module's
    // measures, with its trace lines.
    void FillAudioInfoFrom(STSnAudioInfo& info, int64_t bitsPerSecond, int64_t lengthMs, int64_t bytes);
    // The decode buffer of the output format with the given floor; the
    // error line when it cannot be had.
    bool SizeDecodeBuffer(uint32_t floorBytes);

    // The output format of the module's "Output" setting (with the Highest
    // Quality switch); writes "Using Dither: " when there is an option text.
    CodecOutputFormat ReadOutputFormat(const wchar_t* settingName);
    // Fills the record's format, data, size, BlockMsec from the decode
    // buffer's first `bytes` bytes.
    void DeliverBlock(STDecodeBlock* block, uint32_t bytes);
};
