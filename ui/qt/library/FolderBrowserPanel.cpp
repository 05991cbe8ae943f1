/*
 * Builds a widget with the folder tree beside a label for the selected folder's path. The tree
 * source reports each selection to selectedFolderWithURL(), which keeps the path and updates the
 * label. Panels are made through create(), because build() needs a shared pointer to the panel to
 * exist already. In the standalone form two buttons call panelCancel() and panelConfigure(), which
 * reach the host through a weak pointer.
 */
#include "ui/qt/library/FolderBrowserPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "platform/ui/qt/QtUi.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/codecs/CZCodecOptions.h"

CZFolderBrowserPanel::CZFolderBrowserPanel() : QtPanel(new QWidget) {
    setTitle("Folders");
}

std::shared_ptr<CZFolderBrowserPanel> CZFolderBrowserPanel::create(std::optional<std::vector<clFolderRef>> roots,
                                                                   bool standalone) {
    // The private constructor rules out make_shared. build() has to wait until this shared pointer
    // exists, because it calls shared_from_this().
    std::shared_ptr<CZFolderBrowserPanel> panel(new CZFolderBrowserPanel);
    panel->build(roots ? std::move(*roots) : FolderRoots(), standalone);
    return panel;
}

void CZFolderBrowserPanel::build(std::vector<clFolderRef> roots, bool standalone) {
    QWidget* root = widget();
    root->setObjectName("folderBrowser");
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(8, 8, 8, 8);
    auto* split = new QSplitter(Qt::Horizontal, root);
    mTree = new QTreeView(split);
    mTree->setObjectName("folderTree");
    mTree->setAccessibleName(QObject::tr("Folders"));
    mSelected = new QLabel(split);
    mSelected->setObjectName("selectedFolder");
    mSelected->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    mSelected->setWordWrap(true);
    mSelected->setMargin(12);
    mSelected->setTextInteractionFlags(Qt::TextSelectableByMouse);
    split->addWidget(mTree);
    split->addWidget(mSelected);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);
    if (standalone) {
        auto* row = new QHBoxLayout;
        auto* options = new QPushButton(QObject::tr("&Codec Options…"), root);
        options->setObjectName("codecOptionsButton");
        options->setAccessibleName(QObject::tr("Codec Options"));
        options->setToolTip(QObject::tr("How each format's tags are written and its audio decoded, and the "
                                        "installed codecs"));
        row->addWidget(options);
        row->addStretch(1);
        auto* back = new QPushButton(QObject::tr("Back"), root);
        back->setObjectName("folderBrowserBack");
        back->setAccessibleName(QObject::tr("Back"));
        row->addWidget(back);
        layout->addLayout(row);
        QObject::connect(back, &QPushButton::clicked, root, [this] { panelCancel(); });
        QObject::connect(options, &QPushButton::clicked, root, [this] { panelConfigure(); });
    } else {
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // The placeholder goes in before the source is made: the source's constructor may select the
    // saved folder at once and report it, and clearing the label afterwards would wipe that out.
    selectedFolderWithURL(std::nullopt);
    // Shares ownership with the panel but points at its CZFolderTreeNotify part. The source takes
    // it as a weak pointer, so the panel does not keep itself alive.
    const std::shared_ptr<CZFolderTreeNotify> self(shared_from_this(), static_cast<CZFolderTreeNotify*>(this));
    mSource = new CZFolderTreeSource(mTree, std::move(roots), self);
    root->resize(640, 420);
}

void CZFolderBrowserPanel::selectedFolderWithURL(const std::optional<std::string>& path) {
    mSelectedPath = path;
    if (!mSelected)
        return;
    mSelected->setText(path ? QString::fromUtf8(path->c_str())
                            : QObject::tr("Choose a folder in the tree to see where it is."));
}

void CZFolderBrowserPanel::panelCancel() {
    auto host = mHost.lock();
    if (!host)
        return;
    if (panelReturnTo)
        host->setCurrentPanel(panelReturnTo);
    else
        host->returnToRootOrClose();
}

void CZFolderBrowserPanel::panelConfigure() {
    ShowCodecOptions(mHost.lock());
}
