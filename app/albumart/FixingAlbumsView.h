// The fixing panel on screen: the engine's message, the progress bar and the
// Cancel ("Finished") button over the table of albums (cover before, new
// cover, album and artist, status); "Choose Cover..." and "Undo Fix" act on
// the selected row.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include <map>
#include <memory>

#include "app/albumart/FixingAlbumsPage.h"
#include "app/shell/CZAlbumCovers.h"
#include "platform/ui/qt/QtUi.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CZFixingAlbumsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { OldCoverColumn, NewCoverColumn, AlbumColumn, StatusColumn, ColumnCount };
    static constexpr int kCoverPoints = 48;

    explicit CZFixingAlbumsModel(CZFixingAlbums* page, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void reset();
    void rowsChanged(const std::vector<int64_t>& rows);

private:
    // The page's row, read once per change: the view asks for every role of
    // every cell at each paint, and each read copies the row's pictures under
    // the lock the fixing threads write with.
    const std::optional<CZFixingAlbums::Row>& rowAt(int row) const;

    CZFixingAlbums* mPage;
    // The cover before of row r under 2 r, the new cover under 2 r + 1.
    mutable CZAlbumCovers mCovers{kCoverPoints};
    mutable std::map<int, std::optional<CZFixingAlbums::Row>> mRows;
};

class CZFixingAlbumsView : public CZFixingAlbums {
public:
    static std::shared_ptr<CZFixingAlbumsView> create()
    {
        return std::shared_ptr<CZFixingAlbumsView>(new CZFixingAlbumsView);
    }
    ~CZFixingAlbumsView() override;

    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }
    QLabel* headerLabel() const { return mHeader; }
    QProgressBar* progressBar() const { return mProgress; }
    QPushButton* cancelButton() const { return mCancel; }
    QPushButton* chooseButton() const { return mChoose; }
    QPushButton* undoButton() const { return mUndo; }
    QTableView* table() const { return mTable; }
    CZFixingAlbumsModel* model() const { return mModel; }
    int64_t selectedPosition() const;

protected:
    CZFixingAlbumsView();
    void reloadAll() override;
    void reloadRows(const std::vector<int64_t>& positions) override;
    void headerChanged() override;
    void progressChanged() override;
    // The chooser of covers found online (with the row's cover first) while
    // online use is allowed and no hook is set.
    void chooseCover(const CoverChoice& choice, std::function<void(const std::string& picture)> done) override;

private:
    void build();
    void updateControls();
    std::unique_ptr<czui::qt::QtView<>> mView;
    QLabel* mHeader = nullptr;
    QProgressBar* mProgress = nullptr;
    QPushButton* mCancel = nullptr;
    QPushButton* mChoose = nullptr;
    QPushButton* mUndo = nullptr;
    QTableView* mTable = nullptr;
    CZFixingAlbumsModel* mModel = nullptr;
};
