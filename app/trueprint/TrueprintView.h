// The rip verification's result panel on screen: the category and sort
// menus, the search field and the category's header over a table of albums
// (cover, album and artist, verdict lines with the status image) or of
// corrupted files. The buttons under the table act on the selected row:
// exclude or restore, show the files, the album menu (write or clear the
// result tags), or for a corrupted file its details, revealing and
// deleting it. "Report" opens the report window.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTableView>
#include <QWidget>

#include <memory>

#include "app/trueprint/TrueprintPage.h"
#include "app/shell/CZAlbumCovers.h"
#include "platform/ui/qt/QtUi.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

class CZTrueprintModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { CoverColumn, AlbumColumn, VerdictColumn, ColumnCount };
    static constexpr int kCoverPoints = 48;

    explicit CZTrueprintModel(CZTrueprintPage* page, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void reset();
    void entryChanged(int64_t entry);

private:
    QPixmap statusImage(CZTrueprintPage::StatusImage image) const;
    CZTrueprintPage* mPage;
    mutable CZAlbumCovers mCovers{kCoverPoints};
};

// The table: says why it is empty.
class CZTrueprintTable : public QTableView {
    Q_OBJECT
public:
    explicit CZTrueprintTable(QWidget* parent = nullptr) : QTableView(parent) {}
    QString emptyText;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The report window: the text, read only, and a way to save it.
class CZTrueprintDetails : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kSaveTitle = "Export Trueprint Results";

    explicit CZTrueprintDetails(const std::string& text);
    static CZTrueprintDetails* show(const std::string& text);

    const std::string& strLog() const { return mText; }
    QPlainTextEdit* textView() const { return mTextView; }
    // Asks where and saves; false when cancelled or the save failed (which
    // is said in a message).
    bool onExport();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::string mText;
    QPlainTextEdit* mTextView = nullptr;
};

class CZTrueprintView : public CZTrueprintPage {
public:
    static std::shared_ptr<CZTrueprintView> create() { return std::shared_ptr<CZTrueprintView>(new CZTrueprintView); }
    ~CZTrueprintView() override;

    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }
    QComboBox* mainModeCombo() const { return mMain; }
    QComboBox* sortCombo() const { return mSort; }
    QLineEdit* searchField() const { return mSearchField; }
    QLabel* headerLabel() const { return mHeader; }
    CZTrueprintTable* table() const { return mTable; }
    CZTrueprintModel* model() const { return mModel; }
    QPushButton* excludeButton() const { return mExclude; }
    QPushButton* showButton() const { return mShow; }
    QPushButton* moreButton() const { return mMore; }
    QPushButton* detailsButton() const { return mDetails; }
    QPushButton* deleteButton() const { return mDelete; }
    QPushButton* reportButton() const { return mReport; }
    CZTrueprintDetails* details() const { return mDetailsWindow; }
    // The selected entry, -1 without one.
    int64_t selectedEntry() const;
    std::unique_ptr<QMenu> albumMenu();
    void onExport() override;

protected:
    CZTrueprintView();
    void reloadAll() override;
    void reloadEntry(int64_t entry) override;
    void showErrorLog(const std::string& path, const std::vector<std::string>& lines) override;

private:
    void build();
    void updateControls();
    std::unique_ptr<czui::qt::QtView<>> mView;
    QComboBox* mMain = nullptr;
    QComboBox* mSort = nullptr;
    QLineEdit* mSearchField = nullptr;
    QLabel* mHeader = nullptr;
    CZTrueprintTable* mTable = nullptr;
    CZTrueprintModel* mModel = nullptr;
    QPushButton *mExclude = nullptr, *mShow = nullptr, *mMore = nullptr;
    QPushButton *mDetails = nullptr, *mDelete = nullptr, *mReport = nullptr;
    QPointer<CZTrueprintDetails> mDetailsWindow;
    bool mUpdating = false;
};
