// The album art panel on screen: the category and sort menus, the search
// field and a header over the album table (cover, album and artist, tracks,
// art text); the Fix button and the album menu act on the selected album.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QPixmap>
#include <QTableView>

#include <memory>

#include "app/albumart/AlbumArtPage.h"
#include "app/shell/CZAlbumCovers.h"
#include "platform/ui/qt/QtUi.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

class CZAlbumArtModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { CoverColumn, AlbumColumn, TracksColumn, ArtColumn, ColumnCount };
    static constexpr int kCoverPoints = 48;

    explicit CZAlbumArtModel(CZAlbumArtPage* page, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void reset();
    void rowsChanged(const std::vector<int64_t>& rows);
    void removeRow(int64_t row, const std::function<void()>& remove);

private:
    CZAlbumArtPage* mPage;
    mutable CZAlbumCovers mCovers{kCoverPoints};
};

// The table: says why it is empty; Return fixes the selected album and the
// menu key opens the album menu.
class CZAlbumArtTable : public QTableView {
    Q_OBJECT
public:
    explicit CZAlbumArtTable(QWidget* parent = nullptr) : QTableView(parent) {}
    QString emptyText;
    std::function<void()> onReturnKey;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

class CZAlbumArtView : public CZAlbumArtPage {
public:
    static std::shared_ptr<CZAlbumArtView> create() { return std::shared_ptr<CZAlbumArtView>(new CZAlbumArtView); }
    ~CZAlbumArtView() override;

    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }
    QComboBox* showAlbums() const { return mShow; }
    QComboBox* sortAlbums() const { return mSort; }
    QLineEdit* searchField() const { return mSearchField; }
    QLabel* headerLabel() const { return mHeader; }
    CZAlbumArtTable* table() const { return mTable; }
    QPushButton* fixButton() const { return mFix; }
    QPushButton* fixAllButton() const { return mFixAll; }
    CZAlbumArtModel* model() const { return mModel; }
    // The view position of the selected row, -1 without one.
    int64_t selectedPosition() const;
    // The album menu for the selected album (the view shows it at the mouse).
    std::unique_ptr<QMenu> albumMenu();

protected:
    CZAlbumArtView();
    void reloadAll() override;
    void reloadRows(const std::vector<int64_t>& viewPositions) override;
    void removeRow(int64_t viewPosition, const std::function<void()>& remove) override;
    void menusChanged() override;
    std::shared_ptr<CZFixingAlbums> newFixingPanel() override;
    void showChooser(const std::shared_ptr<SNCPanelHostBase>& host, const std::string& album, const std::string& artist,
                     const std::string& sortKey, std::vector<ChooserCandidate> existing,
                     std::function<void(std::optional<std::string> picked)> picked) override;

private:
    void build();
    void updateControls();
    std::unique_ptr<czui::qt::QtView<>> mView;
    QComboBox* mShow = nullptr;
    QComboBox* mSort = nullptr;
    QLineEdit* mSearchField = nullptr;
    QLabel* mHeader = nullptr;
    CZAlbumArtTable* mTable = nullptr;
    CZAlbumArtModel* mModel = nullptr;
    QPushButton* mFix = nullptr;
    QPushButton* mMore = nullptr;
    QPushButton* mFixAll = nullptr;
    bool mUpdating = false;
};
