// Panels with real widgets for the offscreen tests: a page with a title, a
// line edit and buttons, whose notifications are counted.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/qt/QtUi.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/QtPanel.h"

// Stands in for a real page: it builds its own small widget tree, answers the host's questions
// from fields a test can set, and records the calls it gets. Attaching stores the host, which
// cancelling later uses to go back to another panel. A click on the button runs a callback the
// test may supply.
class PagePanel : public QtPanel {
public:
    // The view is built by a static function because the base needs it before this class's own
    // members exist.
    PagePanel(const std::string& name, const std::string& sizeClass = {})
        : QtPanel(MakeView(name)), mSizeClass(sizeClass) {
        setTitle(name);
        widget()->setObjectName(czui::qt::Q("page-" + name));
        // Found by the object names MakeView gives; a name changed there alone would leave these
        // pointers null.
        button = widget()->findChild<QPushButton*>("next");
        edit = widget()->findChild<QLineEdit*>("edit");
        // The callback is looked up at each click, so a test can set it after construction or
        // leave it empty.
        QObject::connect(button, &QPushButton::clicked, widget(), [this] {
            if (onNext)
                onNext();
        });
    }

    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& h) override { host = h; }
    void panelCancel() override {
        ++cancels;
        // Escape returns to the panel this one was opened from.
        if (auto h = host.lock(); h && returnTo)
            h->setCurrentPanel(returnTo);
    }
    void panelWillClose() override { ++willClose; }
    // Every key offered is recorded, also those declined; only Control with K is reported as
    // handled.
    bool panelPerformKeyEquivalent(const czui::UiKeyEvent& e) override {
        keys.push_back(e.key);
        return e.key == 'K' && (e.modifiers & czui::kUiControl);
    }
    bool panelCanConfigure() override { return configurable; }
    void panelConfigure() override { ++configures; }
    // An empty string stands for no answer, as it does for the size class.
    std::optional<std::string> panelHelpURL() override {
        return help.empty() ? std::nullopt : std::optional<std::string>(help);
    }
    std::optional<std::string> panelSizeClass() override {
        return mSizeClass.empty() ? std::nullopt : std::optional<std::string>(mSizeClass);
    }
    std::optional<bool> panelIsLauncher() override { return launcher; }
    std::optional<czui::UiSize> panelMinSize() override { return minSize; }

    // Weak, so that a panel held by its host does not keep that host alive in turn.
    std::weak_ptr<SNCPanelHostBase> host;
    // Strong: the panel to go back to lives at least as long as this one refers to it.
    std::shared_ptr<SNCPanel> returnTo;
    std::function<void()> onNext;
    QPushButton* button;
    QLineEdit* edit;
    int cancels = 0, willClose = 0, configures = 0;
    std::vector<uint32_t> keys;
    bool configurable = false;
    bool launcher = false;
    std::string help;
    std::optional<czui::UiSize> minSize;

private:
    static QWidget* MakeView(const std::string& name) {
        auto* w = new QWidget;
        w->resize(420, 260);
        auto* layout = new QVBoxLayout(w);
        auto* label = new QLabel(czui::qt::Q("This is panel " + name), w);
        label->setObjectName("caption");
        auto* edit = new QLineEdit(w);
        edit->setObjectName("edit");
        edit->setAccessibleName("Notes");
        auto* next = new QPushButton("Next", w);
        next->setObjectName("next");
        layout->addWidget(label);
        layout->addWidget(edit);
        layout->addWidget(next);
        layout->addStretch(1);
        return w;
    }
    std::string mSizeClass;
};
