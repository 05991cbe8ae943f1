// The tag editor's reading and writing pages in offscreen windows: the
// reading page reads the inputs on a background thread and hands the
// context to the editor's entry; Cancel stops between two files, goes back
// to the invoking panel and never reaches the editor. The writing page
// writes on a background thread, lists the files it could not update in
// an alert and goes back to the editor; without failures it finishes the
// editing when asked to.
#include <QLabel>
#include <QPushButton>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/tests/TestSupport.h"
#include "idtags/edit/SNCEditTagsStd.h"
#include "idtags/qt/SNCEditTagsPages.h"
#include "ui/qt/QtPanel.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tests/QtTestPanels.h"

using namespace czuitest;

namespace {

// Every file is read, each only once the test opens the gate for it.
class GatedDelegate : public SNCEditTagsDelegate {
public:
    SNMediaFileInfoRef getInfo(const XURL& url) override
    {
        std::unique_lock<std::mutex> hold(lock);
        ++asked;
        changed.notify_all();
        changed.wait(hold, [&] { return open > 0; });
        --open;
        return SNMediaFileInfo::infoWithIDTag(std::make_shared<SNTag>(), url);
    }
    SNCEditTagsSessionRef beginUpdate(const XURL&) override { return nullptr; }
    bool albumArtOnly() override { return false; }
    void Open(int n)
    {
        std::lock_guard<std::mutex> hold(lock);
        open += n;
        changed.notify_all();
    }
    void WaitAsked(int n)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return asked >= n; });
    }
    std::mutex lock;
    std::condition_variable changed;
    int open = 0, asked = 0;
};

// The editor as the writer sees it: a panel of its own, which the host
// holds while it shows it. What it was told outlives it.
class EditorStub : public QtPanel, public SNCEditTagsMain {
public:
    EditorStub() : QtPanel(new QWidget) {}
    void onInfoUpdated(bool success) override { updates->push_back(success); }
    SNCPanelPtr editorPanel() override { return shared_from_this(); }
    std::shared_ptr<std::vector<bool>> updates = std::make_shared<std::vector<bool>>();
};

class EditTagsPages : public UiTest {};

TEST_F(EditTagsPages, ReadingTagsHandsOverOrCancels)
{
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "read");
        auto host = CZPanelHost::newEmptyWindow();
        host->suppressReturnToLauncher = true;
        // The test keeps nothing of the invoker, the context or the page:
        // the page and the work hold what they need.
        HostHeld<SNCPanel> invoker;
        auto delegate = std::make_shared<GatedDelegate>();
        int loaded = 0;
        HostHeld<SNCEditTagsPreloadPage> page;
        {
            SNCPanelPtr shown = std::make_shared<PagePanel>("Invoker");
            invoker = shown;
            host->setCurrentPanel(shown);
            auto ctx = std::make_shared<SNCEditTagsCtx>(
                delegate, std::vector<XURL>{NSURLFromXStr(XStr(L"/m/a.flac")), NSURLFromXStr(XStr(L"/m/b.flac"))});
            ctx->host = host;
            ctx->parentPanel = shown;
            ctx->onInfoLoaded = [&](const SNCEditTagsCtxRef& c) {
                ++loaded;
                EXPECT_EQ(c->fileInfos().size(), 2u);
            };
            auto made = std::make_shared<SNCEditTagsPreloadPage>();
            page = made;
            SNCEditTagsPreload::beginPreload(made, ctx);
        }
        QWidget* window = HostWindow(host);
        EXPECT_TRUE(page.shownBy(host));
        EXPECT_EQ(window->windowTitle(), "Cadenzio - Reading Tags");
        delegate->WaitAsked(1);
        if (cancel) {
            Screenshot(window, "reading-tags");
            Click(page->cancelButton());
            EXPECT_FALSE(page->cancelButton()->isEnabled());
            EXPECT_EQ(page->cancelButton()->text(), "Cancelling");
            Screenshot(window, "cancelling");
        }
        delegate->Open(2);
        ASSERT_TRUE(WaitUntil([&] { return !page.shownBy(host) || loaded; }));
        EXPECT_EQ(loaded, cancel ? 0 : 1);
        EXPECT_EQ(delegate->asked, cancel ? 1 : 2) << "no file is read after the cancel";
        if (cancel)
            EXPECT_TRUE(invoker.shownBy(host)) << "back to the invoker";
        host->mainWindow().Close();
        ProcessEvents();
    }
}

TEST_F(EditTagsPages, WritingListsTheFailuresAndReturnsToTheEditor)
{
    cztest::ScratchDir d;
    const std::string dir = d.path;
    ASSERT_EQ(std::system(("cd '" + dir + "' && sox -q -n -r 44100 -c 2 -b 16 tone.wav synth 0.2 sine 440"
                           " && ffmpeg -v error -y -i tone.wav a.flac && cp a.flac b.flac").c_str()),
              0);
    for (const bool failure : {true, false}) {
        SCOPED_TRACE(failure ? "one file gone" : "all written");
        auto host = CZPanelHost::newEmptyWindow();
        host->suppressReturnToLauncher = true;
        // As in the program, the host alone holds the editor it shows and
        // the context the invoker: the test keeps none of them, the write
        // page stands in for the editor.
        auto ctx = std::make_shared<SNCEditTagsCtx>(
            std::make_shared<SNCEditTagsDelegateStd>(),
            std::vector<XURL>{NSURLFromXStr(XStr((dir + "/a.flac").c_str())),
                              NSURLFromXStr(XStr((dir + "/b.flac").c_str()))});
        ctx->host = host;
        HostHeld<SNCPanel> invoker;
        HostHeld<EditorStub> editor;
        std::shared_ptr<std::vector<bool>> updates;
        {
            SNCPanelPtr parent = std::make_shared<PagePanel>("Invoker");
            invoker = parent;
            ctx->parentPanel = parent;
            auto made = std::make_shared<EditorStub>();
            editor = made;
            updates = made->updates;
            ctx->mainPanel = made;
            host->setCurrentPanel(made);
        }
        std::atomic<bool> abort{false};
        ASSERT_TRUE(ctx->getInfoLoop(abort));
        std::vector<SNCEditTagsIntermediateRef> records;
        for (const auto& info : ctx->fileInfos()) {
            records.push_back(SNCEditTagsIntermediate::fromInfo(info));
            records.back()->metadata()->setTagValue("Written", "TITLE");
        }
        if (failure)
            ASSERT_EQ(std::remove((dir + "/b.flac").c_str()), 0);
        const size_t alerts = Alerts().shown.size();
        if (failure)
            Alerts().AnswerWith("OK");
        HostHeld<SNCEditTagsWritePage> page;
        {
            auto made = std::make_shared<SNCEditTagsWritePage>();
            page = made;
            SNCEditTagsWrite::beginWriteOf(made, records, ctx, true);
        }
        records.clear();
        ctx.reset();
        EXPECT_TRUE(page.shownBy(host));
        ASSERT_TRUE(WaitUntil([&] { return !page.shownBy(host); }, 60000));
        if (failure) {
            ASSERT_EQ(Alerts().shown.size(), alerts + 1);
            EXPECT_EQ(Alerts().shown.back().message, "Some of the files could not be updated:\n" + dir + "/b.flac");
            EXPECT_EQ(*updates, std::vector<bool>{false});
            EXPECT_TRUE(editor.shownBy(host)) << "back to the editor";
        } else {
            EXPECT_EQ(Alerts().shown.size(), alerts);
            EXPECT_TRUE(updates->empty());
            EXPECT_TRUE(invoker.shownBy(host)) << "editing finished";
        }
        FILE* p = popen(("metaflac --show-tag=TITLE '" + dir + "/a.flac' | cut -d= -f2").c_str(), "r");
        char line[64] = {};
        ASSERT_NE(p, nullptr);
        EXPECT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        EXPECT_STREQ(line, "Written\n");
        host->mainWindow().Close();
        ProcessEvents();
        if (failure)
            ASSERT_EQ(std::system(("cp '" + dir + "/a.flac' '" + dir + "/b.flac'").c_str()), 0);
    }
}

}  // namespace
