// The tag editor's picture rows without a window: what a paste or a drop
// gives (picture files kept byte for byte, picture bytes decoded under the
// pixel cap, addresses to the address sheet), the front cover's names, the
// folder cover read in any case and written by rename, the resize titles
// and the type sheet, the warning before pictures of files that differed
// are replaced, and the address sheet against a peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/process/XBlockRunner.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "art/lookup/tests/LookupTestSupport.h"
#include "base/files/XPath.h"
#include "idtags/edit/SNCEditTagsStd.h"
#include "idtags/tests/EditorTestSupport.h"
#include "idtags/editor/DiscGrabArtFromURL.h"
#include "idtags/editor/SNCEditTags.h"
#include "platform/ui/fake/FakeUi.h"
#include "ui/runtime/UiRuntime.h"
#include "ui/pasteboard/AlbumArtPasteboard.h"

namespace {

std::string Png(int w, int h)
{
    const auto bytes = KZImage::imageWithSizeInPixels({double(w), double(h)})->exportPNG();
    return std::string(bytes->begin(), bytes->end());
}

std::string Jpeg(int w, int h)
{
    const auto bytes = KZImage::imageWithSizeInPixels({double(w), double(h)})->exportJPEGWithQuality(0.8);
    return std::string(bytes->begin(), bytes->end());
}

bool IsJpeg(const std::string& b)
{
    return b.size() > 2 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

SNArtworkElemRef Elem(const std::string& description, const std::string& bytes)
{
    auto e = std::make_shared<SNArtworkElem>();
    e->setArtDescription(description);
    e->setSubDescription(std::string());
    e->setContent(bytes);
    return e;
}

std::vector<std::string> Descriptions(const std::vector<SNArtworkElemRef>& list)
{
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e->artDescription().value_or("?"));
    return out;
}

// Runs what the threads hand to the main thread until the condition holds.
bool PumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        GetHeadlessDispatcher().WaitAndPump(50);
    }
    return true;
}

using idtest::CountingDelegate;

// The editor over files held in memory at the paths given, each with its pictures.
struct EditorOver {
    EditorOver(const std::vector<std::string>& paths, const std::vector<std::vector<SNArtworkElemRef>>& pictures)
    {
        std::vector<SNMediaFileInfoRef> infos;
        std::vector<XURL> urls;
        for (size_t i = 0; i < paths.size(); ++i) {
            urls.push_back(NSURLFromXStr(PathFromBytes(paths[i].data(), paths[i].size())));
            auto tag = std::make_shared<SNMutableTag>();
            tag->addTag("Title", "t" + std::to_string(i));
            tag->setArtworks(pictures[i]);
            infos.push_back(SNMediaFileInfo::infoWithIDTag(tag, std::make_shared<SNMutableTag>(), urls.back()));
        }
        ctx = std::make_shared<SNCEditTagsCtx>(delegate, urls);
        ctx->setFileInfos(infos);
        editor = std::make_shared<SNCEditTags>();
        editor->setContext(ctx, false);
        ctx->mainPanel = editor;
        editor->load();
    }
    SNCEditArtworkHandler& art() { return editor->artworkHandler(); }
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    SNCEditTagsCtxRef ctx;
    std::shared_ptr<SNCEditTags> editor;
};

class Artwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        XRegistry::DeleteValue(L"Tag-CustomTags");
        XRegistry::DeleteValue(L"NoInternetForSN");
    }
    cztest::IsolatedEnv env;
    czui::fake::FakeUi ui;
    cztest::ScratchDir dir;
};

}  // namespace

TEST_F(Artwork, PastesAndDropsTakePicturesUnderTheCap)
{
    const std::string png = Png(40, 30);
    WriteFile(dir.path + "/cover.png", png);
    WriteFile(dir.path + "/notes.txt", "not a picture");
    // A real PNG one pixel wide and 70000 high: past the decoder's side
    // limit, so it must be refused before its pixels are decoded.
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import zlib, struct, sys\n"
                           "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + "
                           "struct.pack('>I', zlib.crc32(t + d))\n"
                           "raw = b'\\x00\\x00' * 70000\n"
                           "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', "
                           "1, 70000, 8, 0, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))\" > " +
                           cztest::Q(dir.path + "/tall.png"))
                              .c_str()),
              0);
    struct Case {
        const char* what;
        czui::UiDragData data;
        bool taken;            // the paste answers yes
        std::string stored;    // "file": the PNG file's bytes; "jpeg": re-encoded; "": no row
        std::string address;   // what went to the address sheet
        bool alert;
    };
    czui::UiDragData file, bytes, tall, text, upperWww, ftp, notes, junk;
    file.filePaths = {dir.path + "/cover.png"};
    bytes.imageBytes = png;
    bytes.imageMimeType = "image/png";
    tall.filePaths = {dir.path + "/tall.png"};
    text.text = "https://example.org/cover.jpg";
    upperWww.text = "  WWW.Example.org/c.jpg\n";
    ftp.text = "ftp://example.org/c.jpg";
    notes.filePaths = {dir.path + "/notes.txt"};
    junk.imageBytes = "\x89PNG\r\n\x1a\n broken";
    const std::vector<Case> cases = {
        {"a PNG file is stored byte for byte", file, true, "file", "", false},
        {"picture bytes without a file become JPEG", bytes, true, "jpeg", "", false},
        {"a picture past the decoder's caps is refused", tall, true, "", "", true},
        {"an address goes to the address sheet", text, true, "", "https://example.org/cover.jpg", false},
        {"www. in capitals is an address too", upperWww, true, "", "WWW.Example.org/c.jpg", false},
        {"ftp is no web address", ftp, false, "", "", false},
        {"a file that is no picture", notes, false, "", "", false},
        {"bytes that do not decode", junk, false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SNCEditArtworkHandler art;
        std::string asked;
        SNCEditArtworkHandler::Hooks hooks;
        hooks.fromAddress = [&](const std::string& a, std::function<void(const std::string&)>) { asked = a; };
        art.setHooks(hooks);
        ui.alerts.shown.clear();
        const AlbumArtPasteboard pasteboard(c.data);
        EXPECT_EQ(art.albumArtImageDropped(pasteboard), c.taken);
        EXPECT_EQ(asked, c.address);
        EXPECT_EQ(!ui.alerts.shown.empty(), c.alert);
        if (c.stored.empty()) {
            EXPECT_EQ(art.entryCount(), 0u);
            continue;
        }
        ASSERT_EQ(art.entryCount(), 1u);
        const SNArtworkElemRef& e = art.entries()[0].artwork;
        EXPECT_EQ(e->artDescription().value_or(""), "Front Album Cover") << "the type sheet's first type";
        if (c.stored == "file")
            EXPECT_EQ(*e->content(), png);
        else
            EXPECT_TRUE(IsJpeg(*e->content()));
        EXPECT_TRUE(art.entries()[0].image);
    }
}

TEST_F(Artwork, FrontCoverIsFoundByEitherNameInAnyCase)
{
    struct Case {
        std::vector<std::string> descriptions;
        int picked;  // index, -1: none
    };
    const std::vector<Case> cases = {
        {{"Back Album Cover", "Front Album Cover"}, 1},
        {{"Back Album Cover", "front cover"}, 1},
        {{"FRONT ALBUM COVER", "Front Cover"}, 0},
        {{"Media", "Front Covers", "front cover (2)"}, 2},
        {{"Media", "Leaflet Page"}, 0},
        {{}, -1},
    };
    for (const Case& c : cases) {
        std::vector<SNArtworkElemRef> list;
        for (const std::string& d : c.descriptions)
            list.push_back(Elem(d, Jpeg(4, 4)));
        const SNArtworkElemRef picked = SNCEditArtworkHandler::pickElemToWrite(list);
        EXPECT_EQ(picked, c.picked < 0 ? nullptr : list[size_t(c.picked)]) << ::testing::PrintToString(c.descriptions);

        // Importing a cover replaces the front cover under either name
        // instead of adding a second one.
        auto record = std::make_shared<SNCEditTagsIntermediate>();
        record->setArtwork(list);
        SNCEditArtworkHandler::setFrontCover("new", record);
        int fronts = 0;
        for (const auto& e : record->artwork())
            fronts += SNCEditArtworkHandler::isFrontCoverName(e->artDescription().value_or("")) ? 1 : 0;
        const bool hadFront = std::any_of(c.descriptions.begin(), c.descriptions.end(), [](const std::string& d) {
            return SNCEditArtworkHandler::isFrontCoverName(d);
        });
        EXPECT_EQ(record->artwork().size(), c.descriptions.size() + (hadFront ? 0 : 1));
        EXPECT_GE(fronts, 1);
        EXPECT_EQ(*SNCEditArtworkHandler::pickElemToWrite(record->artwork())->content(), "new");
        // The element the other records may share is left alone.
        for (const auto& e : list)
            EXPECT_NE(*e->content(), "new");
    }
}

TEST_F(Artwork, FolderCoverReadInAnyCaseAndReplacedByRename)
{
    // The second folder's name is not UTF-8 (Latin-1 "bé"): its cover goes
    // to the folder the system names, not to a name made from the text.
    const std::string a = dir.path + "/a", b = dir.path + "/b\xe9";
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
    const std::string folderCover = Jpeg(20, 20);
    WriteFile(a + "/folder.JPG", folderCover);
    const std::string old = Jpeg(8, 8);
    EditorOver e({a + "/1.flac", a + "/2.flac", b + "/3.flac"},
                 {{Elem("front album cover", old), Elem("Media", Jpeg(6, 6))}, {}, {}});
    ASSERT_TRUE(e.art().haveDifferentArtworks());

    e.art().onImportFolderJPG();
    EXPECT_TRUE(ui.alerts.shown.empty()) << "one folder had a cover";
    EXPECT_TRUE(e.editor->edited());
    const auto records = e.editor->intermediateTags();
    EXPECT_EQ(Descriptions(records[0]->artwork()), (std::vector<std::string>{"front album cover", "Media"}))
        << "the front cover is replaced, not added beside";
    EXPECT_EQ(*records[0]->artwork()[0]->content(), folderCover);
    EXPECT_EQ(Descriptions(records[1]->artwork()), std::vector<std::string>{"Front Cover"});
    EXPECT_TRUE(records[2]->artwork().empty()) << "the other folder has no cover";

    // Export: the folder's existing file of another case is replaced (no
    // second cover beside it), by a new file renamed over it; a PNG cover
    // goes out as JPEG.
    struct stat before {};
    ASSERT_EQ(::stat((a + "/folder.JPG").c_str(), &before), 0);
    records[0]->setArtwork({Elem("Front Cover", Png(30, 30))});
    records[2]->setArtwork({Elem("Back Album Cover", Jpeg(9, 9)), Elem("Front Cover", Jpeg(12, 12))});
    e.editor->componentImportState();
    e.art().onExportFolderJPG();
    struct stat after {};
    ASSERT_EQ(::stat((a + "/folder.JPG").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "written beside and renamed, not overwritten in place";
    EXPECT_NE(::access((a + "/Folder.jpg").c_str(), F_OK), 0) << "no second cover";
    const std::string written = cztest::ReadFile(a + "/folder.JPG");
    EXPECT_TRUE(IsJpeg(written));
    EXPECT_EQ(SNArtworkElem::queryImageSizeOfImage(written).width, 30);
    EXPECT_EQ(cztest::ReadFile(b + "/Folder.jpg"), *records[2]->artwork()[1]->content()) << "the front cover";
}

TEST_F(Artwork, TypeSheetAndResizeTitles)
{
    SNCEditArtworkHandler art;
    std::vector<std::string> offered;
    SNCEditArtworkHandler::Hooks hooks;
    hooks.chooseType = [&](const std::vector<std::string>& types, std::function<void(const std::string&)> done) {
        offered = types;
        done(types.back());
    };
    art.setHooks(hooks);
    ASSERT_TRUE(art.addArtFromData(Jpeg(10, 10), "Front Album Cover"));
    ASSERT_TRUE(art.addArtFromData(Png(10, 10), "Media"));
    art.onAddArtwork();  // the open panel is not answered: nothing added
    ASSERT_EQ(offered.size(), 17u);
    EXPECT_EQ(offered.front(), "Back Album Cover");
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "Media"), 0);

    for (const std::string& t : SNCEditArtworkHandler::artworkTypes())
        if (t != "Front Album Cover" && t != "Media")
            art.addArtFromData(Jpeg(4, 4), t);
    offered.clear();
    art.onAddArtwork();
    EXPECT_TRUE(offered.empty()) << "no sheet";
    ASSERT_FALSE(ui.alerts.shown.empty());
    EXPECT_EQ(ui.alerts.shown.back().message, "Cannot add more album artwork, please remove something first.");
    EXPECT_FALSE(art.addArtFromData("GIF89a junk", "Other Icon"));
    EXPECT_EQ(ui.alerts.shown.back().message,
              "Could not load image; please make sure this file contains valid image data.");

    struct Title {
        const char* title;
        std::optional<std::pair<uint32_t, uint32_t>> limits;
    };
    const std::vector<Title> titles = {
        {"300 KB", std::make_pair(0u, 300u)},
        {"500 x 500", std::make_pair(500u, 0u)},
        {"0 KB", std::nullopt},
        {"Resize", std::nullopt},
        {"500", std::nullopt},
    };
    for (const Title& t : titles)
        EXPECT_EQ(SNCEditArtworkHandler::resizeLimitsOf(t.title), t.limits) << t.title;

    // A resize makes new elements: the old ones may still be the files' own.
    const SNArtworkElemRef before = art.entries()[0].artwork;
    const std::string bytes = *before->content();
    art.onResizeArt("5 x 5");
    EXPECT_EQ(*before->content(), bytes);
    EXPECT_EQ(SNArtworkElem::queryImageSizeOfImage(art.entries()[0].artwork->content()).width, 5);
}

namespace {

// The background reads run when the test says, on its thread; what they
// hand to the main thread goes to the fake main loop, as the program's to
// its own.
class ArtworkPick : public ::testing::Test {
protected:
    ArtworkPick() { InstallLayerDispatcher(); }
    ~ArtworkPick() override { UninstallUiRuntime(); }
    void RunBackground()
    {
        do
            ui.Drain();
        while (ui.manual.RunNext());
    }
    cztest::IsolatedEnv env;
    czui::fake::FakeUi ui{true};
    cztest::ScratchDir dir;
};

}  // namespace

// A picked picture file is read in the background, once, and added on the
// main thread (the picture carries a few megabytes after its end, which no
// decoder reads, so that a second read of it would show). One that is not
// there, or past the image helpers' limit (a sparse file: of it this
// process reads next to nothing), adds nothing and says the file could not
// be read.
TEST_F(ArtworkPick, APickedFileIsReadOnceWithinTheLimit)
{
    const std::string png = Png(12, 10) + std::string(size_t(4) << 20, '\0');
    const std::string picture = dir.path + "/cover.png", huge = dir.path + "/huge.png";
    WriteFile(picture, png);
    WriteFile(huge, png);
    ASSERT_EQ(::truncate(huge.c_str(), off_t(KZImage::kMaxPictureFileBytes + 1)), 0);
    struct Case {
        const char* what;
        std::string path;
        bool added;
    };
    const std::vector<Case> cases = {
        {"a picture", picture, true},
        {"missing", dir.path + "/gone.png", false},
        {"too large", huge, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SNCEditArtworkHandler art;
        ui.alerts.shown.clear();
        ui.filePanels.AnswerOpen(std::vector<std::string>{c.path});
        const uint64_t readBefore = cztest::BytesReadSoFar();
        ASSERT_GT(readBefore, 0u) << "/proc/self/io";
        art.addArtworkWithType("Back Album Cover");
        EXPECT_EQ(art.entryCount(), 0u) << "nothing read on the main thread";
        RunBackground();
        const uint64_t read = cztest::BytesReadSoFar() - readBefore;
        if (c.added) {
            EXPECT_GE(read, png.size());
            EXPECT_LT(read, 2 * png.size()) << "read once";
            ASSERT_EQ(art.entryCount(), 1u);
            EXPECT_EQ(*art.entries()[0].artwork->content(), png);
            EXPECT_EQ(art.entries()[0].artwork->artDescription(), "Back Album Cover");
            EXPECT_TRUE(ui.alerts.shown.empty());
        } else {
            EXPECT_LT(read, uint64_t(16) << 20);
            EXPECT_EQ(art.entryCount(), 0u);
            ASSERT_EQ(ui.alerts.shown.size(), 1u);
            EXPECT_EQ(ui.alerts.shown[0].message, "Could not read picture data.");
        }
    }

    // A handler gone before its read ends is left alone.
    {
        auto art = std::make_unique<SNCEditArtworkHandler>();
        ui.alerts.shown.clear();
        ui.filePanels.AnswerOpen(std::vector<std::string>{dir.path + "/gone.png"});
        art->addArtworkWithType("Media");
        ui.Drain();  // the panel's answer: the read is under way
        ASSERT_EQ(ui.manual.Pending(), 1u);
        art.reset();
        RunBackground();
        EXPECT_TRUE(ui.alerts.shown.empty());
    }
}

// The picked file is decoded in the background too: what is left for the
// main thread, adding the decoded picture, costs a small part of what the
// decoding of a large picture does (CPU time of this thread, which runs
// both steps, so that a loaded machine does not change the ratio).
TEST_F(ArtworkPick, APickedFileIsDecodedInTheBackground)
{
    const std::string png = Png(2000, 2000);
    const std::string picture = dir.path + "/large.png";
    WriteFile(picture, png);
    const auto cpuMs = [](const std::function<void()>& step) {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        step();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        return double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
    };
    SNCEditArtworkHandler art;
    ui.filePanels.AnswerOpen(std::vector<std::string>{picture});
    art.addArtworkWithType("Media");
    ui.Drain();  // the panel's answer: the read is under way
    ASSERT_EQ(ui.manual.Pending(), 1u);
    const double background = cpuMs([&] { EXPECT_TRUE(ui.manual.RunNext()); });
    const double main = cpuMs([&] { ui.Drain(); });
    ASSERT_EQ(art.entryCount(), 1u);
    ASSERT_NE(art.entries()[0].image, nullptr);
    EXPECT_EQ(art.entries()[0].image->sizeInPixels().w, 2000);
    EXPECT_EQ(*art.entries()[0].artwork->content(), png);
    EXPECT_LT(main * 4, background) << "main " << main << " ms, background " << background << " ms";
}

TEST_F(Artwork, ReplacingDifferentPicturesAsksFirst)
{
    const std::string x = Jpeg(10, 10), y = Jpeg(12, 12);
    struct Case {
        const char* what;
        bool samePictures;
        std::function<void(SNCEditArtworkHandler&)> change;
        bool asks;
    };
    const std::vector<Case> cases = {
        {"placeholder removed", false, [](SNCEditArtworkHandler& a) { a.removeItem(0); }, true},
        {"picture added beside the placeholder", false,
         [&](SNCEditArtworkHandler& a) { a.addArtFromData(y, "Media"); }, true},
        {"placeholder cleared", false, [](SNCEditArtworkHandler& a) { a.onClearPictures(); }, true},
        {"same pictures, one added", true, [&](SNCEditArtworkHandler& a) { a.addArtFromData(y, "Media"); },
         false},
    };
    for (const Case& c : cases) {
        for (const char* answer : {"Cancel", "Replace Pictures"}) {
            SCOPED_TRACE(std::string(c.what) + " / " + answer);
            EditorOver e({"/m/1.flac", "/m/2.flac"},
                         {{Elem("Front Album Cover", x)}, {Elem("Front Album Cover", c.samePictures ? x : y)}});
            EXPECT_EQ(e.art().haveDifferentArtworks(), !c.samePictures);
            c.change(e.art());
            ui.alerts.shown.clear();
            if (c.asks)
                ui.alerts.AnswerWith(answer);
            e.editor->onApply();
            // (The delegate's failed writes are told in alerts of their own.)
            const auto asked = std::count_if(ui.alerts.shown.begin(), ui.alerts.shown.end(), [](const auto& a) {
                return a.message == "Replace the pictures of every file?";
            });
            EXPECT_EQ(asked, c.asks ? 1 : 0);
            const bool writes = !c.asks || std::string(answer) == "Replace Pictures";
            EXPECT_EQ(e.delegate->sessions, writes ? 2 : 0);
            EXPECT_TRUE(e.editor->edited()) << "nothing was written (the delegate writes nothing)";
        }
    }
}

// The address sheet against a scripted peer on 127.0.0.1.
TEST_F(Artwork, AddressSheetTakesOnlyPictures)
{
    struct Address {
        const char* typed;
        std::optional<std::string> fetched;
    };
    const std::vector<Address> addresses = {
        {"example.org/cover.png", "https://example.org/cover.png"},
        {" www.example.org/c.jpg\n", "https://www.example.org/c.jpg"},
        {"HTTP://example.org/c.jpg", "http://example.org/c.jpg"},
        {"https://example.org/c.jpg", "https://example.org/c.jpg"},
        {"ftp://example.org/c.jpg", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"http://", std::nullopt},
        {"http://example.org/a b.jpg", std::nullopt},
        {"", std::nullopt},
    };
    for (const Address& a : addresses)
        EXPECT_EQ(DiscGrabArtFromURL::addressToFetch(a.typed), a.fetched) << a.typed;

    const std::string png = Png(40, 40), jpeg = Jpeg(30, 20);
    ScriptPeer peer;
    ASSERT_TRUE(peer.Start("{\"/c.png\": [" + lookuptest::Reply(png) + "], \"/c.jpg\": [" +
                           lookuptest::Reply(jpeg, "\"headers\": [\"Content-Type: text/html\"]") +
                           "], \"/page.html\": [" +
                           lookuptest::Reply("<html><body>cover</body></html>") +
                           "], \"/huge.png\": [" +
                           // A picture that decodes, padded past the cap.
                           lookuptest::Reply(png + std::string((20u << 20) + 1, 'A')) +
                           "], \"/moved.png\": [{\"status\": 302, \"headers\": [\"Location: file:///etc/passwd\"]}]" +
                           ", \"/slow.png\": [" + lookuptest::Reply(png, "\"delay_ms\": 20000") + "]}"));
    struct Case {
        const char* path;
        int code;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"/c.png", 1, png},
        {"/c.jpg", 1, jpeg},
        {"/page.html", 0, ""},
        {"/huge.png", 0, ""},
        {"/moved.png", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto grab = std::make_shared<DiscGrabArtFromURL>();
        grab->setUrlFrom(peer.Url(c.path));
        EXPECT_EQ(grab->shownAddress(), peer.Url(c.path)) << "shown before anything is fetched";
        std::vector<int> ended;
        grab->begin([&](int code) { ended.push_back(code); });
        ASSERT_TRUE(PumpUntil([&] { return !ended.empty(); }, 30000));
        EXPECT_EQ(ended, std::vector<int>{c.code});
        EXPECT_EQ(grab->result(), c.result);
    }

    // Cancelled while it waits: it ends at once with 0, and the download
    // that ends later changes nothing.
    auto grab = std::make_shared<DiscGrabArtFromURL>();
    grab->setUrlFrom(peer.Url("/slow.png"));
    std::vector<int> ended;
    grab->begin([&](int code) { ended.push_back(code); });
    grab->cancelOperation();
    grab->onCancel();
    EXPECT_EQ(ended, std::vector<int>{0});
    ASSERT_TRUE(PumpUntil([&] { return !grab->downloadRunning(); }, 15000)) << "the abort stops the wait";
    GetHeadlessDispatcher().Pump();
    EXPECT_EQ(ended, std::vector<int>{0});
    EXPECT_TRUE(grab->result().empty());
}
