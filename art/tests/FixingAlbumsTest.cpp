// Fixing many albums at once against the scripted Cadenzio server: lookups
// in batches of 100, the row status each kind of reply leaves (wrong CRC,
// error status, missing ids, slow and cut replies, a picture that does not
// decode), the queue of covers bounded at six as the server sees it, covers
// read back by mutagen from every track and the cover file beside them, a
// row's undo, a cover chosen by hand while the same album is being written,
// a full disk that fails one album's row only, and a stop that does not wait
// for a stalled server.
#include "art/tests/ArtTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "art/engine/FixingAlbums.h"
#include "base/tests/TestSupport.h"
#include "kz/server/CZServer.h"
#include "kz/tests/ScriptedCZServer.h"

using namespace arttest;

namespace {

std::string U(const XStr& text)
{
    return std::string(text.UTF8());
}

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Replies of the scripted server's table.
std::string MatchReply(const std::vector<std::pair<int, std::string>>& ids)
{
    std::string body;
    for (const auto& [index, id] : ids)
        body += (body.empty() ? "" : "\\r\\n") + std::to_string(index) + "," + id;
    return R"({"status": 200, "headers": ["CRCList:{crc}"], "body": ")" + body + "\"}";
}

std::string ArtReply(const std::string& picture, const std::string& extra = "")
{
    return R"({"status": 200, "headers": ["CRCArt:{crc}"], "body_hex": ")" + Hex(picture) + "\"" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::string StatusReply(int status)
{
    return "{\"status\": " + std::to_string(status) + "}";
}

std::string Table(const std::vector<std::string>& match, const std::vector<std::string>& art)
{
    auto list = [](const std::vector<std::string>& replies) {
        std::string s;
        for (const std::string& r : replies)
            s += (s.empty() ? "" : ", ") + r;
        return "[" + s + "]";
    };
    return "{\"MatchAlbumsByName\": " + list(match) + ", \"ReturnAlbumArt\": " + list(art) + "}";
}

// The number of albums in each MatchAlbumsByName request body (records of
// index, width, length and the UTF-16 text).
std::vector<int> BatchSizes(const cztest::ScriptedCZServer& server)
{
    std::vector<int> sizes;
    for (const auto& [name, request] : server.LoggedRequests()) {
        if (request.find("CZACTION:MatchAlbumsByName\r\n") == std::string::npos)
            continue;
        const std::string body = request.substr(request.find("\r\n\r\n") + 4);
        int n = 0;
        for (size_t at = 0; at + 12 <= body.size(); ++n) {
            const uint32_t length = uint8_t(body[at + 8]) | uint32_t(uint8_t(body[at + 9])) << 8 |
                                    uint32_t(uint8_t(body[at + 10])) << 16 | uint32_t(uint8_t(body[at + 11])) << 24;
            at += 12 + length;
        }
        sizes.push_back(n);
    }
    return sizes;
}

// One run of the engine over the album art engine's current view, with the
// messages and progress it reports.
struct FixingRun {
    explicit FixingRun(const std::shared_ptr<dlgAlbumArt>& art) : fixing(std::make_unique<dlgFixingAlbums>(art))
    {
        fixing->FillRows();
        fixing->Progress = [this](int percent) {
            std::lock_guard<std::mutex> hold(lock);
            EXPECT_GE(percent, progress);
            progress = percent;
        };
        fixing->Message = [this](const XStr& text, bool finished) {
            std::lock_guard<std::mutex> hold(lock);
            messages.push_back(U(text));
            done = done || finished;
            changed.notify_all();
        };
    }
    bool WaitFinished(int seconds = 60)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(seconds), [this] { return done; });
    }
    std::string Status(int64_t position)
    {
        FixingRowView row;
        EXPECT_TRUE(fixing->GetRow(position, row));
        return U(row.Status);
    }
    FixingRowView Row(int64_t position)
    {
        FixingRowView row;
        EXPECT_TRUE(fixing->GetRow(position, row));
        return row;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
    int progress = 0;
    bool done = false;
    std::unique_ptr<dlgFixingAlbums> fixing;
};

// Lets the test hold the write thread inside a write.
struct WriteGate {
    std::mutex lock;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
    void Hold(dlgFixingAlbums& fixing, const std::shared_ptr<dlgAlbumArt>& art)
    {
        fixing.WriteCover = [this, art](const XMem& cover, int64_t album) {
            {
                std::unique_lock<std::mutex> hold(lock);
                ++entered;
                cv.notify_all();
                cv.wait(hold, [this] { return open; });
            }
            return art->ApplyArtToAlbum(cover, album);
        };
    }
    bool WaitEntered(int count)
    {
        std::unique_lock<std::mutex> hold(lock);
        return cv.wait_for(hold, std::chrono::seconds(60), [&] { return entered >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        cv.notify_all();
    }
};

bool WaitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 6000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class FixingAlbums : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = profile.dir.path;
        blue = Picture(scratch, 640, 640, "blue");
        SetOption(L"Art-NoUndo", 0u);
        SetOption(L"Art-Export", L"Folder.jpg");
    }
    void TearDown() override
    {
        SetFixingFetchRetry(0, 0);
        SetOption(L"Art-NoUndo", 0u);
        SetOption(L"Art-Export", L"");
    }
    // The album art engine over the tracks, viewing all albums.
    std::shared_ptr<dlgAlbumArt> Load(const std::vector<Track>& tracks)
    {
        WriteDatabase(tracks);
        auto art = std::make_shared<dlgAlbumArt>();
        XStr complaint;
        EXPECT_TRUE(art->ProcessAlbums(nullptr, complaint)) << U(complaint);
        art->FilterAlbums(kShowAll, 0, XStr());
        return art;
    }
    static Track T(const std::string& path, const std::string& artist, const std::string& album,
                   const std::string& cover = "")
    {
        Track t;
        t.Path = path;
        t.Listed = !path.empty();
        t.Tags = {{L"artist", W(artist).p}, {L"album", W(album).p}};
        if (!cover.empty()) {
            t.Cover = cover;
            t.MainArt = MainArtText(ToMem(cover)).p;
        }
        return t;
    }
    std::string PictureSize(const std::string& bytes)
    {
        int w = 0, h = 0;
        GetArtImageSize(ToMem(bytes), &w, &h);
        return std::to_string(w) + " x " + std::to_string(h);
    }

    Profile profile;
    std::string scratch, blue;
};

// 250 albums without files: three lookups of 99 (one album's cover is wide
// enough already), 100 and 50 albums, and what each reply leaves in its row.
TEST_F(FixingAlbums, BatchesAndTheStatusEachReplyLeaves)
{
    SetFixingFetchRetry(2, 1);
    std::vector<Track> tracks;
    const std::string wide = Picture(scratch, 1000, 1000, "green");
    for (int i = 0; i < 250; ++i) {
        char artist[32];
        snprintf(artist, sizeof artist, "Artist %03d", i);
        tracks.push_back(T("", artist, "Album", i == 7 ? wide : ""));
    }
    auto art = Load(tracks);
    ASSERT_EQ(art->ViewCount(), 250);

    const std::string bad = "this is no picture at all";
    cztest::ScriptedCZServer server(Table(
        {MatchReply({{0, "A0"}, {1, "A1"}, {2, "A2"}, {3, "A3"}, {4, "A4"}, {5, "A5"}}), StatusReply(500),
         MatchReply({{49, "C49"}})},
        {ArtReply(blue),                                                 // row 0
         ArtReply(blue, R"("fault": "badcrc")"), ArtReply(blue, R"("fault": "badcrc")"),  // row 1
         StatusReply(500), StatusReply(500),                             // row 2
         ArtReply(blue, R"("fault": "cut")"), ArtReply(blue, R"("fault": "cut")"),  // row 3
         ArtReply(blue, R"("delay_ms": 300)"),                           // row 4
         ArtReply(bad),                                                  // row 5
         ArtReply(blue)}));                                              // row 249
    ASSERT_NE(server.port, 0);

    FixingRun run(art);
    ASSERT_EQ(run.fixing->RowCount(), 250);
    run.fixing->Start();
    ASSERT_TRUE(run.WaitFinished());
    run.fixing->Stop();

    EXPECT_EQ(BatchSizes(server), (std::vector<int>{99, 100, 50}));
    EXPECT_EQ(server.CountRequests("ReturnAlbumArt"), 10u);
    EXPECT_EQ(server.MaxPending(), 1) << "covers are fetched one at a time";
    for (const auto& [name, request] : server.LoggedRequests())
        if (request.find("CZACTION:ReturnAlbumArt\r\n") != std::string::npos)
            EXPECT_NE(request.find("\r\nReqArtWidth:1000\r\n"), std::string::npos);

    const std::string written = U(MainArtText(ToMem(blue)));
    const std::string serverError = "Unexpected failure, please try again later [code: 500].";
    struct Case {
        int64_t row;
        std::string status;
        bool fixed;
    } cases[] = {
        {0, written, true},           {1, "No Match", false},    {2, serverError, false},
        {3, "No Match", false},       {4, written, true},        {5, "No Match", false},
        {6, "No Match", false},       {7, "Existing Ok", false}, {8, "No Match", false},
        {100, serverError, false},    {199, serverError, false}, {200, "No Match", false},
        {249, written, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const FixingRowView row = run.Row(c.row);
        EXPECT_EQ(U(row.Status), c.status);
        EXPECT_EQ(row.Fixed, c.fixed);
        EXPECT_TRUE(row.Searched);
        EXPECT_EQ(row.NewThumbnail.size != 0, c.fixed) << "nothing but a written cover shows as new";
        char artist[32];
        snprintf(artist, sizeof artist, "Artist %03d", int(c.row));
        EXPECT_EQ(U(row.Artist), artist);
    }
    XList expected;
    for (int64_t p : {0, 4, 249})
        expected.Add(uint64_t(art->ViewAlbumAt(p)));
    const XList changed = run.fixing->ChangedAlbums();
    ASSERT_EQ(changed.Count(), 3);
    for (int64_t i = 0; i < 3; ++i)
        EXPECT_TRUE(changed.Find(expected.Items[i]));
    EXPECT_EQ(run.messages, (std::vector<std::string>{"Applying Fixes, Please Wait...", "Fixed 3 Albums"}));
    EXPECT_EQ(run.progress, 100);
    ArtAlbumRow unreadable;
    ASSERT_TRUE(art->GetAlbumRow(art->ViewAlbumAt(5), unreadable));
    EXPECT_TRUE(unreadable.MainArt.IsEmpty()) << "the picture that does not decode was not applied";

    // Changed rows are told once.
    std::vector<int64_t> positions;
    run.fixing->GetChangedRows(positions);
    EXPECT_EQ(positions.size(), 250u);
    run.fixing->GetChangedRows(positions);
    EXPECT_TRUE(positions.empty());
}

// With the write thread held inside its first write, the search fetches six
// covers and then waits: the server sees six requests for pictures, and the
// rest once the writes go on.
TEST_F(FixingAlbums, AtMostSixCoversWaitForTheWriter)
{
    std::vector<Track> tracks;
    std::vector<std::pair<int, std::string>> ids;
    for (int i = 0; i < 10; ++i) {
        tracks.push_back(T("", "Artist " + std::to_string(i), "Album"));
        ids.emplace_back(i, "ID" + std::to_string(i));
    }
    auto art = Load(tracks);
    cztest::ScriptedCZServer server(Table({MatchReply(ids)}, {ArtReply(blue)}));
    FixingRun run(art);
    WriteGate gate;
    gate.Hold(*run.fixing, art);
    std::mutex lock;
    std::condition_variable cv;
    bool full = false;
    run.fixing->QueueFull = [&] {
        std::lock_guard<std::mutex> hold(lock);
        full = true;
        cv.notify_all();
    };
    run.fixing->Start();
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(60), [&] { return full; }));
    }
    EXPECT_EQ(server.CountRequests("ReturnAlbumArt"), size_t(kFixingMaxPending));
    EXPECT_EQ(run.fixing->Pending(), kFixingMaxPending);
    gate.Open();
    ASSERT_TRUE(run.WaitFinished());
    EXPECT_EQ(server.CountRequests("ReturnAlbumArt"), 10u);
    EXPECT_EQ(run.fixing->Pending(), 0);
    EXPECT_EQ(run.messages.back(), "Fixed 10 Albums");
}

// Real tracks: the new cover in every track (read back by mutagen) and in
// "Folder.jpg" beside them; the undo of one row brings back the pictures
// and the cover file that were there before, and that album no longer
// counts as changed.
TEST_F(FixingAlbums, CoversInEveryTrackAndTheirUndo)
{
    const std::string music = profile.Music();
    ASSERT_TRUE(scantest::Picture(scratch + "/old.jpg", 300, 300, "red"));
    const std::string old = cztest::ReadFile(scratch + "/old.jpg");
    const std::string a1 = music + "a/1.flac", a2 = music + "a/2.flac", b1 = music + "b/1.flac";
    ASSERT_TRUE(MakeFlac(a1, {{"ALBUM", "Ay"}}, {{3, scratch + "/old.jpg"}}));
    ASSERT_TRUE(MakeFlac(a2, {{"ALBUM", "Ay"}}, {{3, scratch + "/old.jpg"}}));
    ASSERT_TRUE(MakeFlac(b1, {{"ALBUM", "Bee"}}));
    cztest::WriteFile(music + "a/Folder.jpg", old);
    const auto beforeA = PicturesOf(a1);
    ASSERT_EQ(beforeA.size(), 1u);

    auto art = Load({T(a1, "Ann", "Ay", old), T(a2, "Ann", "Ay", old), T(b1, "Bob", "Bee")});
    ASSERT_EQ(art->ViewCount(), 2);
    cztest::ScriptedCZServer server(Table({MatchReply({{0, "A"}, {1, "B"}})}, {ArtReply(blue)}));
    FixingRun run(art);
    EXPECT_EQ(run.Status(0), "Processing...");
    EXPECT_EQ(run.Row(0).TrackPaths.Count(), 2);
    EXPECT_NE(run.Row(0).OldThumbnail.size, 0u);
    run.fixing->Start();
    ASSERT_TRUE(run.WaitFinished());
    EXPECT_EQ(run.messages.back(), "Fixed 2 Albums");

    for (const std::string& folder : {music + "a/", music + "b/"}) {
        const std::string cover = cztest::ReadFile(folder + "Folder.jpg");
        EXPECT_EQ(PictureSize(cover), "640 x 640");
        for (const std::string& track : {folder + "1.flac", folder + "2.flac"})
            if (cztest::Exists(track))
                EXPECT_EQ(PicturesOf(track), (std::vector<std::pair<int, std::string>>{{3, Digest(cover)}})) << track;
    }
    EXPECT_EQ(run.fixing->ChangedAlbums().Count(), 2);

    ASSERT_TRUE(run.fixing->UndoFix(0));
    EXPECT_EQ(PicturesOf(a1), beforeA);
    EXPECT_EQ(PicturesOf(a2), beforeA);
    EXPECT_EQ(Digest(cztest::ReadFile(music + "a/Folder.jpg")), Digest(old));
    const FixingRowView undone = run.Row(0);
    EXPECT_FALSE(undone.Fixed);
    EXPECT_TRUE(undone.Searched);
    EXPECT_EQ(U(undone.Status), U(MainArtText(ToMem(blue)))) << "the status stays";
    const XList changed = run.fixing->ChangedAlbums();
    ASSERT_EQ(changed.Count(), 1);
    EXPECT_EQ(int64_t(changed.Items[0]), art->ViewAlbumAt(1));
    run.fixing->Stop();
}

// A cover chosen by hand while the search's cover for the same album is
// being written, and one chosen for an album whose search cover still waits
// in the queue: both albums end with the hand-picked covers, and the queue
// drains so the final message comes.
TEST_F(FixingAlbums, AHandPickDuringTheWriteEndsWithTheHandPickedCover)
{
    const std::string music = profile.Music();
    const std::string a = music + "a/1.flac", b = music + "b/1.flac";
    ASSERT_TRUE(MakeFlac(a, {{"ALBUM", "Ay"}}));
    ASSERT_TRUE(MakeFlac(b, {{"ALBUM", "Bee"}}));
    auto art = Load({T(a, "Ann", "Ay"), T(b, "Bob", "Bee")});
    cztest::ScriptedCZServer server(Table({MatchReply({{0, "A"}, {1, "B"}})}, {ArtReply(blue)}));
    FixingRun run(art);
    WriteGate gate;
    gate.Hold(*run.fixing, art);
    run.fixing->Start();
    ASSERT_TRUE(gate.WaitEntered(1));
    ASSERT_TRUE(WaitFor([&] { return run.Status(1).find(", Writing...") != std::string::npos; }));

    const std::string white = Picture(scratch, 320, 320, "white"), grey = Picture(scratch, 200, 200, "grey");
    EXPECT_TRUE(run.fixing->SetRowArt(0, ToMem(white)));
    EXPECT_TRUE(run.fixing->SetRowArt(1, ToMem(grey)));
    EXPECT_FALSE(run.fixing->SetRowArt(1, ToMem("not a picture")));
    EXPECT_FALSE(run.fixing->SetRowArt(2, ToMem(grey)));
    // The cover being written, and one queued cover per row.
    EXPECT_EQ(run.fixing->Pending(), 3);
    gate.Open();
    ASSERT_TRUE(run.WaitFinished());
    EXPECT_EQ(run.messages.back(), "Fixed 2 Albums");
    EXPECT_EQ(run.fixing->Pending(), 0);
    run.fixing->Stop();

    const struct {
        std::string track, size;
    } cases[] = {{a, "320 x 320"}, {b, "200 x 200"}};
    for (int64_t i = 0; i < 2; ++i) {
        const std::string folder = scantest::Folder(cases[i].track) + "/";
        const std::string cover = cztest::ReadFile(folder + "Folder.jpg");
        EXPECT_EQ(PictureSize(cover), cases[i].size);
        EXPECT_EQ(PicturesOf(cases[i].track), (std::vector<std::pair<int, std::string>>{{3, Digest(cover)}}));
        const FixingRowView row = run.Row(i);
        EXPECT_TRUE(row.Fixed);
        EXPECT_EQ(U(row.Status).rfind(cases[i].size + ", ", 0), 0u) << U(row.Status);
        EXPECT_EQ(U(row.Status).find("Writing"), std::string::npos);
    }
}

// A cover chosen by hand while the search still fetches the album's cover:
// the late search cover is dropped and the hand-picked one stays.
TEST_F(FixingAlbums, ALateSearchCoverLeavesAHandPickAlone)
{
    const std::string track = profile.Music() + "a/1.flac";
    ASSERT_TRUE(MakeFlac(track, {{"ALBUM", "Ay"}}));
    auto art = Load({T(track, "Ann", "Ay")});
    cztest::ScriptedCZServer server(
        Table({MatchReply({{0, "A"}})}, {ArtReply(blue, R"("delay_ms": 3000)")}));
    FixingRun run(art);
    run.fixing->Start();
    ASSERT_TRUE(WaitFor([&] { return server.CountRequests("ReturnAlbumArt") == 1; }));
    const std::string grey = Picture(scratch, 200, 200, "grey");
    EXPECT_TRUE(run.fixing->SetRowArt(0, ToMem(grey)));
    ASSERT_TRUE(run.WaitFinished());
    run.fixing->Stop();
    const std::string cover = cztest::ReadFile(profile.Music() + "a/Folder.jpg");
    EXPECT_EQ(PictureSize(cover), "200 x 200");
    EXPECT_EQ(PicturesOf(track), (std::vector<std::pair<int, std::string>>{{3, Digest(cover)}}));
    EXPECT_EQ(run.Status(0).rfind("200 x 200, ", 0), 0u) << run.Status(0);
}

// A disk that fills up during one album's write (a file size limit in a
// child process): that row reads "Error Writing File" and shows no new
// cover, its track is as it was, and the album list keeps it without art;
// the other album is fixed.
TEST_F(FixingAlbums, AFullDiskFailsThatRowOnly)
{
    SetOption(L"Art-NoUndo", 1u);
    SetOption(L"Art-Export", L"(no export)");
    const std::string music = profile.Music();
    const std::string small = music + "small/1.flac", large = music + "large/1.flac";
    ASSERT_TRUE(MakeFlac(small, {{"ALBUM", "Small"}}));
    ASSERT_TRUE(libtest::Run("mkdir -p " + Q(music + "large") + " && sox -q -R -n -r 44100 -c 2 -b 16 " + Q(large) +
                             " synth 4 whitenoise gain -6"));
    const std::string largeBefore = cztest::ReadFile(large);
    const uint64_t limit = cztest::ReadFile(small).size() + 256 * 1024;
    ASSERT_GT(largeBefore.size(), limit);
    auto art = Load({T(small, "Ann", "Small"), T(large, "Bob", "Large")});
    ASSERT_EQ(art->ViewCount(), 2);
    const int64_t smallAlbum = art->ViewAlbumAt(0), largeAlbum = art->ViewAlbumAt(1);
    cztest::ScriptedCZServer server(Table({MatchReply({{0, "S"}, {1, "L"}})}, {ArtReply(blue)}));

    const int failed = cztest::InChildOnFullDisk(limit, [&] {
        FixingRun run(art);
        run.fixing->Start();
        if (!run.WaitFinished())
            return 99;
        run.fixing->Stop();
        int bits = 0;
        const FixingRowView bad = run.Row(1), good = run.Row(0);
        bits |= U(bad.Status) == "Error Writing File" ? 0 : 1;
        bits |= bad.NewThumbnail.size == 0 && !bad.Fixed ? 0 : 2;
        bits |= good.Fixed && U(good.Status).rfind("640 x 640, ", 0) == 0 ? 0 : 4;
        const XList changed = run.fixing->ChangedAlbums();
        bits |= changed.Count() == 1 && int64_t(changed.Items[0]) == smallAlbum ? 0 : 8;
        ArtAlbumRow row;
        bits |= art->GetAlbumRow(largeAlbum, row) && row.MainArt.IsEmpty() && row.Thumbnail.size == 0 ? 0 : 16;
        art->ReturnFromFixing(changed, kShowWithoutArt);
        bits |= art->CategoryCount(kShowWithoutArt) == 1 ? 0 : 32;
        bits |= run.messages.back() == "Fixed 1 Album" ? 0 : 64;
        return bits;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Digest(cztest::ReadFile(large)), Digest(largeBefore));
    EXPECT_EQ(PicturesOf(small).size(), 1u);
}

// A stop while the server stalls a picture request ends the request at once
// rather than after the receive time-out, and sends no final message.
TEST_F(FixingAlbums, StopDoesNotWaitForAStalledServer)
{
    auto art = Load({T("", "Ann", "Ay")});
    cztest::ScriptedCZServer server(
        Table({MatchReply({{0, "A"}})}, {ArtReply(blue, R"("fault": "stall", "stall_seconds": 30)")}));
    CZServerConfig().ReceiveTimeoutMs = 60000;
    FixingRun run(art);
    run.fixing->Start();
    ASSERT_TRUE(WaitFor([&] { return server.CountRequests("ReturnAlbumArt") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    run.fixing->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(run.Status(0), "Processing...");
}

}  // namespace
