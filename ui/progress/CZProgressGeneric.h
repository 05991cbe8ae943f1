// Long work behind a progress page: the runner replaces the host's panel with
// the page, runs the task on a new thread with a cancel event and a progress
// function, shows percentages and status texts in the page and in the dock,
// and on the main thread runs the caller's completion (normal end), shows
// the task's error in a message page (it threw), or does nothing (the user
// left the page, which cancels the task).
//
// The task thread never touches the page: it holds it weakly and posts to
// the main thread, so a page that was closed receives nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/process/XEvent.h"
#include "platform/ui/UiView.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/progress/KZDockProgress.h"

class CZProgressGeneric : public SNCPanel {
public:
    // progress(percent, status): status null reports a percentage only.
    using Progress2 = std::function<void(int percent, const char* status)>;
    using Task2 = std::function<void(XEvent& cancel, const Progress2& progress)>;
    using Progress1 = std::function<void(int percent)>;
    using Task1 = std::function<void(XEvent& cancel, const Progress1& progress)>;
    using Completion = std::function<void()>;

    static constexpr const char* kSizeClass = "Cadenzio Progress Display";
    // The message of a task that threw something that is no std::exception.
    static constexpr const char* kUnknownErrorText = "The task failed with an unexpected error.";

    static std::shared_ptr<CZProgressGeneric> startIn2(const std::shared_ptr<SNCPanelHostBase>& host, Task2 task,
                                                       Completion completed,
                                                       std::optional<std::string> title = std::nullopt);
    // Percentages only.
    static std::shared_ptr<CZProgressGeneric> startIn(const std::shared_ptr<SNCPanelHostBase>& host, Task1 task,
                                                      Completion completed,
                                                      std::optional<std::string> title = std::nullopt);

    // Main thread.
    void setPercentDone(int percent);
    void statusUpdate(int percent, const std::string& status);
    void completed();
    std::optional<int> percentDone() const { return mPercentDone; }

    // SNCPanel.
    czui::UiView* view() override;
    std::optional<bool> panelSizeToHost() override { return true; }
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { panelHost = host; }
    void panelWillClose() override;
    void setTitle(const std::string& t) override;

    std::weak_ptr<SNCPanelHostBase> panelHost;

private:
    // What the page and its task thread share.
    struct Run {
        std::shared_ptr<XEvent> event;
        std::atomic<int> lastPercent{-1};  // written by the task thread only
    };

    CZProgressGeneric() = default;
    static void RunTask(std::weak_ptr<CZProgressGeneric> page, std::shared_ptr<Run> run, Task2 task);
    static void ReportError(std::weak_ptr<CZProgressGeneric> page, std::string text);

    std::shared_ptr<XEvent> mEvent;
    Completion mCompleted;
    std::unique_ptr<KZDockProgress> m_dockProgress;
    std::unique_ptr<czui::UiProgressView> mView;
    std::optional<int> mPercentDone;
};

// A page that shows one message (task errors, notices).
class CZMessageView : public SNCPanel {
public:
    static std::shared_ptr<CZMessageView> withMessage(const std::string& message);
    const std::string& message() const { return mMessage; }
    void setMessage(const std::string& message);

    czui::UiView* view() override;
    std::optional<bool> panelSizeToHost() override { return true; }

private:
    std::string mMessage;
    std::unique_ptr<czui::UiMessageView> mView;
};

// A page that asks the user to wait; subclasses may offer a cancel button.
class SNPleaseWaitDialog : public SNCPanel {
public:
    SNPleaseWaitDialog() = default;
    const std::string& message() const { return mMessage; }
    void setMessage(const std::string& message);
    virtual bool showCancel() { return false; }
    virtual void onCancel() {}

    czui::UiView* view() override;
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{200, 40}; }
    std::optional<bool> panelSizeToHost() override { return true; }

    // The panel this page stands in for while its work runs: the host held
    // it until the page replaced it, so the page holds it for as long as
    // it is held itself, and the work's end finds it.
    SNCPanelPtr panelReturnTo;

private:
    std::string mMessage = "One moment please...";
    std::unique_ptr<czui::UiWaitView> mView;
};
