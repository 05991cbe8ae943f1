#include "library/fingerprint/FingerPrintMatcher.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The number of frames of a query that count: one frame of 8192 samples at
// 8000 Hz lasts 102.4 hundredths of a second. The multiplier is taken in
// single precision, as the stored durations were always compared that way.
int32_t QueryFrames(const FingerPrint4InOne& query)
{
    const float frames = float(query.Duration) * 0.009765625f;
    const int32_t n = int32_t(frames);
    return std::min(n, kFingerPrintFrames);
}

int32_t Threshold(const FingerPrint4InOne& query, const FingerPrint4InOne& stored)
{
    return query.Duration == stored.Duration ? kFingerPrintSameLengthThreshold : kFingerPrintOtherLengthThreshold;
}

// The score of a distance (band + peak) over n >= 1 frames, as the rule
// reckons it.
int32_t ScoreOfDistance(uint32_t distance, int32_t n)
{
    int32_t largest = 144 * n + (63 * n) / 4;
    if (largest == 0)
        largest = 1;
    const float ratio = float(distance) / float(largest);
    float v = 2.0f * (1.0f - ratio - 0.5f);
    v = std::clamp(v, 0.0f, 1.0f);
    return int32_t(100.0 * double(v));
}

// limits[n][t]: the largest distance over n frames whose score is above t,
// -1 when none is. The score never rises with the distance (the quotient
// rounded to single precision is monotonic in its dividend, and so is every
// step after it), so the distances scoring above t are exactly 0 to
// limits[n][t], and "score > t" is "distance <= limits[n][t]".
struct DistanceLimits {
    int32_t limits[kFingerPrintFrames + 1][101];
    DistanceLimits()
    {
        for (int32_t t = 0; t <= 100; ++t)
            limits[0][t] = -1;
        for (int32_t n = 1; n <= kFingerPrintFrames; ++n) {
            int32_t d = 0;
            for (int32_t t = 100; t >= 0; --t) {
                if (ScoreOfDistance(0, n) <= t) {
                    limits[n][t] = -1;
                    continue;
                }
                while (ScoreOfDistance(uint32_t(d + 1), n) > t)
                    ++d;
                limits[n][t] = d;
            }
        }
    }
};

const DistanceLimits& Limits()
{
    static const DistanceLimits table;
    return table;
}

} // namespace

FingerPrintMatcher::FingerPrintMatcher()
{
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            int sum = 0;
            for (int shift = 0; shift < 8; shift += 2) {
                const int d = ((a >> shift) & 3) - ((b >> shift) & 3);
                sum += d * d;
            }
            distance[a][b] = uint8_t(sum);
        }
}

bool FingerPrintMatcher::Reserve(uint32_t n)
{
    capacity = 0;
    store.dataLength = 0;
    planes.clear();
    try {
        planes.reserve(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!store.SetSize(uint64_t(n) * kFingerPrintRecordSize))
        return false;
    store.dataLength = 0;
    capacity = n;
    return store.ptr != nullptr || n == 0;
}

int32_t FingerPrintMatcher::Score(const FingerPrint4InOne& query, const FingerPrint4InOne& stored) const
{
    const int32_t n = QueryFrames(query);
    if (n < 1)
        return 100;
    uint32_t band = 0;
    for (int32_t i = 0; i < 4 * n; ++i)
        band += distance[query.BandCodes[i]][stored.BandCodes[i]];
    uint32_t peak = 0;
    for (int32_t i = 0; i < n; ++i)
        peak += uint32_t(std::abs(int(query.PeakBands[i]) - int(stored.PeakBands[i])));
    peak >>= 2;
    return ScoreOfDistance(band + peak, n);
}

uint32_t FingerPrintMatcher::Append(const FingerPrint4InOne& query)
{
    const uint32_t index = Count();
    if (index >= capacity)
        return 0;
    std::memcpy(store.ptr + store.dataLength, &query, kFingerPrintRecordSize);
    store.dataLength += kFingerPrintRecordSize;
    planes.emplace_back();  // within the reserved room: never reallocates
    MakePlanes(query, planes.back());
    return index;
}

FingerPrintMatcher::Pick FingerPrintMatcher::Search(const FingerPrint4InOne& query, uint32_t begin,
                                                    uint32_t end) const
{
    Pick pick;
    for (uint32_t i = begin; i < end; ++i) {
        const FingerPrint4InOne& stored = At(i);
        const int32_t score = Score(query, stored);
        if (score > pick.score && score > Threshold(query, stored)) {
            pick.score = score;
            pick.index = i;
            if (score > kFingerPrintSureScore) {
                pick.sure = true;
                break;
            }
        }
    }
    return pick;
}

uint32_t FingerPrintMatcher::FindBest(const FingerPrint4InOne& query, bool& matched)
{
    matched = true;
    const Pick pick = Search(query, 0, Count());
    if (pick.index >= 0)
        return uint32_t(pick.index);
    matched = false;
    return Append(query);
}

void FingerPrintMatcher::MakePlanes(const FingerPrint4InOne& f, Planes& out)
{
    std::memset(&out, 0, sizeof out);
    uint32_t squares = 0;
    for (int j = 0; j < kFingerPrintFrames * kFingerPrintBands; ++j) {
        const uint32_t code = (f.BandCodes[j / 4] >> (6 - 2 * (j % 4))) & 3;
        out.hi[j / 64] |= uint64_t(code >> 1) << (j % 64);
        out.lo[j / 64] |= uint64_t(code & 1) << (j % 64);
        squares += code * code;
        if (j % kFingerPrintBands == kFingerPrintBands - 1)
            out.squares[j / kFingerPrintBands + 1] = uint16_t(squares);
    }
    out.duration = f.Duration;
    std::memcpy(out.peaks, f.PeakBands, sizeof f.PeakBands);
}

void FingerPrintMatcher::Prepare(const FingerPrint4InOne& query, Prepared& out)
{
    MakePlanes(query, out.planes);
    out.frames = std::max(0, QueryFrames(query));
    const int bits = out.frames * kFingerPrintBands;
    out.words = (bits + 63) / 64;
    for (int w = 0; w < kPlaneWords; ++w) {
        const int from = w * 64;
        const uint64_t keep = bits >= from + 64 ? ~0ull : bits <= from ? 0 : (~0ull >> (64 - (bits - from)));
        out.planes.hi[w] &= keep;
        out.planes.lo[w] &= keep;
    }
    out.querySquares = out.planes.squares[out.frames];
    std::memset(out.peakMask, 0, sizeof out.peakMask);
    std::memset(out.peakMask, 0xFF, size_t(out.frames));
}

namespace {

// The sum over the codes of q x s, from the planes: (2qh + ql)(2sh + sl).
// Inlined into the search, it takes the processor features of its caller.
__attribute__((always_inline)) inline uint32_t CrossSum(const uint64_t* qh, const uint64_t* ql, const uint64_t* sh,
                                                        const uint64_t* sl, int words)
{
    uint32_t sum = 0;
    for (int w = 0; w < words; ++w)
        sum += 4u * uint32_t(__builtin_popcountll(qh[w] & sh[w])) +
               2u * uint32_t(__builtin_popcountll(qh[w] & sl[w]) + __builtin_popcountll(ql[w] & sh[w])) +
               uint32_t(__builtin_popcountll(ql[w] & sl[w]));
    return sum;
}

__attribute__((always_inline)) inline uint32_t PeakSum(const uint8_t* q, const uint8_t* s, const uint8_t* mask)
{
#if defined(__SSE2__)
    __m128i total = _mm_setzero_si128();
    for (int i = 0; i < 96; i += 16) {
        const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mask + i));
        const __m128i a = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(q + i)), m);
        const __m128i b = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(s + i)), m);
        total = _mm_add_epi64(total, _mm_sad_epu8(a, b));
    }
    return uint32_t(_mm_cvtsi128_si32(total)) + uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
#else
    uint32_t sum = 0;
    for (int i = 0; i < 96; ++i)
        sum += uint32_t(std::abs(int(q[i] & mask[i]) - int(s[i] & mask[i])));
    return sum;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
// The bits set in each byte.
__attribute__((target("avx2"), always_inline)) inline __m256i ByteCounts(__m256i v)
{
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(v, nibble)),
                           _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// CrossSum four words at a time: per byte 4a + 2(b + c) + d of the four
// counts (at most 72, so no byte overflows), then summed across bytes.
__attribute__((target("avx2"), always_inline)) inline uint32_t CrossSumAvx2(const uint64_t* qh, const uint64_t* ql,
                                                                           const uint64_t* sh, const uint64_t* sl,
                                                                           int words)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;
    for (int w = 0; w < words; w += 4) {
        __m256i a, b, c, d;
        if (words - w >= 4) {
            a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh + w));
            b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + w));
            c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sh + w));
            d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sl + w));
        } else {
            const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
            const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(words - w), lanes);
            a = _mm256_maskload_epi64(reinterpret_cast<const long long*>(qh + w), mask);
            b = _mm256_maskload_epi64(reinterpret_cast<const long long*>(ql + w), mask);
            c = _mm256_maskload_epi64(reinterpret_cast<const long long*>(sh + w), mask);
            d = _mm256_maskload_epi64(reinterpret_cast<const long long*>(sl + w), mask);
        }
        const __m256i highs = ByteCounts(_mm256_and_si256(a, c));
        const __m256i mixed = _mm256_add_epi8(ByteCounts(_mm256_and_si256(a, d)), ByteCounts(_mm256_and_si256(b, c)));
        const __m256i lows = ByteCounts(_mm256_and_si256(b, d));
        const __m256i bytes =
            _mm256_add_epi8(_mm256_add_epi8(_mm256_slli_epi16(highs, 2), _mm256_slli_epi16(mixed, 1)), lows);
        total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, zero));
    }
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    return uint32_t(_mm_cvtsi128_si64(half) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
}
#endif

} // namespace

int32_t FingerPrintMatcher::PlaneScore(const Prepared& query, const Planes& stored)
{
    const int32_t n = query.frames;
    if (n < 1)
        return 100;
    // Sum of (q - s)^2 = sum q^2 + sum s^2 - 2 sum q s, exactly.
    const uint32_t cross =
        CrossSum(query.planes.hi, query.planes.lo, stored.hi, stored.lo, query.words);
    const uint32_t band = query.querySquares + stored.squares[n] - 2 * cross;
    const uint32_t peak = PeakSum(query.planes.peaks, stored.peaks, query.peakMask) >> 2;
    return ScoreOfDistance(band + peak, n);
}

int32_t FingerPrintMatcher::ScoreStored(const FingerPrint4InOne& query, uint32_t index) const
{
    auto prepared = std::make_unique<Prepared>();
    Prepare(query, *prepared);
    return PlaneScore(*prepared, planes[index]);
}

namespace {

constexpr int kChunkWords = 8;

// The planes of a query or an entry: high and low bits, and the sums of the
// squared codes up to each frame.
struct PlaneSums {
    const uint64_t* hi;
    const uint64_t* lo;
    const uint16_t* squares;
};

// The part of the search that sums one entry's band distance: the distance
// (peak + band) when it stays within limit, else some value above it. The
// parts come a chunk of words at a time, each checked against the limit.
template <typename Cross>
__attribute__((always_inline)) inline int32_t DistanceWithin(const PlaneSums& q, const PlaneSums& s, int words,
                                                             int32_t n, int32_t peak, int32_t limit, Cross cross)
{
    uint32_t sum = 0;
    int32_t distance = peak;
    for (int w = 0; w < words && distance <= limit; w += kChunkWords) {
        const int upTo = std::min(words, w + kChunkWords);
        sum += cross(w, upTo - w);
        const int f = std::min(4 * upTo, n);
        distance = peak + int32_t(q.squares[f] + s.squares[f] - 2 * sum);
    }
    return distance;
}

int32_t DistancePlain(const PlaneSums& q, const PlaneSums& s, int words, int32_t n, int32_t peak, int32_t limit)
{
    return DistanceWithin(q, s, words, n, peak, limit,
                          [&](int w, int count) { return CrossSum(q.hi + w, q.lo + w, s.hi + w, s.lo + w, count); });
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("popcnt"))) int32_t DistancePopcnt(const PlaneSums& q, const PlaneSums& s, int words,
                                                         int32_t n, int32_t peak, int32_t limit)
{
    return DistanceWithin(q, s, words, n, peak, limit,
                          [&](int w, int count) { return CrossSum(q.hi + w, q.lo + w, s.hi + w, s.lo + w, count); });
}

__attribute__((target("avx2"))) int32_t DistanceAvx2(const PlaneSums& q, const PlaneSums& s, int words, int32_t n,
                                                     int32_t peak, int32_t limit)
{
    uint32_t sum = 0;
    int32_t distance = peak;
    for (int w = 0; w < words && distance <= limit; w += kChunkWords) {
        const int upTo = std::min(words, w + kChunkWords);
        sum += CrossSumAvx2(q.hi + w, q.lo + w, s.hi + w, s.lo + w, upTo - w);
        const int f = std::min(4 * upTo, n);
        distance = peak + int32_t(q.squares[f] + s.squares[f] - 2 * sum);
    }
    return distance;
}

// Eight words at a time with a population count per 64-bit lane.
__attribute__((target("avx512f,avx512vpopcntdq"))) int32_t DistanceAvx512(const PlaneSums& q, const PlaneSums& s,
                                                                         int words, int32_t n, int32_t peak,
                                                                         int32_t limit)
{
    uint32_t sum = 0;
    int32_t distance = peak;
    for (int w = 0; w < words && distance <= limit; w += kChunkWords) {
        const int count = std::min(words - w, kChunkWords);
        const __mmask8 m = __mmask8((1u << count) - 1);
        const __m512i a = _mm512_maskz_loadu_epi64(m, q.hi + w), b = _mm512_maskz_loadu_epi64(m, q.lo + w);
        const __m512i c = _mm512_maskz_loadu_epi64(m, s.hi + w), d = _mm512_maskz_loadu_epi64(m, s.lo + w);
        const __m512i highs = _mm512_popcnt_epi64(_mm512_and_si512(a, c));
        const __m512i mixed = _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_and_si512(a, d)),
                                               _mm512_popcnt_epi64(_mm512_and_si512(b, c)));
        const __m512i lows = _mm512_popcnt_epi64(_mm512_and_si512(b, d));
        // 4 highs + 2 mixed + lows, by additions (the shift and reduction
        // helpers of some compilers' headers warn of undefined vectors).
        const __m512i twice = _mm512_add_epi64(_mm512_add_epi64(highs, highs), mixed);
        const __m512i v = _mm512_add_epi64(_mm512_add_epi64(twice, twice), lows);
        alignas(64) uint64_t lanes[8];
        _mm512_store_si512(lanes, v);
        sum += uint32_t(lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7]);
        const int f = std::min(4 * (w + count), n);
        distance = peak + int32_t(q.squares[f] + s.squares[f] - 2 * sum);
    }
    return distance;
}
#endif

using DistanceFunction = int32_t (*)(const PlaneSums&, const PlaneSums&, int, int32_t, int32_t, int32_t);

struct DistanceForm {
    const char* name;
    DistanceFunction function;
};

// The forms this processor runs, widest first.
std::vector<DistanceForm> Forms()
{
    std::vector<DistanceForm> forms;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq"))
        forms.push_back({"avx512", DistanceAvx512});
    if (__builtin_cpu_supports("avx2"))
        forms.push_back({"avx2", DistanceAvx2});
    if (__builtin_cpu_supports("popcnt"))
        forms.push_back({"popcnt", DistancePopcnt});
#endif
    forms.push_back({"plain", DistancePlain});
    return forms;
}

std::atomic<DistanceFunction>& ChosenDistance()
{
    static std::atomic<DistanceFunction> chosen{Forms().front().function};
    return chosen;
}

// The scan of stored records [begin, end) for a query of n >= 1 frames, by
// the rule of the plain search: an entry becomes the pick when its score is
// above both its threshold and the pick's score, and one above the sure
// score ends the scan. Since "score > t" is "distance <= limits[n][t]", an
// entry is dropped as soon as a part of its distance passes the limit of
// max(threshold, pick score): the peak distance and the band distance over
// the first f frames only grow as more of the record is summed (every term
// is a square or an absolute value), so each part is a lower bound of the
// whole and a record dropped on one could not have scored above that
// limit, and so could not have become the pick. The band distance is summed
// eight words (32 frames) at a time: most entries of a real library pass
// the first check and fail the second, yet checking every 8 frames costs
// more in checks and narrower sums than it saves, in every form, and every
// 16 frames is no faster. The query's planes are cut to its frames, so the
// words past them add nothing and the last part is the whole distance. Only
// entries that could become the pick are scored.
template <typename PickT, typename PreparedT, typename PlanesT>
PickT SearchRange(const PreparedT& q, int32_t duration, const PlanesT* planes, uint32_t begin, uint32_t end,
                  PickT pick)
{
    const DistanceFunction distanceWithin = ChosenDistance().load(std::memory_order_relaxed);
    const int32_t n = q.frames;
    const int32_t* limits = Limits().limits[n];
    const PlaneSums query{q.planes.hi, q.planes.lo, q.planes.squares};
    for (uint32_t i = begin; i < end; ++i) {
        const PlanesT& s = planes[i];
        const int32_t threshold =
            duration == s.duration ? kFingerPrintSameLengthThreshold : kFingerPrintOtherLengthThreshold;
        const int32_t limit = limits[std::max(threshold, pick.score)];
        const int32_t peak = int32_t(PeakSum(q.planes.peaks, s.peaks, q.peakMask) >> 2);
        if (peak > limit)
            continue;
        const int32_t distance = distanceWithin(query, PlaneSums{s.hi, s.lo, s.squares}, q.words, n, peak, limit);
        if (distance > limit)
            continue;
        pick.score = ScoreOfDistance(uint32_t(distance), n);
        pick.index = i;
        if (pick.score > kFingerPrintSureScore) {
            pick.sure = true;
            break;
        }
    }
    return pick;
}

} // namespace

std::vector<std::string> FingerPrintMatcher::SearchForms()
{
    std::vector<std::string> names;
    for (const DistanceForm& f : Forms())
        names.emplace_back(f.name);
    return names;
}

bool FingerPrintMatcher::UseSearchForm(const std::string& name)
{
    for (const DistanceForm& f : Forms())
        if (name == f.name) {
            ChosenDistance().store(f.function);
            return true;
        }
    return false;
}

FingerPrintMatcher::Pick FingerPrintMatcher::SearchPlanes(const FingerPrint4InOne& query, const Prepared& prepared,
                                                          uint32_t begin, uint32_t end, Pick start) const
{
    if (start.sure)
        return start;
    if (prepared.frames < 1) {
        // Every entry scores 100: the first one that passes its threshold.
        Pick pick;
        if (begin < end) {
            pick.index = begin;
            pick.score = 100;
            pick.sure = true;
        }
        return pick;
    }
    return SearchRange<Pick>(prepared, query.Duration, planes.data(), begin, end, start);
}

// Worker threads that run one job at a time on all of them together with
// the caller; a job is a function of the thread's number.
struct FingerPrintMatcher::Pool {
    explicit Pool(unsigned workers)
    {
        for (unsigned t = 0; t < workers; ++t)
            threads.emplace_back([this] { Serve(); });
    }
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_all();
        for (std::thread& t : threads)
            t.join();
    }
    unsigned Size() const { return unsigned(threads.size()) + 1; }

    // Runs job on every worker and on the calling thread; returns when all are done.
    void Run(const std::function<void()>& work)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            job = &work;
            pending = unsigned(threads.size());
            ++generation;
        }
        wake.notify_all();
        work();
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return pending == 0; });
        job = nullptr;
    }

private:
    void Serve()
    {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void()>* work = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return quit || generation != seen; });
                if (quit)
                    return;
                seen = generation;
                work = job;
            }
            (*work)();
            std::lock_guard<std::mutex> lock(mutex);
            if (--pending == 0)
                done.notify_one();
        }
    }

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake, done;
    const std::function<void()>* job = nullptr;
    unsigned pending = 0;
    uint64_t generation = 0;
    bool quit = false;
};

FingerPrintMatcher::~FingerPrintMatcher() = default;

FingerPrintMatcher::Pool& FingerPrintMatcher::PoolOf(unsigned threads)
{
    if (!pool || pool->Size() != threads)
        pool = std::make_unique<Pool>(threads - 1);
    return *pool;
}

uint32_t FingerPrintMatcher::FindBestParallel(const FingerPrint4InOne& query, bool& matched, unsigned threads)
{
    // A batch of one: its blocks are searched on the threads as any batch's.
    const Match answer = FindBestMany(&query, 1, threads).front();
    matched = answer.matched;
    return answer.index;
}

std::vector<FingerPrintMatcher::Match> FingerPrintMatcher::FindBestMany(const FingerPrint4InOne* queries,
                                                                         uint32_t count, unsigned threads)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    // A block of planes (about 160 KB) and a batch of prepared queries
    // (about 100 KB) stay in a core's second-level cache together.
    constexpr uint32_t kBatch = 128;
    constexpr uint32_t kBlock = 256;
    std::vector<Match> answers(count);
    std::vector<Prepared> prepared(std::min(count, kBatch));
    std::vector<Pick> picks;
    for (uint32_t first = 0; first < count; first += kBatch) {
        const FingerPrint4InOne* batch = queries + first;
        const uint32_t size = std::min(kBatch, count - first);
        for (uint32_t q = 0; q < size; ++q)
            Prepare(batch[q], prepared[q]);

        // The records stored before the batch, block by block. The picks of
        // a query's blocks are combined as the sequential rule reads the
        // store: the earliest block with a sure match ends it (every earlier
        // block's best is at most the sure score), so the blocks after one
        // known to hold a sure match are not searched for that query.
        const uint32_t stored = Count();
        const uint32_t blocks = (stored + kBlock - 1) / kBlock;
        picks.assign(size_t(blocks) * size, Pick());
        std::vector<std::atomic<uint32_t>> firstSure(size);
        for (std::atomic<uint32_t>& f : firstSure)
            f.store(blocks);
        std::atomic<uint32_t> next{0};
        const std::function<void()> work = [&] {
            for (;;) {
                const uint32_t b = next.fetch_add(1);
                if (b >= blocks)
                    return;
                const uint32_t from = b * kBlock, to = std::min(stored, from + kBlock);
                for (uint32_t q = 0; q < size; ++q) {
                    if (firstSure[q].load() < b)
                        continue;
                    Pick& pick = picks[size_t(b) * size + q];
                    pick = SearchPlanes(batch[q], prepared[q], from, to);
                    uint32_t seen = firstSure[q].load();
                    while (pick.sure && b < seen && !firstSure[q].compare_exchange_weak(seen, b)) {
                    }
                }
            }
        };
        if (threads < 2 || blocks < 2)
            work();
        else
            PoolOf(threads).Run(work);

        // In order: each query's pick among the old records, then on among
        // the records this batch stored before it.
        for (uint32_t q = 0; q < size; ++q) {
            Pick pick;
            const uint32_t sure = firstSure[q].load();
            if (sure < blocks)
                pick = picks[size_t(sure) * size + q];
            else
                for (uint32_t b = 0; b < blocks; ++b) {
                    const Pick& p = picks[size_t(b) * size + q];
                    if (p.index >= 0 && p.score > pick.score)
                        pick = p;
                }
            pick = SearchPlanes(batch[q], prepared[q], stored, Count(), pick);
            Match& answer = answers[first + q];
            answer.matched = pick.index >= 0;
            answer.index = answer.matched ? uint32_t(pick.index) : Append(batch[q]);
        }
    }
    return answers;
}
