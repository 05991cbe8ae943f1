// Two small caches of the rip verification, both 16-bit text files in the
// library database folder: the final status and result line of every
// verified file ("TPResultCache.bin"), and the Cadenzio server's answers to
// disc-layout lookups ("TPTocLookup.bin"); and the batch lookup that asks the
// server which Trueprint disc identifiers belong to a list of albums.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/text/XStr.h"
#include "kz/server/CZServer.h"

inline constexpr uint32_t kTPNotFound = 0xFFFFFFFFu;
inline constexpr const wchar_t* kTPCacheSeparator = L"{_; _}";
// Lookups go to the server in requests of at most this many albums, and an
// answer names at most this many track lengths.
inline constexpr size_t kTPLookupBatch = 99;

struct STTPResultRecord
{
    uint32_t FileKey = 0;
    uint64_t FileStamp = 0;
    int32_t Status = 0;
    XStr Text;
};

struct STTPTocRecord
{
    uint32_t Hash = 0;  // the first 8 characters of the key, hexadecimal
    XStr LengthsKey;
    XStr Answer;
};

class TPResultCache
{
public:
    std::recursive_mutex Mutex;
    // A deque: appending never moves the records, so a record found by one
    // worker stays in place while another appends.
    std::deque<STTPResultRecord> Records;
    uint32_t LastTouched = kTPNotFound;
    uint8_t Changed = 0;
    XStr Path;  // the file; TPResultCachePath() unless a caller chose another

    TPResultCache();
    ~TPResultCache();
    TPResultCache(const TPResultCache&) = delete;
    TPResultCache& operator=(const TPResultCache&) = delete;

    void Load();
    void Save();
    uint32_t Find(uint32_t fileKey);
    void Set(uint32_t index, uint32_t fileKey, uint64_t fileStamp, int32_t status, const XStr& text);
    // A copy of the record at index taken under the mutex; false beyond the list.
    bool Get(uint32_t index, STTPResultRecord& out);
    void Clear();

    // The file form of the records, and the records of a file form.
    std::string Build();
    void Parse(const void* bytes, size_t size);
};

class TPTocLookupCache
{
public:
    std::recursive_mutex Mutex;
    std::deque<STTPTocRecord> Records;
    uint32_t LastTouched = kTPNotFound;
    uint8_t Changed = 0;
    XStr Path;

    TPTocLookupCache();
    ~TPTocLookupCache();
    TPTocLookupCache(const TPTocLookupCache&) = delete;
    TPTocLookupCache& operator=(const TPTocLookupCache&) = delete;

    void Load();
    void Save();
    uint32_t Find(const XStr& lengthsKey);
    // Appends a record; an answer that is not of the checked form is refused.
    void Add(const XStr& lengthsKey, const XStr& answer);

    std::string Build();
    void Parse(const void* bytes, size_t size);
};

// Whether a server answer has the only form the engine uses: disc
// identifiers joined by "#", then 1 to 99 ";"-separated track lengths of
// decimal digits ("no" is handled before and is not an answer).
bool IsValidTocAnswer(const wchar_t* answer);

struct STTPLookupItem
{
    uint32_t AlbumIndex = 0;
    XStr LengthsKey;
    XStr Answer;
    uint8_t FromCache = 0;
};

// Fills the items' answers from the cache, asks the server for the others
// (batches of at most 99) and caches the new answers. The status is the
// request's (bit 0 set: failed, with its message).
CZServerResult LookupDiscIDsOnServer(std::vector<STTPLookupItem>& batch, TPTocLookupCache& tocCache);
