// Panels for the tests of the panel host: every answer is configurable and
// every notification is written to a shared call log as "<name>.<call>".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/fake/FakeUi.h"
#include "ui/host/SNCPanelHost.h"

// Panels are described by designated initializers that name only the
// answers a panel gives.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct PanelAnswers {
    // An unset optional is handed to the host as it is, which lets a test tell a panel that gives
    // no answer from one that answers false or an empty text.
    std::optional<std::string> sizeClass;
    std::optional<bool> sizeToHost;
    std::optional<bool> resizable;
    std::optional<czui::UiSize> minSize;
    std::optional<czui::UiSize> preferredSize;
    std::optional<std::string> name;
    std::optional<std::string> helpURL;
    std::optional<bool> root;
    std::optional<bool> launcher;
    bool configurable = false;
    // Read once, when the panel builds its view; changing it in a live panel leaves the view as it
    // was.
    czui::UiSize viewSize{300, 200};
};

class TestPanel : public SNCPanel {
public:
    // The parameter hides the member of the same name and has been moved from by the time mView is
    // built, hence this->answers. The log is not owned and must outlive the panel; null turns
    // logging off.
    TestPanel(std::string name, czui::fake::CallLog* log, PanelAnswers answers = {})
        : answers(std::move(answers)), mName(std::move(name)), mLog(log), mView(mName, this->answers.viewSize) {}

    void panelBeforeBacktraceFrom(const std::shared_ptr<SNCPanel>& from) override {
        // The cast gives null both for a null panel and for one of another class, so both are
        // logged as "none".
        auto* p = dynamic_cast<TestPanel*>(from.get());
        Log("beforeBacktraceFrom(" + (p ? p->mName : std::string("none")) + ")");
    }
    void panelWillClose() override {
        // The entry is written before the callback runs, so whatever the callback logs comes after
        // it. The cancel and willBecomeVisible calls keep the same order.
        Log("willClose");
        if (onWillClose)
            onWillClose();
    }
    void panelCancel() override {
        Log("cancel");
        if (onCancel)
            onCancel();
    }
    void panelWillBecomeVisible() override {
        Log("willBecomeVisible");
        if (onWillBecomeVisible)
            onWillBecomeVisible();
    }
    void panelDidBecomeVisible() override { Log("didBecomeVisible"); }
    std::optional<bool> panelIsRoot() override { return answers.root; }
    std::optional<bool> panelIsLauncher() override { return answers.launcher; }
    bool panelCanConfigure() override { return answers.configurable; }
    void panelConfigure() override { Log("configure"); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& h) override {
        host = h;
        Log("attached");
    }
    bool panelPerformKeyEquivalent(const czui::UiKeyEvent& e) override {
        Log("key(" + e.text + ")");
        // "k" is the one key the panel claims as handled; other keys are logged too but refused,
        // so the host sees both outcomes.
        return e.text == "k";
    }
    void panelWindowDidResignKey() override { Log("resignKey"); }
    czui::UiView* view() override { return &mView; }
    std::optional<std::string> panelSizeClass() override { return answers.sizeClass; }
    std::optional<czui::UiSize> panelMinSize() override { return answers.minSize; }
    std::optional<czui::UiSize> panelPreferredSize() override { return answers.preferredSize; }
    std::optional<std::string> panelName() override { return answers.name; }
    std::optional<bool> panelSizeToHost() override { return answers.sizeToHost; }
    std::optional<bool> panelResizable() override { return answers.resizable; }
    std::optional<std::string> panelHelpURL() override { return answers.helpURL; }

    const std::string& name() const { return mName; }
    czui::fake::FakeView& fakeView() { return mView; }

    PanelAnswers answers;
    // Weak, so that a panel held by a test does not keep its host alive.
    std::weak_ptr<SNCPanelHostBase> host;
    std::function<void()> onWillBecomeVisible, onWillClose, onCancel;

private:
    void Log(const std::string& call) {
        if (mLog)
            mLog->Add(mName + "." + call);
    }
    // Members are initialised in declaration order: mView takes its name from mName and its size
    // from answers, so both must stay declared above it.
    std::string mName;
    czui::fake::CallLog* mLog;
    czui::fake::FakeView mView;
};
