// The duplicate finder over databases written record by record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "verify/dedup/DeDup.h"
#include "verify/dedup/tests/DeDupTestSupport.h"

namespace {

using duptest::Print;
using duptest::Track;

// An engine that keeps every progress report.
class Recording : public clDeDupCommon {
public:
    void ReportProgress(int percent, const wchar_t* text) override
    {
        // A report without text is stored as an empty string, because a std::wstring must not be
        // built from null.
        reports.emplace_back(percent, text ? std::wstring(text) : std::wstring());
    }
    std::vector<std::pair<int, std::wstring>> reports;
};

// With inOrder the paths follow the display order, kept file first; otherwise they follow the
// index records.
std::vector<std::string> Paths(const STADupGroup& g, bool inOrder)
{
    std::vector<std::string> out;
    for (int64_t i = 0; i < (inOrder ? g.Order.Count() : g.Entries.Count()); ++i)
        out.push_back(PathUtf8(g.Entries.GetAt(inOrder ? int64_t(g.Order.Items[i]) : i)->Path));
    return out;
}

class DeDupFinder : public ::testing::Test {
protected:
    // The print number decides who matches: tracks made with the same number get the same
    // fingerprint and so count as copies of each other.
    Track At(const std::string& name, uint32_t print)
    {
        Track t;
        t.Path = profile.Music() + name;
        t.FingerPrint = Print(print);
        // A multiple of 10000000, so as a Windows file time in units of 100 ns it falls on a whole
        // second.
        t.Stamp = 133000000000000000ull;
        return t;
    }
    duptest::Profile profile;
    XEvent cancel;
};

TEST_F(DeDupFinder, NoFingerPrintsGiveNoGroups)
{
    // All three share print 1 and would form one group if their fingerprints counted.
    Track a = At("a.mp3", 1), b = At("b.mp3", 1), c = At("c.mp3", 1);
    // Two ways to lack a fingerprint are covered: a record that has none, and stored ones whose
    // Status is -1.
    a.HasFingerPrint = false;
    b.FingerPrint.Status = -1;
    c.FingerPrint.Status = -1;
    duptest::WriteDatabase({a, b, c});
    Recording engine;
    engine.FindDuplicates(80, cancel);
    EXPECT_EQ(engine.Groups.Count(), 0);
    // One report for each of the three records, then the one with a text. The divisions round
    // down, so 44 x 90 / 100 = 39.6 is reported as 39.
    ASSERT_EQ(engine.reports.size(), 4u);
    EXPECT_EQ(engine.reports[0].first, 0);
    EXPECT_EQ(engine.reports[1].first, 9);   // 100 x 1 x 1 / 9 = 11, x 90 / 100
    EXPECT_EQ(engine.reports[2].first, 39);  // 100 x 2 x 2 / 9 = 44, x 90 / 100
    EXPECT_EQ(engine.reports[3], std::make_pair(0, std::wstring(L"Processing Duplicates")));
}

TEST_F(DeDupFinder, CopiesAreGroupedBestFirst)
{
    // Print 7 has three files, print 8 has two and print 9 has one, which must stay without a
    // group.
    Track lossy = At("x/lossy.mp3", 7), other = At("x/other.mp3", 8), lossless = At("x/lossless.flac", 7),
          small = At("x/small.mp3", 7), alone = At("x/alone.mp3", 9), twin = At("x/twin.ogg", 8);
    lossless.Lossless = true;
    lossless.Bps = 1411000;
    small.Bps = 128000;
    twin.Bps = 500000;
    duptest::WriteDatabase({lossy, other, lossless, small, alone, twin});
    clDeDup engine;
    std::vector<int> percents;
    engine.Progress = [&](int p) { percents.push_back(p); };
    engine.FindDuplicates(80, cancel);
    // Print 7 gets its second file at record 2 and print 8 only at record 5, so the group of print
    // 7 comes first.
    ASSERT_EQ(engine.Groups.Count(), 2);
    const std::string m = profile.Music() + "x/";
    // Groups in the order their clusters got a second file; entries in index order.
    EXPECT_EQ(Paths(*engine.Groups.GetAt(0), false),
              (std::vector<std::string>{m + "lossy.mp3", m + "lossless.flac", m + "small.mp3"}));
    EXPECT_EQ(Paths(*engine.Groups.GetAt(0), true),
              (std::vector<std::string>{m + "lossless.flac", m + "lossy.mp3", m + "small.mp3"}));
    // The twin is the later record, yet its higher bit rate puts it first.
    EXPECT_EQ(Paths(*engine.Groups.GetAt(1), true), (std::vector<std::string>{m + "twin.ogg", m + "other.mp3"}));
    // Entry 1 is the lossless file; its values must come back from the database just as they were
    // written.
    const STADupEntry* e = engine.Groups.GetAt(0)->Entries.GetAt(1);
    EXPECT_EQ(e->AudioInfo.bps, 1411000);
    EXPECT_EQ(e->Stamp, 133000000000000000ull);
    EXPECT_EQ(std::memcmp(&e->FingerPrint, &lossless.FingerPrint, sizeof e->FingerPrint), 0);
    ASSERT_FALSE(percents.empty());
    // The percentage does not end at its highest value: the closing "Processing Duplicates" report
    // starts again at 0.
    EXPECT_EQ(percents.back(), 0);
}

// Which of two equal-quality copies is kept.
TEST_F(DeDupFinder, KeptCopyByCompilationStampAndAlbumCount)
{
    struct Case {
        const char* what;
        Track first, second;
        bool secondKept;
    };
    // Always print 3, so the two tracks of a case match; a case varies only the name, stamp and
    // tags.
    auto with = [&](const char* name, uint64_t stamp, std::vector<std::pair<std::wstring, std::wstring>> tags) {
        Track t = At(name, 3);
        t.Stamp = stamp;
        t.Tags = std::move(tags);
        return t;
    };
    // In the second case "999" sorts above "1000" as text because 9 is greater than 1, so it
    // counts as the later stamp. With 2000 against 1000 text and number agree.
    std::vector<Case> cases = {
        {"a compilation copy goes after the album copy", with("a", 5, {{L"cOmpilation", L"1"}}), with("b", 5, {}),
         true},
        {"the stamps compare as text: 999 before 1000", with("a", 1000, {}), with("b", 999, {}), true},
        {"a later stamp first", with("a", 2000, {}), with("b", 1000, {}), false},
        {"the copy from the fuller album first",
         with("a", 5, {{L"album aRtist", L"AA"}, {L"album", L"Best Of"}}),
         with("b", 5, {{L"album aRtist", L"AA"}, {L"album", L"Full"}}), true},
    };
    for (const Case& c : cases) {
        std::vector<Track> tracks = {c.first, c.second};
        // The case is recognised by the word "fuller" in its description; rewording that would
        // drop the extra tracks and with them the reason for the expected result.
        if (std::string(c.what).find("fuller") != std::string::npos)
            for (uint32_t i = 0; i < 4; ++i) {
                // The tag name and values differ in case from those of the pair on purpose: they
                // must still count towards the same album. That makes five grouped files for
                // "Full" against one for "Best Of".
                Track t = with(("full" + std::to_string(i)).c_str(), 5, {{L"ALBUM ARTIST", L"aa"}, {L"album", L"full"}});
                // i / 2 runs 0, 0, 1, 1, which gives prints 100, 100, 101, 101.
                t.FingerPrint = Print(100 + i / 2);  // two more groups: the counts span all groups
                tracks.push_back(t);
            }
        duptest::WriteDatabase(tracks);
        clDeDupCommon engine;
        engine.FindDuplicates(80, cancel);
        // At least one rather than exactly one, since the last case yields three groups.
        ASSERT_GE(engine.Groups.Count(), 1) << c.what;
        // The pair is written first and so forms group 0; Order holds entry indices, hence 1
        // stands for the second track.
        EXPECT_EQ(engine.Groups.GetAt(0)->Order.Items[0], c.secondKept ? 1u : 0u) << c.what;
    }
}

TEST_F(DeDupFinder, UnlistedRecordsAndCovers)
{
    Track a = At("a.mp3", 4), b = At("b.mp3", 4), c = At("c.mp3", 4), lone = At("lone.mp3", 5),
          gone = At("gone.mp3", 5);
    // Three states of a cover meet in one group: none for a, stored and indexed for b, and stored
    // without an index record for c.
    b.Cover = "cover-bytes-1";
    c.Cover = "cover-not-indexed";
    c.CoverMissingFromIndex = true;
    gone.Listed = false;
    duptest::WriteDatabase({a, b, c, lone, gone});
    clDeDupCommon engine;
    engine.FindDuplicates(80, cancel);
    // The record whose file is no longer listed stays out, so "lone" has no duplicate.
    ASSERT_EQ(engine.Groups.Count(), 1);
    const STADupGroup& g = *engine.Groups.GetAt(0);
    ASSERT_EQ(g.Entries.Count(), 3);
    EXPECT_EQ(g.Entries.GetAt(0)->ArtIndex, 0u);   // no cover: the placeholder
    EXPECT_EQ(g.Entries.GetAt(1)->ArtIndex, 1u);   // the stored cover, read once
    EXPECT_EQ(g.Entries.GetAt(2)->ArtIndex, ~0u);  // not in the cover index
    // The placeholder and the cover of b; the cover that is not indexed adds nothing.
    ASSERT_EQ(engine.ArtThumbs.Count(), 2);
    // Image must hold the stored bytes untouched, even though this text is no picture that could
    // be decoded.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(engine.ArtThumbs.GetAt(1)->Image.ptr),
                          size_t(engine.ArtThumbs.GetAt(1)->Image.size)),
              "cover-bytes-1");
}

TEST_F(DeDupFinder, FailuresAreReported)
{
    duptest::WriteDatabase({At("a.mp3", 1), At("b.mp3", 1)});
    {
        // A fingerprint position beyond the file.
        XMem index;
        ASSERT_TRUE(LoadFileToMem(FileIndexPath().p, index, false));
        // Position 1048576 lies far beyond the two fingerprints of 449 bytes each. Only the second
        // record is altered, so the first read still succeeds.
        reinterpret_cast<FileIndexRecord*>(index.ptr)[1].FingerPrintPos = 1 << 20;
        ASSERT_TRUE(WriteBufferToFile(FileIndexPath().p, index.ptr, index.size));
        clDeDupCommon engine;
        EXPECT_THROW(engine.FindDuplicates(80, cancel), exception_index_corrupted);
    }
    // Written afresh, because the index on disk still carries the bad position and would raise the
    // other exception.
    duptest::WriteDatabase({At("a.mp3", 1), At("b.mp3", 1)});
    ASSERT_TRUE(DeleteFile(FingerPrintsPath()));
    try {
        clDeDupCommon engine;
        engine.FindDuplicates(80, cancel);
        ADD_FAILURE() << "no error for a missing fingerprint file";
    } catch (const exception_database_missing& e) {
        // The message has to name the file, so that the user learns which one is gone.
        EXPECT_NE(std::string(e.what()).find("\"FingerPrints.bin\" is missing"), std::string::npos) << e.what();
    }
    // A library never scanned: nothing to find, no error.
    for (const XStr& p : {FileIndexPath(), InfPropsNTagsPath(), AlbumArtsPath(), AlbumArtsIdxPath()})
        DeleteFile(p);
    // "FingerPrints.bin" was deleted in the step before. With the index gone as well, its absence
    // must no longer raise an error.
    clDeDupCommon empty;
    EXPECT_NO_THROW(empty.FindDuplicates(80, cancel));
    EXPECT_EQ(empty.Groups.Count(), 0);

    // A database with a real pair is needed again: an empty library finds nothing even without a
    // cancel.
    duptest::WriteDatabase({At("a.mp3", 1), At("b.mp3", 1)});
    // Set before the search starts. Nothing clears the event afterwards, so this check has to stay
    // the last one in the test.
    cancel.Create();
    cancel.Set();
    clDeDupCommon cancelled;
    EXPECT_THROW(cancelled.FindDuplicates(80, cancel), exception_user_abort);
    EXPECT_EQ(cancelled.Groups.Count(), 0);
}

// The fingerprints behind a diagnosis: an index record's (none read for a
// record without one, a failure for one outside the file), and two files of
// 449 bytes compared as the finder would group them.
TEST_F(DeDupFinder, FingerPrintsForDiagnosis)
{
    Track a = At("a.mp3", 1), none = At("none.mp3", 1);
    none.HasFingerPrint = false;
    duptest::WriteDatabase({a, none});
    FileIndexList records;
    ArtIndexList arts;
    ASSERT_TRUE(LoadFileAndArtIndex(records, arts));
    ASSERT_EQ(records.Count(), 2);
    FileIndexRecord outside = *records.GetAt(0);
    // One byte short of a whole fingerprint: 449 bytes read from position 448 run past the end of
    // the file.
    outside.FingerPrintPos = sizeof(FingerPrint4InOne) - 1;
    DatabaseFileReader prints;
    ASSERT_TRUE(prints.Open(FingerPrintsPath().p));
    // Zeroed before Status is set, because the comparison below covers the whole struct byte by
    // byte.
    const FingerPrint4InOne empty = [] {
        FingerPrint4InOne f;
        std::memset(&f, 0, sizeof f);
        f.Status = -1;
        return f;
    }();
    const struct {
        const char* what;
        FileIndexRecord record;
        bool read;
        FingerPrint4InOne print;
    } recordCases[] = {
        {"stored", *records.GetAt(0), true, a.FingerPrint},
        {"none", *records.GetAt(1), true, empty},
        {"outside the file", outside, false, empty},
    };
    for (const auto& c : recordCases) {
        FingerPrint4InOne got;
        // The 0x5A fill shows up any byte that the call leaves unwritten, also for the record
        // without a fingerprint.
        std::memset(&got, 0x5A, sizeof got);
        EXPECT_EQ(ReadRecordFingerPrint(c.record, prints, got), c.read) << c.what;
        if (c.read)
            EXPECT_EQ(std::memcmp(&got, &c.print, sizeof got), 0) << c.what;
    }

    // Writes into the profile's home folder, where the paths with a leading "~" below are looked
    // up.
    const auto write = [&](const std::string& name, const FingerPrint4InOne& f, const std::string& extra = "") {
        cztest::WriteFile(profile.dir.path + "/home/" + name,
                          std::string(reinterpret_cast<const char*>(&f), sizeof f) + extra);
    };
    // The lowest bit is flipped in each of the first 40 band codes: no longer equal, but close
    // enough to be grouped.
    FingerPrint4InOne nearly = Print(1);
    for (size_t i = 0; i < 40; ++i)
        nearly.BandCodes[i] ^= 0x01;
    write("one.bin", Print(1), "bytes after the fingerprint");
    write("nearly.bin", nearly);
    write("other.bin", Print(2));
    // At 448 bytes it is one byte too short to be read as a fingerprint.
    cztest::WriteFile(profile.dir.path + "/home/short.bin",
                      std::string(reinterpret_cast<const char*>(&nearly), sizeof nearly - 1));
    FingerPrint4InOne back;
    // The bytes after the first 449 in one.bin must be ignored.
    ASSERT_TRUE(ReadFingerPrintFile(XStr(L"~/one.bin"), back));
    const FingerPrint4InOne one = Print(1);
    EXPECT_EQ(std::memcmp(&back, &one, sizeof back), 0);
    // The near match is tried in both directions, as the result must not depend on which file
    // comes first.
    const struct {
        const char* first;
        const char* second;
        bool read;
        bool matched;
    } pairs[] = {
        {"~/one.bin", "~/one.bin", true, true},
        {"~/one.bin", "~/nearly.bin", true, true},
        {"~/nearly.bin", "~/one.bin", true, true},
        {"~/one.bin", "~/other.bin", true, false},
        {"~/one.bin", "~/short.bin", false, false},
        {"~/missing.bin", "~/one.bin", false, false},
    };
    for (const auto& c : pairs) {
        // Starts as the opposite of the expected value, so the call must set it even when it
        // fails; a failed read has to leave false.
        bool matched = !c.matched;
        EXPECT_EQ(CompareFingerPrintFiles(XStr(c.first, true), XStr(c.second, true), matched), c.read)
            << c.first << " " << c.second;
        EXPECT_EQ(matched, c.matched) << c.first << " " << c.second;
    }
    // The home folder spelt out reads the same file.
    bool matched = false;
    EXPECT_TRUE(CompareFingerPrintFiles(XStr((profile.dir.path + "/home/one.bin").c_str(), true),
                                        XStr(L"~/nearly.bin"), matched));
    EXPECT_TRUE(matched);
}

} // namespace
