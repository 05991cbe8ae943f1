#include "library/fingerprint/FingerPrintMatcher.h"
#include "library/tests/FingerPrintMosaic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// A record of that duration whose band codes and peaks are all 0.
FingerPrint4InOne Zero(int32_t duration)
{
    FingerPrint4InOne f;
    std::memset(&f, 0, sizeof f);
    f.Duration = duration;
    return f;
}

// A record at band distance `band` from Zero (in its first bytes: 36 per
// byte of 0xFF, then 1 per byte of 0x01) and with its first `peaks` peak
// bands at 63.
FingerPrint4InOne AtDistance(int32_t duration, int band, int peaks = 0)
{
    FingerPrint4InOne f = Zero(duration);
    int i = 0;
    for (; band >= 36; band -= 36)
        f.BandCodes[i++] = 0xFF;
    for (; band > 0; --band)
        f.BandCodes[i++] = 0x01;
    for (int p = 0; p < peaks; ++p)
        f.PeakBands[p] = 63;
    return f;
}

std::unique_ptr<FingerPrintMatcher> Matcher(uint32_t capacity)
{
    auto m = std::make_unique<FingerPrintMatcher>();
    EXPECT_TRUE(m->Reserve(capacity));
    return m;
}

TEST(FingerPrintMatcher, DistanceTable)
{
    auto m = Matcher(0);
    EXPECT_EQ(m->Distance(0x00, 0xFF), 36);
    EXPECT_EQ(m->Distance(0xFF, 0x00), 36);
    EXPECT_EQ(m->Distance(0x1B, 0x1B), 0);
    // 00 01 10 11 against 11 10 01 00: 9 + 1 + 1 + 9.
    EXPECT_EQ(m->Distance(0x1B, 0xE4), 20);
    EXPECT_EQ(m->Distance(0x40, 0x00), 1);
    int largest = 0;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(m->Distance(uint8_t(a), uint8_t(b)), m->Distance(uint8_t(b), uint8_t(a)));
            largest = std::max<int>(largest, m->Distance(uint8_t(a), uint8_t(b)));
        }
    EXPECT_EQ(largest, 36);
}

// Scores worked by hand: 87 frames (a duration of 90 s) have a largest
// distance of 144 x 87 + 63 x 87 / 4 = 13898.
TEST(FingerPrintMatcher, ScoreExamples)
{
    struct Case {
        const char* what;
        FingerPrint4InOne query, stored;
        int32_t score;
    };
    FingerPrint4InOne beyond29 = AtDistance(9000, 0);
    for (int i = 4 * 29; i < 4 * 87; ++i)
        beyond29.BandCodes[i] = 0xFF;
    for (int i = 29; i < 87; ++i)
        beyond29.PeakBands[i] = 63;
    FingerPrint4InOne smallPeaks = Zero(9000);
    smallPeaks.PeakBands[0] = 3;  // 3 >> 2 = 0
    const Case cases[] = {
        {"identical", AtDistance(9000, 500, 10), AtDistance(9000, 500, 10), 100},
        {"distance 695", Zero(9000), AtDistance(9000, 695), 89},
        {"peaks 87 x 63 >> 2 = 1370", Zero(9000), AtDistance(9000, 0, 87), 80},
        {"distance 277", Zero(9000), AtDistance(9000, 277), 96},
        {"distance 278", Zero(9000), AtDistance(9000, 278), 95},
        {"half the largest distance", Zero(9000), AtDistance(9000, 6949), 0},
        {"everything differs", Zero(9000), AtDistance(9000, 36 * 348, 87), 0},
        {"peak differences below 4 vanish", Zero(9000), smallPeaks, 100},
        {"30 s query: frames 29 on do not count", Zero(3000), beyond29, 100},
        {"30 s query: largest distance 4632", Zero(3000), AtDistance(3000, 100), 95},
        {"only the query's duration counts", Zero(3000), AtDistance(90000, 100), 95},
        {"no whole frame: 100", Zero(102), AtDistance(9000, 36 * 348, 87), 100},
        {"negative duration: 100", Zero(-5000), AtDistance(9000, 36 * 348, 87), 100},
    };
    for (const Case& c : cases) {
        auto m = Matcher(1);
        EXPECT_EQ(m->Score(c.query, c.stored), c.score) << c.what;
        // The bit-plane form of the parallel search gives the same score.
        m->Append(c.stored);
        EXPECT_EQ(m->ScoreStored(c.query, 0), c.score) << c.what;
    }
}

TEST(FingerPrintMatcher, BitPlaneScoreEqualsTableScore)
{
    std::mt19937 rng(121);
    auto m = Matcher(400);
    std::vector<FingerPrint4InOne> stored;
    for (int i = 0; i < 400; ++i) {
        FingerPrint4InOne f = Zero(int32_t(rng() % 12000));
        for (uint8_t& b : f.BandCodes)
            b = uint8_t(rng());
        for (uint8_t& p : f.PeakBands)
            p = uint8_t(rng());  // beyond 63 too: the sums must not care
        stored.push_back(f);
        m->Append(f);
    }
    for (int i = 0; i < 400; ++i) {
        FingerPrint4InOne q = stored[rng() % 400];
        for (int c = 0; c < int(rng() % 200); ++c)
            q.BandCodes[rng() % 348] = uint8_t(rng());
        q.Duration = int32_t(rng() % 12000) - 100;
        const uint32_t s = rng() % 400;
        ASSERT_EQ(m->ScoreStored(q, s), m->Score(q, stored[s])) << "duration " << q.Duration;
    }
}

// FindBest over a store laid out by Append: which index answers.
TEST(FingerPrintMatcher, FindBestExamples)
{
    struct Case {
        const char* what;
        std::vector<FingerPrint4InOne> store;
        FingerPrint4InOne query;
        uint32_t index;
        bool matched;
    };
    const FingerPrint4InOne q = Zero(9000);
    // Scores 80 and 100 against q from peaks only, so each differs from the other.
    FingerPrint4InOne at80a = AtDistance(9000, 0, 87), at80b = AtDistance(9000, 1370);
    const Case cases[] = {
        {"empty store: added as 0", {}, q, 0, false},
        {"the same fingerprint again", {q}, q, 0, true},
        {"two at 80: the earlier wins", {AtDistance(9000, 6000), at80a, at80b}, q, 1, true},
        {"a higher score later wins", {at80a, AtDistance(9000, 1000), AtDistance(9000, 695)}, q, 2, true},
        {"96 ends the search before a 100", {AtDistance(9000, 6000), AtDistance(9000, 277), q}, q, 1, true},
        {"95 does not end it", {AtDistance(9000, 278), q}, q, 1, true},
        {"equal durations: 51 is enough", {AtDistance(9000, 3405)}, q, 0, true},
        {"equal durations: 50 is not", {AtDistance(9000, 3406)}, q, 1, false},
        {"24300 against 24400: 61 is enough", {AtDistance(24400, 2710)}, Zero(24300), 0, true},
        {"24300 against 24400: 60 is not", {AtDistance(24400, 2711)}, Zero(24300), 1, false},
        {"24300 against 24400: 51 is not", {AtDistance(24400, 3405)}, Zero(24300), 1, false},
    };
    for (const Case& c : cases) {
        auto m = Matcher(uint32_t(c.store.size()) + 1);
        for (const FingerPrint4InOne& f : c.store)
            m->Append(f);
        bool matched = !c.matched;
        EXPECT_EQ(m->FindBest(c.query, matched), c.index) << c.what;
        EXPECT_EQ(matched, c.matched) << c.what;
        EXPECT_EQ(m->Count(), c.store.size() + (c.matched ? 0 : 1)) << c.what;
        if (!c.matched) {
            EXPECT_EQ(std::memcmp(&m->At(c.index), &c.query, sizeof c.query), 0) << c.what;
        }
    }
}

TEST(FingerPrintMatcher, FullStoreTakesNoMore)
{
    auto m = Matcher(1);
    bool matched = true;
    EXPECT_EQ(m->FindBest(Zero(9000), matched), 0u);
    EXPECT_FALSE(matched);
    EXPECT_EQ(m->FindBest(AtDistance(9000, 6000), matched), 0u);
    EXPECT_FALSE(matched);
    EXPECT_EQ(m->Count(), 1u);
    EXPECT_EQ(m->Append(Zero(9000)), 0u);
    EXPECT_EQ(m->Count(), 1u);
}

// The parallel search gives the sequential answer: random records with
// near copies, sure matches and ties spread over many blocks of the store.
TEST(FingerPrintMatcher, ParallelSearchGivesTheSequentialAnswer)
{
    std::mt19937 rng(39);
    auto random = [&] {
        FingerPrint4InOne f = Zero(9000 + int32_t(rng() % 3) * 100);
        for (uint8_t& b : f.BandCodes)
            b = uint8_t(rng());
        for (uint8_t& p : f.PeakBands)
            p = uint8_t(rng() % 64);
        return f;
    };
    auto perturb = [&](FingerPrint4InOne f, int bytes) {
        for (int i = 0; i < bytes; ++i)
            f.BandCodes[rng() % 348] = uint8_t(rng());
        return f;
    };
    const uint32_t n = 9000;
    std::vector<FingerPrint4InOne> store;
    for (uint32_t i = 0; i < n; ++i)
        store.push_back(random());
    // Near copies of entry 7000 (scores below the sure score) at 3000 and 8000.
    store[3000] = perturb(store[7000], 25);
    store[8000] = perturb(store[7000], 25);
    auto sequential = Matcher(n + 100), parallel = Matcher(n + 100);
    for (const FingerPrint4InOne& f : store) {
        sequential->Append(f);
        parallel->Append(f);
    }
    std::vector<FingerPrint4InOne> queries = {store[0],    store[n - 1],         store[7000], perturb(store[5000], 40),
                                              random(),    perturb(store[7000], 30), store[4100], random()};
    for (size_t i = 0; i < queries.size(); ++i) {
        bool m1 = false, m2 = true;
        const uint32_t a = sequential->FindBest(queries[i], m1);
        const uint32_t b = parallel->FindBestParallel(queries[i], m2, 4);
        EXPECT_EQ(a, b) << "query " << i;
        EXPECT_EQ(m1, m2) << "query " << i;
    }
    EXPECT_EQ(sequential->Count(), parallel->Count());
}

// Grouping a library with the search that drops entries on parts of their
// distance gives every fingerprint the plain search's index and matched
// flag: copies of a few recordings changed in up to every byte, so that
// scores fall everywhere between 0 and 100, around both thresholds, the
// sure score and the best score so far; exact copies for ties; equal and
// different durations, queries of 29 frames and of none.
TEST(FingerPrintMatcher, PrunedSearchGroupsAsThePlainSearch)
{
    std::mt19937 rng(74);
    std::vector<FingerPrint4InOne> recordings;
    for (int r = 0; r < 300; ++r) {
        const int32_t durations[] = {9000, 24300, 3000};
        FingerPrint4InOne f = Zero(r == 3 ? 50 : durations[r % 3]);
        for (uint8_t& b : f.BandCodes)
            b = uint8_t(rng());
        for (uint8_t& p : f.PeakBands)
            p = uint8_t(rng() % 64);
        recordings.push_back(f);
    }
    const uint32_t n = 3000;
    std::vector<FingerPrint4InOne> library;
    for (uint32_t i = 0; i < n; ++i) {
        if (i > 0 && rng() % 10 == 0) {
            library.push_back(library[rng() % i]);  // an exact copy: a tie with the earlier one
            continue;
        }
        FingerPrint4InOne f = recordings[rng() % recordings.size()];
        const int changes = int(rng() % 349);
        for (int c = 0; c < changes; ++c)
            f.BandCodes[rng() % 348] = uint8_t(rng());
        for (int c = int(rng() % 40); c > 0; --c)
            f.PeakBands[rng() % 87] = uint8_t(rng() % 64);
        f.Duration += int32_t(rng() % 4 == 0 ? 100 : 0);
        library.push_back(f);
    }
    std::vector<uint32_t> plainIndex(n);
    std::vector<bool> plainMatched(n);
    auto plain = Matcher(n);
    uint32_t matches = 0;
    for (uint32_t i = 0; i < n; ++i) {
        bool m = false;
        plainIndex[i] = plain->FindBest(library[i], m);
        plainMatched[i] = m;
        matches += m;
    }
    // Both outcomes are common.
    EXPECT_GT(matches, n / 4);
    EXPECT_LT(matches, n - n / 20);
    // Every form of the inner sums this processor runs.
    const std::vector<std::string> forms = FingerPrintMatcher::SearchForms();
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        ASSERT_TRUE(FingerPrintMatcher::UseSearchForm(form));
        auto pruned = Matcher(n);
        for (uint32_t i = 0; i < n; ++i) {
            bool m = !plainMatched[i];
            ASSERT_EQ(pruned->FindBestParallel(library[i], m, 1), plainIndex[i]) << "fingerprint " << i;
            ASSERT_EQ(m, plainMatched[i]) << "fingerprint " << i;
        }
    }
    FingerPrintMatcher::UseSearchForm(forms.front());
}

// Sources for mosaic libraries: each draws its codes from its own skewed
// mix of the four codes, as real fingerprints do (some mostly 3s, some
// mostly 0s), and its peaks wander over the 64 bands.
std::vector<FingerPrint4InOne> MadeUpSources(std::mt19937& rng)
{
    std::vector<FingerPrint4InOne> sources;
    for (int s = 0; s < 8; ++s) {
        uint32_t weights[4];
        for (uint32_t& w : weights)
            w = 1 + rng() % 20;
        weights[s % 2 == 0 ? 0 : 3] += 40;
        const uint32_t total = weights[0] + weights[1] + weights[2] + weights[3];
        FingerPrint4InOne f = Zero(9500);
        for (uint8_t& byte : f.BandCodes)
            for (int shift = 0; shift < 8; shift += 2) {
                uint32_t r = rng() % total, code = 0;
                while (r >= weights[code])
                    r -= weights[code++];
                byte = uint8_t(byte | (code << shift));
            }
        int peak = int(rng() % 64);
        for (uint8_t& p : f.PeakBands) {
            peak = std::clamp(peak + int(rng() % 9) - 4, 0, 63);
            p = uint8_t(peak);
        }
        sources.push_back(f);
    }
    return sources;
}

// The batched search answers every query as the plain in-order search
// does. The queries are a mosaic library with near and farther copies,
// copies changed in up to 120 bytes (scores all over the range, around both
// thresholds, the sure score and the best so far) and made-up cases spread
// over the blocks and batches of the store: ties between an earlier and a
// later record, a sure match after an earlier weaker one, a score between
// the two thresholds with equal and with other durations, and queries of
// 0, 1, 2 and 29 frames. The queries are offered in runs of several lengths,
// on one thread and on several.
TEST(FingerPrintMatcher, BatchedSearchGroupsAsThePlainSearch)
{
    std::mt19937 rng(2024);
    const std::vector<FingerPrint4InOne> mosaics = fingerprint_mosaic::Library(1600, MadeUpSources(rng), 5);
    std::vector<FingerPrint4InOne> queries;
    // Where a case's record that should be picked, and its query, sit.
    std::vector<std::pair<size_t, size_t>> expectPick;
    // Where a case's query that should match nothing sits.
    std::vector<size_t> expectNew;
    // A mosaic with its bytes [from, from + count) set to `value`.
    auto withBytes = [](FingerPrint4InOne f, int from, int count, uint8_t value) {
        std::fill(f.BandCodes + from, f.BandCodes + from + count, value);
        return f;
    };
    size_t next = 0;
    while (next < mosaics.size()) {
        const uint32_t kind = rng() % 100;
        if (kind < 80 || queries.size() < 10) {
            queries.push_back(mosaics[next++]);
            continue;
        }
        FingerPrint4InOne base = mosaics[next++];
        base.Duration = 9000 + int32_t(rng() % 30000);  // all 87 frames count
        // Where a case changes bytes: anywhere, so that the records of
        // different cases stay as far apart as their mosaics.
        const int at = int(rng() % (348 - 116));
        if (kind < 90) {
            FingerPrint4InOne f = queries[rng() % queries.size()];
            for (int c = int(rng() % 120); c > 0; --c)
                f.BandCodes[rng() % 348] = uint8_t(rng());
            f.Duration += rng() % 2 == 0 ? 0 : 100;
            queries.push_back(f);
        } else if (kind < 93) {
            // A tie: a and b each differ from the query in 58 bytes of 0
            // against 0xFF (distance 2088, score 69) and from each other in
            // 116 (score 39, no match). The earlier one answers.
            const FingerPrint4InOne q = withBytes(base, at, 116, 0x00);
            const size_t a = queries.size();
            queries.push_back(withBytes(q, at, 58, 0xFF));
            for (int gap = int(rng() % 60); gap > 0 && next < mosaics.size(); --gap)
                queries.push_back(mosaics[next++]);
            queries.push_back(withBytes(q, at + 58, 58, 0xFF));
            FingerPrint4InOne query = q;
            query.Duration += int32_t(rng() % 2);  // either threshold: 69 passes both
            expectPick.emplace_back(a, queries.size());
            queries.push_back(query);
        } else if (kind < 96) {
            // A sure match after a weaker one: w differs from the query in
            // 92 bytes (distance 3312, score 52, above the threshold of
            // equal durations), s in 2 others (score 98) and has another
            // duration, so that w and s (score 51) do not match each other.
            const FingerPrint4InOne q = withBytes(base, at, 94, 0x00);
            queries.push_back(withBytes(q, at, 92, 0xFF));
            for (int gap = int(rng() % 60); gap > 0 && next < mosaics.size(); --gap)
                queries.push_back(mosaics[next++]);
            const size_t sure = queries.size();
            queries.push_back(withBytes(q, at + 92, 2, 0xFF));
            queries.back().Duration += 1;
            expectPick.emplace_back(sure, queries.size());
            queries.push_back(q);
        } else if (kind < 98) {
            // 87 bytes off (distance 3132, score 54): a match for a query of
            // the same duration, none for one of another.
            const FingerPrint4InOne q = withBytes(base, at, 87, 0x00);
            const size_t stored = queries.size();
            queries.push_back(withBytes(q, at, 87, 0xFF));
            expectPick.emplace_back(stored, queries.size());
            queries.push_back(q);
            expectNew.push_back(queries.size());
            queries.push_back(q);
            queries.back().Duration += 1;
        } else {
            // Short queries: no whole frame, one, two and 29 frames.
            for (const int32_t duration : {50, 103, 205, 3000}) {
                FingerPrint4InOne f = queries[rng() % queries.size()];
                f.Duration = duration;
                queries.push_back(f);
            }
        }
    }
    const uint32_t n = uint32_t(queries.size());

    std::vector<FingerPrintMatcher::Match> plain(n);
    auto reference = Matcher(n);
    uint32_t matches = 0;
    for (uint32_t i = 0; i < n; ++i) {
        plain[i].index = reference->FindBest(queries[i], plain[i].matched);
        matches += plain[i].matched;
    }
    EXPECT_GT(matches, n / 10);
    EXPECT_LT(matches, n / 2);
    // The made-up cases answer as built (the record stored for the earlier
    // of a tie, for the sure match, for the same duration; nothing for the
    // other duration), but for the few whose records happen to match an
    // earlier mosaic (one may be a copy of the case's own).
    size_t asBuilt = 0;
    for (const auto& [record, query] : expectPick)
        asBuilt += !plain[record].matched && plain[query].matched && plain[query].index == plain[record].index;
    EXPECT_GT(expectPick.size(), 40u);
    EXPECT_GE(asBuilt * 10, expectPick.size() * 9) << asBuilt << " of " << expectPick.size();
    size_t unmatched = 0;
    for (const size_t query : expectNew)
        unmatched += !plain[query].matched;
    EXPECT_GT(expectNew.size(), 10u);
    EXPECT_GE(unmatched * 10, expectNew.size() * 9) << unmatched << " of " << expectNew.size();

    for (const unsigned threads : {1u, 4u}) {
        for (const uint32_t run : {1u, 97u, 5000u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, runs of " << run);
            auto batched = Matcher(n);
            for (uint32_t first = 0; first < n; first += run) {
                const uint32_t count = std::min(run, n - first);
                const std::vector<FingerPrintMatcher::Match> answers =
                    batched->FindBestMany(queries.data() + first, count, threads);
                ASSERT_EQ(answers.size(), count);
                for (uint32_t k = 0; k < count; ++k) {
                    ASSERT_EQ(answers[k].index, plain[first + k].index) << "query " << first + k;
                    ASSERT_EQ(answers[k].matched, plain[first + k].matched) << "query " << first + k;
                }
            }
            EXPECT_EQ(batched->Count(), reference->Count());
        }
    }
}

} // namespace
