// Two transient pages of the module panels: a list of files that can be
// saved as a text file, copied and shown in the file manager, and an error
// log of one file.  Both take the window's size and go back to the panel
// they were opened from (their button or Escape).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/host/SNCPanelHost.h"
#include "ui/qt/QtPanel.h"

class QTableView;
class QPlainTextEdit;
class QLabel;
class QStackedLayout;
class FileListModel;

class CZFileListDialog : public QtPanel {
public:
    // Shows a new list of the files in the host; closing it shows returnTo.
    static std::shared_ptr<CZFileListDialog> startWithURLs(const std::vector<std::string>& paths,
                                                           const std::shared_ptr<SNCPanelHostBase>& host,
                                                           SNCPanelPtr returnTo);
    CZFileListDialog();
    ~CZFileListDialog() override;

    void setURLs(const std::vector<std::string>& paths);
    const std::vector<std::string>& URLs() const { return mPaths; }

    // The paths joined by "\n", empty ones left out.
    static std::string mergeURLs(const std::vector<std::string>& paths);
    // The selected rows, or every row when none is selected.
    std::vector<int> selectedIndexes() const;
    std::vector<std::string> selectedURLs() const;
    std::string selectedURLsAsText() const { return mergeURLs(selectedURLs()); }

    void onOK() { panelCancel(); }
    void onSaveList();
    void onCopyPath();
    void onRevealinFinder();

    std::optional<bool> panelSizeToHost() override { return true; }
    void panelCancel() override;
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

    std::shared_ptr<SNCPanelHostBase> panelHost;  // kept while the list is shown
    SNCPanelPtr panelReturnTo;

private:
    std::vector<std::string> mPaths;
    std::weak_ptr<SNCPanelHostBase> mHost;
    FileListModel* mModel;
    QTableView* mTable;
    QLabel* mEmpty;
    QStackedLayout* mStack;
};

class CZErrorLogView : public QtPanel {
public:
    CZErrorLogView();

    void setUrl(const std::string& path);
    void setLines(const std::vector<std::string>& lines);
    void setText(const std::string& text);
    void setPanelReturnTo(SNCPanelPtr panel) { panelReturnTo = std::move(panel); }

    const std::string& strFile() const { return mUrl; }
    // The text when one is set, else the lines joined by "\n".
    std::string attributedText() const;
    bool editable() const { return false; }

    void openURL();
    void goBack() { panelCancel(); }

    std::optional<bool> panelSizeToHost() override { return true; }
    void panelCancel() override;
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

    SNCPanelPtr panelReturnTo;

private:
    void Refresh();

    std::string mUrl;
    std::vector<std::string> mLines;
    std::optional<std::string> mText;
    std::weak_ptr<SNCPanelHostBase> mHost;
    QLabel* mFile;
    QPlainTextEdit* mLog;
};
