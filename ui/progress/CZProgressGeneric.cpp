/*
 * Carries a task from the main thread to a background thread and brings its progress, end or error
 * back as posted blocks. startIn adapts its task to startIn2, which makes the page and a shared
 * Run and starts RunTask. The posted blocks lock a weak page pointer, so they fall away once the
 * page is gone. The cancel event ties both sides: panelWillClose sets it, and RunTask reads it
 * before the task, after it and again on the main thread. Widgets are built at the first view()
 * call; until then the setters only store their values.
 */
#include "ui/progress/CZProgressGeneric.h"

#include <exception>

#include "base/process/XBlockRunner.h"
#include "base/system/AppLog.h"
#include "platform/ui/UiServices.h"

// ---------------------------------------------------------------- starting

std::shared_ptr<CZProgressGeneric> CZProgressGeneric::startIn2(const std::shared_ptr<SNCPanelHostBase>& host, Task2 task,
                                                               Completion completed, std::optional<std::string> title) {
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<CZProgressGeneric> page(new CZProgressGeneric);
    if (title)
        page->setTitle(*title);
    auto run = std::make_shared<Run>();
    run->event = std::make_shared<XEvent>();
    page->mEvent = run->event;
    page->mCompleted = std::move(completed);
    std::weak_ptr<CZProgressGeneric> weak = page;
    try {
        RunBlockInBackground([weak, run, task = std::move(task)] { RunTask(weak, run, task); });
    } catch (const std::exception& e) {
        // No thread for the task: it fails like a task that threw.
        ReportError(weak, e.what());
    }
    // Without a host, only the returned pointer keeps the page alive; once the caller drops it,
    // the posted blocks find no page and do nothing.
    if (host)
        host->setCurrentPanel(page);
    return page;
}

std::shared_ptr<CZProgressGeneric> CZProgressGeneric::startIn(const std::shared_ptr<SNCPanelHostBase>& host, Task1 task,
                                                              Completion completed, std::optional<std::string> title) {
    // The null status selects the percentage branch in RunTask, so the title stays as it is. An
    // empty task still ends as an error: calling it throws std::bad_function_call, which RunTask
    // catches.
    Task2 wrapped = [task = std::move(task)](XEvent& cancel, const Progress2& progress) {
        task(cancel, [progress](int percent) { progress(percent, nullptr); });
    };
    return startIn2(host, std::move(wrapped), std::move(completed), std::move(title));
}

// ---------------------------------------------------------------- the task thread

void CZProgressGeneric::RunTask(std::weak_ptr<CZProgressGeneric> page, std::shared_ptr<Run> run, Task2 task) {
    // The page is only ever locked on the main thread: were the task thread
    // to hold the last reference, the page (and its widgets) would be
    // destroyed here.
    if (run->event->IsSet())
        return;
    const Progress2 progress = [page, run](int percent, const char* status) {
        if (!status) {
            // Reports of 10, 10, -1, 11 post two blocks, for 10 and 11. lastPercent starts at -1,
            // so a first 0 is posted too.
            if (percent < 0 || percent == run->lastPercent.load(std::memory_order_relaxed))
                return;
            run->lastPercent.store(percent, std::memory_order_relaxed);
            RunBlockOnMainThread([page, percent] {
                if (auto p = page.lock())
                    p->setPercentDone(percent);
            });
            return;
        }
        // Copied now because the block may run after the task has released or reused its buffer.
        std::string text(status);
        RunBlockOnMainThread([page, percent, text = std::move(text)] {
            if (auto p = page.lock())
                p->statusUpdate(percent, text);
        });
    };
    try {
        if (!task)
            throw std::bad_function_call();
        task(*run->event, progress);
    } catch (const std::exception& e) {
        ReportError(page, e.what());
        return;
    } catch (...) {
        ReportError(page, kUnknownErrorText);
        return;
    }
    if (run->event->IsSet())
        return;
    std::shared_ptr<XEvent> event = run->event;
    // The page may close between the posting and the running of this block, so the event is read
    // again here. The block holds its own reference, since the page drops its one on closing.
    RunBlockOnMainThread([page, event] {
        if (event->IsSet())
            return;
        if (auto p = page.lock())
            p->completed();
    });
}

void CZProgressGeneric::ReportError(std::weak_ptr<CZProgressGeneric> page, std::string text) {
    RunBlockOnMainThread([page, text = std::move(text)] {
        auto p = page.lock();
        if (!p)
            return;  // the page has gone: nobody to tell
        auto host = p->panelHost.lock();
        // A page that was left (replaced, or its window closed) shows nothing.
        if (!host || host->currentPanel() != p || host->isWindowClosed())
            return;
        // Logged only after the checks above, so the error of a page that was left is not logged
        // either. The local p keeps the page alive while the host replaces it.
        AppLog::Write("Task failed: " + text + "\n");
        host->setCurrentPanel(CZMessageView::withMessage(text));
    });
}

// ---------------------------------------------------------------- the page

czui::UiView* CZProgressGeneric::view() {
    if (!mView) {
        mView = czui::Toolkit().CreateProgressView();
        mView->StartIndeterminate();
        mView->SetStatus(title());
        m_dockProgress = std::make_unique<KZDockProgress>();
    }
    return mView.get();
}

void CZProgressGeneric::setTitle(const std::string& t) {
    SNCPanel::setTitle(t);
    if (mView)
        mView->SetStatus(t);
}

void CZProgressGeneric::setPercentDone(int percent) {
    if (mPercentDone && *mPercentDone == percent)
        return;
    mPercentDone = percent;
    if (mView)
        mView->SetPercent(percent);
    // The .0 forces floating-point division: 45 gives 0.45, where integers would give 0 for
    // everything below 100.
    if (m_dockProgress)
        m_dockProgress->show(percent / 100.0);
}

void CZProgressGeneric::statusUpdate(int percent, const std::string& status) {
    setPercentDone(percent);
    setTitle(status);
}

void CZProgressGeneric::completed() {
    // Taken out first: the completion usually replaces this page, which
    // empties mCompleted while it runs.
    Completion done = std::move(mCompleted);
    // A moved-from std::function has an unspecified value; clearing it makes a second call do
    // nothing.
    mCompleted = nullptr;
    if (done)
        done();
}

// Setting the event only asks the task to stop; the task has to look at it. Dropping mCompleted
// also releases whatever it captured. The null checks let a repeated call pass without effect.
void CZProgressGeneric::panelWillClose() {
    mCompleted = nullptr;
    if (mEvent)
        mEvent->Set();
    mEvent.reset();
    if (m_dockProgress)
        m_dockProgress->invalidate();
    m_dockProgress.reset();
}

// ---------------------------------------------------------------- message and waiting pages

std::shared_ptr<CZMessageView> CZMessageView::withMessage(const std::string& message) {
    auto page = std::make_shared<CZMessageView>();
    page->setMessage(message);
    return page;
}

void CZMessageView::setMessage(const std::string& message) {
    mMessage = message;
    if (mView)
        mView->SetMessage(message);
}

czui::UiView* CZMessageView::view() {
    if (!mView) {
        mView = czui::Toolkit().CreateMessageView();
        mView->SetMessage(mMessage);
    }
    return mView.get();
}

void SNPleaseWaitDialog::setMessage(const std::string& message) {
    mMessage = message;
    if (mView)
        mView->SetMessage(message);
}

czui::UiView* SNPleaseWaitDialog::view() {
    if (!mView) {
        mView = czui::Toolkit().CreateWaitView();
        mView->SetMessage(mMessage);
        // Read once, when the view is built; calling it here rather than in the constructor
        // reaches a subclass's override.
        mView->SetCancelVisible(showCancel());
        // The bare this relies on the page owning mView, which is destroyed along with it.
        mView->SetCancelHandler([this] { onCancel(); });
        mView->StartAnimation();
    }
    return mView.get();
}
