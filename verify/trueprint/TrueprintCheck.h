// Track checksums of the rip verification: each track of an album is decoded
// once and summed in both checksum versions at every candidate pressing
// offset; the candidates come from a search that compares frame 450 of the
// track with the database's offset-finding checksums.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/process/XEvent.h"
#include "base/process/XThread.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "verify/trueprint/TrueprintDatabase.h"

class clSnDecoder;
class TPResultCache;

inline constexpr uint32_t kTPFrameSamples = 588;
// Five frames: the samples a checksum stream carries before and after a track.
inline constexpr uint32_t kTPEdgeSamples = 2940;
inline constexpr int32_t kTPNoPressingOffset = -12345;
// Candidates summed per track at most.
inline constexpr size_t kTPMaxCandidates = 16;
// A CD holds at most 99 tracks.
inline constexpr uint32_t kTPMaxDiscTracks = 99;

// Track statuses.
enum : uint32_t {
    kTPStatusAccurate = 0,
    kTPStatusInaccurate = 1,
    kTPStatusNotEnough = 2,
    kTPStatusUnverifiable = 3,
    kTPStatusNoFile = 4,
};

struct STTPOffsetCandidate
{
    int32_t Offset = 0;           // pressing offset in samples (positive: the rip starts later)
    uint32_t CRC1 = 0;
    uint32_t CRC2 = 0;
    uint32_t Multiplier = 1;
    uint32_t Position = 0;
    uint32_t WindowStart = 0;     // Offset + 2940
    uint32_t WindowEnd = 0;       // Offset + samples + 2940
    int32_t FirstMultiplier = 0;  // 2940 on the album's first track
    int32_t LastMultiplier = 0;   // samples - 2940 on the album's last track, else samples
};

// The worker of one album.
struct clTPAlbumCheck
{
    std::atomic<uint8_t> Finished{0};
    std::atomic<uint8_t> ResultsReady{0};
    uint8_t Unprepared = 1;
    // Set, when given, once the worker is finished, so that the run need
    // not poll for it.
    XEvent* FinishedEvent = nullptr;
    XStr DiscID;
    std::vector<STTPCheckTrack> Tracks;  // disc order
    std::vector<uint32_t> Statuses;
    XStrList Lines;
    XStr Message;
    uint32_t AlbumIndex = 0;
    XStr Artist;
    XStr Album;
    XThread Thread;
    TPResultCache* Cache = nullptr;
    // What the decoding run hands to the evaluation of the album.
    uint32_t UncheckableCount = 0;
    double AverageConfidence = 0.0;

    clTPAlbumCheck() = default;
    clTPAlbumCheck(const clTPAlbumCheck&) = delete;
    clTPAlbumCheck& operator=(const clTPAlbumCheck&) = delete;
    // Stops and joins the thread before the worker's data goes.
    ~clTPAlbumCheck() { Thread.Stop(); }
};

// Held only while a whole file is read ahead, so that parallel workers read
// one file at a time.
std::recursive_mutex& TrueprintReadLock();

// sum of (i + 1) x samples[i] over 588 samples, modulo 2^32.
uint32_t FrameChecksum588(const uint32_t* samples);

// Decodes up to 2940 samples of the file into buffer; count tells how many.
void ReadTrackHead(const XStr& path, uint32_t* buffer, uint32_t& count, clSnDecoder& decoder);

// Decodes the track once, sums both checksum versions at every candidate
// offset and compares them with the track's entries. True when one matched.
bool CheckTrackCRC(const XStr& path, const STTPCheckTrack& track, bool isFirst, bool isLast,
                   XStr& resultText, clSnDecoder& decoder, uint32_t frames, uint32_t* previousTail,
                   uint32_t& tailCount, uint32_t* nextHead, uint32_t& nextHeadCount, XEvent* stopEvent,
                   uint32_t& confidence, bool& failed, int32_t& pressingOffset, bool& notCDQuality);

// Thread procedure of an album worker (arg: the clTPAlbumCheck).
void RipVerifyAlbum(XEvent& stopEvent, void* worker);

// The album's final statuses and lines from those of the decoding run (or
// the quick check): unverifiable tracks follow the others, a low average
// confidence turns inaccurate tracks into not-enough-information, and an
// album with an accurate track has its results cached (and fingerprints of
// newly cached files queued for upload) unless stopped. Marks the worker
// finished.
void EvaluateAlbumResults(clTPAlbumCheck& worker, XEvent* stopEvent, uint32_t uncheckable,
                          double averageConfidence);

// Takes every track's status and line from the cache; false (the lists
// partly filled) at the first file whose record is missing or whose stamp
// changed, and for a worker without tracks. Marks the worker finished.
bool LookupCachedResults(clTPAlbumCheck& worker, TPResultCache& cache);

// The track count at the start of an identifier text, at most 99.
uint32_t LeadingTrackCount(const wchar_t* text);

// Hands a verified file's fingerprint to the uploader.
void QueueTrueprintUpload(uint64_t fingerprintOffset, const XStr& discID, uint32_t trackNumber, const XStr& artist,
                          const XStr& album);
