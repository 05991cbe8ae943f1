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

// The editor as the writer sees it.
class EditorStub : public SNCEditTagsMain {
public:
    explicit EditorStub(SNCPanelPtr panel) : panel(std::move(panel)) {}
    void onInfoUpdated(bool success) override { updates.push_back(success); }
    SNCPanelPtr editorPanel() override { return panel; }
    SNCPanelPtr panel;
    std::vector<bool> updates;
};

class EditTagsPages : public UiTest {};

TEST_F(EditTagsPages, ReadingTagsHandsOverOrCancels)
{
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "read");
        auto host = CZPanelHost::newEmptyWindow();
        host->suppressReturnToLauncher = true;
        SNCPanelPtr invoker = std::make_shared<PagePanel>("Invoker");
        host->setCurrentPanel(invoker);
        auto delegate = std::make_shared<GatedDelegate>();
        auto ctx = std::make_shared<SNCEditTagsCtx>(
            delegate, std::vector<XURL>{NSURLFromXStr(XStr(L"/m/a.flac")), NSURLFromXStr(XStr(L"/m/b.flac"))});
        ctx->host = host;
        ctx->parentPanel = invoker;
        int loaded = 0;
        ctx->onInfoLoaded = [&](const SNCEditTagsCtxRef& c) {
            ++loaded;
            EXPECT_EQ(c->fileInfos().size(), 2u);
        };
        auto page = std::make_shared<SNCEditTagsPreloadPage>();
        SNCEditTagsPreload::beginPreload(page, ctx);
        QWidget* window = HostWindow(host);
        EXPECT_EQ(host->currentPanel(), page);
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
        ASSERT_TRUE(WaitUntil([&] { return host->currentPanel() != page || loaded; }));
        EXPECT_EQ(loaded, cancel ? 0 : 1);
        EXPECT_EQ(delegate->asked, cancel ? 1 : 2) << "no file is read after the cancel";
        if (cancel)
            EXPECT_EQ(host->currentPanel(), invoker);
        host->mainWindow().Close();
        page.reset();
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
        SNCPanelPtr invoker = std::make_shared<PagePanel>("Invoker");
        SNCPanelPtr editorPanel = std::make_shared<PagePanel>("Editor");
        host->setCurrentPanel(editorPanel);
        auto editor = std::make_shared<EditorStub>(editorPanel);
        auto ctx = std::make_shared<SNCEditTagsCtx>(
            std::make_shared<SNCEditTagsDelegateStd>(),
            std::vector<XURL>{NSURLFromXStr(XStr((dir + "/a.flac").c_str())),
                              NSURLFromXStr(XStr((dir + "/b.flac").c_str()))});
        ctx->host = host;
        ctx->parentPanel = invoker;
        ctx->mainPanel = editor;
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
        auto page = std::make_shared<SNCEditTagsWritePage>();
        SNCEditTagsWrite::beginWriteOf(page, records, ctx, true);
        EXPECT_EQ(host->currentPanel(), page);
        ASSERT_TRUE(WaitUntil([&] { return host->currentPanel() != page; }, 60000));
        if (failure) {
            ASSERT_EQ(Alerts().shown.size(), alerts + 1);
            EXPECT_EQ(Alerts().shown.back().message, "Some of the files could not be updated:\n" + dir + "/b.flac");
            EXPECT_EQ(editor->updates, std::vector<bool>{false});
            EXPECT_EQ(host->currentPanel(), editorPanel) << "back to the editor";
        } else {
            EXPECT_EQ(Alerts().shown.size(), alerts);
            EXPECT_TRUE(editor->updates.empty());
            EXPECT_EQ(host->currentPanel(), invoker) << "editing finished";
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
