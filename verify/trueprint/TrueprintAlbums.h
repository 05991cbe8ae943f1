// The rip verification's album records: the library's files grouped into
// albums with the texts, thumbnail, tracks and flags the later stages need,
// the excluded-album list, and the pre-checks that sort out albums that
// cannot be verified at all.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "library/database/DatabaseFiles.h"
#include "verify/common/TagText.h"
#include "verify/trueprint/TrueprintCaches.h"

class NTag;

class exception_index_corrupted : public std::runtime_error {
public:
    exception_index_corrupted()
        : std::runtime_error("Error reading internal indexes, please clear database and try again")
    {
    }
};

struct STTPTrack
{
    uint32_t FileNameIndex = 0;
    uint32_t Frames = 0;           // SampleCount / 588
    uint32_t TrackNumber = 0;      // 0 when none
    uint64_t SampleCount = 0;
    uint8_t CDQuality = 0;
    uint32_t TagCRC = 0;           // from the result tag, 0 when none
    uint64_t FingerprintOffset = 0;
};

struct STTPAlbum
{
    XStr AlbumArtist;  // empty when its files differ
    XStr Album;        // empty when its files differ
    XStr AlbumKey;
    XMem Thumbnail;
    XStr Verdict;
    XStr DiscID;       // checked identifier text from the tags, else filled by the run
    std::vector<STTPTrack> Tracks;
    uint8_t AllCDQuality = 0;
    uint8_t Complete = 0;
    uint8_t WholeFrames = 0;
    uint8_t QuickLookup = 0;
    uint32_t TrackTotal = 0;
    uint32_t AccurateCount = 0;
    uint32_t InaccurateCount = 0;
    std::vector<uint64_t> InaccurateTracks;
    uint32_t NotEnoughCount = 0;
    std::vector<uint64_t> NotEnoughTracks;
    XStrList ResultLines;
    XStrList TrackPaths;
};

// "Audio Quality" lossless and 2 channels, 16 bits, 44100 Hz.
bool IsCDQuality(const STSnAudioInfo& info, NTag& properties);
// The checksum of a "TrueprintResult" tag: the text between its last "[" and
// its last "]" read as hexadecimal, or the last 8 hexadecimal digits before
// the "]" of the program's own "[TPv1 CRC …]" / "[TPv2 CRC …]" texts.
uint32_t TagCRCFromResultText(const XStr& text);

// "TP-IgnoredAlbums.txt": one album key per line (UTF-8).
XStrList LoadIgnoredAlbums();
bool SaveIgnoredAlbums(const XStrList& keys);

// The verification engine.
class clTrueprintCommon
{
public:
    FileIndexList FileIndex;
    ArtIndexList ArtIndex;
    FileNameEntryList FileNames;
    std::vector<STTPAlbum> Albums;
    XMem DiscImage;
    std::vector<uint32_t> Accurate;
    std::vector<uint32_t> Errors;
    std::vector<uint32_t> NotPresent;
    std::vector<uint32_t> CannotCheck;
    std::vector<uint32_t> Excluded;
    std::vector<uint32_t> AllAlbums;
    std::vector<uint32_t> Corrupted;  // FileIndex record indexes
    TPResultCache ResultCache;
    TPTocLookupCache TocCache;
    XStrList Ignored;
    uint32_t ReportAlbum = 0;
    uint32_t SortMode = 0;

    clTrueprintCommon() = default;
    virtual ~clTrueprintCommon() = default;
    clTrueprintCommon(const clTrueprintCommon&) = delete;
    clTrueprintCommon& operator=(const clTrueprintCommon&) = delete;

    virtual void ReportStatus(uint32_t percent, const wchar_t* text)
    {
        (void)percent;
        (void)text;
    }
    virtual void ReportProgress(uint32_t percent, const XMem& thumbnail)
    {
        (void)percent;
        (void)thumbnail;
    }

    // The four options of the settings store and the excluded albums.
    void ReadOptions();
    // Albums from the loaded index lists; throws exception_index_corrupted.
    void LoadAlbums(uint32_t thumbnailSize, XEvent* cancelEvent);
    // Fills Excluded and CannotCheck, and toCheck with the albums to verify.
    void PreCheckAlbums(XEvent* cancelEvent, std::vector<uint32_t>& toCheck);
    void SetCannotCheckText(STTPAlbum& album);

    bool ReadPropsAndTags(const FileIndexRecord& record, DatabaseFileReader& reader, NTag& tags, NTag& properties,
                          STSnAudioInfo& info);
    bool ReadAlbumArt(const FileIndexRecord& record, DatabaseFileReader& reader, XMem& thumbnail);
    uint32_t FindFileNameEntry(uint32_t fileKey);
    uint32_t FindAlbumByKey(const XStr& key);

private:
    uint32_t lastAlbumHit = kTPNotFound;
};
