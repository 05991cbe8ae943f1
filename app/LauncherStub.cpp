/*
 * Builds the launcher panel: a title and note, the library's folder list, and two buttons that put
 * another panel into the same host. The folder list is the widget of a separate panel object, so
 * it is placed in this view on construction and taken out again on destruction. Both buttons reach
 * the host through a weak pointer stored when the panel is attached, and do nothing while there is
 * no host.
 */
#include "app/LauncherStub.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/qt/QtPanel.h"
#include "ui/qt/library/LibraryPanels.h"

namespace {

class LauncherStub : public QtPanel {
public:
    // MakeView is static because it supplies the base class's argument, before any member of this
    // object exists.
    LauncherStub() : QtPanel(MakeView()), mFolders(NewMusicLibraryConfig()) {
        setTitle("Cadenzio");
        // The library's watched folders beneath the note, as the launcher's
        // extras stand beneath its tiles.
        QWidget* folders = mFolders->widget();
        folders->setParent(widget());
        // The view already leaves 32 units free at its sides; margins here would indent the
        // folders further than the note.
        folders->layout()->setContentsMargins(0, 0, 0, 0);
        widget()->layout()->addWidget(folders);
        auto* buttons = new QHBoxLayout;
        auto* scan = new QPushButton(QObject::tr("Scan Library"), widget());
        scan->setObjectName("scanLibrary");
        auto* browse = new QPushButton(QObject::tr("Browse Folders"), widget());
        browse->setObjectName("browseFolders");
        buttons->addStretch(1);
        buttons->addWidget(scan);
        buttons->addWidget(browse);
        // QLayout itself has no addLayout, so the cast relies on MakeView having installed a
        // QVBoxLayout.
        static_cast<QVBoxLayout*>(widget()->layout())->addLayout(buttons);
        QObject::connect(scan, &QPushButton::clicked, widget(), [this] {
            auto host = mHost.lock();
            if (!host)
                return;
            // The callback holds the host weakly but this panel strongly, so the launcher stays
            // alive to be shown again after the scanner has taken its place.
            std::weak_ptr<SNCPanelHostBase> weakHost = host;
            std::shared_ptr<SNCPanel> self = shared_from_this();
            ShowLibraryScanner(host, true, [weakHost, self] {
                if (auto h = weakHost.lock())
                    h->setCurrentPanel(self);
            });
        });
        QObject::connect(browse, &QPushButton::clicked, widget(), [this] {
            if (auto host = mHost.lock()) {
                auto browser = CZFolderBrowserPanel::create();
                browser->panelReturnTo = shared_from_this();
                host->setCurrentPanel(browser);
            }
        });
    }
    // Qt deletes child widgets with their parent. Detaching here runs before mFolders is released
    // and before the base class is destroyed, so the folders' widget is not deleted along with the
    // view.
    ~LauncherStub() override {
        // The folders' widget belongs to its own panel.
        if (QWidget* folders = mFolders->widget())
            folders->setParent(nullptr);
    }
    std::optional<bool> panelIsLauncher() override { return true; }
    std::optional<bool> panelIsRoot() override { return true; }
    std::optional<std::string> panelSizeClass() override { return std::string("Launcher"); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

private:
    static QWidget* MakeView() {
        auto* view = new QWidget;
        view->setObjectName("launcherStub");
        view->resize(560, 520);
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(32, 24, 32, 24);
        auto* name = new QLabel("Cadenzio", view);
        name->setObjectName("launcherTitle");
        QFont f = name->font();
        f.setPointSizeF(f.pointSizeF() * 2);
        f.setBold(true);
        name->setFont(f);
        name->setAlignment(Qt::AlignCenter);
        auto* note = new QLabel(QObject::tr("Your music library in order.\n"
                                            "The modules (rip verification, album art, ID tags, de-dup) "
                                            "will start from this window."),
                                view);
        note->setObjectName("launcherNote");
        note->setAlignment(Qt::AlignCenter);
        note->setWordWrap(true);
        auto* library = new QLabel(QObject::tr("Music Library"), view);
        library->setObjectName("libraryHeading");
        QFont bold = library->font();
        bold.setBold(true);
        library->setFont(bold);
        layout->addWidget(name);
        layout->addWidget(note);
        layout->addSpacing(12);
        layout->addWidget(library);
        return view;
    }

    std::shared_ptr<CZMusicLibraryConfig> mFolders;
    std::weak_ptr<SNCPanelHostBase> mHost;
};

}  // namespace

SNCPanelPtr MakeLauncherStub() {
    // The button handlers call shared_from_this, which needs the panel to be owned by a shared
    // pointer.
    return std::make_shared<LauncherStub>();
}
