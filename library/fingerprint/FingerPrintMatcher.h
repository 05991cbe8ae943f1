// Groups recordings by their fingerprints: a find-or-add store. Each
// fingerprint offered is scored against every one already held; the best
// one above the acceptance threshold is its match, and one that matches
// nothing is stored as the first member of a new group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/text/XMem.h"
#include "library/fingerprint/FingerPrint.h"

inline constexpr uint32_t kFingerPrintRecordSize = sizeof(FingerPrint4InOne);
// Above this score a match ends the search at once.
inline constexpr int32_t kFingerPrintSureScore = 95;
// A match must score above this; the first threshold applies when both
// records have the same duration, the second when they differ.
inline constexpr int32_t kFingerPrintSameLengthThreshold = 50;
inline constexpr int32_t kFingerPrintOtherLengthThreshold = 60;

class FingerPrintMatcher {
public:
    FingerPrintMatcher();
    ~FingerPrintMatcher();
    FingerPrintMatcher(const FingerPrintMatcher&) = delete;
    FingerPrintMatcher& operator=(const FingerPrintMatcher&) = delete;

    // Room for n records; empties the store. False when the memory cannot
    // be had. Call once, before the first query, with the number of
    // fingerprints that will be offered.
    bool Reserve(uint32_t n);
    // The index of the matching stored record (matched true), or the index
    // under which the query was just stored (matched false; 0 when the store
    // is full and nothing could be stored).
    uint32_t FindBest(const FingerPrint4InOne& query, bool& matched);
    // The same answer with the scores computed on `threads` threads (0: the
    // processor count); the rules that pick the answer stay sequential, so
    // the result is identical to FindBest's.
    uint32_t FindBestParallel(const FingerPrint4InOne& query, bool& matched, unsigned threads);
    // What FindBest answers to each of queries[0, count) offered one after
    // another (each one that matches nothing stored before the next is
    // offered), found a batch of queries at a time: the records stored
    // before a batch are read a block at a time on `threads` threads (0: the
    // processor count) and each block is searched for every query of the
    // batch while it is in the cache, so the store crosses the memory bus
    // once a batch instead of once a query. Then each query, in order, is
    // searched among the batch's own earlier queries that were stored.
    struct Match {
        uint32_t index = 0;
        bool matched = false;
    };
    std::vector<Match> FindBestMany(const FingerPrint4InOne* queries, uint32_t count, unsigned threads);
    // Similarity 0 to 100 of a query and a stored record, over the query's
    // frames only.
    int32_t Score(const FingerPrint4InOne& query, const FingerPrint4InOne& stored) const;
    // The same score of a query and stored record `index`, from their band
    // codes as bit planes (what the parallel search uses).
    int32_t ScoreStored(const FingerPrint4InOne& query, uint32_t index) const;
    // The forms of the search's inner sums this processor runs, widest
    // first ("avx512", "avx2", "popcnt", "plain"); every matcher uses the
    // first unless one is chosen (for all of them) by UseSearchForm. All
    // give the same answers.
    static std::vector<std::string> SearchForms();
    static bool UseSearchForm(const std::string& name);
    // Stores a copy after the last record; its index, or 0 without storing
    // when the store is full.
    uint32_t Append(const FingerPrint4InOne& query);

    uint32_t Count() const { return uint32_t(store.dataLength / kFingerPrintRecordSize); }
    uint32_t Capacity() const { return capacity; }
    // The memory the store takes for its capacity: the records, their bit
    // planes and the matcher itself.
    uint64_t MemoryBytes() const
    {
        return uint64_t(capacity) * (kFingerPrintRecordSize + sizeof(Planes)) + sizeof(*this);
    }
    const FingerPrint4InOne& At(uint32_t index) const
    {
        return reinterpret_cast<const FingerPrint4InOne*>(store.ptr)[index];
    }
    // The distance of two bytes of four 2-bit band codes: the sum of the
    // squared code differences (0 to 36).
    uint8_t Distance(uint8_t a, uint8_t b) const { return distance[a][b]; }

private:
    // The answer over stored records [begin, end): the first one scoring
    // above the sure score (sure true), else the earliest of the best ones
    // above their threshold (index -1 when none).
    // Threads kept for the parallel searches, made on their first use.
    struct Pool;
    struct Pick {
        int64_t index = -1;
        int32_t score = 0;
        bool sure = false;
    };
    Pick Search(const FingerPrint4InOne& query, uint32_t begin, uint32_t end) const;

    // A record's band codes as two bit planes (code j = byte j / 4, codes
    // from the high bits down; bit j % 64 of word j / 64), the sums of its
    // squared codes over its first f frames, its duration and its peaks
    // padded with 0.
    static constexpr int kPlaneWords = (kFingerPrintFrames * kFingerPrintBands + 63) / 64;
    struct Planes {
        uint64_t hi[kPlaneWords];
        uint64_t lo[kPlaneWords];
        uint16_t squares[kFingerPrintFrames + 1];
        int32_t duration;
        alignas(16) uint8_t peaks[96];
    };
    // A query ready for the plane search: its frames, planes cut to them,
    // the sum of its squared codes and a mask of its peak bytes.
    struct Prepared {
        int32_t frames;
        int32_t words;
        uint32_t querySquares;
        Planes planes;
        alignas(16) uint8_t peakMask[96];
    };
    static void MakePlanes(const FingerPrint4InOne& f, Planes& out);
    static void Prepare(const FingerPrint4InOne& query, Prepared& out);
    static int32_t PlaneScore(const Prepared& query, const Planes& stored);
    // From `start`, the pick of the records before begin: the search goes
    // on as though it had reached begin with that pick.
    Pick SearchPlanes(const FingerPrint4InOne& query, const Prepared& prepared, uint32_t begin, uint32_t end,
                      Pick start) const;
    Pick SearchPlanes(const FingerPrint4InOne& query, const Prepared& prepared, uint32_t begin, uint32_t end) const
    {
        return SearchPlanes(query, prepared, begin, end, Pick{});
    }
    Pool& PoolOf(unsigned threads);

    std::vector<Planes> planes;  // one per stored record

    std::unique_ptr<Pool> pool;

    XMem store;
    uint32_t capacity = 0;
    uint8_t distance[256][256];
};
