// The tag editor on screen: header lines with the file navigation, the
// tags table and the audio-properties table in two tabs, and the OK, Apply
// and Cancel buttons. Everything it does is SNCEditTags'; this class draws
// it and hands the user's clicks and keys to it.
#pragma once

#include <QPointer>

#include <memory>

#include "idtags/editor/SNCEditTags.h"
#include "platform/ui/qt/QtUi.h"

class QComboBox;
class QHBoxLayout;
class QMimeData;
class QLabel;
class QPushButton;
class QTableView;
class QTabWidget;
class QToolButton;
class QWidget;
class SNCEditTagsTableModel;
class SNCEditTagsInfoModel;

class SNCEditTagsWindow : public SNCEditTags {
public:
    SNCEditTagsWindow();
    ~SNCEditTagsWindow() override;

    // The entry points create these pages; the desktop's "Edit Tags" (and
    // `cadenzio --edit-tags`) open the editor writing straight into the files.
    static void Install();

    czui::UiView* view() override { return mView.get(); }
    void panelDidBecomeVisible() override;
    void panelWillClose() override;

    QTableView* table() const { return mTable; }
    QTableView* infoTable() const { return mInfoTable; }
    QTabWidget* tabs() const { return mTabs; }
    // The combo box of the cell being edited, when it is one.
    QComboBox* activeCombo() const { return mActiveCombo; }

    // The table's delegate and keys reach the editor through these.
    void cellEditorOpened(size_t row, int column, QComboBox* combo);
    // A drag over the table, and its drop: a picture file, picture bytes or
    // a web address.
    bool canDropPicture(const QMimeData* mime) const;
    bool dropPicture(const QMimeData* mime);
    // The picture tools: the button, its menu and the address prompt (tests
    // answer it through the hook).
    QToolButton* pictureToolsButton() const { return mPictureTools; }
    std::function<std::optional<std::string>()> askForAddress;
    void handleTableKey(int key, bool* handled);

protected:
    void viewDidLoad() override;
    void endFieldEditing() override;
    void reloadTable() override;
    void reloadRow(size_t row) override;
    void beginEditing(size_t row, SNCEditTagsColumn column) override;
    std::vector<size_t> selectedRows() const override;
    void selectRows(const std::vector<size_t>& rows) override;
    void refreshSingleEditControls() override;
    void refreshMetaButtons() override;
    void setSuggestions(size_t row, const std::vector<std::string>& items, const std::string& lookedUp) override;
    std::shared_ptr<SNCEditTagsWrite> newWritePanel() override;

private:
    std::optional<size_t> currentRow() const;
    void buildPictureBar(QWidget* page, QHBoxLayout* row);
    void refreshPictureBar();
    std::optional<size_t> currentPicture() const;
    void showContextMenu(const QPoint& at);

    std::unique_ptr<czui::qt::QtView<>> mView;
    QLabel* mTopLabel1 = nullptr;
    QLabel* mTopLabel2 = nullptr;
    QWidget* mNavigation = nullptr;
    QToolButton* mPrevious = nullptr;
    QToolButton* mNext = nullptr;
    QToolButton* mMinus100 = nullptr;
    QToolButton* mPlus100 = nullptr;
    QToolButton* mShowAll = nullptr;
    QTabWidget* mTabs = nullptr;
    QTableView* mTable = nullptr;
    QTableView* mInfoTable = nullptr;
    SNCEditTagsTableModel* mModel = nullptr;
    SNCEditTagsInfoModel* mInfoModel = nullptr;
    QToolButton* mAdd = nullptr;
    QToolButton* mRemove = nullptr;
    QToolButton* mActions = nullptr;
    QToolButton* mAddPicture = nullptr;
    QToolButton* mPastePicture = nullptr;
    QToolButton* mPictureTools = nullptr;
    QWidget* mFooter = nullptr;
    QWidget* mFooterReadOnly = nullptr;
    QPointer<QComboBox> mActiveCombo;
    size_t mActiveRow = npos;
    QPointer<QWidget> mWatchedWindow;
    bool mResetting = false;
};
