// Track mapping and the verdict rules on hand-made albums and workers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintOptions.h"
#include "verify/trueprint/tests/TrueprintTestSupport.h"

namespace {

// Checks how disc tracks are matched to an album's files, and how per-track results become final
// statuses, messages, cache records and an album's filing. The mapping tests give an Engine an
// STTPAlbum whose tracks point by index into the engine's file-name entries, then compare the
// track list built in a clTPAlbumCheck. The verdict tests mostly fill such a worker by hand, as
// parallel lists: entry k of Statuses, Lines and Tracks speaks of one track. In these cases status
// 0 means accurate, 1 inaccurate, 2 not enough information, 3 corrupted and 4 a disc track without
// a file.
constexpr uint64_t kNone = ~uint64_t(0);

using tptest::S;
using tptest::Texts;

// An engine whose file-name entry i is "/m/<i>.flac" with key 100 + i and
// stamps 5000 + i (modification) and 9000 + i (creation).
struct Engine : clTrueprintCommon
{
    explicit Engine(int files = 8)
    {
        // Keys and the two stamps lie in separate ranges, so a wrong index or a swapped stamp
        // shows in the value: 5001 can only be the modification stamp of entry 1.
        for (int i = 0; i < files; ++i) {
            FileNameEntry* e = FileNames.AddNew();
            e->FileKey = uint32_t(100 + i);
            e->FileModTime = uint64_t(5000 + i);
            e->FileCreateTime = uint64_t(9000 + i);
            e->Path = XStr("/m/" + std::to_string(i) + ".flac");
        }
    }
};

// The file argument is an index into the engine's FileNames, counted from 0, and so must stay
// below the count given to Engine. It is independent of number, where 0 stands for a file without
// a track number.
STTPTrack Track(uint32_t file, uint32_t frames, uint32_t number, bool cd = true, uint32_t tagCRC = 0)
{
    STTPTrack t;
    t.FileNameIndex = file;
    t.Frames = frames;
    t.TrackNumber = number;
    t.CDQuality = cd ? 1 : 0;
    // A CD frame is 588 stereo samples (44100 / 75), so 300 frames give 176400 samples.
    t.SampleCount = uint64_t(frames) * 588;
    t.TagCRC = tagCRC;
    // A different offset for each file: file 2 gets 898. File 0 gets 0, a real offset, which is
    // why 0 cannot also mean "no fingerprint".
    t.FingerprintOffset = 449ull * file;
    return t;
}

// The part of a checked track that the mapping cases compare. An empty path means that no file was
// found for the disc track.
struct Mapped
{
    std::string path;
    uint32_t frames;
    uint32_t number;
};

// Keeps the order of w.Tracks, so comparing the result checks the order of the tracks as well as
// their contents.
std::vector<Mapped> MappedOf(const clTPAlbumCheck& w)
{
    std::vector<Mapped> out;
    for (const STTPCheckTrack& t : w.Tracks)
        out.push_back({S(t.Path), t.Frames, t.TrackNumber});
    return out;
}

// Lets EXPECT_EQ compare whole vectors of Mapped. It is found through the type's namespace and has
// to stay in the same one.
bool operator==(const Mapped& a, const Mapped& b)
{
    return a.path == b.path && a.frames == b.frames && a.number == b.number;
}

// GoogleTest looks this up by the argument's namespace when a comparison fails; without it a
// mismatch would print as raw bytes.
void PrintTo(const Mapped& m, std::ostream* os)
{
    *os << "{" << m.path << ", " << m.frames << ", " << m.number << "}";
}

TEST(TrueprintMapping, ByNumberAndByLengths)
{
    Engine e;
    STTPAlbum album;
    // The files carry the numbers 2, 1, 3, so a correct ordering has to put file 1 first. File 1
    // is also the one that is not CD quality.
    album.Tracks = {Track(0, 300, 2), Track(1, 200, 1, false), Track(2, 100, 3)};

    clTPAlbumCheck byNumber;
    // An ASSERT, because the lines below index into the track list and must not run on a short
    // one.
    ASSERT_TRUE(e.OrderTracksByNumber(album, byNumber));
    EXPECT_EQ(MappedOf(byNumber), (std::vector<Mapped>{{"/m/1.flac", 200, 1}, {"/m/0.flac", 300, 2}, {"/m/2.flac", 100, 3}}));
    // Key and first stamp of the entry; no fingerprint for a non-CD file.
    EXPECT_EQ(byNumber.Tracks[1].FileKey, 100u);
    EXPECT_EQ(byNumber.Tracks[1].FileStamp, 5000u);
    EXPECT_EQ(byNumber.Tracks[1].FingerprintOffset, 0u);
    // File 1 would have offset 449, but it is not CD quality, so it gets the all-ones value
    // instead.
    EXPECT_EQ(byNumber.Tracks[0].FingerprintOffset, kNone);
    EXPECT_EQ(byNumber.Tracks[2].FingerprintOffset, 898u);

    // A missing number stops the ordering; what was built stays.
    album.Tracks[2].TrackNumber = 4;
    clTPAlbumCheck gap;
    EXPECT_FALSE(e.OrderTracksByNumber(album, gap));
    // Numbers 1 and 2 are found and 3 is not, so two tracks remain. Only the return value tells a
    // partial list from a complete one.
    EXPECT_EQ(gap.Tracks.size(), 2u);

    // By lengths: number and length first, then the length alone, then the
    // number alone; a disc track without a file keeps no path.
    struct Case
    {
        const char* name;
        std::vector<const wchar_t*> lengths;
        const wchar_t* discID;
        // The expected return value: true when no disc track is left without a file, which also
        // holds for an empty list of lengths.
        bool all;
        // The frames here come from the disc's lengths, not from the file: in "number alone" file
        // 1 has 200 frames but is listed with 7. Lengths added by padding read 123456789, so in
        // that case track 2 can find file 0 only by its number.
        std::vector<Mapped> mapped;
    } cases[] = {
        {"exact", {L"200", L"300", L"100"}, L"", true,
         {{"/m/1.flac", 200, 1}, {"/m/0.flac", 300, 2}, {"/m/2.flac", 100, 3}}},
        {"length wins over number", {L"100", L"200"}, L"", true, {{"/m/2.flac", 100, 1}, {"/m/1.flac", 200, 2}}},
        {"number alone", {L"7", L"8"}, L"", true, {{"/m/1.flac", 7, 1}, {"/m/0.flac", 8, 2}}},
        {"no file for track 3", {L"7", L"8", L"9"}, L"", false,
         {{"/m/1.flac", 7, 1}, {"/m/0.flac", 8, 2}, {"", 9, 3}}},
        {"padded to the identifier's count", {L"200"}, L"003-00000001-00000001-00000001", false,
         {{"/m/1.flac", 200, 1}, {"/m/0.flac", 123456789, 2}, {"", 123456789, 3}}},
        {"no lengths", {}, L"", true, {}},
    };
    // File 2 has no number now and can be found only by its length. In "length wins over number"
    // track 2 asks for 200 frames: file 0 has the number but 300 frames, so file 1 is taken.
    album.Tracks = {Track(0, 300, 2), Track(1, 200, 1), Track(2, 100, 0)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each case, since the mapping may append padding to the list it is
        // given.
        XStrList lengths;
        for (const wchar_t* l : c.lengths)
            lengths.Add(l);
        clTPAlbumCheck w;
        EXPECT_EQ(e.MapTracksToLengths(album, w, lengths, XStr(c.discID)), c.all);
        EXPECT_EQ(MappedOf(w), c.mapped);
        for (const STTPCheckTrack& t : w.Tracks) {
            if (t.Path.IsEmpty()) {
                EXPECT_TRUE(t.FileKey == 0 && t.FileStamp == 0 && t.FingerprintOffset == kNone);
            }
        }
    }
}

// Every file goes to one disc track at most: tracks of one length take
// different files, and a file whose number and length both fit a later
// track stays that track's.
TEST(TrueprintMapping, EachFileGoesToOneTrack)
{
    Engine e;
    struct Case
    {
        const char* name;
        std::vector<STTPTrack> album;
        std::vector<const wchar_t*> lengths;
        bool all;
        // In the third case both files fit track 1 by length, but file 0 fits track 2 by number
        // and length, so track 1 gets file 1. In the last, track 1 takes file 0 by length; track 2
        // would want it by number, finds it used, and file 1 (300 frames, number 5) fits neither
        // way.
        std::vector<Mapped> mapped;
    } cases[] = {
        {"two files of one length, no numbers", {Track(0, 300, 0), Track(1, 300, 0)}, {L"300", L"300"}, true,
         {{"/m/0.flac", 300, 1}, {"/m/1.flac", 300, 2}}},
        {"a third track of that length finds no file", {Track(0, 300, 0), Track(1, 300, 0)},
         {L"300", L"300", L"300"}, false, {{"/m/0.flac", 300, 1}, {"/m/1.flac", 300, 2}, {"", 300, 3}}},
        {"number and length before length alone", {Track(0, 100, 2), Track(1, 100, 0)}, {L"100", L"100"}, true,
         {{"/m/1.flac", 100, 1}, {"/m/0.flac", 100, 2}}},
        {"a file taken by length is not taken again by number", {Track(0, 100, 2), Track(1, 300, 5)},
         {L"100", L"200"}, false, {{"/m/0.flac", 100, 1}, {"", 200, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STTPAlbum album;
        album.Tracks = c.album;
        XStrList lengths;
        for (const wchar_t* l : c.lengths)
            lengths.Add(l);
        clTPAlbumCheck w;
        EXPECT_EQ(e.MapTracksToLengths(album, w, lengths, XStr()), c.all);
        EXPECT_EQ(MappedOf(w), c.mapped);
    }
}

// The track count at the start of an identifier is capped at a CD's 99
// tracks: a long run of digits does not ask for billions of lengths.
TEST(TrueprintMapping, TrackCountFromDigitsIsCapped)
{
    // 4000000000 fits in 32 unsigned bits but not in signed ones, and the longest text does not
    // even fit in 64, so the cap has to hold while digits are being read. Text without leading
    // digits counts as 0.
    struct Case
    {
        const wchar_t* text;
        uint32_t count;
    } cases[] = {{L"003-x", 3}, {L"099-x", 99}, {L"100-x", 99}, {L"4000000000-x", 99},
                 {L"99999999999999999999999", 99}, {L"x", 0}, {L"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(LeadingTrackCount(c.text), c.count) << S(XStr(c.text));

    Engine e;
    STTPAlbum album;
    album.Tracks = {Track(0, 300, 1)};
    XStrList lengths;
    clTPAlbumCheck w;
    EXPECT_FALSE(e.MapTracksToLengths(album, w, lengths, XStr(L"4000000000-00000001-00000001-00000001")));
    // The caller's own list is extended, from empty to the capped count. One file cannot serve 99
    // tracks, hence the false above.
    EXPECT_EQ(lengths.Count(), 99);
    EXPECT_EQ(w.Tracks.size(), 99u);
}

TEST(TrueprintMapping, CachedResults)
{
    cztest::IsolatedEnv env;
    TPResultCache cache;
    cache.Path = XStr(env.dir.path + "/TPResultCache.bin");
    // Arguments after the first are the file key, its stamp, the status and the result line. Key
    // and stamp together identify a record.
    cache.Set(kTPNotFound, 100, 5000, 0, XStr(L"Track 1: ok"));
    cache.Set(kTPNotFound, 101, 5001, 1, XStr(L"Track 2: Track InAccurate"));

    // Builds a worker from key and stamp pairs. Key 0 leaves the path empty, which makes a disc
    // track without a file.
    const auto worker = [](std::vector<std::pair<uint32_t, uint64_t>> files) {
        auto w = std::make_unique<clTPAlbumCheck>();
        for (const auto& [key, stamp] : files) {
            STTPCheckTrack t;
            t.FileKey = key;
            t.FileStamp = stamp;
            if (key)
                t.Path = XStr(L"/m/x.flac");
            w->Tracks.push_back(std::move(t));
        }
        return w;
    };
    // The middle track has no file, so it needs no record: it gets status 4 and an empty line, and
    // the lookup still succeeds.
    auto all = worker({{100, 5000}, {0, 0}, {101, 5001}});
    EXPECT_TRUE(LookupCachedResults(*all, cache));
    EXPECT_EQ(all->Statuses, (std::vector<uint32_t>{0, 4, 1}));
    EXPECT_EQ(Texts(all->Lines), (std::vector<std::string>{"Track 1: ok", "", "Track 2: Track InAccurate"}));
    EXPECT_TRUE(all->Finished && all->ResultsReady && !all->Unprepared);
    // The worker keeps a plain pointer to the cache, so the cache has to outlive it.
    EXPECT_EQ(all->Cache, &cache);

    // A changed stamp or a file without a record: the album is checked again.
    for (auto files : {std::vector<std::pair<uint32_t, uint64_t>>{{100, 5000}, {101, 5002}},
                       std::vector<std::pair<uint32_t, uint64_t>>{{102, 5000}}, {}}) {
        auto w = worker(files);
        EXPECT_FALSE(LookupCachedResults(*w, cache));
        // These flags read the same after a miss as after a hit, so a caller has to go by the
        // return value. A worker with no tracks is a miss too.
        EXPECT_TRUE(w->Finished && w->ResultsReady && !w->Unprepared);
    }
}

// The rules that turn per-track results into final statuses, and whether
// the album's results are cached.
TEST(TrueprintVerdicts, EvaluateAlbumResults)
{
    struct Case
    {
        const char* name;
        std::vector<uint32_t> statuses;
        std::vector<const char*> lines;
        // How many of the tracks could not be checked at all. When it equals the track count the
        // lines stay as they are; when it is lower and nothing matched, as in the last case, each
        // line becomes "Track Not Present in Trueprint".
        uint32_t uncheckable;
        // The average confidence of the album. At 1.5 an inaccurate track is turned into "not
        // enough information" and nothing is stored; at 1.0 with no inaccurate track the results
        // are stored all the same.
        double average;
        std::vector<uint32_t> wantStatuses;
        std::vector<const char*> wantLines;
        // Set only when all tracks are uncheckable for the same reason; two different reasons
        // leave it empty.
        const char* message;
        size_t cached;
    } cases[] = {
        {"confidence 1.5: inaccurate becomes not enough, nothing cached",
         {0, 0, 1},
         {"Track 1: a", "Track 2: b", "Track 3: Track InAccurate"},
         0, 1.5,
         {0, 0, 2},
         {"Track 1: a", "Track 2: b", "Not Enough Information in Trueprint to Verify"},
         "", 0},
        {"confidence 3.5: inaccurate stays, all cached",
         {0, 0, 1},
         {"Track 1: a", "Track 2: b", "Track 3: Track InAccurate"},
         0, 3.5,
         {0, 0, 1},
         {"Track 1: a", "Track 2: b", "Track 3: Track InAccurate"},
         "", 3},
        {"low confidence but nothing inaccurate: cached", {0, 0}, {"Track 1: a", "Track 2: b"}, 0, 1.0, {0, 0},
         {"Track 1: a", "Track 2: b"}, "", 2},
        {"unverifiable beside a match counts as accurate", {3, 0}, {"Track 1: File Corrupted", "Track 2: a"}, 1, 4.0,
         {0, 0}, {"Track 1: File Corrupted", "Track 2: a"}, "", 2},
        {"all not CD quality: one message",
         {1, 1},
         {"Track 1: Cannot Check: Not CD Quality", "Track 2: Cannot Check: Not CD Quality"},
         2, 0.0,
         {1, 1},
         {"Track 1: Cannot Check: Not CD Quality", "Track 2: Cannot Check: Not CD Quality"},
         "Cannot Check: Not CD Quality", 0},
        {"all uncheckable for different reasons", {3, 1}, {"Track 1: File Corrupted", "Track 2: Cannot Check: Not CD Quality"},
         2, 0.0, {1, 1}, {"Track 1: File Corrupted", "Track 2: Cannot Check: Not CD Quality"}, "", 0},
        {"nothing matched", {1, 3}, {"Track 1: Track InAccurate", "Track 2: File Corrupted"}, 1, 0.0, {1, 1},
         {"Track Not Present in Trueprint", "Track Not Present in Trueprint"}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that records stored by one case cannot count in the next.
        cztest::IsolatedEnv env;
        TPResultCache cache;
        cache.Path = XStr(env.dir.path + "/TPResultCache.bin");
        clTPAlbumCheck w;
        w.Cache = &cache;
        w.Statuses = c.statuses;
        for (size_t k = 0; k < c.lines.size(); ++k) {
            w.Lines.Add(XStr(c.lines[k], true));
            STTPCheckTrack t;
            t.Path = XStr("/m/" + std::to_string(k) + ".flac");
            // The key encodes the track's index, which lets the record check below find the
            // matching status by subtracting 100.
            t.FileKey = uint32_t(100 + k);
            t.FileStamp = 7;
            w.Tracks.push_back(std::move(t));
        }
        XEvent stop;
        EvaluateAlbumResults(w, &stop, c.uncheckable, c.average);
        EXPECT_EQ(w.Statuses, c.wantStatuses);
        std::vector<std::string> want(c.wantLines.begin(), c.wantLines.end());
        EXPECT_EQ(Texts(w.Lines), want);
        EXPECT_EQ(S(w.Message), c.message);
        EXPECT_EQ(cache.Records.size(), c.cached);
        EXPECT_TRUE(w.Finished && w.ResultsReady);
        for (const STTPResultRecord& r : cache.Records) {
            EXPECT_EQ(r.FileStamp, 7u);
            // The stored status is the final one, after the rules have run: the corrupted track
            // beside a match comes in as 3 and is stored as 0.
            EXPECT_EQ(r.Status, int32_t(w.Statuses[r.FileKey - 100]));
        }

        // A stopped run caches nothing.
        TPResultCache other;
        other.Path = XStr(env.dir.path + "/other.bin");
        clTPAlbumCheck again;
        again.Cache = &other;
        // Taken from the case again, because the first call rewrote w.Statuses in place.
        again.Statuses = c.statuses;
        again.Lines = w.Lines;
        again.Tracks = w.Tracks;
        // Set before the call, so the evaluation sees the stop from its start; the first call ran
        // with the event unset.
        stop.Set();
        EvaluateAlbumResults(again, &stop, c.uncheckable, c.average);
        EXPECT_TRUE(other.Records.empty());
    }
}

// The checksums of the result tags against the database entries.
TEST(TrueprintVerdicts, QuickCheckFromTags)
{
    Engine e;
    cztest::IsolatedEnv env;
    TPResultCache cache;
    cache.Path = XStr(env.dir.path + "/TPResultCache.bin");
    STTPAlbum album;
    album.QuickLookup = 1;
    // Not CD quality: no fingerprints for the uploader.
    album.Tracks = {Track(0, 300, 1, false, 0xAAAA0001), Track(1, 200, 2, false, 0xAAAA0002)};
    // Orders the album's tracks into a new worker and gives track k the database entries k. The
    // album is captured by reference, so a later change of QuickLookup is seen. EXPECT is used
    // because ASSERT cannot return from a lambda that yields a value.
    const auto prepared = [&](std::vector<std::vector<STTPDatabaseEntry>> entries) {
        auto w = std::make_unique<clTPAlbumCheck>();
        EXPECT_TRUE(e.OrderTracksByNumber(album, *w));
        for (size_t k = 0; k < entries.size(); ++k)
            w->Tracks[k].Entries = entries[k];
        w->Cache = &cache;
        return w;
    };

    // An entry starts with its confidence and its checksum. For track 1 the entries of 2 and 4
    // match the tag and the one of 9 does not, so the line reports 4: neither the sum 6 nor the
    // foreign 9.
    auto w = prepared({{{2, 0xAAAA0001, 0, 0}, {4, 0xAAAA0001, 9, 0}, {9, 0xBBBB, 0, 0}}, {{3, 0xCCCC, 0, 0}}});
    ASSERT_TRUE(e.QuickCheckFromTags(album, *w));
    EXPECT_EQ(w->Statuses, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Texts(w->Lines), (std::vector<std::string>{"Track 1: Trueprint Verified Confidence 4 [CRC AAAA0001]",
                                                         "Track 2: Track InAccurate"}));
    // Average 4: the results are cached.
    EXPECT_EQ(cache.Records.size(), 2u);
    EXPECT_TRUE(w->Finished && !w->Unprepared);

    // Confidence 1 entries do not count with "TP-ReqTwoOrMore".
    TrueprintOptions().ReqTwoOrMore = 1;
    auto two = prepared({{{1, 0xAAAA0001, 0, 0}}, {{1, 0xAAAA0002, 0, 0}}});
    // Both checksums match their tags, so the option alone makes this fail.
    EXPECT_FALSE(e.QuickCheckFromTags(album, *two));
    // The options are shared by the whole process, so they go back to their defaults before the
    // next check. The check above is an EXPECT, so this line is reached even when it fails.
    TrueprintOptions() = STTPOptions();

    // No quick lookup, or no matching entry at all: not verified from tags.
    auto none = prepared({{{5, 1, 0, 0}}, {{5, 2, 0, 0}}});
    EXPECT_FALSE(e.QuickCheckFromTags(album, *none));
    album.QuickLookup = 0;
    // Track 1 would match its tag here; only the switched-off quick lookup prevents the
    // verification.
    auto off = prepared({{{5, 0xAAAA0001, 0, 0}}, {}});
    EXPECT_FALSE(e.QuickCheckFromTags(album, *off));
}

TEST(TrueprintVerdicts, CollectAlbumResults)
{
    struct Case
    {
        const char* name;
        std::vector<uint32_t> statuses;
        std::vector<const char*> paths;
        const char* message;
        const char* category;
        const char* verdict;
        // Track numbers counted from 1, not indices: status 1 on the second track gives 2, status
        // 2 on the third gives 3.
        std::vector<uint64_t> inaccurate, notEnough;
        // Without any results the count is 2, the number of the album's own tracks, and not the
        // single stale line put there beforehand.
        size_t lines;
    } cases[] = {
        {"all with a file accurate", {0, 4, 0}, {"/a", "", "/c"}, "", "accurate", "", {}, {}, 3},
        {"some inaccurate", {0, 1, 2}, {"/a", "/b", "/c"}, "", "errors", "", {2}, {3}, 3},
        {"none accurate", {1, 1}, {"/a", "/b"}, "", "not present", "Cannot Check: Not In Trueprint", {1, 2}, {}, 2},
        {"none accurate with a message", {1, 1}, {"/a", "/b"}, "Cannot Check: Not CD Quality", "not present",
         "Cannot Check: Not CD Quality", {1, 2}, {}, 2},
        {"no results at all", {}, {}, "", "not present", "Cannot Check: Not In Trueprint", {}, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        // Two albums, with the worker pointing at the second, so that results written to the first
        // would be noticed.
        e.Albums.resize(2);
        e.Albums[1].Tracks = {Track(0, 1, 1), Track(1, 1, 2)};
        e.Albums[1].ResultLines.Add(L"stale");
        clTPAlbumCheck w;
        w.AlbumIndex = 1;
        w.Message = XStr(c.message, true);
        w.Statuses = c.statuses;
        for (size_t k = 0; k < c.statuses.size(); ++k) {
            w.Lines.Add(XStr("Track " + std::to_string(k + 1) + ": x"));
            STTPCheckTrack t;
            t.TrackNumber = uint32_t(k + 1);
            t.Path = XStr(c.paths[k], true);
            w.Tracks.push_back(std::move(t));
        }
        e.CollectAlbumResults(w);
        const STTPAlbum& a = e.Albums[1];
        // An album is filed by its index in one of three lists; this turns the list that holds it
        // into a name for the comparison.
        const std::string category = !e.Accurate.empty() ? "accurate" : !e.Errors.empty() ? "errors"
                                     : !e.NotPresent.empty()                             ? "not present"
                                                                                         : "none";
        EXPECT_EQ(category, c.category);
        EXPECT_EQ(S(a.Verdict), c.verdict);
        EXPECT_EQ(a.InaccurateTracks, c.inaccurate);
        EXPECT_EQ(a.NotEnoughTracks, c.notEnough);
        EXPECT_EQ(size_t(a.ResultLines.Count()), c.lines);
        // One path for each result, empty ones included, so a path's position still gives its
        // track.
        EXPECT_EQ(a.TrackPaths.Count(), int64_t(c.statuses.size()));
    }

    // An album already filed as not present keeps its verdict; its lines
    // are still taken.
    Engine e;
    e.Albums.resize(1);
    e.Albums[0].Verdict = L"Cannot Check: Unable to Connect to x";
    e.NotPresent = {0};
    clTPAlbumCheck w;
    // An accurate only track would file the album under Accurate, were it not listed in NotPresent
    // already.
    w.Statuses = {0};
    w.Lines.Add(L"Track 1: cached");
    w.Tracks.resize(1);
    w.Tracks[0].Path = L"/a";
    e.CollectAlbumResults(w);
    // Still exactly one entry: the album is neither moved nor listed twice.
    EXPECT_EQ(e.NotPresent, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(e.Accurate.empty());
    EXPECT_EQ(S(e.Albums[0].Verdict), "Cannot Check: Unable to Connect to x");
    EXPECT_EQ(Texts(e.Albums[0].ResultLines), (std::vector<std::string>{"Track 1: cached"}));
}

} // namespace
