// Whole verification runs over sox-made albums in FLAC and WAV: the library
// index is written with the library's own writers, the Cadenzio server is
// the scripted peer and the database files come from its plain HTTP mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "codecs/frame/CodecModules.h"
#include "kz/server/CZServer.h"
#include "kz/tests/ScriptedCZServer.h"
#include "kz/tests/WebPeers.h"
#include "library/database/DatabaseFiles.h"
#include "library/fingerprint/FingerPrintUploader.h"
#include "library/tagwrite/FixTags.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"
#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintDatabase.h"
#include "verify/trueprint/TrueprintDiscID.h"
#include "verify/trueprint/TrueprintOptions.h"
#include "verify/trueprint/tests/TrueprintServer.h"
#include "verify/trueprint/tests/TrueprintTestSupport.h"

namespace {

using tptest::AlbumSums;
using tptest::CZPeer;
using tptest::Entry;
using tptest::F;
using tptest::LookupReply;
using tptest::Reference;
using tptest::SumsOf;

const bool gCodecs = (RegisterCodecModules(), true);

using tptest::S;
using tptest::Texts;

std::vector<uint32_t> Sorted(std::vector<uint32_t> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// ---- the library ----

struct TFile
{
    std::string path;
    std::vector<std::pair<std::wstring, std::wstring>> tags;
    uint64_t samples = 0;
    uint32_t rate = 44100;
    uint64_t stamp = 0;
    uint64_t fingerprint = ~uint64_t(0);
};

void WriteLibrary(const std::vector<TFile>& files)
{
    std::string index;
    XMem infos;
    FileNameEntryList names;
    for (size_t i = 0; i < files.size(); ++i) {
        const TFile& f = files[i];
        FileIndexRecord r{};
        r.FileKey = uint32_t(100 + i);
        r.FingerPrintPos = f.fingerprint;
        STSnAudioInfo info{};
        info.WFXEx.Format.nChannels = 2;
        info.WFXEx.Format.wBitsPerSample = 16;
        info.WFXEx.Format.nSamplesPerSec = f.rate;
        NTag props, tags;
        props.Add(L"Sample Count", std::to_wstring(f.samples).c_str());
        props.Add(L"Audio Quality", L"Lossless");
        for (const auto& [name, value] : f.tags)
            tags.Add(name.c_str(), value.c_str());
        r.InfoPos = infos.size;
        uint32_t propsSize = 0, tagsSize = 0;
        ASSERT_TRUE(AppendInfoBlock(infos, info, &props, &tags, propsSize, tagsSize));
        r.PropsSize = propsSize;
        r.TagsSize = tagsSize;
        index.append(reinterpret_cast<const char*>(&r), sizeof r);
        FileNameEntry* n = names.AddNew();
        n->FileKey = r.FileKey;
        n->FileModTime = f.stamp;
        n->FileCreateTime = f.stamp;
        n->Path = XStr(f.path);
    }
    cztest::WriteFile(S(FileIndexPath()), index);
    cztest::WriteFile(S(AlbumArtsPath()), "");
    cztest::WriteFile(S(AlbumArtsIdxPath()), "");
    cztest::WriteFile(S(InfPropsNTagsPath()), std::string(reinterpret_cast<const char*>(infos.ptr), size_t(infos.size)));
    XMem list;
    BuildFileNameList(names, 1000, list);
    cztest::WriteFile(S(FileNameListPath()), std::string(reinterpret_cast<const char*>(list.ptr), size_t(list.dataLength)));
}

// ---- the albums ----

const char* kId1 = "003-00000001-00000001-00000001";
const char* kId2 = "002-00000002-00000002-00000002";
const char* kId3 = "002-00000003-00000003-00000003";
const char* kId4 = "002-00000004-00000004-00000004";  // no database file
const char* kId8 = "002-00000008-00000008-00000008";

class TrueprintRun : public ::testing::Test
{
protected:
    static Reference* ref;
    // The database server: a plain HTTP/1.0 file server over www.
    static TempDir* www;
    static PeerProcess* database;
    static int databasePort;
    static std::vector<AlbumSums> sums;
    static XStr discX0;  // computed from the first album's lengths

    cztest::IsolatedEnv env;
    std::string music = env.dir.path + "/music";

    static void SetUpTestSuite()
    {
        const std::string root = tptest::FixtureFolder();
        ASSERT_FALSE(root.empty());
        ref = new Reference;
        for (int i = 1; i <= 3; ++i) {
            ref->wav.push_back(root + "/a" + std::to_string(i) + ".wav");
            ref->flac.push_back(root + "/a" + std::to_string(i) + ".flac");
            ref->samples.push_back(tptest::ReadSamples(ref->wav.back()));
        }
        www = new TempDir;
        database = new PeerProcess;
        database->Start({"/usr/bin/python3", CZ_SOURCE_DIR "/kz/tests/czpeer.py", "--http", www->Path()});
        databasePort = database->WaitReady();
        ASSERT_NE(databasePort, 0);

        XList lengths;
        lengths.Add(470);
        lengths.Add(521);
        discX0 = MakeTrueprintDiscID(lengths).Left(30);
        const AlbumSums s0 = SumsOf(*ref, {0, 1}), s1 = SumsOf(*ref, {0, 1, 2}), s2 = SumsOf(*ref, {1, 2}),
                        s3 = SumsOf(*ref, {0, 2});
        Serve(S(discX0), {{{5, s0.v2[0], s0.frame450[0]}}, {{5, s0.v2[1], s0.frame450[1]}}});
        Serve(kId1, {{{5, s1.v2[0], s1.frame450[0]}},
                     {{5, s1.v2[1], s1.frame450[1]}},
                     {{5, s1.v2[2] + 1, s1.frame450[2]}}});
        Serve(kId2, {{{1, s2.v2[0], s2.frame450[0]}}, {{2, s2.v2[1] ^ 0x100, s2.frame450[1]}}});
        Serve(kId3, {{{3, s3.v1[0], s3.frame450[0]}}, {{3, s3.v1[1], s3.frame450[1]}}});
        sums = {s0, s1, s2, s3};
    }
    static void TearDownTestSuite()
    {
        delete database;
        delete www;
        delete ref;
    }

    void SetUp() override
    {
        ASSERT_TRUE(tptest::Run("mkdir -p '" + env.dir.path + "/appdata/Cadenzio' '" + music + "'"));
        XRegistry::SetString(L"127.0.0.1", L"TP-DatabaseHost");
        XRegistry::SetDWORD(uint32_t(databasePort), L"TP-DatabasePort");
        TrueprintTimeoutMs() = 3000;
    }
    void TearDown() override
    {
        TrueprintOptions() = STTPOptions();
        TrueprintTimeoutMs() = 30000;
    }

    static void Serve(const std::string& id, const std::vector<std::vector<Entry>>& tracks)
    {
        ASSERT_TRUE(tptest::ServeDatabaseFile(www->Path(), id, tracks));
    }

    // An album of reference tracks linked into its own folder (copied when
    // its files are to be written).
    void AddAlbum(std::vector<TFile>& files, const std::string& name, const std::vector<int>& picks, bool flac,
                  bool copy = false, bool numbered = true)
    {
        const std::string folder = music + "/" + name;
        std::filesystem::create_directories(folder);
        for (size_t t = 0; t < picks.size(); ++t) {
            TFile f;
            f.path = folder + "/0" + std::to_string(t + 1) + (flac ? ".flac" : ".wav");
            const std::string& from = (flac ? ref->flac : ref->wav)[size_t(picks[t])];
            if (copy)
                std::filesystem::copy_file(from, f.path);
            else
                std::filesystem::create_symlink(from, f.path);
            f.samples = ref->samples[size_t(picks[t])].size();
            f.tags = {{L"album artist", L"Run"}, {L"album", std::wstring(XStr(name).p)}};
            if (numbered)
                f.tags.push_back({L"track", std::to_wstring(t + 1) + L"/" + std::to_wstring(picks.size())});
            f.stamp = 1000 + files.size();
            files.push_back(f);
        }
    }

    // A file that only the index knows.
    static void AddIndexed(std::vector<TFile>& files, const std::string& path, const std::wstring& album,
                           const wchar_t* track, uint64_t samples, uint32_t rate = 44100)
    {
        TFile f;
        f.path = path;
        f.tags = {{L"album artist", L"Run"}, {L"album", album}};
        if (track)
            f.tags.push_back({L"track", track});
        f.samples = samples;
        f.rate = rate;
        f.stamp = 1000 + files.size();
        files.push_back(f);
    }

    // Albums 0..9, one per category; the server and database files to match.
    // 0 Accurate: FLAC 2 tracks, no server answer (computed identifier).
    // 1 Errors: WAV 3 tracks, the last one's checksum differs.
    // 2 Low: FLAC 2 tracks, confidence 1 and a wrong second track.
    // 3 Version1: WAV 2 tracks matched in the first checksum version.
    // 4 Absent: no database file.
    // 5 NotCD, 6 Incomplete, 7 DiffLen: fail their pre-checks.
    // 8 Unmatched: no track numbers, the answer's lengths match no file.
    // 9 Excluded.
    std::vector<TFile> MakeLibrary()
    {
        std::vector<TFile> files;
        AddAlbum(files, "Accurate", {0, 1}, true);
        AddAlbum(files, "Errors", {0, 1, 2}, false);
        AddAlbum(files, "Low", {1, 2}, true);
        AddAlbum(files, "Version1", {0, 2}, false);
        const std::string m = music;
        AddIndexed(files, m + "/Absent/01.flac", L"Absent", L"1", 470 * F);
        AddIndexed(files, m + "/NotCD/01.flac", L"NotCD", L"1", 470 * F, 48000);
        AddIndexed(files, m + "/Incomplete/01.flac", L"Incomplete", L"1/3", 470 * F);
        AddIndexed(files, m + "/Incomplete/03.flac", L"Incomplete", L"3/3", 470 * F);
        AddIndexed(files, m + "/DiffLen/01.flac", L"DiffLen", L"1", 470 * F + 100);
        AddIndexed(files, m + "/Unmatched/a.flac", L"Unmatched", nullptr, 470 * F);
        AddIndexed(files, m + "/Unmatched/b.flac", L"Unmatched", nullptr, 521 * F);
        AddIndexed(files, m + "/Excluded/01.flac", L"Excluded", L"1", 470 * F);
        return files;
    }
    static std::vector<std::string> FirstAnswers()
    {
        // In the order of the albums to check: 0, 1, 2, 3, 4, 8.
        return {"no", std::string(kId1) + ";470;521;463", std::string(kId2) + ";521;463",
                std::string(kId3) + ";470;463", std::string(kId4) + ";470", std::string(kId8) + ";100;200"};
    }

    static std::string Verified(int track, uint32_t confidence, uint32_t crc, int version)
    {
        char text[160];
        std::snprintf(text, sizeof text, "Track %d: Trueprint Verified Confidence %u, Pressing Offset +0 [TPv%d CRC %08X]",
                      track, confidence, version, crc);
        return text;
    }

    static std::vector<std::string> Lines(const STTPAlbum& a)
    {
        std::vector<std::string> out;
        for (int64_t i = 0; i < a.ResultLines.Count(); ++i)
            out.push_back(S(a.ResultLines[i]));
        return out;
    }

    // Runs the engine on a thread of its own while the test holds the read
    // lock that every decoding worker takes first, so that the workers are
    // all alive together; then cancels or lets them go. The exception text
    // of the run, empty when it returned.
    static std::string RunHeld(clTrueprintCommon& e, XEvent& cancel, bool cancelWhenFull)
    {
        std::unique_lock<std::recursive_mutex> hold(TrueprintReadLock());
        std::string error;
        std::thread run([&] {
            try {
                e.CheckAlbums(100, &cancel);
            } catch (const std::exception& x) {
                error = x.what();
            }
        });
        // A guard against a run that never gets there, not a pause.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (e.PeakWorkers.load() < e.WorkerLimit && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(e.PeakWorkers.load(), e.WorkerLimit);
        if (cancelWhenFull) {
            cancel.Set();
            while (!e.WorkersStopping.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(e.WorkersStopping.load());
        }
        hold.unlock();
        run.join();
        return error;
    }
};

Reference* TrueprintRun::ref = nullptr;
TempDir* TrueprintRun::www = nullptr;
PeerProcess* TrueprintRun::database = nullptr;
int TrueprintRun::databasePort = 0;
std::vector<AlbumSums> TrueprintRun::sums;
XStr TrueprintRun::discX0;

// Every category in one run with four workers alive together; a second run
// takes unchanged files from the result cache without decoding them and
// checks a whole album again when one of its files changed.
TEST_F(TrueprintRun, EveryCategoryThenTheCache)
{
    std::vector<TFile> files = MakeLibrary();
    // The accurate album's files have fingerprints (two records of the
    // fingerprint file); the version-1 album's do not.
    files[0].fingerprint = 0;
    files[1].fingerprint = sizeof(FingerPrint4InOne);
    cztest::WriteFile(S(FingerPrintsPath()), std::string(2 * sizeof(FingerPrint4InOne), '\x11'));
    WriteLibrary(files);
    const XStr excludedFolder(music + "/Excluded/");
    ASSERT_TRUE(SaveIgnoredAlbums(
        XStrList{NormaliseAlbumKeyWithDisc(XStr(L"Run"), XStr(L"Excluded"), 0, excludedFolder.p, L".flac").p}));
    CZPeer peer(R"({"TPLookupTOC": [)" + LookupReply(FirstAnswers()) + "," + LookupReply({"no"}) +
                R"(], "StoreFingerPrint": [{"status": 200, "body": ""}]})");
    ASSERT_NE(peer.port, 0);

    {
        clTrueprintCommonReporter e;
        std::vector<std::pair<int, std::string>> reports;
        e.Callback = [&reports](int percent, const char* text) {
            reports.emplace_back(percent, text ? text : "<null>");
        };
        e.WorkerLimit = 4;
        XEvent cancel;
        ASSERT_EQ(RunHeld(e, cancel, false), "");
        ASSERT_EQ(e.Albums.size(), 10u);

        EXPECT_EQ(Sorted(e.Accurate), (std::vector<uint32_t>{0, 3}));
        EXPECT_EQ(Sorted(e.Errors), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(e.NotPresent, (std::vector<uint32_t>{4}));
        EXPECT_EQ(e.CannotCheck, (std::vector<uint32_t>{5, 6, 7, 8}));
        EXPECT_EQ(e.Excluded, (std::vector<uint32_t>{9}));
        EXPECT_EQ(e.PeakWorkers.load(), 4u);

        const char* verdicts[] = {"",
                                  "",
                                  "",
                                  "",
                                  "Cannot Check: Not In Trueprint",
                                  "Cannot Check: Not Lossless CD Quality",
                                  "Cannot Check: Incomplete Album",
                                  "Cannot Check: Track Different Length Than CD Original",
                                  "Cannot Check: Unable to Match Track Lengths",
                                  ""};
        for (size_t a = 0; a < 10; ++a)
            EXPECT_EQ(S(e.Albums[a].Verdict), verdicts[a]) << a;

        EXPECT_EQ(Lines(e.Albums[0]), (std::vector<std::string>{Verified(1, 5, sums[0].v2[0], 2),
                                                                 Verified(2, 5, sums[0].v2[1], 2)}));
        EXPECT_EQ(S(e.Albums[0].DiscID), S(discX0));
        EXPECT_EQ(Lines(e.Albums[1]), (std::vector<std::string>{Verified(1, 5, sums[1].v2[0], 2),
                                                                 Verified(2, 5, sums[1].v2[1], 2),
                                                                 "Track 3: Track InAccurate"}));
        EXPECT_EQ(e.Albums[1].InaccurateTracks, (std::vector<uint64_t>{3}));
        EXPECT_EQ(S(e.Albums[1].DiscID), kId1);
        // Average confidence 1: the wrong track is not called inaccurate.
        EXPECT_EQ(Lines(e.Albums[2]), (std::vector<std::string>{Verified(1, 1, sums[2].v2[0], 2),
                                                                 "Not Enough Information in Trueprint to Verify"}));
        EXPECT_EQ(e.Albums[2].NotEnoughTracks, (std::vector<uint64_t>{2}));
        EXPECT_EQ(e.Albums[2].AccurateCount, 1u);
        EXPECT_EQ(Lines(e.Albums[3]), (std::vector<std::string>{Verified(1, 3, sums[3].v1[0], 1),
                                                                 Verified(2, 3, sums[3].v1[1], 1)}));
        EXPECT_EQ(S(e.Albums[3].TrackPaths[1]), music + "/Version1/02.wav");

        // Results of albums with an accurate track and enough confidence
        // are cached; the low-confidence album is not.
        std::vector<std::pair<uint32_t, int32_t>> cached;
        for (const STTPResultRecord& r : e.ResultCache.Records)
            cached.emplace_back(r.FileKey, r.Status);
        std::sort(cached.begin(), cached.end());
        EXPECT_EQ(cached, (std::vector<std::pair<uint32_t, int32_t>>{
                              {100, 0}, {101, 0}, {102, 0}, {103, 0}, {104, 1}, {107, 0}, {108, 0}}));

        ASSERT_FALSE(reports.empty());
        const auto checking = std::find(reports.begin(), reports.end(), std::make_pair(0, std::string("Checking with Trueprint")));
        ASSERT_NE(checking, reports.end());
        // One progress report per collected album (the unmatched album is
        // settled without a worker), rising.
        std::vector<int> progress;
        for (auto it = checking + 1; it != reports.end(); ++it) {
            EXPECT_EQ(it->second, "<null>");
            progress.push_back(it->first);
        }
        EXPECT_EQ(progress.size(), 5u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }

    // The fingerprints of the newly verified CD-quality files went to the
    // uploader, which sends them when it drains.
    FingerPrintUploader::Instance().Shutdown();
    const std::vector<std::string> uploads = peer.Bodies("StoreFingerPrint");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].find(S(discX0) + "-1"), std::string::npos);
    EXPECT_NE(uploads[0].find(S(discX0) + "-2"), std::string::npos);
    EXPECT_EQ(uploads[0].find(std::string(kId3) + "-"), std::string::npos);

    // The files of the first two albums go; the first file of the second
    // album has a new stamp.
    for (int i = 0; i < 5; ++i) {
        std::filesystem::remove(files[size_t(i)].path);
        cztest::WriteFile(files[size_t(i)].path, "not audio");
    }
    files[2].stamp += 1;
    WriteLibrary(files);
    clTrueprintCommon e;
    e.WorkerLimit = 2;
    e.CheckAlbums(100, nullptr);
    // Unchanged stamps: the cached results, the files are not read.
    EXPECT_EQ(Sorted(e.Accurate), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(Lines(e.Albums[0]), (std::vector<std::string>{Verified(1, 5, sums[0].v2[0], 2),
                                                             Verified(2, 5, sums[0].v2[1], 2)}));
    // One changed stamp: the whole album is decoded again, and none of its
    // files can be.
    EXPECT_EQ(e.Errors, (std::vector<uint32_t>{2}));
    EXPECT_EQ(Sorted(e.NotPresent), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(e.Albums[1].AccurateCount, 0u);
    EXPECT_FALSE(S(e.Albums[1].Verdict).empty());
    EXPECT_NE(S(e.Albums[1].Verdict), "Cannot Check: Not In Trueprint");
}

// A failed lookup makes every album of its batch a cannot-check album with
// the server's message; albums sorted out before keep their verdicts.
TEST_F(TrueprintRun, FailedLookup)
{
    WriteLibrary(MakeLibrary());
    CZPeer peer(R"({"TPLookupTOC": [{"status": 601, "body": "x"}]})");
    ASSERT_NE(peer.port, 0);
    clTrueprintCommon e;
    e.CheckAlbums(100, nullptr);
    EXPECT_EQ(Sorted(e.CannotCheck), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (uint32_t a : {0u, 1u, 2u, 3u, 4u, 8u, 9u})
        EXPECT_EQ(S(e.Albums[a].Verdict), "Software too old, please update.") << a;
    EXPECT_EQ(S(e.Albums[5].Verdict), "Cannot Check: Not Lossless CD Quality");
    EXPECT_TRUE(e.Accurate.empty() && e.Errors.empty() && e.NotPresent.empty());
    EXPECT_TRUE(e.ResultCache.Records.empty());
}

// A lookup that fails for another reason says what happened in the verdict:
// a server that ends the connection without a word, one whose answer is
// damaged on the way, one that answers with no HTTP at all, one that
// answers with an error status.
TEST_F(TrueprintRun, FailedLookupSaysWhatHappened)
{
    std::vector<TFile> files;
    AddIndexed(files, music + "/Absent/01.flac", L"Absent", L"1", 470 * F);
    WriteLibrary(files);
    const std::string answer = std::string(kId4) + ";470";
    struct Case {
        std::string reply;
        const char* verdict;
    } cases[] = {
        {R"({"fault": "close"})", "The server closed the connection without answering"},
        {R"({"status": 200, "headers": ["CRCList:{crc}"], "body": ")" + answer + R"(", "fault": "badcrc"})",
         "The reply was damaged (its checksum does not match)"},
        {R"({"raw": "<html>Sign in first</html>"})", "The server's answer is no HTTP reply"},
        {R"({"status": 503, "body": "x"})", "Unexpected failure, please try again later [code: 503]."},
    };
    // The server gives the replies in turn, one per run.
    std::string table = R"({"TPLookupTOC": [)";
    for (const Case& c : cases)
        table += std::string(&c == cases ? "" : ",") + c.reply;
    CZPeer peer(table + "]}");
    ASSERT_NE(peer.port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        clTrueprintCommon e;
        e.CheckAlbums(100, nullptr);
        EXPECT_EQ(e.CannotCheck, (std::vector<uint32_t>{0}));
        EXPECT_EQ(S(e.Albums[0].Verdict), c.verdict);
        EXPECT_TRUE(e.TocCache.Records.empty());
    }
    EXPECT_EQ(peer.Bodies("TPLookupTOC").size(), sizeof cases / sizeof cases[0]);
}

// An album whose tags name its disc but whose files have no track numbers is
// mapped by the answer's lengths and verified against the tags' identifier,
// not the server's.
TEST_F(TrueprintRun, IdentifierFromTagsWins)
{
    std::vector<TFile> files;
    AddAlbum(files, "Tagged", {2, 0, 1}, false, false, false);
    for (TFile& f : files)
        f.tags.push_back({L"TrueprintDiscID", std::wstring(XStr(kId1).p) + L"-7"});
    WriteLibrary(files);
    CZPeer peer(R"({"TPLookupTOC": [)" + LookupReply({"003-00000009-00000009-00000009;470;521;463"}) + "]}");
    ASSERT_NE(peer.port, 0);
    clTrueprintCommon e;
    e.CheckAlbums(100, nullptr);
    ASSERT_EQ(e.Errors, (std::vector<uint32_t>{0}));
    EXPECT_EQ(S(e.Albums[0].DiscID), kId1);
    EXPECT_EQ(Lines(e.Albums[0]), (std::vector<std::string>{Verified(1, 5, sums[1].v2[0], 2),
                                                             Verified(2, 5, sums[1].v2[1], 2),
                                                             "Track 3: Track InAccurate"}));
    const std::string folder = music + "/Tagged/";
    EXPECT_EQ(Texts(e.Albums[0].TrackPaths),
              (std::vector<std::string>{folder + "02.wav", folder + "03.wav", folder + "01.wav"}));
}

// A database server that cannot be reached: every album that got as far as
// the download says so, with the server's name.
TEST_F(TrueprintRun, UnreachableDatabaseServer)
{
    WriteLibrary(MakeLibrary());
    XRegistry::SetDWORD(uint32_t(FreeLocalPort()), L"TP-DatabasePort");
    CZPeer peer(R"({"TPLookupTOC": [)" + LookupReply(FirstAnswers()) + "]}");
    ASSERT_NE(peer.port, 0);
    clTrueprintCommon e;
    e.CheckAlbums(100, nullptr);
    // Album 9 (not excluded here) has no answer: its identifier is computed.
    EXPECT_EQ(Sorted(e.NotPresent), (std::vector<uint32_t>{0, 1, 2, 3, 4, 9}));
    for (uint32_t a : e.NotPresent)
        EXPECT_EQ(S(e.Albums[a].Verdict), "Cannot Check: Unable to Connect to 127.0.0.1") << a;
    EXPECT_EQ(S(e.Albums[8].Verdict), "Cannot Check: Unable to Match Track Lengths");
}

// A database server behind a captive portal answers with its sign-in page:
// the album cannot be checked, as when the server cannot be reached, and
// nothing is kept, so that the next check asks nginx again and, given the
// real file then, verifies the album.
TEST_F(TrueprintRun, PortalPageInsteadOfTheDatabaseFile)
{
    std::vector<TFile> files;
    AddAlbum(files, "Accurate", {0, 1}, true);
    WriteLibrary(files);
    TempDir caDir;
    TestCA ca;
    ASSERT_TRUE(ca.Make(caDir.Path()));
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(env.dir.path + "/nginx", ca, ""));
    XRegistry::SetDWORD(uint32_t(nginx.Port()), L"TP-DatabasePort");
    ASSERT_TRUE(tptest::ServeFile(
        nginx.Www(), S(discX0),
        "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>Welcome</body></html>\n"));
    CZPeer peer(R"({"TPLookupTOC": [)" + LookupReply({"no"}) + "]}");
    ASSERT_NE(peer.port, 0);
    {
        clTrueprintCommon e;
        e.CheckAlbums(100, nullptr);
        EXPECT_EQ(e.NotPresent, (std::vector<uint32_t>{0}));
        EXPECT_EQ(S(e.Albums[0].Verdict), "Cannot Check: Unable to Connect to 127.0.0.1");
    }
    ASSERT_TRUE(tptest::ServeDatabaseFile(nginx.Www(), S(discX0),
                                          {{{5, sums[0].v2[0], sums[0].frame450[0]}},
                                           {{5, sums[0].v2[1], sums[0].frame450[1]}}}));
    {
        clTrueprintCommon e;
        e.CheckAlbums(100, nullptr);
        EXPECT_EQ(e.Accurate, (std::vector<uint32_t>{0}));
        EXPECT_TRUE(e.NotPresent.empty());
    }
    // Once nginx has ended, its log holds every request it answered.
    nginx.Stop();
    EXPECT_EQ(tptest::TimesServed(nginx.AccessLog(), S(discX0)), 2u);
}

// 100 albums to check go to the server in two lookups, of 99 and 1.
TEST_F(TrueprintRun, LookupsInBatchesOfNinetyNine)
{
    std::vector<TFile> files;
    for (int a = 0; a < 100; ++a)
        AddIndexed(files, music + "/" + std::to_string(a) + "/1.flac", std::to_wstring(a), L"1",
                   uint64_t(500 + a) * F);
    WriteLibrary(files);
    CZPeer peer(R"({"TPLookupTOC": [{"status": 601, "body": "x"}]})");
    ASSERT_NE(peer.port, 0);
    clTrueprintCommon e;
    e.CheckAlbums(100, nullptr);
    EXPECT_EQ(e.CannotCheck.size(), 100u);
    const std::vector<std::string> bodies = peer.Bodies("TPLookupTOC");
    ASSERT_EQ(bodies.size(), 2u);
    // Lines joined by CR LF, the body ended by one more.
    EXPECT_EQ(std::count(bodies[0].begin(), bodies[0].end(), '\n'), 99);
    EXPECT_EQ(std::count(bodies[1].begin(), bodies[1].end(), '\n'), 1);
}

// Cancelling while four workers decode stops and joins them before "User
// Abort" leaves the run: nothing of the stopped albums is cached or filed.
TEST_F(TrueprintRun, CancelWhileFourWorkersRun)
{
    WriteLibrary(MakeLibrary());
    CZPeer peer(R"({"TPLookupTOC": [)" + LookupReply(FirstAnswers()) + "]}");
    ASSERT_NE(peer.port, 0);
    clTrueprintCommon e;
    e.WorkerLimit = 4;
    XEvent cancel;
    EXPECT_EQ(RunHeld(e, cancel, true), "User Abort");
    EXPECT_TRUE(e.Accurate.empty());
    EXPECT_TRUE(e.Errors.empty());
    EXPECT_TRUE(e.ResultCache.Records.empty());
    EXPECT_FALSE(cztest::Exists(S(e.ResultCache.Path)));
}

// A database server that trickles its file, a byte now and then, does not
// hold a cancelled run: the download ends with the cancel. Left alone the
// reply would take a minute.
TEST_F(TrueprintRun, CancelDuringATricklingDownload)
{
    std::vector<TFile> files;
    AddAlbum(files, "Slow", {0, 1}, true);
    WriteLibrary(files);
    ScriptPeer slow;
    ASSERT_TRUE(slow.Start(R"({"*": [{"status": 200, "body": ")" + std::string(600, 'x') +
                           R"(", "fault": "drip", "drip_ms": 100}]})"));
    XRegistry::SetDWORD(uint32_t(slow.Port()), L"TP-DatabasePort");
    CZPeer peer(R"({"TPLookupTOC": [)" + LookupReply({"no"}) + "]}");
    ASSERT_NE(peer.port, 0);
    clTrueprintCommon e;
    XEvent cancel;
    std::string error;
    std::thread run([&] {
        try {
            e.CheckAlbums(100, &cancel);
        } catch (const std::exception& x) {
            error = x.what();
        }
    });
    // Until the download has begun (a guard, not a pause), then cancel.
    const auto start = std::chrono::steady_clock::now();
    while (slow.Requests().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(slow.Requests().size(), 1u);
    const auto cancelled = std::chrono::steady_clock::now();
    cancel.Set();
    run.join();
    EXPECT_EQ(error, "User Abort");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(20));
    EXPECT_TRUE(e.Accurate.empty() && e.Errors.empty());
}

// A zero-length file in a rip: the album is listed once, in one category.
// Where the album's tags name the disc, the file stands for that disc's
// track: it is too short to verify, and the tracks beside it, which are the
// disc's middle tracks, verify with the database's checksums (the disc's
// first and last tracks are the file's places). Without the disc's
// identifier the lengths, the zero among them, make a disc the database
// does not know.
TEST_F(TrueprintRun, ZeroLengthTrackListedOnceBesideVerifiedNeighbours)
{
    const char* kDisc = "003-00000017-00000017-00000017";
    const AlbumSums& disc = sums[1];  // the reference tracks 1, 2, 3 in order
    Serve(kDisc, {{{5, disc.v2[0], disc.frame450[0]}},
                  {{5, disc.v2[1], disc.frame450[1]}},
                  {{5, disc.v2[2], disc.frame450[2]}}});
    const struct {
        const char* name;
        size_t empty;  // the track whose file is empty
        bool tagged;   // the files name the disc
    } cases[] = {{"First", 0, true}, {"Middle", 1, true}, {"Last", 2, true}, {"Untagged", 2, false}};
    std::vector<TFile> files;
    for (const auto& c : cases) {
        const size_t first = files.size();
        AddAlbum(files, c.name, {0, 1, 2}, true);
        TFile& empty = files[first + c.empty];
        std::filesystem::remove(empty.path);
        ASSERT_TRUE(tptest::Run("sox -n -r 44100 -c 2 -b 16 '" + empty.path + "' trim 0 0"));
        empty.samples = 0;
        if (c.tagged)
            files[first].tags.push_back({L"TrueprintDiscID", std::wstring(XStr(kDisc).p) + L"-1"});
    }
    WriteLibrary(files);
    CZPeer peer(R"({"TPLookupTOC": [)" + LookupReply(std::vector<std::string>(std::size(cases), "no")) + "]}");
    ASSERT_NE(peer.port, 0);
    clTrueprintCommon e;
    e.CheckAlbums(100, nullptr);
    ASSERT_EQ(e.Albums.size(), std::size(cases));
    for (uint32_t a = 0; a < std::size(cases); ++a) {
        const auto& c = cases[a];
        SCOPED_TRACE(c.name);
        size_t listed = 0;
        for (const std::vector<uint32_t>* list : {&e.Accurate, &e.Errors, &e.NotPresent, &e.CannotCheck, &e.Excluded})
            listed += size_t(std::count(list->begin(), list->end(), a));
        EXPECT_EQ(listed, 1u);
        if (!c.tagged) {
            EXPECT_EQ(e.NotPresent, std::vector<uint32_t>{a});
            EXPECT_EQ(S(e.Albums[a].Verdict), "Cannot Check: Not In Trueprint");
            continue;
        }
        std::vector<std::string> lines;
        for (size_t t = 0; t < 3; ++t)
            lines.push_back(t == c.empty ? "Track " + std::to_string(t + 1) + ": Track too short for Trueprint Verification"
                                         : Verified(int(t + 1), 5, disc.v2[t], 2));
        EXPECT_EQ(Lines(e.Albums[a]), lines);
        EXPECT_EQ(std::count(e.Accurate.begin(), e.Accurate.end(), a), 1);
    }
}

// The result tags the queue writes into the files let the next run verify
// the album from its tags without decoding it; clearing removes them again.
TEST_F(TrueprintRun, ResultTagsThroughTheQueueAndTheQuickCheck)
{
    std::vector<TFile> files;
    AddAlbum(files, "Accurate", {0, 1}, true, true);
    WriteLibrary(files);
    CZPeer peer(R"({"TPLookupTOC": [)" + LookupReply({"no"}) + "]}");
    ASSERT_NE(peer.port, 0);
    const auto tagsOf = [&](size_t i) {
        NTag tags;
        EXPECT_TRUE(ReadFileTags(XStr(files[i].path).p, tags));
        return S(tags.GetValue(L"TRUEPRINTRESULT")) + " | " + S(tags.GetValue(L"TRUEPRINTDISCID"));
    };
    const auto metaflac = [&](size_t i) {
        std::string out;
        FILE* p = popen(("metaflac --show-tag=TRUEPRINTRESULT --show-tag=TRUEPRINTDISCID '" + files[i].path + "'").c_str(), "r");
        char buffer[512];
        while (p && fgets(buffer, sizeof buffer, p))
            out += buffer;
        if (p)
            pclose(p);
        return out;
    };
    {
        clTrueprintCommon e;
        e.CheckAlbums(100, nullptr);
        ASSERT_EQ(e.Accurate, (std::vector<uint32_t>{0}));
        WriteTrueprintTags(e, 0);
        ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(60000));
    }
    // One write per file, both tags in it: the queue notes each successful
    // write once in the list of files whose tags the next scan re-reads.
    std::string written;
    for (const char c : cztest::ReadFile(S(OnlyUpdateTagsInFileNamesPath())))
        if (c)
            written += c;
    EXPECT_EQ(written, files[0].path + "\r\n" + files[1].path + "\r\n");

    const std::string result1 = Verified(1, 5, sums[0].v2[0], 2).substr(9);
    const std::string result2 = Verified(2, 5, sums[0].v2[1], 2).substr(9);
    EXPECT_EQ(metaflac(0), "TRUEPRINTRESULT=" + result1 + "\nTRUEPRINTDISCID=" + S(discX0) + "-1\n");
    EXPECT_EQ(tagsOf(1), result2 + " | " + S(discX0) + "-2");
    EXPECT_EQ(tptest::ReadSamples(files[0].path), ref->samples[0]);

    // The next scan would read the tags into the library; no cached results.
    for (size_t i = 0; i < files.size(); ++i) {
        NTag tags;
        ASSERT_TRUE(ReadFileTags(XStr(files[i].path).p, tags));
        files[i].tags.push_back({L"TrueprintResult", tags.GetValue(L"TRUEPRINTRESULT").p});
        files[i].tags.push_back({L"TrueprintDiscID", tags.GetValue(L"TRUEPRINTDISCID").p});
    }
    WriteLibrary(files);
    std::filesystem::remove(S(TPResultCachePath()));
    {
        clTrueprintCommon e;
        e.CheckAlbums(100, nullptr);
        ASSERT_EQ(e.Accurate, (std::vector<uint32_t>{0}));
        EXPECT_EQ(S(e.Albums[0].DiscID), S(discX0));
        char line[120];
        std::vector<std::string> want;
        for (int t = 0; t < 2; ++t) {
            std::snprintf(line, sizeof line, "Track %d: Trueprint Verified Confidence 5 [CRC %08X]", t + 1,
                          sums[0].v2[size_t(t)]);
            want.push_back(line);
        }
        EXPECT_EQ(Lines(e.Albums[0]), want);

        ClearTrueprintTags(e, 0);
        ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(60000));
    }
    EXPECT_EQ(metaflac(0), "");
    EXPECT_EQ(tagsOf(1), " | ");
    EXPECT_EQ(tptest::ReadSamples(files[1].path), ref->samples[1]);
}

} // namespace
