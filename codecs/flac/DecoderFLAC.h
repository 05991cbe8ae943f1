// The module of the "FLAC" row: native FLAC files and FLAC streams in Ogg
// through libFLAC's stream decoder fed from the module's own input (a local
// path or an http(s) address), their Vorbis comments and pictures as tags,
// the audio properties and information, the MD5 and sample-count checks of
// a stream decoded to its end, and the tag writing of native FLAC files
// through libFLAC's metadata chain.
#pragma once

#include <FLAC++/decoder.h>
#include <FLAC/metadata.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/files/XFile.h"
#include "base/text/XList.h"
#include "codecs/flac/StreamMd5.h"
#include "codecs/frame/CodecModule.h"

extern const STDecoderModule gDecoderModuleFLAC;

// The FLAC decoding option (under "CodecOptions") and the tagging options
// (under "Tagging"); each a value index, 0 when missing.
inline constexpr const wchar_t* kFLACIgnoreErrors = L"FLACIgnoreErrors";
inline constexpr const wchar_t* kFLACRating = L"FLACRating";
inline constexpr const wchar_t* kFLACMapLabel = L"FLACVCMap_Label1";
inline constexpr const wchar_t* kFLACMapConductor = L"FLACVCMap_Conductor1";
inline constexpr const wchar_t* kFLACMapComment = L"FLACVCMap_Comment1";
inline constexpr const wchar_t* kFLACMapYear = L"FLACVCMap_Year";
inline constexpr const wchar_t* kFLACMapTrack = L"FLACVCMap_Track";
inline constexpr const wchar_t* kFLACMapDisc = L"FLACVCMap_Disc";
inline constexpr const wchar_t* kFLACMapAlbumArtist = L"FLACVCMap_AlbumArtist";

// The tagging options, read once for each reading or writing of comments.
struct STFLACCommentOptions {
    uint32_t label = 0;        // 1: "label" is stored as "Organization"
    uint32_t conductor = 0;    // 1: "Conductor" as "Performer"
    uint32_t comment = 0;      // 1: "Comment" as "Description"
    uint32_t year = 0;         // 0: "Year" as "Date"
    uint32_t track = 0;        // 0: "Track" as "TRACKNUMBER"
    uint32_t disc = 0;         // 0: "disc" as "DISCNUMBER"
    uint32_t albumArtist = 0;  // 0: "ALBUMARTIST", 2: "Ensemble"
    uint32_t rating = 0;       // the file's rating range: 0 to 5, 10 or 100

    static STFLACCommentOptions FromSettings();
};

// A field name as it is stored in a comment (writing) or read from one.
XStr MapFLACCommentName(const XStr& name, bool writing, const STFLACCommentOptions& options);

// The field the reader files a comment's value under (its bytes as the
// block holds them): the mapped name, "_crc", "_cdtoc", the number's field
// for a total, "Album Artist" for an ensemble, "_albumart_" for a picture;
// empty for a comment it reads into no field (no "=", no name).
XStr FLACCommentField(const char* bytes, size_t length, const STFLACCommentOptions& options);

// One entry of a VORBIS_COMMENT block: its bytes as the file holds them.
struct STFLACCommentEntry {
    const char* bytes = nullptr;
    size_t length = 0;
};

// The comment fields and pictures of a file's metadata blocks, as the tag
// set holds them.
struct STFLACTags {
    NTag comments;   // the VORBIS_COMMENT fields
    NTag pictures;   // PICTURE blocks and METADATA_BLOCK_PICTURE comments, in file order
    XStr vendor;     // of the VORBIS_COMMENT block

    // Replaces the comment fields with those of the block (names mapped,
    // repeated fields joined, totals joined to their numbers); pictures in
    // comments are added to the pictures.
    void ReadVorbisComments(const FLAC__StreamMetadata* block, const STFLACCommentOptions& options,
                            const STNStdReport* report);
    // The same from the block's vendor string and entries.
    void ReadVorbisComments(const char* vendorBytes, size_t vendorLength, const STFLACCommentEntry* entries,
                            size_t count, const STFLACCommentOptions& options, const STNStdReport* report);
    // Adds the picture of a PICTURE block (none for an empty one).
    void ReadPictureBlock(const FLAC__StreamMetadata* block, const STNStdReport* report);
    // The same from the block's fields: the description's bytes as stored
    // (it ends at a NUL), the picture's bytes taken (size bytes of them).
    void ReadPictureBlock(uint32_t type, const char* description, size_t descriptionLength, XMem&& data,
                          const STNStdReport* report);
    // Adds the picture of the bytes of a METADATA_BLOCK_PICTURE comment.
    void ReadPictureComment(const char* base64, size_t length, const STNStdReport* report);
    // The tag set: the fields, then the pictures.
    NTag Union() const;

private:
    void AddPicture(uint32_t type, const XStr& description, XMem&& data);
};

// Where the blocks a tag-and-property open needs lie in a native FLAC file,
// found from the block headers with positional reads: the STREAMINFO
// fields, and the VORBIS_COMMENT and PICTURE blocks in file order.
struct STFLACMetadataPlan {
    struct Block {
        bool picture = false;        // else a VORBIS_COMMENT block
        int64_t offset = 0;          // of the block's contents
        uint32_t length = 0;
        uint32_t pictureType = 0;
        int64_t description = 0;     // offset of the description
        uint32_t descriptionLength = 0;
        int64_t data = 0;            // offset of the picture's bytes
        uint32_t dataLength = 0;
    };
    uint64_t totalFrames = 0;
    uint32_t bitsPerSample = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint8_t md5[16] = {};
    std::vector<Block> blocks;
};

// Positional reads of one file through a buffer reused across files: a block
// header or a small block comes from the bytes read last when they hold it.
class FLACBlockReader
{
public:
    FLACBlockReader(XFile& file, int64_t size, XMem& buffer) : file(file), size(size), buffer(buffer) {}
    // n bytes at the offset, valid until the next call; null past the end
    // of the file or when the read fails.
    const uint8_t* Bytes(int64_t at, uint64_t n);
    // n bytes at the offset into out: those the buffer holds copied, the
    // rest read straight into out.
    bool CopyTo(int64_t at, uint64_t n, uint8_t* out);

    // Bytes read at once for a header (a whole block when it is larger).
    static constexpr uint64_t kReadBytes = 4096;

private:
    XFile& file;
    int64_t size;
    XMem& buffer;
    int64_t start = 0;   // offset of the buffer's first byte
    uint64_t held = 0;   // bytes it holds from there
};

// The plan of a file whose metadata libFLAC reads to the same STREAMINFO,
// comments and pictures without a note or an error: an ID3v2 tag at most in
// front of "fLaC", STREAMINFO first and once, every block inside the file,
// every comment and picture block whole (its entries account for each of its
// bytes), a picture type libFLAC keeps, no cue sheet or block type libFLAC
// does not name, and a last block. False for any other file (which libFLAC
// then reads, with its own answer).
bool FLACPlanMetadata(FLACBlockReader& reader, int64_t size, STFLACMetadataPlan& plan);

class clDecoder_FLAC : public clCodecModule, private FLAC::Decoder::Stream
{
public:
    explicit clDecoder_FLAC(const STNStdReport* report);
    ~clDecoder_FLAC() override;

    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    // Removes the named fields (pictures by "_albumart_" + number), or with
    // no names every field and picture, in one rewrite of the metadata.
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    // The size of the buffer each decoded FLAC frame is interleaved into.
    static constexpr uint32_t kFrameBufferBytes = 8388480;
    // Error lines of decoding errors written per Open.
    static constexpr uint32_t kMaxLoggedErrors = 6;
    // Frames decoded when STREAMINFO gives no total.
    static constexpr uint64_t kUnknownLengthFrames = 900000000;

    // ---- per-file state ----
    bool decoderInitialised = false;
    bool reachedEnd = false;     // the whole stream was delivered: the checks of Close apply
    bool inputFailed = false;    // the input failed; the callbacks refuse from then on
    bool inputExhausted = false;  // the input gave its last byte (libFLAC may still hold frames)
    bool endOfInput = false;      // libFLAC reached the end of the stream
    bool abortDecoding = false;  // a decoding error while errors are not ignored
    bool ignoreErrors = false;
    bool isOgg = false;
    uint64_t totalFrames = 0;    // from STREAMINFO; 0 unknown
    uint32_t bitsPerSample = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint8_t md5[16] = {};
    // The stream's MD5 is checked over the audio delivered, on a helper
    // thread: while the output is the whole stream from its first frame.
    bool md5Checked = false;
    clStreamMd5 md5Digest;
    uint32_t noteCount = 0;
    uint32_t loggedErrors = 0;
    XStrList notes;
    uint64_t position = 0;       // next frame delivered, from the stream start
    STFLACTags fileTags;
    PCMBuffer frameBuffer;       // the current FLAC frame, interleaved
    uint32_t frameCursor = 0;    // bytes of it already delivered

    // An open of a local native file for tags, properties or information
    // only reads the metadata blocks itself, where libFLAC would read them
    // alike (false: always through libFLAC, the reference the tests hold
    // the other against).
    bool readMetadataItself = true;
    // Whether the last Open read them itself.
    bool metadataReadItself = false;

protected:
    void ResetForOpen() override;
    bool InitLibrary(uint32_t flags) override;
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    bool CreateDecodeBuffers() override;
    bool StartDecoding() override;
    bool WriteTagSet(const wchar_t* path, NTag& changes) override;
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;

private:
    // The close of the file: finish with the checks (when the end was
    // reached), the input closed. The result of Close.
    uint32_t CloseFile();
    // The end of the decode range (exclusive), in frames from the stream start.
    uint64_t RangeEnd() const;
    // Moves the decoder to a frame (the frame buffer emptied first, since
    // libFLAC hands the target's frame to the write callback during the seek).
    bool SeekTo(uint64_t target);

    // The work of the metadata and error callbacks.
    void ReadMetadataBlock(const FLAC__StreamMetadata* metadata);
    // The metadata of the plan's blocks into the per-file state; false when
    // a read failed (the state then holds part of it).
    bool ReadPlannedMetadata(FLACBlockReader& reader, const STFLACMetadataPlan& plan);

    // Reused across files by the opens that read the metadata themselves.
    XMem metadataBuffer;
    STFLACMetadataPlan metadataPlan;
    std::vector<STFLACCommentEntry> commentEntries;
    XMem spareData;   // a picture block of an earlier tag set, for the next picture
    void NoteError(FLAC__StreamDecoderErrorStatus status, bool lostSync);

    FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override;
    FLAC__StreamDecoderSeekStatus seek_callback(FLAC__uint64 absolute_byte_offset) override;
    FLAC__StreamDecoderTellStatus tell_callback(FLAC__uint64* absolute_byte_offset) override;
    FLAC__StreamDecoderLengthStatus length_callback(FLAC__uint64* stream_length) override;
    bool eof_callback() override;
    FLAC__StreamDecoderWriteStatus write_callback(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) override;
    void metadata_callback(const FLAC__StreamMetadata* metadata) override;
    void error_callback(FLAC__StreamDecoderErrorStatus status) override;
};

// ---- tag writing (native FLAC files) ----

// One edit of the tags of a FLAC file opened for update: its metadata is
// read (and refused when a block does not fit the file or the audio does
// not follow it), the tags it holds are read from it, edit builds the set
// to write from them (false: nothing to write, the file stays as it is),
// and the metadata is rewritten: one VORBIS_COMMENT block of the set's
// fields with the file's vendor string, the set's pictures as PICTURE
// blocks unless they are the ones the file holds, padding used when the
// new metadata fits, else the whole file replaced through a temporary
// beside it. False, with the file byte for byte as it was, on any failure.
// Where the audio of a native FLAC file starts, from the block headers
// themselves (after an ID3v2 tag in front): false, with the reason, when a
// block runs past the end of the file or what follows the last block is not
// the start of a FLAC frame. blocksStart, when given, receives where the
// first block header is.
bool FLACFindAudioStart(XFile& file, int64_t size, int64_t& audioStart, const wchar_t*& why,
                        int64_t* blocksStart = nullptr);

// What an edit takes beyond the set it builds: every tag, or the fields it
// names. A comment that holds no value (the tags read none of it) stays
// through an edit that neither takes nor sets its field.
struct STFLACRemovals {
    bool all = false;
    const XStrList* names = nullptr;
};
bool FLACEditTags(XFile& file, const std::function<bool(const NTag& present, NTag& out)>& edit,
                  const STNStdReport* report, const char* context, const STFLACRemovals& removals = {});
