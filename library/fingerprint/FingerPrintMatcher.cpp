#include "library/fingerprint/FingerPrintMatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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
    int32_t largest = 144 * n + (63 * n) / 4;
    if (largest == 0)
        largest = 1;
    const float ratio = float(band + peak) / float(largest);
    float v = 2.0f * (1.0f - ratio - 0.5f);
    v = std::clamp(v, 0.0f, 1.0f);
    return int32_t(100.0 * double(v));
}

uint32_t FingerPrintMatcher::Append(const FingerPrint4InOne& query)
{
    const uint32_t index = Count();
    if (index >= capacity)
        return 0;
    std::memcpy(store.ptr + store.dataLength, &query, kFingerPrintRecordSize);
    store.dataLength += kFingerPrintRecordSize;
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

uint32_t FingerPrintMatcher::FindBestParallel(const FingerPrint4InOne& query, bool& matched, unsigned threads)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t count = Count();
    // Below a few thousand records the threads cost more than they save.
    if (threads < 2 || count < 4096)
        return FindBest(query, matched);

    // Blocks of the store in order; each thread takes the next block until
    // one with a sure match is found at or before it. A sure match ends the
    // search at the earliest block holding one, as the sequential rule does:
    // every earlier block's best is at most the sure score.
    const uint32_t blockSize = 1024;
    const uint32_t blocks = (count + blockSize - 1) / blockSize;
    std::vector<Pick> picks(blocks);
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> firstSure{blocks};
    auto work = [&] {
        for (;;) {
            const uint32_t b = next.fetch_add(1);
            if (b >= blocks || b > firstSure.load())
                return;
            picks[b] = Search(query, b * blockSize, std::min(count, (b + 1) * blockSize));
            if (picks[b].sure) {
                uint32_t seen = firstSure.load();
                while (b < seen && !firstSure.compare_exchange_weak(seen, b)) {
                }
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back(work);
        work();
    }
    matched = true;
    const uint32_t sure = firstSure.load();
    if (sure < blocks)
        return uint32_t(picks[sure].index);
    Pick best;
    for (const Pick& p : picks)
        if (p.index >= 0 && p.score > best.score)
            best = p;
    if (best.index >= 0)
        return uint32_t(best.index);
    matched = false;
    return Append(query);
}
