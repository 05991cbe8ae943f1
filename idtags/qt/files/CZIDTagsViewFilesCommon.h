// The file list on screen, shared by the album editor and mixed editing:
// a table over the file list's rows (CZFileListSource) whose columns the
// header's "Columns" menu chooses and whose choice and widths are kept per
// list kind, sorted by any column, cells edited in place (tags through the
// tag-write queue, the name as a rename), and a context menu that plays,
// reveals, edits the tags of or refreshes the clicked files.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QSortFilterProxyModel>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "idtags/files/CZFileList.h"
#include "idtags/files/CZTagColumns.h"
#include "ui/host/SNCPanel.h"
#include "ui/qt/tables/SNCTableView.h"

class CZIDTagsInstance;
class CZIDTagsViewFilesCommon;
class QMenu;
class QStyledItemDelegate;
class QTimer;
class QWidget;

class CZFileListSource : public QAbstractTableModel {
    Q_OBJECT
public:
    // The cell's value for sorting.
    static constexpr int kSortRole = Qt::UserRole + 1;

    CZFileListSource(CZIDTagsViewFilesCommon* host, std::shared_ptr<CZFileList> list);
    void setColumns(std::vector<CZTagColumn> columns);
    const std::vector<CZTagColumn>& columns() const { return mColumns; }
    CZCellValue cell(int row, int column) const;
    void rowsReset();
    void rowsChanged(const std::vector<size_t>& rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

private:
    CZIDTagsViewFilesCommon* mHost;
    std::shared_ptr<CZFileList> mList;
    std::vector<CZTagColumn> mColumns;
};

class CZFileListSort : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

class CZIDTagsViewFilesCommon : public SNCTableViewDelegate {
public:
    virtual ~CZIDTagsViewFilesCommon();
    QWidget* widget() const { return mWidget; }
    SNCTableView* table() const { return mTable; }
    CZFileListSource* source() const { return mSource; }
    const std::shared_ptr<CZFileList>& list() const { return mList; }
    CZTagColumns& columns() { return mColumns; }
    QMenu* headerMenu() const { return mHeaderMenu; }

    virtual bool viewModeAlbum() const { return false; }
    void setInstance(std::weak_ptr<CZIDTagsInstance> instance);
    void setRecursive(bool on) { mList->setRecursive(on); }
    void setCurrentFolder(const std::optional<std::string>& folder);
    void setCurrentFiles(const std::vector<std::string>& paths);
    void refreshFiles() { mList->refreshFiles(); }

    // Rows of the list (the model's order): the selected ones, or every
    // row when none is selected.
    std::vector<size_t> selectedIndexes() const;
    bool allSelected() const;
    std::vector<SNTagRef> selectedTags() const;
    std::vector<std::string> selectedPaths() const;
    // The clicked row with the selection it belongs to, as the context menu
    // acts on.
    std::vector<size_t> clickedRows(int clickedViewRow) const;

    // Context menu actions.
    void onFilePlay(const std::vector<size_t>& rows);
    void onFileRevealInFinder(const std::vector<size_t>& rows);
    void onFileEditTags(const std::vector<size_t>& rows);
    void editTagsOn(const std::vector<std::string>& paths, bool albumArtOnly = false);
    std::unique_ptr<QMenu> contextMenuAt(int viewRow);

    // The header menu's actions.
    void onColumnToggle(const std::string& name);
    void resetToDefaultColumns();
    void saveCurrentColumns();
    // The columns as shown (visual order, widths).
    std::vector<CZTagColumn> currentColumns() const;

    // Hooks of the editors.
    virtual void userChangedFileListSelection() {}
    virtual void onInfoAllLoaded() {}
    // A cell (fromTable) or a box was edited.
    virtual void userEditedInfo(bool fromTable);

    // SNCTableViewDelegate.
    bool startEditingByEnterKeyInTableView(SNCTableView*) override;
    std::optional<bool> editCycleRowsByArrowsInTableView(SNCTableView*, int) override { return true; }
    std::optional<bool> editCycleColumnsByArrowsInTableView(SNCTableView*) override { return false; }

protected:
    // Builds the widget: `top` (may be null) above the table.
    CZIDTagsViewFilesCommon(QWidget* top, const char* objectName, bool album);
    std::shared_ptr<CZIDTagsInstance> panel() const { return mInstance.lock(); }
    void populateColumns();

    QPointer<QWidget> mWidget;
    std::shared_ptr<CZFileList> mList;
    CZTagColumns mColumns;

private:
    void buildHeaderMenu();
    void updateMenuCheckmarks();
    void applyColumns(const std::vector<CZTagColumn>& columns);

    SNCTableView* mTable = nullptr;
    // The cells' delegates, one of each for all columns: the stars of the
    // rating, and text whose outer blanks show as dots.
    QStyledItemDelegate* mRatingCells = nullptr;
    QStyledItemDelegate* mTextCells = nullptr;
    CZFileListSource* mSource = nullptr;
    CZFileListSort* mSort = nullptr;
    QMenu* mHeaderMenu = nullptr;
    QTimer* mSaveTimer = nullptr;
    bool mApplying = false;
    std::weak_ptr<CZIDTagsInstance> mInstance;
};
