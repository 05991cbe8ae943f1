/*
 * Builds the launcher window's content and turns clicks into module launches, the help page or an
 * update download. Tiles and extra panels are kept in lists and placed in their layouts once
 * viewDidLoad has run; whatever is added later is placed at once. Loading also starts the update
 * check, whose answer reveals a link in the header. A tile either runs its own action or reports
 * its index to appSelected, which the program's own launcher maps to a module. The host is held
 * weakly and looked up at the moment of a click.
 */
#include "app/launcher/SNLauncherBase.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/launcher/LauncherImages.h"
#include "app/launcher/ModuleLaunch.h"
#include "platform/ui/UiServices.h"
#include "platform/ui/qt/QtUi.h"
#include "ui/qt/library/FolderListPanel.h"
#include "ui/qt/update/SNDownloadUpdateDialog.h"
#include "ui/update/SNUpdateCheck.h"

#ifndef CZ_VERSION
// Used when the build passes no version, so the header then reads "version 0".
#define CZ_VERSION "0"
#endif

using czui::qt::Q;
using czui::qt::S;

namespace {

constexpr const char* kHelpURL = "https://cadenzio.org/help";

// Empty until a starter is set; appUpdateLinkClick then falls back to ShowUpdateDownload. The
// object is not freed, so it has no destruction order to respect at exit.
std::function<void(const std::shared_ptr<SNCPanelHostBase>&, const std::string&, SNCPanelPtr)>& DownloadStarter() {
    static auto* starter =
        new std::function<void(const std::shared_ptr<SNCPanelHostBase>&, const std::string&, SNCPanelPtr)>;
    return *starter;
}

// Read while a launcher loads, so a factory has to be set before MakeLauncher runs; launchers
// already loaded keep the panel they have.
std::function<SNCPanelPtr()>& LibrarySettingsFactory() {
    static auto* factory = new std::function<SNCPanelPtr()>;
    return *factory;
}

}  // namespace

// ---------------------------------------------------------------- tile

SNLauncherApp::SNLauncherApp(SNLauncherBase* owner, size_t index, const QString& title, const QString& subTitle,
                             const QString& logo, std::function<void(SNLauncherApp*)> action)
    : mOwner(owner), mIndex(index), mTitle(title), mSubTitle(subTitle), mAction(std::move(action)) {
    // Gives each tile a name that can be searched for: tile0 for the first, tile1 for the next.
    setObjectName(QString("tile%1").arg(index));
    setText(title + "\n" + subTitle);
    setAccessibleName(title);
    setAccessibleDescription(subTitle);
    setToolTip(subTitle);
    setIcon(LauncherImage(logo));
    setIconSize(QSize(64, 64));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(150, 130);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The member clicked() hides the signal of the same name, so the signal is named through
    // QToolButton and the lambda calls the member.
    connect(this, &QToolButton::clicked, this, [this] { clicked(); });
}

void SNLauncherApp::clicked() {
    if (mAction)
        mAction(this);
    else if (mOwner)
        mOwner->appSelected(mIndex);
}

void SNLauncherApp::keyPressEvent(QKeyEvent* event) {
    // Return chooses the focused tile, as Space does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        // Shows the tile pressed and emits the clicked signal on release, so the key takes the
        // same path as the mouse. Repeats from a held key are left to the base class and do not
        // choose the tile again.
        animateClick();
        return;
    }
    QToolButton::keyPressEvent(event);
}

// ---------------------------------------------------------------- launcher

SNLauncherBase::SNLauncherBase() : QtPanel(new SNDropTargetView) {
    // The cast holds because the constructor has just passed an SNDropTargetView to QtPanel as its
    // widget.
    mDropView = static_cast<SNDropTargetView*>(widget());
    mDropView->dropTarget = this;
    // Drops stay off until enableDropFiles is called, although the drop target is already
    // connected.
    mDropView->setAcceptDrops(false);
    QWidget* view = widget();
    view->setObjectName("launcher");
    view->resize(720, 460);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);

    auto* header = new QHBoxLayout;
    auto* name = new QLabel(Q(appTitle()), view);
    name->setObjectName("launcherTitle");
    QFont f = name->font();
    f.setPointSizeF(f.pointSizeF() * 1.8);
    f.setBold(true);
    name->setFont(f);
    auto* version = new QLabel(QObject::tr("version %1").arg(Q(appVersion())), view);
    version->setObjectName("launcherVersion");
    // A disabled label is drawn in the palette's greyed colour; nothing else depends on this
    // state.
    version->setEnabled(false);
    mUpdateLink = new QPushButton(view);
    mUpdateLink->setObjectName("updateLink");
    mUpdateLink->setFlat(true);
    mUpdateLink->setCursor(Qt::PointingHandCursor);
    QFont link = mUpdateLink->font();
    link.setUnderline(true);
    mUpdateLink->setFont(link);
    mUpdateLink->setStyleSheet("QPushButton { color: palette(link); border: none; }");
    // Stays hidden until setUpdateText receives a text that is not empty.
    mUpdateLink->hide();
    mUpdateLink->setAccessibleName(QObject::tr("Update"));
    QObject::connect(mUpdateLink, &QPushButton::clicked, view, [this] { appUpdateLinkClick(); });
    header->addWidget(name);
    header->addWidget(version, 0, Qt::AlignBottom);
    header->addStretch(1);
    header->addWidget(mUpdateLink, 0, Qt::AlignBottom);
    layout->addLayout(header);

    auto* apps = new QWidget(view);
    // addAppWithTitle finds this widget by its object name, so the two strings must stay the same.
    apps->setObjectName("appsStack");
    mAppsStack = new QHBoxLayout(apps);
    mAppsStack->setContentsMargins(0, 0, 0, 0);
    mAppsStack->setSpacing(12);
    layout->addWidget(apps);

    auto* extras = new QWidget(view);
    extras->setObjectName("extrasStack");
    mExtrasStack = new QVBoxLayout(extras);
    mExtrasStack->setContentsMargins(0, 0, 0, 0);
    // The room a larger window gives goes beneath the extras, which stay
    // together (a heading right above its panel).
    mExtrasStack->addStretch(1);
    layout->addWidget(extras, 1);
    setTitle(appTitle());
}

SNLauncherBase::~SNLauncherBase() {
    // The view holds a plain pointer back to this object; clearing it keeps a view that lives
    // longer from calling a destroyed launcher.
    mDropView->dropTarget = nullptr;
}

std::string SNLauncherBase::appVersion() {
    return CZ_VERSION;
}

void SNLauncherBase::viewDidLoad() {
    // From here on addAppWithTitle and addPanel place their widgets themselves; the loops below
    // deal with what was queued before.
    mDidLoad = true;
    for (SNLauncherApp* app : mApps) {
        mAppsStack->addWidget(app);
        app->show();
    }
    for (const Extra& extra : mPanelRetain)
        addToStack(extra);
    triggerUpdateCheck();
}

SNLauncherApp* SNLauncherBase::addAppWithTitle(const QString& title, const QString& subTitle, const QString& logo,
                                               std::function<void(SNLauncherApp*)> action) {
    // The index is the number of tiles before this one is stored, so the first tile gets 0.
    // appSelected relies on that order.
    auto* app = new SNLauncherApp(this, mApps.size(), title, subTitle, logo, std::move(action));
    // The parent owns the tile from here on; mApps only holds plain pointers to it.
    app->setParent(widget()->findChild<QWidget*>("appsStack"));
    mApps.push_back(app);
    // Queued until the view has loaded.
    app->hide();
    if (mDidLoad) {
        mAppsStack->addWidget(app);
        app->show();
    }
    return app;
}

void SNLauncherBase::addAppHelp() {
    // Help brings its own action, so it works at whatever index it lands and appSelected need not
    // know of it.
    addAppWithTitle(QObject::tr("Help"), QObject::tr("view help"), "Help", [this](SNLauncherApp*) { appHelpClicked(); });
}

void SNLauncherBase::appHelpClicked() {
    czui::Desktop().OpenURL(kHelpURL);
}

// Does nothing here: a tile without an action has an effect only where a subclass maps its index.
void SNLauncherBase::appSelected(size_t) {}

void SNLauncherBase::addPanel(Extra extra) {
    // Keeps the panel alive as long as the launcher, since the layout knows only its view.
    // panelDidBecomeVisible walks the same list.
    mPanelRetain.push_back(extra);
    if (mDidLoad)
        addToStack(extra);
}

void SNLauncherBase::addToStack(const Extra& extra) {
    QWidget* view = nullptr;
    // A plain widget is used as it is, a panel through its view. A null widget or an empty panel
    // leaves view null, and nothing is placed.
    if (const auto* w = std::get_if<QWidget*>(&extra))
        view = *w;
    else if (const auto* panel = std::get_if<SNCPanelPtr>(&extra); panel && *panel)
        view = czui::qt::WidgetOf((*panel)->view());
    if (!view)
        return;
    // The last item is the stretch added by the constructor, so each view goes just before it.
    // With only the stretch the count is 1 and the view goes to 0; the next one goes to 1, which
    // keeps the order of adding.
    mExtrasStack->insertWidget(mExtrasStack->count() - 1, view);
    view->show();
}

std::optional<czui::UiSize> SNLauncherBase::panelMinSize() {
    // The layout adds up its items: four tiles of at least 150 with three gaps of 12 and side
    // margins of 24 need 600 + 36 + 48 = 684 across, unless the header or an extra needs more.
    const QSize need = widget()->minimumSizeHint();
    return czui::UiSize{double(need.width()), double(need.height())};
}

void SNLauncherBase::panelDidBecomeVisible() {
    // MakeLauncher has already loaded its launcher; without this check the subclass would add its
    // tiles a second time.
    if (!mDidLoad)
        viewDidLoad();
    // The panels beneath the tiles are shown with the launcher.
    for (const Extra& extra : mPanelRetain)
        if (const auto* panel = std::get_if<SNCPanelPtr>(&extra); panel && *panel)
            (*panel)->panelDidBecomeVisible();
}

void SNLauncherBase::triggerUpdateCheck() {
    // Made on the first call and kept, so later calls repeat the check on the same object with the
    // same callback.
    if (!mUpdate) {
        mUpdate = SNUpdateCheck::Make(appTitle() + " " + appVersion(), appVersion());
        // Becomes null when the view is destroyed, so an answer that arrives after that does not
        // reach for the link.
        QPointer<QWidget> view(widget());
        mUpdate->showUpdateLink = [this, view](const std::string& release) {
            if (view)
                setUpdateText(QObject::tr("update to %1").arg(Q(release)));
        };
    }
    mUpdate->triggerUpdateCheck();
}

const std::optional<std::string>& SNLauncherBase::updateToVersion() const {
    // The function returns a reference, so the empty answer given before any check exists needs an
    // object that lasts.
    static const std::optional<std::string> none;
    return mUpdate ? mUpdate->updateToVersion() : none;
}

void SNLauncherBase::setUpdateText(const QString& text) {
    mUpdateLink->setText(text);
    mUpdateLink->setAccessibleName(text.isEmpty() ? QObject::tr("Update") : text);
    // An empty text hides the link again, and the line above gives it back its general accessible
    // name.
    mUpdateLink->setVisible(!text.isEmpty());
}

void SNLauncherBase::appUpdateLinkClick() {
    const std::optional<std::string>& release = updateToVersion();
    // Locking keeps the host alive for the whole call. Without a known release or a host the click
    // does nothing.
    std::shared_ptr<SNCPanelHostBase> host = mHost.lock();
    if (!release || !host)
        return;
    if (DownloadStarter())
        DownloadStarter()(host, *release, host->currentPanel());
    else
        ShowUpdateDownload(host, *release, host->currentPanel());
}

void SNLauncherBase::SetUpdateDownloadStarter(
    std::function<void(const std::shared_ptr<SNCPanelHostBase>&, const std::string&, SNCPanelPtr)> starter) {
    // Read at each click, so it also takes effect in launchers that are already open.
    DownloadStarter() = std::move(starter);
}

void SNLauncherBase::enableDropFiles() {
    mDropView->setAcceptDrops(true);
}

czui::UiDragOperation SNLauncherBase::draggingEntered(const czui::UiDragData& data, SNDropTargetView*) {
    // Only a drag that carries file paths is accepted, offered as a link; performDragOperation
    // makes the same test again at the drop.
    return data.filePaths.empty() ? czui::UiDragOperation::None : czui::UiDragOperation::Link;
}

bool SNLauncherBase::performDragOperation(const czui::UiDragData& data, SNDropTargetView*) {
    if (data.filePaths.empty())
        return false;
    onDropFiles(data.filePaths);
    return true;
}

// ---------------------------------------------------------------- the program's launcher

void CZStartupDialogV2::viewDidLoad() {
    // The base must load first: it sets the flag that makes the tiles and panels added below
    // appear at once.
    SNLauncherBase::viewDidLoad();
    // The order of these four calls fixes the indices 0 to 3 that appSelected switches on.
    addAppWithTitle(QObject::tr("Album Art"), QObject::tr("add missing covers"), "Launcher-AlbumArt");
    addAppWithTitle(QObject::tr("ID Tags"), QObject::tr("edit ID tags"), "Launcher-IDTag");
    addAppWithTitle(QObject::tr("De-Dup"), QObject::tr("remove duplicate tracks"), "Launcher-Dedup");
    addAppWithTitle(QObject::tr("Trueprint"), QObject::tr("check for ripping errors"), "Launcher-Trueprint");
    // The settings' list says nothing of what it is for: a heading does.
    auto* heading = new QLabel(QObject::tr("Music Library"));
    heading->setObjectName("librarySettingsHeading");
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setContentsMargins(12, 8, 12, 0);
    // The label has no parent yet; inserting it in the layout gives it one, which then owns it.
    addPanel(heading);
    const std::function<SNCPanelPtr()>& factory = LibrarySettingsFactory();
    addPanel(factory ? factory() : SNCPanelPtr(NewMusicLibraryConfig()));
}

void CZStartupDialogV2::appSelected(size_t index) {
    std::shared_ptr<SNCPanelHostBase> host = panelHost();
    // The cases follow the order in which viewDidLoad adds the tiles, so De-Dup, added third, is
    // 2. Moving a tile means moving its case; any other index is ignored.
    switch (index) {
    case 0:
        LaunchAlbumArt(host);
        break;
    case 1:
        LaunchIDTags(host);
        break;
    case 2:
        LaunchDeDup2(host);
        break;
    case 3:
        LaunchTrueprint(host);
        break;
    default:
        break;
    }
}

void CZStartupDialogV2::SetLibrarySettingsFactory(std::function<SNCPanelPtr()> factory) {
    LibrarySettingsFactory() = std::move(factory);
}

SNCPanelPtr MakeLauncher() {
    auto launcher = std::make_shared<CZStartupDialogV2>();
    // Called here because a virtual call in the base constructor would not reach this class. There
    // is no host yet, which is fine as the tiles look it up when clicked.
    launcher->viewDidLoad();
    return launcher;
}
