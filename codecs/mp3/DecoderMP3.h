// The module of the "MP3-mpeg123" row: MPEG audio files (Layers I to III of
// MPEG 1, 2 and 2.5) and http(s) streams, internet-radio playlists in front
// of them included, decoded through mpg123; their APEv2, ID3v2 and ID3v1
// tags read and written; and MPEG audio packets handed in by another module
// (a WAVE file carrying MPEG audio) decoded in the external-packet mode.
#pragma once

#include <cstdint>

#include "codecs/frame/CodecModule.h"
#include "codecs/frame/TagWriteChain.h"
#include "codecs/mp3/Mpg123Decoder.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/input/DecoderInputFile.h"

class clDecoder_MP3 : public clCodecModule
{
public:
    // A playlist in front of a stream is followed this many times at most,
    // and a body larger than this is the stream itself.
    static constexpr int kMaxPlaylistHops = 3;
    static constexpr int64_t kMaxPlaylistBytes = 16384;

    clMpg123Decoder decoder;
    bool packetMode = false;  // from an Open with kOpenExternalPackets to the next Open
    ID3v2OptionOverrides overrides;
    CodecOutputFormat output;  // of the last Open
    // The tag version text of an ID3v2 tag the stream decoder collected
    // (a stream, whose tags are not read from a file).
    XStr streamTagVersion;

    explicit clDecoder_MP3(const STNStdReport* report);

    // With kOpenExternalPackets: no file, no tags, properties or audio
    // information; the decoder waits for packets. Otherwise a local file or
    // an http(s) address (a PLS or M3U playlist there is followed to its
    // stream).
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    // Packet mode: Data / Size (when both are set) is the next piece of the
    // MPEG stream; on return they are the PCM decoded so far (Size 0 while
    // more input is needed). EndOfStream on entry: no more input follows,
    // and the answer carries the end mark.
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    // A packet stream cannot seek: 0.
    uint32_t SetPosition(uint64_t frame) override;
    // Removes the named fields (or with none every tag) of the file's APEv2,
    // ID3v2 and ID3v1 tags.
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;
    uint32_t WriteIDTags(const wchar_t* path, const void* data, uint32_t size) override;

    // ---- the parts of the tag rules ----
    // The option words of the ID3v2 writing settings (with writing) and of
    // the TPE2 / TIT1 mappings (the overrides first, else the settings).
    void ApplyID3v2Options(BaseTag& tag, bool writing) const;
    // Whether a tag set holds more than an ID3v1 tag can: text that
    // Windows-1252 cannot hold, a title, artist or album over 30
    // characters, a comment over 28 (30 for ID3v1.0), a genre outside the
    // ID3v1 list, or any other field than those and year and track.
    static bool TagsExceedID3v1(const NTag& tags, bool v10);
    // Follows PLS and M3U playlists at an http(s) address to the stream
    // they name; the path stays as it is when it is no playlist, and becomes
    // empty when the playlists lead nowhere an http(s) stream may be opened.
    void ResolvePlaylist(XStr& path);
    // Adds the ReplayGain values of the stream's LAME tag when the tags
    // have none.
    void AddReplayGainFromLAME();
    // Reads the ID3v2 tag the stream decoder found at the start of a stream.
    void ReadIDTagsFromMpeg123DecoderMemory(XStr& versionText);
    // "Audio Quality" from the bit rate per channel.
    XStr AudioQualityText() const;

protected:
    void ResetForOpen() override;
    bool OpenInput(const wchar_t* path) override;
    bool InitLibrary(uint32_t flags) override;
    void ReadIDTags(XStr& versionText) override;
    void FillAudioProps(const XStr& versionText) override;
    void FillAudioInfo(STSnAudioInfo& info) override;
    bool WriteTagSet(const wchar_t* path, NTag& changes) override;
    bool EditTagSet(const wchar_t* path, STTagEdit& edit) override;

private:
    // Which tag kinds a write goes into, and the writers' options.
    STAPEv2AndID3Edit TagWriteRules(const char* context);
};

// What a playlist body at an address leads to: the first http(s) entry of a
// PLS text (by the extension ".pls" or the content types "audio/x-scpls" and
// "audio/scpls") or of an M3U text (".m3u", "application/x-mpegurl",
// "application/mpegurl"); false when the body is no playlist or names no
// such entry. Entries that are local paths or other schemes are never taken.
bool MP3PlaylistTarget(const void* body, size_t size, const XStr& extension, const XStr& contentType, XStr& target);
// Whether the body at an address with that extension and content type is
// read as a playlist.
bool MP3IsPlaylist(const XStr& extension, const XStr& contentType);

extern const STDecoderModule gDecoderModuleMP3;
