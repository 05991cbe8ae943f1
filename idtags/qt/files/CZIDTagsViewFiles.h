// "Browse by File & Folders": the folder tree of the disk on the left (it
// reopens on the folder chosen last) and, on the right, the editor of the
// chosen folder's files, "Album Edit Mode" or "Mixed Track Editing" (which
// alone offers "recursive"). Each change of editor builds a new one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "idtags/qt/CZIDTagsViews.h"
#include "ui/qt/library/FolderTreeSource.h"

class CZIDTagsViewFilesCommon;
class QSplitter;
class QTreeView;

class CZIDTagsViewFiles : public CZIDTagsQtView, public CZFolderTreeNotify {
public:
    static std::shared_ptr<CZIDTagsViewFiles> create(std::optional<std::vector<clFolderRef>> roots = std::nullopt);
    ~CZIDTagsViewFiles() override;

    std::vector<std::string> secondaryFunctionNames() override { return {"Album Edit Mode", "Mixed Track Editing"}; }
    bool supportsUserRefresh() override { return true; }
    void handleUserRefresh() override { reloadFolder(); }
    bool supportsRecursive() override { return curSecondary == 1; }
    void panelWillBecomeVisible() override { reloadFolder(); }
    void panelBeforeBacktraceFrom(const std::shared_ptr<SNCPanel>& from) override;

    void reloadFolder();
    void selectedFolderWithURL(const std::optional<std::string>& path) override;

    CZFolderTreeSource* folderTreeSource() const { return mSource; }
    QTreeView* foldersView() const { return mTree; }
    CZIDTagsViewFilesCommon* rightPaneContent() const { return mEditor.get(); }
    const std::optional<std::string>& currentFolder() const { return mCurrentFolder; }

protected:
    void secondaryFunctionChanged() override;
    void recursiveChanged() override;

private:
    CZIDTagsViewFiles();
    void build(std::vector<clFolderRef> roots);

    QTreeView* mTree = nullptr;
    CZFolderTreeSource* mSource = nullptr;
    QWidget* mRightPane = nullptr;
    std::unique_ptr<CZIDTagsViewFilesCommon> mEditor;
    std::optional<std::string> mCurrentFolder;
    std::optional<std::string> mShownFolder;
};

// The album editor (album) or the mixed file list of the given files, in a
// widget that owns it: for the tracks of a level of the metadata browser.
QWidget* NewIDTagsFilesBox(bool album, const std::vector<std::string>& paths,
                           const std::shared_ptr<CZIDTagsInstance>& instance);
