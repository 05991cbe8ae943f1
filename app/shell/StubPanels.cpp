/*
 * Builds simple placeholder pages from one shared layout: a heading, a wrapped message, an
 * optional file list and a single button. The two factory functions differ only in the texts, the
 * list items and the panel to return to. The host announces itself when the page is attached, and
 * the button later hands that host the return panel, so a click before then does nothing.
 */
#include "app/shell/StubPanels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStringListModel>
#include <QVBoxLayout>

#include "platform/ui/qt/QtUi.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/QtPanel.h"

using czui::qt::Q;
using czui::qt::S;

namespace {

class StubPanel : public QtPanel {
public:
    StubPanel(const QString& title, const QString& message, const QString& button, SNCPanelPtr returnTo,
              const QStringList& items = {})
        : QtPanel(new QWidget), mReturnTo(std::move(returnTo)) {
        setTitle(S(title));
        QWidget* view = widget();
        view->setObjectName("stubPanel");
        view->resize(520, items.isEmpty() ? 220 : 360);
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(24, 24, 24, 16);
        auto* heading = new QLabel(title, view);
        heading->setObjectName("stubTitle");
        QFont f = heading->font();
        f.setPointSizeF(f.pointSizeF() * 1.4);
        f.setBold(true);
        heading->setFont(f);
        auto* note = new QLabel(message, view);
        note->setObjectName("stubMessage");
        note->setWordWrap(true);
        layout->addWidget(heading);
        layout->addWidget(note);
        // The list or the stretch takes the spare height, which keeps the button row at the bottom
        // either way.
        if (!items.isEmpty()) {
            auto* list = new QListView(view);
            list->setObjectName("stubList");
            list->setAccessibleName(QObject::tr("Files"));
            // The list is the model's parent because setModel does not take ownership.
            list->setModel(new QStringListModel(items, list));
            // A string list model is editable by default, so editing is turned off in the view.
            list->setEditTriggers(QAbstractItemView::NoEditTriggers);
            list->setTextElideMode(Qt::ElideMiddle);
            layout->addWidget(list, 1);
        } else {
            layout->addStretch(1);
        }
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        auto* done = new QPushButton(button, view);
        done->setObjectName("stubDone");
        done->setAccessibleName(button);
        done->setDefault(true);
        row->addWidget(done);
        layout->addLayout(row);
        // With view as the context object, the connection ends when the widget is destroyed.
        QObject::connect(done, &QPushButton::clicked, view, [this] { panelCancel(); });
    }

    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    // Escape and the button: back to where the page came from, or the
    // window closes.
    void panelCancel() override {
        std::shared_ptr<SNCPanelHostBase> host = mHost.lock();
        if (!host)
            return;
        // The local copy keeps the target alive even if switching panels releases this page and
        // its members.
        SNCPanelPtr to = mReturnTo;
        host->setCurrentPanel(to);
    }

private:
    // Null for the tag editor page, which has nothing to go back to.
    SNCPanelPtr mReturnTo;
    // Weak, so the page does not keep its host alive; once the host is gone, panelCancel returns
    // early.
    std::weak_ptr<SNCPanelHostBase> mHost;
};

}  // namespace

SNCPanelPtr MakeModuleStubPanel(const std::string& module, SNCPanelPtr returnTo) {
    return std::make_shared<StubPanel>(
        Q(module),
        QObject::tr("The %1 module is not built yet. It will start from this tile once it is.").arg(Q(module)),
        QObject::tr("Back"), std::move(returnTo));
}

// Three paths give "these 3 files" above a list in a page 360 high; no paths give "these 0 files",
// no list and a height of 220.
SNCPanelPtr MakeEditTagsStubPanel(const std::vector<std::string>& paths) {
    QStringList items;
    for (const std::string& p : paths)
        items << Q(p);
    return std::make_shared<StubPanel>(
        QObject::tr("Edit Tags"),
        paths.size() == 1 ? QObject::tr("The tag editor is not built yet. It will open on this file:")
                          : QObject::tr("The tag editor is not built yet. It will open on these %1 files:")
                                .arg(paths.size()),
        QObject::tr("Close"), nullptr, items);
}
