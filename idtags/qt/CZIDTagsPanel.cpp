/*
 * Supplies the widgets for the panel logic of CZIDTagsInstance. User actions in the top bar go to
 * the base's handlers, and the base answers through the overrides here: it asks for views, fills
 * the bar, swaps the content widget and opens the scan, loading and options pages. mFilling marks
 * the time the bar is changed by code, so that those changes are not taken for the user's. A panel
 * is made through create, which runs start once a shared pointer owns it.
 */
#include "idtags/qt/CZIDTagsPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "idtags/qt/CZIDTagsConfig.h"
#include "idtags/qt/CZIDTagsViews.h"
#include "idtags/qt/browse/CZIDTagsViewMetadata.h"
#include "idtags/qt/browse/CZIDTagsViewPreviouslyEdited.h"
#include "idtags/qt/browse/CZIDTagsViewRecommendations.h"
#include "idtags/qt/browse/CZIDTagsViewSortTags.h"
#include "idtags/qt/files/CZIDTagsViewFiles.h"
#include "ui/qt/library/LibraryPanels.h"

std::shared_ptr<CZIDTagsPanel> CZIDTagsPanel::create()
{
    // A level of tracks in the metadata browser is the files view's album
    // editor or mixed file list.
    static const bool filesInBrowser = [] {
        // Runs once, on the first create, through the static's initialisation: the factory is in
        // place before a panel can make a metadata view.
        CZIDTagsViewMetadata::SetFilesViewFactory(
            [](CZMetadataSubView kind, const std::vector<std::string>& paths,
               const std::shared_ptr<CZIDTagsInstance>& instance) {
                return NewIDTagsFilesBox(kind == CZMetadataSubView::AlbumEditor, paths, instance);
            });
        return true;
    }();
    (void)filesInBrowser;
    std::shared_ptr<CZIDTagsPanel> panel(new CZIDTagsPanel);
    // start calls shared_from_this, so it must wait until the shared pointer above owns the
    // object.
    panel->start();
    return panel;
}

CZIDTagsPanel::CZIDTagsPanel() : mView(std::make_unique<czui::qt::QtView<>>(new QWidget))
{
    setTitle("ID Tags");
    build();
}

CZIDTagsPanel::~CZIDTagsPanel() = default;

void CZIDTagsPanel::build()
{
    QWidget* root = widget();
    root->setObjectName("idTagsPanel");
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(8, 8, 8, 8);
    auto* bar = new QHBoxLayout;
    mComboMain = new QComboBox(root);
    mComboMain->setObjectName("comboMain");
    mComboMain->setAccessibleName(QObject::tr("View"));
    // The position in this menu is the view's index: the fourth title, "Sort Tags", gives 3, which
    // newMainView answers with the sort view.
    for (const std::string& name : MainFunctionNames())
        mComboMain->addItem(QObject::tr(name.c_str()));
    mComboSecondary = new QComboBox(root);
    mComboSecondary->setObjectName("comboSecondary");
    mComboSecondary->setAccessibleName(QObject::tr("Show"));
    mComboSecondary->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    mComboThird = new QComboBox(root);
    mComboThird->setObjectName("comboThird");
    mComboThird->setAccessibleName(QObject::tr("Arrange"));
    mComboThird->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    mRefresh = new QPushButton(QObject::tr("Refresh"), root);
    mRefresh->setObjectName("btnUserRefresh");
    mRefresh->setAccessibleName(QObject::tr("Refresh"));
    mSearch = new QLineEdit(root);
    mSearch->setObjectName("searchBox");
    mSearch->setAccessibleName(QObject::tr("Search"));
    mSearch->setPlaceholderText(QObject::tr("Search"));
    mSearch->setClearButtonEnabled(true);
    mRecursive = new QCheckBox(QObject::tr("recursive"), root);
    mRecursive->setObjectName("chkRecursive");
    mStatus = new QLabel(root);
    mStatus->setObjectName("statusText");
    bar->addWidget(mComboMain);
    bar->addWidget(mComboSecondary);
    bar->addWidget(mComboThird);
    bar->addWidget(mRefresh);
    bar->addWidget(mRecursive);
    bar->addWidget(mStatus, 1);
    bar->addWidget(mSearch);
    layout->addLayout(bar);
    mContentView = new QWidget(root);
    mContentView->setObjectName("contentView");
    auto* content = new QVBoxLayout(mContentView);
    content->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mContentView, 1);
    // Hidden until showTopBar knows what the first view offers.
    for (QWidget* w : {static_cast<QWidget*>(mComboSecondary), static_cast<QWidget*>(mComboThird),
                       static_cast<QWidget*>(mRefresh), static_cast<QWidget*>(mSearch),
                       static_cast<QWidget*>(mRecursive)})
        w->hide();
    root->resize(820, 560);

    // The widgets live as long as the panel: plain captures of this.
    QObject::connect(mComboMain, &QComboBox::activated, root, [this](int index) { switchMainView(index); });
    QObject::connect(mComboSecondary, &QComboBox::activated, root, [this](int index) {
        if (!mFilling)
            onComboSecondary(index);
    });
    QObject::connect(mComboThird, &QComboBox::activated, root, [this](int index) {
        if (!mFilling)
            onComboThird(index);
    });
    QObject::connect(mRefresh, &QPushButton::clicked, root, [this] { onBtnRefresh(); });
    QObject::connect(mSearch, &QLineEdit::textChanged, root,
                     [this](const QString& text) { onSearch(text.toStdString()); });
    // toggled also comes from setChecked in code, so without the mFilling test showing a view's
    // state would call its setRecursive.
    QObject::connect(mRecursive, &QCheckBox::toggled, root, [this](bool on) {
        if (!mFilling)
            onRecursive(on);
    });
}

CZIDTagsViewRef CZIDTagsPanel::newMainView(int index)
{
    switch (index) {
    case 0:
        return CZIDTagsViewFiles::create();
    case 1:
        return CZIDTagsViewMetadata::create();
    case 2:
        return CZIDTagsViewRecommendations::create();
    case 3:
        return CZIDTagsViewSortTags::create();
    case 4:
        return CZIDTagsViewPreviouslyEdited::create();
    // A null view makes reloadView return with the former page still shown.
    default:
        return nullptr;
    }
}

void CZIDTagsPanel::showTopBar(const CZIDTagsTopBar& bar)
{
    mFilling = true;
    // The main menu follows the index too when the view was chosen by code, as LaunchIDTagsModule
    // does.
    mComboMain->setCurrentIndex(currentMainFunction());
    mComboSecondary->clear();
    for (const std::string& name : bar.secondary)
        mComboSecondary->addItem(QObject::tr(name.c_str()));
    // Filled anew the menus would show their first entries: they show the
    // ones the view is in, left there before the view was last shown.
    mComboSecondary->setCurrentIndex(bar.secondaryIndex);
    mComboSecondary->setVisible(!bar.secondary.empty());
    mComboThird->clear();
    for (const std::string& name : bar.third)
        mComboThird->addItem(QObject::tr(name.c_str()));
    mComboThird->setCurrentIndex(bar.thirdIndex);
    mComboThird->setVisible(!bar.third.empty());
    mRefresh->setVisible(bar.refreshVisible);
    mSearch->setVisible(bar.searchVisible);
    mFilling = false;
    // Called after mFilling is cleared, since showRecursive sets and clears the flag itself:
    // called earlier, it would end the guard before the menus are filled.
    showRecursive(bar.recursiveVisible, bar.recursive);
}

void CZIDTagsPanel::showRecursive(bool visible, bool on)
{
    mFilling = true;
    mRecursive->setChecked(on);
    mRecursive->setVisible(visible);
    mFilling = false;
}

void CZIDTagsPanel::setContent(const CZIDTagsViewRef& view)
{
    QWidget* next = view ? czui::qt::WidgetOf(view->view()) : nullptr;
    // Reloading the view already shown keeps its widget in place.
    if (next == mContent)
        return;
    if (mContent) {
        mContent->hide();
        // Without a parent the widget leaves the layout and is not deleted with the content area,
        // so a cached view can be shown again later.
        mContent->setParent(nullptr);
    }
    mContent = next;
    if (mContent) {
        mContentView->layout()->addWidget(mContent);
        mContent->show();
    }
}

void CZIDTagsPanel::statusTextChanged()
{
    mStatus->setText(QObject::tr(statusText().c_str()));
}

void CZIDTagsPanel::showScanner(const std::shared_ptr<SNCPanelHostBase>& host)
{
    // The scanner page replaces this panel in the host, which held it: the
    // page's completion holds it until the scan has ended or the page was
    // left.
    auto panel = std::static_pointer_cast<CZIDTagsInstance>(shared_from_this());
    ShowLibraryScanner(host, true, [panel] { panel->scanDone(); });
}

SNCPanelPtr CZIDTagsPanel::newLoadingPanel()
{
    return NewIDTagsMetadataLoading(shared_from_this());
}

SNCPanelPtr CZIDTagsPanel::newConfigPanel()
{
    auto config = std::make_shared<CZIDTagsConfig>();
    // The options page owns the panel while it stands in the host in its place, and needs it to
    // call resumeFromConfig on leaving.
    config->panelReturnTo = std::static_pointer_cast<CZIDTagsInstance>(shared_from_this());
    return config;
}

void LaunchIDTagsModule(const std::shared_ptr<SNCPanelHostBase>& host)
{
    if (!host)
        return;
    auto panel = CZIDTagsPanel::create();
    // The host is known before the first view is chosen: startPrepareAsset opens the scanner only
    // when panelHost can be locked.
    panel->panelHost = host;
    host->setCurrentPanel(panel);
    // Shows the files view, the first entry; until this call the panel has no content and the top
    // bar's optional controls are hidden.
    panel->switchMainView(0);
}
