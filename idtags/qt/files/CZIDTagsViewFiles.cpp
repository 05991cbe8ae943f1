/*
 * Puts a folder tree beside an editor for the files of the chosen folder. A selection in the tree
 * arrives in selectedFolderWithURL() and goes on through reloadFolder() to the editor. A change of
 * mode replaces the editor and hands the new one the folder remembered in mCurrentFolder, while
 * mShownFolder records what the present editor was given, so that a repeated selection is not
 * loaded twice. The box at the end wraps the same editors around a fixed list of files, without a
 * tree.
 */
#include "idtags/qt/files/CZIDTagsViewFiles.h"

#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include "idtags/panel/CZIDTagsInstance.h"
#include "idtags/qt/files/CZIDTagsViewFilesAlbum.h"

std::shared_ptr<CZIDTagsViewFiles> CZIDTagsViewFiles::create(std::optional<std::vector<clFolderRef>> roots)
{
    std::shared_ptr<CZIDTagsViewFiles> view(new CZIDTagsViewFiles);
    // Kept out of the constructor because build() calls shared_from_this(), which needs a
    // shared_ptr that already owns the view.
    view->build(roots ? std::move(*roots) : FolderRoots());
    return view;
}

CZIDTagsViewFiles::CZIDTagsViewFiles() : CZIDTagsQtView(new QWidget) {}

CZIDTagsViewFiles::~CZIDTagsViewFiles()
{
    // Released before the other members and before the base part with the outer widget.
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
    // Albums of one artist are often named alike up to their last words:
    // elided at the end they read the same in the narrow tree.
    mTree->setTextElideMode(Qt::ElideMiddle);
    mRightPane = new QWidget(split);
    mRightPane->setObjectName("filesRightPane");
    auto* right = new QVBoxLayout(mRightPane);
    right->setContentsMargins(0, 0, 0, 0);
    split->addWidget(mTree);
    split->addWidget(mRightPane);
    // Extra width goes to the right pane; the tree keeps its own.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({220, 700});
    layout->addWidget(split, 1);
    // The first editor has to exist before the tree reports a selection, as reloadFolder() returns
    // without one.
    secondaryFunctionChanged();
    // Shares ownership with the view itself but points at its CZFolderTreeNotify part.
    const std::shared_ptr<CZFolderTreeNotify> self(shared_from_this(), static_cast<CZFolderTreeNotify*>(this));
    mSource = new CZFolderTreeSource(mTree, std::move(roots), self);
}

void CZIDTagsViewFiles::secondaryFunctionChanged()
{
    std::unique_ptr<CZIDTagsViewFilesCommon> editor;
    // Any other index keeps the present editor.
    if (curSecondary == 0)
        editor = std::make_unique<CZIDTagsViewFilesAlbum>();
    else if (curSecondary == 1)
        editor = std::make_unique<CZIDTagsViewFilesMixed>();
    else
        return;
    editor->setRecursive(supportsRecursive() ? recursive : false);
    editor->setInstance(instance);
    // The assignment destroys the old editor before the new widget enters the layout.
    mEditor = std::move(editor);
    mRightPane->layout()->addWidget(mEditor->widget());
    // The new editor has shown nothing yet, so the old record must not stop it from loading.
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
    // Passed again because create() builds the first editor before a caller can set the view's
    // instance.
    mEditor->setInstance(instance);
    clFolderRef folder = mSource->selectedFolder();
    // Without a usable selection the editor stays on what it shows.
    if (!folder || folder->path().empty())
        return;
    mCurrentFolder = folder->path();
    mShownFolder = mCurrentFolder;
    mEditor->setCurrentFolder(mCurrentFolder);
}

// The path serves only for the comparison; reloadFolder() asks the tree which folder is selected.
// A folder whose loading stopped halfway is loaded again.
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

namespace {

// Owns the editor of its one child: the editor goes first, taking its
// widget with it, while this box is still whole.
class FilesBox : public QWidget {
public:
    explicit FilesBox(std::unique_ptr<CZIDTagsViewFilesCommon> editor) : mEditor(std::move(editor))
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(mEditor->widget());
    }
    ~FilesBox() override { mEditor.reset(); }

private:
    std::unique_ptr<CZIDTagsViewFilesCommon> mEditor;
};

}  // namespace

QWidget* NewIDTagsFilesBox(bool album, const std::vector<std::string>& paths,
                           const std::shared_ptr<CZIDTagsInstance>& instance)
{
    std::unique_ptr<CZIDTagsViewFilesCommon> editor;
    if (album)
        editor = std::make_unique<CZIDTagsViewFilesAlbum>();
    else
        editor = std::make_unique<CZIDTagsViewFilesMixed>();
    editor->setInstance(instance);
    editor->setCurrentFiles(paths);
    // Created without a parent, so the caller has to place or delete it; the editor goes with it.
    auto* box = new FilesBox(std::move(editor));
    box->setObjectName(album ? "metadataAlbumEditor" : "metadataFileList");
    return box;
}
