// The tag editor's reading page in an offscreen window: it reads the
// inputs on a background thread and hands the context to the editor's
// entry; Cancel stops between two files, goes back to the invoking panel
// and never reaches the editor.
#include <QLabel>
#include <QPushButton>

#include <condition_variable>
#include <mutex>

#include "app/shell/StubPanels.h"
#include "idtags/qt/SNCEditTagsPages.h"
#include "ui/qt/harness/UiHarness.h"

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

class EditTagsPages : public UiTest {};

TEST_F(EditTagsPages, ReadingTagsHandsOverOrCancels)
{
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "read");
        auto host = CZPanelHost::newEmptyWindow();
        SNCPanelPtr invoker = MakeModuleStubPanel("Invoker", nullptr);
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

}  // namespace
