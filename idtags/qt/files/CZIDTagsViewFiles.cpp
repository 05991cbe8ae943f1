#include "idtags/qt/files/CZIDTagsViewFiles.h"

#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include "idtags/panel/CZIDTagsInstance.h"
#include "idtags/qt/files/CZIDTagsViewFilesAlbum.h"

std::shared_ptr<CZIDTagsViewFiles> CZIDTagsViewFiles::create(std::optional<std::vector<clFolderRef>> roots)
{
    std::shared_ptr<CZIDTagsViewFiles> view(new CZIDTagsViewFiles);
    view->build(roots ? std::move(*roots) : FolderRoots());
    return view;
}

CZIDTagsViewFiles::CZIDTagsViewFiles() : CZIDTagsQtView(new QWidget) {}

CZIDTagsViewFiles::~CZIDTagsViewFiles()
{
    mEditor.reset();
}

void CZIDTagsViewFiles::build(std::vector<clFolderRef> roots)
{
    widget()->setObjectName("idTagsViewFiles");
    auto* layout = new QVBoxLayout(widget());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Horizontal, widget());
    split->setObjectName("filesSplit");
    split->setChildrenCollapsible(false);
    mTree = new QTreeView(split);
    mTree->setObjectName("folderTree");
    mTree->setAccessibleName(QObject::tr("Folders"));
    mRightPane = new QWidget(split);
    mRightPane->setObjectName("filesRightPane");
    auto* right = new QVBoxLayout(mRightPane);
    right->setContentsMargins(0, 0, 0, 0);
    split->addWidget(mTree);
    split->addWidget(mRightPane);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({220, 700});
    layout->addWidget(split, 1);
    secondaryFunctionChanged();
    const std::shared_ptr<CZFolderTreeNotify> self(shared_from_this(), static_cast<CZFolderTreeNotify*>(this));
    mSource = new CZFolderTreeSource(mTree, std::move(roots), self);
}

void CZIDTagsViewFiles::secondaryFunctionChanged()
{
    std::unique_ptr<CZIDTagsViewFilesCommon> editor;
    if (curSecondary == 0)
        editor = std::make_unique<CZIDTagsViewFilesAlbum>();
    else if (curSecondary == 1)
        editor = std::make_unique<CZIDTagsViewFilesMixed>();
    else
        return;
    editor->setRecursive(supportsRecursive() ? recursive : false);
    editor->setInstance(instance);
    mEditor = std::move(editor);
    mRightPane->layout()->addWidget(mEditor->widget());
    mShownFolder.reset();
    if (mCurrentFolder) {
        mShownFolder = mCurrentFolder;
        mEditor->setCurrentFolder(mCurrentFolder);
    }
}

void CZIDTagsViewFiles::recursiveChanged()
{
    if (!supportsRecursive() || !mEditor)
        return;
    mEditor->setRecursive(recursive);
    mEditor->refreshFiles();
}

void CZIDTagsViewFiles::reloadFolder()
{
    if (!mSource || !mEditor)
        return;
    mEditor->setInstance(instance);
    clFolderRef folder = mSource->selectedFolder();
    if (!folder || folder->path().empty())
        return;
    mCurrentFolder = folder->path();
    mShownFolder = mCurrentFolder;
    mEditor->setCurrentFolder(mCurrentFolder);
}

void CZIDTagsViewFiles::selectedFolderWithURL(const std::optional<std::string>& path)
{
    // The tree tells every selection, also the one it reopens on; a folder
    // already shown is not loaded twice.
    if (path && mShownFolder == path && mEditor && (mEditor->list()->loading() || mEditor->list()->allLoaded()))
        return;
    reloadFolder();
}

void CZIDTagsViewFiles::panelBeforeBacktraceFrom(const std::shared_ptr<SNCPanel>&)
{
    // Back from the tag editor: the files may have changed.
    if (mEditor)
        mEditor->refreshFiles();
}
