// The Trueprint database: one small file per disc identifier that lists, per
// track, the checksums other people's rips of the disc produced and how many
// rips agree. Files are fetched over HTTP/1.0, kept five days in a per-user
// cache folder and parsed into per-track entry lists.
#pragma once

#include <cstdint>
#include <vector>

#include "base/text/XList.h"
#include "base/text/XStr.h"

class XEvent;

struct STTPDatabaseEntry
{
    uint32_t Confidence = 0;  // highest confidence seen for this checksum pair
    uint32_t CRC = 0;         // track checksum (either version)
    uint32_t OffsetCRC = 0;   // checksum of frame 450, 0 = none
    uint32_t FileIndex = 0;   // "#" position of the identifier whose file gave it first

    bool operator==(const STTPDatabaseEntry&) const = default;
};

// One track of the disc an album is verified against.
struct STTPCheckTrack
{
    std::vector<STTPDatabaseEntry> Entries;  // no two with the same (CRC, OffsetCRC)
    uint32_t Frames = 0;
    uint32_t TrackNumber = 0;                // 1-based
    uint32_t FileKey = 0;                    // 0 when none
    uint64_t FingerprintOffset = ~uint64_t(0);
    uint64_t FileStamp = 0;
    XStr Path;                               // empty: no file for this track
};

// A database file that is this old or older is fetched again.
inline constexpr uint64_t kTrueprintCacheAge = 432000ull * 10000000ull;  // 5 days in 100 ns
// A reply body beyond this is no database file: it is refused, not stored.
inline constexpr uint32_t kTrueprintMaxBody = 1024 * 1024;
// Connect and receive idle time-out of a download (30000 ms unless changed).
uint32_t& TrueprintTimeoutMs();
// Longest time all the downloads of one DownloadVerificationFile call may
// take together, however steadily the server sends (120000 ms unless changed).
uint32_t& TrueprintDeadlineMs();

// Where the database server is: the settings "TP-DatabaseHost" and
// "TP-DatabasePort" when set, else kTrueprintDefaultHost on port 80.
inline constexpr const wchar_t* kTrueprintDefaultHost = L"db.trueprint.cadenzio.net";
XStr TrueprintServerHost();
int TrueprintServerPort();

// "~/Library/Trueprint/TrueprintCache/" (with the trailing "/").
XStr TrueprintCacheFolder();
// The cache file of one identifier proper ("snTP-<id>.bin" in the folder).
XStr TrueprintCachePath(const XStr& id);
// "/trueprint/<c11>/<c10>/<c9>/snTP-<id>.bin".
XStr TrueprintRequestPath(const XStr& id);

// Makes sure a fresh file exists for every "#"-separated identifier of the
// text. paths receives one cache path per piece in order (empty for a piece
// that is no identifier). connectError tells whether a connection, request
// or reply failed (a download cut short by the deadline or by cancel
// counts as failed, and so does a 200 reply that is no whole database
// file, which is not kept). True when at least one identifier has a usable
// file.
bool DownloadVerificationFile(const XStr& identifierText, bool& connectError, XStrList& paths,
                              XEvent* cancel = nullptr);

// Merges the bytes of one database file into the tracks (entries beyond the
// track count are ignored); fileIndex is the identifier's "#" position.
// True when the bytes are a whole database file: one chunk or more, each
// with 1 to 99 entries and all of them there, nothing after the last. The
// entries of a damaged file up to the damage are merged all the same.
bool ParseTrueprintDatabase(const void* bytes, uint64_t size, uint32_t fileIndex,
                            std::vector<STTPCheckTrack>& tracks);
// Whether the bytes are a whole database file, as ParseTrueprintDatabase
// tells it.
bool IsTrueprintDatabaseFile(const void* bytes, uint64_t size);

struct clTPAlbumCheck;
// DownloadVerificationFile, then every path parsed into the worker's tracks
// (which already hold one record per disc track). False, nothing parsed,
// when no identifier has a file.
bool LoadTrueprintDatabase(const XStr& identifierText, clTPAlbumCheck& worker, bool& connectError,
                           XEvent* cancel = nullptr);
