#include "library/fingerprint/FingerPrintMatcher.h"

#include <gtest/gtest.h>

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

} // namespace
