// The album art chooser's logic and the scanning dialog's, over the fake
// toolkit with its virtual clock: candidates in merit order from a scripted
// lookup, replies of a replaced lookup dropped, one search a second after
// the last keystroke, a pick of the very cover clicked, the choice reported
// to the server only when it may be, a lookup that could not connect, sort
// by size, saving, the artwork window's texts; the scanner names, files (one
// too large to be read), and a dialog that ends once.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "art/lookup/tests/LookupTestSupport.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "ui/chooser/ChooseAlbumArt.h"
#include "ui/chooser/ShowArtwork.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/scan/ScanPictureDialog.h"
#include "ui/tests/TestPanels.h"
#include "ui/tests/UiTestFixture.h"

namespace {

using lookuptest::Jpeg;

// A real PNG of one gray bit per pixel: tiny however many pixels it has.
std::string BitPng(uint32_t w, uint32_t h)
{
    // Builds the uncompressed scanlines: each row is one filter byte plus its pixels packed eight
    // to a byte, so a 600 pixel row takes 1 + 75 bytes. All zeros means no row filter and black
    // pixels, which is why even millions of them deflate to a few KB.
    std::string raw;
    const size_t row = 1 + (w + 7) / 8;
    raw.assign(row * h, '\0');
    // compressBound gives the worst-case length; compress2 then writes the real length back into
    // packedSize, and the resize below cuts off the unused tail.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
              uLong(raw.size()), 9);
    packed.resize(packedSize);
    // A PNG chunk is the big-endian length of the data alone, the four-letter type, the data, and
    // a CRC over type and data but not the length. IEND therefore has length 0 and still a CRC
    // over its four letters.
    auto chunk = [](std::string& out, const char* type, const std::string& data) {
        lookuptest::BE32(out, uint32_t(data.size()));
        std::string body = std::string(type) + data;
        out += body;
        lookuptest::BE32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    std::string ihdr;
    lookuptest::BE32(ihdr, w);
    lookuptest::BE32(ihdr, h);
    // Bit depth 1, then gray color type and the default compression, filter and interlace methods.
    // The explicit length 5 is needed because the literal holds NUL bytes; without it the string
    // would end after the first byte.
    ihdr += std::string("\x01\x00\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1A\n";
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

// A file that cannot be opened reads as an empty string, so a test may poll a path until its
// content is the one it expects.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The chooser under test with a fake view. The artwork window is replaced by a list, so that a
// view command can be checked by the candidate it passed on.
class TestChooser : public DiscGrabChooseAlbumArt {
public:
    static std::shared_ptr<TestChooser> Make() { return std::shared_ptr<TestChooser>(new TestChooser); }
    czui::UiView* view() override { return &mView; }
    // Gives the labels in grid order, so one comparison checks both which candidates are there and
    // how they are sorted.
    std::vector<std::string> Labels() const
    {
        std::vector<std::string> out;
        for (const auto& c : currentItems())
            out.push_back(c->label);
        return out;
    }
    std::vector<ChooserCandidate> shown;

protected:
    void showArtwork(const ChooserCandidate& c) override { shown.push_back(c); }

private:
    czui::fake::FakeView mView{"chooser"};
};

// A lookup the test answers by hand.
struct ScriptedLookup {
    ArtReplyCallback reply;
    ArtCompletionCallback done;
    std::string search, match;
    std::shared_ptr<XEvent> abort;

    // Runs the reply callback on the calling thread, which lets a test play a search thread. The
    // tests run the UI loop afterwards, before they look at the grid.
    void Reply(const std::string& bytes, const std::string& label, int merit, const std::string& url = "")
    {
        auto r = std::make_shared<STAALookupReply>();
        r->image.Set(bytes.data(), bytes.size());
        r->image.size = bytes.size();
        r->label = XStr(label);
        r->URL = XStr(url);
        r->merit = merit;
        reply(r);
    }
    // Ends the lookup. Until a test calls this the chooser counts the search as running, with its
    // progress showing.
    void Done(bool couldNotConnect = false)
    {
        STAALookupEnd end;
        end.couldNotConnect = couldNotConnect;
        done(end);
    }
};

class Chooser : public FakeUiTest {
protected:
    // The offline setting lives in the registry and outlasts a test, so it is removed both before
    // and after each one; a case that sets it cannot change the next.
    void SetUp() override { XRegistry::DeleteValue(L"NoInternetForSN"); }
    void TearDown() override { XRegistry::DeleteValue(L"NoInternetForSN"); }

    // A chooser shown in a host over panel A, its lookups scripted.
    std::shared_ptr<TestChooser> Open(const std::string& album, const std::string& artist,
                                      std::vector<ChooserCandidate> existing = {})
    {
        // A further Open replaces host and parent, while lookups, reports and codes keep growing.
        // Tests that open several choosers therefore index lookups by order of opening or use
        // back(), and clear the other two themselves.
        host = SNCPanelHostBase::newWindow();
        parent = std::make_shared<TestPanel>("A", &ui.log);
        host->setCurrentPanel(parent);
        auto c = TestChooser::Make();
        // Captures the callbacks instead of searching. It has to be installed before the chooser
        // begins, since the first lookup has already been started when Open returns.
        c->setLookupStarter([this](ArtReplyCallback r, ArtCompletionCallback d, STAALookupArg, const XStr& s,
                                   const XStr& m, std::shared_ptr<XEvent> e) {
            lookups.push_back({std::move(r), std::move(d), s.UTF8(), m.UTF8(), std::move(e)});
        });
        c->setSelectionReporter([this](uint32_t w, uint32_t h, const XStr& url, const XStr& match) {
            reports.push_back(std::to_string(w) + "x" + std::to_string(h) + " " + url.UTF8() + " " + match.UTF8());
        });
        c->setHost(host);
        c->setAlbum(album, artist, "match-text");
        c->setForcedItems(std::move(existing));
        // Collects each completion code, 1 for a pick and 0 for a cancel. A list rather than a
        // single value makes a second completion visible.
        c->beginWithCompletionHandler([this](int code) { codes.push_back(code); });
        return c;
    }

    std::shared_ptr<SNCPanelHostBase> host;
    std::shared_ptr<TestPanel> parent;
    std::vector<ScriptedLookup> lookups;
    std::vector<std::string> reports;
    std::vector<int> codes;
};

}  // namespace

// Artists that stand for a compilation are left out of the search text, whatever their case or
// surrounding blanks. Otherwise a trailing ", The" moves to the front: " Beatles, The " is
// trimmed, becomes "The Beatles" and is joined to the album as "The Beatles - Blue".
TEST(ChooserText, SearchTextOfAlbumAndArtist)
{
    const struct {
        const char *album, *artist, *want;
    } cases[] = {
        {"Blue", "Various Artists", "Blue"},
        {"Blue", "VA", "Blue"},
        {"Blue", " compilation ", "Blue"},
        {" Blue ", " Beatles, The ", "The Beatles - Blue"},
        {"Blue", "Beatles, THE", "The Beatles - Blue"},
        {"Blue", "", "Blue"},
        {"Blue", "Ann Lee", "Ann Lee - Blue"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooserSearchText(c.album, c.artist), c.want) << c.album << " / " << c.artist;
}

TEST(ChooserText, CandidateSizesLabelsAndDecodingCaps)
{
    // 640 x 480 sorts as 480; the sub-label names size and bytes.
    ChooserCandidate c = MakeChooserCandidate(Jpeg(640, 480, 2048), "iTunes", std::nullopt, "", 2);
    EXPECT_EQ(c->Width, 640);
    EXPECT_EQ(c->Height, 480);
    EXPECT_EQ(c->size(), 480);
    EXPECT_EQ(c->subLabel(), "640 x 480, 2 KB");
    // A sub-label given by the caller takes the place of the computed size text.
    EXPECT_EQ(MakeChooserCandidate(Jpeg(10, 10), "x", std::string("Front Cover"), "", -1)->subLabel(), "Front Cover");

    // A picture is decoded and reduced for the grid when it is made...
    ChooserCandidate small = MakeChooserCandidate(BitPng(600, 300), "web", std::nullopt, "", 3);
    ASSERT_NE(small->thumbnail, nullptr);
    // The 2:1 shape is kept: the longer side is brought to kThumbnailPixels and the other to half
    // of that.
    EXPECT_EQ(small->thumbnail->Width(), DiscGrabChooseAlbumArtData::kThumbnailPixels);
    EXPECT_EQ(small->thumbnail->Height(), DiscGrabChooseAlbumArtData::kThumbnailPixels / 2);
    // ...but not one over the online search's pixel cap, though it is a
    // valid picture (a few KB holding 67 million pixels).
    ChooserCandidate huge = MakeChooserCandidate(BitPng(8200, 8200), "web", std::nullopt, "", 3);
    // The dimensions are still known without a decoded picture. 8200 x 8200 is 67,240,000 pixels,
    // and at one bit each about 8.4 MB of scanlines before compression.
    EXPECT_EQ(huge->Width, 8200);
    EXPECT_EQ(huge->thumbnail, nullptr);
}

TEST(ChooserText, ArtworkWindowInfoLines)
{
    SNCShowArtworkArg bytesOnly;
    bytesOnly.bytes = Jpeg(300, 200, 2048);
    // From bytes alone this fills in both the decoded element and the info lines: the dimensions
    // first, then size and format.
    CompleteShowArtworkArg(bytesOnly);
    ASSERT_NE(bytesOnly.elem, nullptr);
    ASSERT_TRUE(bytesOnly.infoLines);
    EXPECT_EQ(*bytesOnly.infoLines, (std::vector<std::string>{"300 x 200", "2 KB  (JPEG)"}));
    EXPECT_TRUE(ShowArtworkHasLabel(bytesOnly));

    SNCShowArtworkArg withSource;
    withSource.bytes = Jpeg(300, 200, 2048);
    withSource.sourceURL = "pics.example/a.jpg";
    CompleteShowArtworkArg(withSource);
    ASSERT_EQ(withSource.infoLines->size(), 3u);
    EXPECT_EQ((*withSource.infoLines)[2], "http://pics.example/a.jpg");
    // Starts from an empty argument, so that only the address is left to describe. The result is
    // then a single line, with no size lines for a picture that is not there.
    withSource = {};
    withSource.sourceURL = "https://pics.example/a.jpg";
    CompleteShowArtworkArg(withSource);
    EXPECT_EQ(*withSource.infoLines, (std::vector<std::string>{"https://pics.example/a.jpg"}));

    SNCShowArtworkArg imageOnly;
    imageOnly.image = KZImage::imageWithSizeInPixels({20, 20});
    CompleteShowArtworkArg(imageOnly);
    // A bare image has neither bytes nor an address to tell of, so the lines stay unset and the
    // window has no label.
    EXPECT_FALSE(imageOnly.infoLines);
    EXPECT_FALSE(ShowArtworkHasLabel(imageOnly));
}

TEST_F(Chooser, CandidatesInMeritOrderWithTheirCounts)
{
    auto existing = MakeChooserCandidate(Jpeg(200, 200), "Current Art", std::nullopt, "", kArtMeritHeld);
    auto c = Open("Blue", "Ann Lee", {existing});
    EXPECT_EQ(host->currentPanel(), c);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].search, "Ann Lee - Blue");
    EXPECT_EQ(lookups[0].match, "match-text");
    EXPECT_EQ(c->statusText(), "Requesting Art...");
    EXPECT_TRUE(c->progressVisible());
    EXPECT_EQ(c->Labels(), (std::vector<std::string>{"Current Art"}));

    // Replies come from the search's threads in any order.
    std::thread([&] {
        // The thread is joined at once, so the replies arrive in this fixed order, which is not
        // merit order. The two Discogs replies share one merit and must stay in order of arrival.
        lookups[0].Reply(Jpeg(400, 400), "web", kArtMeritWeb, "http://127.0.0.1/w.jpg");
        lookups[0].Reply(Jpeg(500, 500), "discogs-1", kArtMeritDiscogs, "http://127.0.0.1/d1.jpg");
        lookups[0].Reply(Jpeg(600, 600), "itunes", kArtMeritITunes, "http://127.0.0.1/i.jpg");
        lookups[0].Reply(Jpeg(700, 700), "server", kArtMeritServer, "http://127.0.0.1/s.jpg");
        lookups[0].Reply(Jpeg(800, 800), "discogs-2", kArtMeritDiscogs, "http://127.0.0.1/d2.jpg");
    }).join();
    // Replies sent from another thread reach the grid through the UI loop, so the loop has to run
    // before the candidates can be counted: five replies and the existing one.
    ASSERT_TRUE(ui.RunUntil([&] { return c->currentItems().size() == 6; }));
    EXPECT_EQ(c->Labels(), (std::vector<std::string>{"Current Art", "discogs-1", "discogs-2", "server", "itunes",
                                                     "web"}));
    // The count takes in the caller's own picture, here and in the final text.
    EXPECT_EQ(c->statusText(), "Reading Art 6...");
    lookups[0].Done();
    ui.Drain();
    EXPECT_EQ(c->statusText(), "6 Covers Found");
    EXPECT_FALSE(c->progressVisible());

    // Largest first: 800, 700, ..., the existing 200 last.
    c->onSort();
    EXPECT_EQ(c->Labels(), (std::vector<std::string>{"discogs-2", "server", "itunes", "discogs-1", "web",
                                                     "Current Art"}));
    // Indexes follow the order now shown: after the sort, entry 1 is the 700 pixel "server" cover,
    // while in merit order it was "discogs-1".
    c->onMenuView(c->candidateAt(1));
    ASSERT_EQ(c->shown.size(), 1u);
    EXPECT_EQ(c->shown[0]->label, "server");
}

TEST_F(Chooser, StatusWithNothingFoundAndWithoutAPattern)
{
    auto one = Open("Blue", "Ann Lee",
                    {MakeChooserCandidate(Jpeg(200, 200), "Current Art", std::nullopt, "", kArtMeritHeld)});
    lookups[0].Done();
    ui.Drain();
    EXPECT_EQ(one->statusText(), "1 Cover Found");

    auto none = Open("Blue", "Ann Lee");
    lookups[1].Done();
    ui.Drain();
    EXPECT_EQ(none->statusText(), "No Art Found");

    // No source could connect: said so, also beside the caller's own picture.
    auto offline = Open("Blue", "Ann Lee",
                        {MakeChooserCandidate(Jpeg(200, 200), "Existing Art", std::nullopt, "", kArtMeritHeld)});
    // The flag decides the text even though one candidate is in the grid; with a plain Done the
    // same grid reads "1 Cover Found".
    lookups[2].Done(true);
    ui.Drain();
    EXPECT_EQ(offline->statusText(), "Could not connect");
    EXPECT_FALSE(offline->progressVisible());

    // With no search text no lookup is started at all, so the count stays at the three from above
    // and there is no progress to show.
    auto empty = Open("", "");
    EXPECT_EQ(lookups.size(), 3u);
    EXPECT_EQ(empty->statusText(), "Please enter a pattern to look up.");
    EXPECT_FALSE(empty->progressVisible());
}

TEST_F(Chooser, TypingSearchesOnceASecondAfterTheLastKeyAndDropsTheOldLookup)
{
    auto c = Open("Blue", "Ann Lee");
    ASSERT_EQ(lookups.size(), 1u);
    // The keys come at 0, 300 and 600 ms and each one restarts the wait. The loop ends at 900 ms,
    // 300 after the last key.
    for (const char* text : {"Ann Lee - Blue T", "Ann Lee - Blue Ti", "Ann Lee - Blue Tid"}) {
        c->searchTextEdited(text);
        ui.loop.Advance(300);
    }
    // This brings the wait to 999 ms since the last key; the single millisecond that follows
    // completes the second and starts the search.
    ui.loop.Advance(699);
    EXPECT_EQ(lookups.size(), 1u) << "no search before a second has passed";
    ui.loop.Advance(1);
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[1].search, "Ann Lee - Blue Tid");
    EXPECT_NE(lookups[1].match, "match-text") << "the match text follows the new search text";
    // The timer fires once per pause in typing; more time without a key starts nothing further.
    ui.loop.Advance(5000);
    EXPECT_EQ(lookups.size(), 2u);
    // The first lookup was aborted; what it still sends is dropped.
    EXPECT_TRUE(lookups[0].abort->Wait(0));
    // Wait(0) only polls the event. The old lookup's is set and the running one's is not, so each
    // lookup must have an abort event of its own.
    EXPECT_FALSE(lookups[1].abort->Wait(0));
    // The stale reply has the same merit as the fresh one and comes first, so it would head the
    // grid if it were let in. The stale Done must not end the new search either: the status below
    // still says reading.
    lookups[0].Reply(Jpeg(500, 500), "stale", kArtMeritServer);
    lookups[0].Done();
    lookups[1].Reply(Jpeg(500, 500), "fresh", kArtMeritServer);
    ui.Drain();
    EXPECT_EQ(c->Labels(), (std::vector<std::string>{"fresh"}));
    EXPECT_EQ(c->statusText(), "Reading Art 1...");
    c->onCancel();
}

// A pick is reported only if it came from the grid, has an address and the offline setting is not
// set. The table turns off one of these at a time; in every case the chooser still ends with code
// 1.
TEST_F(Chooser, APickEndsOnceAndIsReportedOnlyFromAnAddressWhileOnline)
{
    const struct {
        const char* what;
        std::string url;
        bool offline;
        bool viaMenu;
        bool reported;
    } cases[] = {
        {"a web pick", "http://127.0.0.1/s.jpg", false, false, true},
        {"the existing picture", "", false, false, false},
        {"a web pick while offline", "http://127.0.0.1/s.jpg", true, false, false},
        {"the menu's choose entry", "http://127.0.0.1/s.jpg", false, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The offline round leaves the setting behind, and the menu round after it must run online
        // to show that its missing report is due to the menu alone.
        XRegistry::DeleteValue(L"NoInternetForSN");
        reports.clear();
        codes.clear();
        auto c = Open("Blue", "Ann Lee");
        lookups.back().Reply(Jpeg(500, 400), "pick", kArtMeritServer, k.url);
        ui.Drain();
        ASSERT_EQ(c->currentItems().size(), 1u);
        // Set only after the chooser is open and has its candidate, so the setting has to be
        // honoured at the time of the pick, not just at the start.
        if (k.offline)
            ASSERT_TRUE(XRegistry::SetInt(1, L"NoInternetForSN"));
        // The menu entry ends the chooser at once, while a click in the grid takes effect 100 ms
        // later: nothing at 99 ms, the end at 100.
        if (k.viaMenu) {
            c->onMenuChoose(c->candidateAt(0));
        } else {
            c->gridSelected(0);
            ui.loop.Advance(99);
            EXPECT_TRUE(codes.empty());
            ui.loop.Advance(1);
        }
        ASSERT_EQ(codes, std::vector<int>{1});
        ASSERT_NE(c->selected(), nullptr);
        EXPECT_EQ(c->selected()->label, "pick");
        EXPECT_EQ(host->currentPanel(), parent) << "the panel that opened it is back";
        EXPECT_EQ(reports, k.reported ? std::vector<std::string>{"500x400 http://127.0.0.1/s.jpg match-text"}
                                      : std::vector<std::string>{});
        // Ending the chooser also aborts its lookup, although that never reported itself done.
        EXPECT_TRUE(lookups.back().abort->Wait(0));
        // Later ends, replies and picks change nothing.
        c->panelCancel();
        c->onMenuChoose(c->candidateAt(0));
        lookups.back().Reply(Jpeg(300, 300), "late", kArtMeritWeb);
        ui.Drain();
        EXPECT_EQ(codes, std::vector<int>{1});
    }
    codes.clear();
    auto cancelled = Open("Blue", "Ann Lee");
    cancelled->onCancel();
    EXPECT_EQ(codes, std::vector<int>{0});
    EXPECT_EQ(cancelled->selected(), nullptr);
}

// A click picks the cover clicked, though a reply that comes in before the
// pick is due goes before it in the grid; a cover that a new search took
// away before then is not picked at all, nor replaced by whatever holds its
// place.
TEST_F(Chooser, APickIsTheCoverClickedWhateverCameInMeanwhile)
{
    auto c = Open("Blue", "Ann Lee");
    lookups[0].Reply(Jpeg(500, 500), "server", kArtMeritServer, "http://127.0.0.1/s.jpg");
    ui.Drain();
    ASSERT_EQ(c->Labels(), std::vector<std::string>{"server"});
    // The click only schedules the pick. The reply below is drained before the 100 ms are up and
    // moves the clicked cover from place 0 to place 1.
    c->gridSelected(0);
    lookups[0].Reply(Jpeg(600, 600), "discogs", kArtMeritDiscogs, "http://127.0.0.1/d.jpg");
    ui.Drain();
    ASSERT_EQ(c->Labels(), (std::vector<std::string>{"discogs", "server"}));
    ui.loop.Advance(100);
    ASSERT_EQ(codes, std::vector<int>{1});
    ASSERT_NE(c->selected(), nullptr);
    // Had the pick remembered the place instead of the cover, this would be "discogs".
    EXPECT_EQ(c->selected()->label, "server");
    EXPECT_EQ(reports, std::vector<std::string>{"500x500 http://127.0.0.1/s.jpg match-text"});

    codes.clear();
    reports.clear();
    auto d = Open("Blue", "Ann Lee");
    lookups.back().Reply(Jpeg(500, 500), "old search", kArtMeritServer, "http://127.0.0.1/o.jpg");
    ui.Drain();
    d->gridSelected(0);
    // A new search empties the grid while the pick is still pending. The new cover then takes
    // place 0, the very place that was clicked, so a pick by place would choose it wrongly.
    ASSERT_TRUE(d->beginLookup());
    lookups.back().Reply(Jpeg(400, 400), "new search", kArtMeritServer, "http://127.0.0.1/n.jpg");
    ui.Drain();
    ASSERT_EQ(d->Labels(), std::vector<std::string>{"new search"});
    ui.loop.Advance(100);
    // The pending pick lapses without ending the chooser: no code, no selection, and the panel
    // stays up until it is cancelled.
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(host->currentPanel(), d);
    EXPECT_EQ(d->selected(), nullptr);
    d->onCancel();
    EXPECT_EQ(codes, std::vector<int>{0});
}

TEST_F(Chooser, SavedCandidateIsTheCandidatesBytesWrittenAsAWhole)
{
    char tmpl[] = "/tmp/cz-chooser-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, target = dir + "/cover.jpg";
    // The temporary stream is closed at the end of this statement, so the old content is on file
    // before the chooser touches it.
    std::ofstream(target) << "old picture";

    auto c = Open("Blue", "Ann Lee");
    const std::string bytes = Jpeg(500, 500, 4000);
    lookups[0].Reply(bytes, "Cadenzio", kArtMeritServer, "http://127.0.0.1/s.jpg");
    ui.Drain();

    // A disk that takes only 1000 more bytes: the old file stays whole, and
    // the user hears of it.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The picture is
    // about 4000 bytes, so the write fails partway and not at its start.
    small.rlim_cur = 1000;
    // Passing the file size limit raises SIGXFSZ, which by default kills the process. Ignored, it
    // leaves the write to fail with an error that the chooser can report.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ui.filePanels.AnswerSave(target);
    c->onMenuSave(c->candidateAt(0));
    // The outcome is kept in a variable because the limit and the signal apply to the whole test
    // process: both must be restored before an assertion can leave the test.
    const bool alerted = ui.RunUntil([&] { return !ui.alerts.shown.empty(); });
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_TRUE(alerted);
    EXPECT_EQ(ui.alerts.shown[0].message, "The picture could not be saved.");
    EXPECT_EQ(ReadFile(target), "old picture");

    // The same save again with the limit lifted. It replaces the old file, and the panel count of
    // 2 includes the failed attempt.
    ui.filePanels.AnswerSave(target);
    c->onMenuSave(c->candidateAt(0));
    ASSERT_EQ(ui.filePanels.savesShown.size(), 2u);
    EXPECT_EQ(ui.filePanels.savesShown[1].title, "Save Artwork");
    EXPECT_EQ(ui.filePanels.savesShown[1].name, "Cadenzio");
    EXPECT_EQ(ui.filePanels.savesShown[1].extensions, std::vector<std::string>{"jpg"});
    // Saving goes on in the background, so the file is polled until it holds exactly the
    // candidate's bytes. The alert count then stays at the one from the failure.
    ASSERT_TRUE(ui.RunUntil([&] { return ReadFile(target) == bytes; }));
    EXPECT_EQ(ui.alerts.shown.size(), 1u);
    EXPECT_TRUE(codes.empty()) << "saving does not end the chooser";
    c->onCancel();
    std::system(("rm -rf '" + dir + "'").c_str());
}

// ---------------------------------------------------------------- scanning

namespace {

// Scanners the test lists; a scan waits until the test lets it finish.
class FakeScanners : public czplatform::scan::ScannerService {
public:
    // Not guarded by the mutex, so a test fills it before the dialog loads and starts listing.
    std::vector<czplatform::scan::ScannerDevice> devices;
    std::vector<czplatform::scan::ScannerDevice> ListDevices() override { return devices; }
    bool Scan(const std::string&, czplatform::image::Image& picture, std::string&,
              const std::atomic<bool>*) override
    {
        // Announces under the lock that the scan is running, then waits. The wait gives the lock
        // up, which is what lets the test take it to set release.
        std::unique_lock<std::mutex> hold(m);
        started = true;
        cv.notify_all();
        cv.wait(hold, [this] { return release; });
        // Finishes whatever the dialog did meanwhile, as a scanner does.
        return picture.Create(40, 30, 3, std::vector<uint8_t>(40 * 30 * 3, 200));
    }
    // Guards started and release, which the scanning thread and the test thread share; the one
    // condition variable serves both directions.
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
};

// A dialog together with the codes it ended with. The end handler keeps a pointer to this object,
// so it must stay in place, neither copied nor moved, for as long as the dialog can end.
struct ScanDialogRun {
    std::shared_ptr<SNScanPictureDialog2> dialog;
    std::vector<int> ends;
    explicit ScanDialogRun(std::shared_ptr<czplatform::scan::ScannerService> s)
        : dialog(SNScanPictureDialog2::create(std::move(s)))
    {
        dialog->onEnd = [this](int code) { ends.push_back(code); };
    }
    std::vector<std::string> Items() const { return dialog->sourcePickerItems(); }
};

}  // namespace

TEST_F(Chooser, ScannerNamesFollowTheDevices)
{
    auto scanners = std::make_shared<FakeScanners>();
    ScanDialogRun none(scanners);
    none.dialog->windowDidLoad();
    // Devices are listed in the background. The "no scanner found" entry can be expected only once
    // that is over.
    ASSERT_TRUE(ui.RunUntil([&] { return !none.dialog->listing(); }));
    EXPECT_EQ(none.Items(), (std::vector<std::string>{"[grab from file]", "[no scanner found]"}));
    EXPECT_EQ(none.dialog->sourcePickerSelection(), "[no scanner found]");
    EXPECT_EQ(none.dialog->selectedScanner(), "");

    ScanDialogRun two(scanners);
    two.dialog->windowDidLoad();
    // Hands the dialog a device list directly, in place of one from the service. Two devices share
    // a name, so the second becomes "Scanner (1)"; the entry text is what leads back to the device
    // id.
    two.dialog->devicesListed({{"a:1", "Scanner"}, {"b:2", "Scanner"}, {"c:3", "Flatbed"}});
    EXPECT_EQ(two.Items(), (std::vector<std::string>{"[grab from file]", "Scanner", "Scanner (1)", "Flatbed"}));
    EXPECT_EQ(two.dialog->sourcePickerSelection(), "Scanner");
    EXPECT_EQ(two.dialog->selectedScanner(), "a:1");
    two.dialog->onPickScanner("Scanner (1)");
    EXPECT_EQ(two.dialog->selectedScanner(), "b:2");
    // Unplugging the first takes only its entry; the choice stays.
    two.dialog->devicesListed({{"b:2", "Scanner"}, {"c:3", "Flatbed"}});
    EXPECT_EQ(two.Items(), (std::vector<std::string>{"[grab from file]", "Scanner (1)", "Flatbed"}));
    EXPECT_EQ(two.dialog->sourcePickerSelection(), "Scanner (1)");
    // A new one of the same name takes the first free name.
    two.dialog->devicesListed({{"b:2", "Scanner"}, {"c:3", "Flatbed"}, {"d:4", "Scanner"}});
    // The plain "Scanner" became free when a:1 went away, so d:4 gets it, while b:2 keeps the
    // suffix it was first given. Names do not shift under a choice already made.
    EXPECT_EQ(two.Items(), (std::vector<std::string>{"[grab from file]", "Scanner (1)", "Flatbed", "Scanner"}));
    // Picking the placeholder text changes nothing; the scanner chosen before stays selected.
    two.dialog->onPickScanner("[no scanner found]");
    EXPECT_EQ(two.dialog->selectedScanner(), "b:2");
    two.dialog->onBack();
    two.dialog->devicesListed({});
    // The four entries are those from before Back: the empty list that came after it was ignored.
    EXPECT_EQ(two.Items().size(), 4u) << "after the end nothing changes";
    EXPECT_EQ(two.ends, std::vector<int>{0});
}

TEST_F(Chooser, PickedFilesBecomePngAndOthersKeepTheDialogOpen)
{
    char tmpl[] = "/tmp/cz-scan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/notes.txt") << "no picture here";
    std::ofstream(dir + "/cover.png", std::ios::binary) << BitPng(64, 48);

    ScanDialogRun run(std::make_shared<FakeScanners>());
    run.dialog->windowDidLoad();
    ASSERT_TRUE(ui.RunUntil([&] { return !run.dialog->listing(); }));
    // The answer is laid ready first, as the pick below opens the file panel and takes it from
    // there.
    ui.filePanels.AnswerOpen(std::vector<std::string>{dir + "/notes.txt"});
    run.dialog->onPickScanner("[grab from file]");
    ASSERT_EQ(ui.filePanels.opensShown.size(), 1u);
    EXPECT_EQ(ui.filePanels.opensShown[0].title, "Read Image File");
    EXPECT_TRUE(ui.filePanels.opensShown[0].extensions.empty());
    // Neither the read nor the encoding gives anything: still open.
    for (int i = 0; i < 50; ++i)
        ui.loop.WaitAndRun(10);
    // Nothing signals that a file was turned down, so the loop above is simply given 50 turns of
    // up to 10 ms in which a wrong end would show.
    EXPECT_TRUE(run.ends.empty());
    EXPECT_FALSE(run.dialog->dismissed());

    ui.filePanels.AnswerOpen(std::vector<std::string>{dir + "/cover.png"});
    // Picking the same entry a second time must open the panel again, so a failed file does not
    // use up the choice.
    run.dialog->onPickScanner("[grab from file]");
    ASSERT_TRUE(ui.RunUntil([&] { return !run.ends.empty(); }));
    EXPECT_EQ(run.ends, std::vector<int>{1});
    ASSERT_GT(run.dialog->currentImageData().size(), 8u);
    // The data starts with the eight signature bytes of a PNG; the size check above keeps this
    // from comparing a shorter string.
    EXPECT_EQ(run.dialog->currentImageData().substr(0, 8), "\x89PNG\r\n\x1A\n");
    ASSERT_NE(run.dialog->currentImage(), nullptr);
    EXPECT_EQ(run.dialog->currentImage()->sizeInPixels(), (czui::UiSize{64, 48}));
    std::system(("rm -rf '" + dir + "'").c_str());
}

namespace {

// The dialog's background work runs when the test says, on its thread.
class ScanDialogSteps : public FakeUiTest {
protected:
    // The flag puts background work in ui.manual, where it waits until the test runs it.
    ScanDialogSteps() : FakeUiTest(true) {}
    void RunBackground()
    {
        // A background step may post to the UI loop, and what runs there may queue another step,
        // so the two alternate. The loop is drained just before RunNext finds nothing, so both are
        // idle on return.
        do
            ui.Drain();
        while (ui.manual.RunNext());
    }
};

}  // namespace

// A file past the image helpers' limit is refused before it is read: of a
// sparse file that large this process reads next to nothing, and the dialog
// stays open.
TEST_F(ScanDialogSteps, AFileTooLargeForAPictureIsNotRead)
{
    char tmpl[] = "/tmp/cz-scan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, huge = dir + "/huge.png";
    std::ofstream(huge, std::ios::binary) << BitPng(64, 48);
    // Grows the file to one byte past the limit while its start stays a valid PNG, so only its
    // size can be the reason to refuse it. The added part is a hole that takes up no disk space.
    ASSERT_EQ(truncate(huge.c_str(), off_t(KZImage::kMaxPictureFileBytes + 1)), 0);

    ScanDialogRun run(std::make_shared<FakeScanners>());
    run.dialog->windowDidLoad();
    RunBackground();
    ASSERT_FALSE(run.dialog->listing());
    // Taken after the listing has finished, so that only the handling of the file counts towards
    // the difference.
    const uint64_t readBefore = cztest::BytesReadSoFar();
    // A counter stuck at zero would let the comparison below pass without measuring anything.
    ASSERT_GT(readBefore, 0u) << "/proc/self/io";
    ui.filePanels.AnswerOpen(std::vector<std::string>{huge});
    run.dialog->onPickScanner("[grab from file]");
    ASSERT_EQ(ui.filePanels.opensShown.size(), 1u);
    RunBackground();
    // The bound of 16 MiB leaves room for unrelated reads by the process.
    EXPECT_LT(cztest::BytesReadSoFar() - readBefore, uint64_t(16) << 20);
    EXPECT_TRUE(run.ends.empty());
    EXPECT_FALSE(run.dialog->dismissed());
    run.dialog->onBack();
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(Chooser, ScanThatFinishesDuringBackEndsTheDialogOnce)
{
    auto scanners = std::make_shared<FakeScanners>();
    scanners->devices = {{"test:0", "Flatbed"}};
    ScanDialogRun run(scanners);
    run.dialog->windowDidLoad();
    ASSERT_TRUE(ui.RunUntil([&] { return !run.dialog->listing(); }));
    run.dialog->onScan();
    EXPECT_TRUE(run.dialog->scanning());
    {
        // Back must come while the scan is under way, so this waits until the fake scanner is
        // inside Scan; the flag also covers a scan that started before the wait began.
        std::unique_lock<std::mutex> hold(scanners->m);
        scanners->cv.wait(hold, [&] { return scanners->started; });
    }
    // Back ends the dialog at once with code 0, without waiting for the scanner, which is still
    // held.
    run.dialog->onBack();
    {
        std::lock_guard<std::mutex> hold(scanners->m);
        scanners->release = true;
    }
    scanners->cv.notify_all();
    // The scan now succeeds with a picture, after the dialog has ended. It must be dropped: a
    // second code or any image data below would mean that it was still taken.
    ASSERT_TRUE(ui.RunUntil([&] { return !run.dialog->scanning(); }));
    // Whatever the encoding would post has had its chance.
    for (int i = 0; i < 30; ++i)
        ui.loop.WaitAndRun(10);
    EXPECT_EQ(run.ends, std::vector<int>{0});
    EXPECT_TRUE(run.dialog->currentImageData().empty());
}
