// A panel that browses the disk through the folder tree: the tree on the
// left, the folder chosen beside it.  Standing alone it has a Back button
// (Back or Escape goes back to the panel it was opened from) and an options
// button (and the window's configuration button) that opens the codec
// options, which set how each format's tags are written; the ID tags
// module's files-and-folders view embeds it without either.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/library/FolderTree.h"
#include "ui/qt/QtPanel.h"
#include "ui/qt/library/FolderTreeSource.h"

class QLabel;

class CZFolderBrowserPanel : public QtPanel, public CZFolderTreeNotify {
public:
    // Roots: null for those of the process (FolderRoots).
    static std::shared_ptr<CZFolderBrowserPanel> create(std::optional<std::vector<clFolderRef>> roots = std::nullopt,
                                                        bool standalone = true);

    CZFolderTreeSource* source() const { return mSource; }
    QTreeView* tree() const { return mTree; }
    QLabel* selectedLabel() const { return mSelected; }
    // The folder the tree has selected, as told.
    const std::optional<std::string>& selectedPath() const { return mSelectedPath; }

    void selectedFolderWithURL(const std::optional<std::string>& path) override;

    std::optional<std::string> panelSizeClass() override { return std::string("Folder Browser"); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{480, 320}; }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    void panelCancel() override;
    bool panelCanConfigure() override { return true; }
    void panelConfigure() override;

    // Where Escape goes back to (the launcher when not set).
    SNCPanelPtr panelReturnTo;

private:
    CZFolderBrowserPanel();
    void build(std::vector<clFolderRef> roots, bool standalone);

    QTreeView* mTree = nullptr;
    CZFolderTreeSource* mSource = nullptr;
    QLabel* mSelected = nullptr;
    std::optional<std::string> mSelectedPath;
    std::weak_ptr<SNCPanelHostBase> mHost;
};
