// The album art chooser on screen: the search field, the status line with
// its busy indicator and the Sort by Size and Cancel buttons over a grid of
// covers (a list view in icon mode over the candidates). A click or Return
// on a cover picks it; the context menu (or the menu key) picks, views or
// saves one.
#pragma once

#include <QAbstractListModel>
#include <QListView>

#include <memory>

#include "platform/ui/qt/QtUi.h"
#include "ui/chooser/ChooseAlbumArt.h"

class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;

class CZChooserModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kCoverPoints = 128;
    explicit CZChooserModel(DiscGrabChooseAlbumArt* chooser, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void reset();

private:
    DiscGrabChooseAlbumArt* mChooser;
};

// Says why it is empty; Return picks the current cover.
class CZChooserGrid : public QListView {
    Q_OBJECT
public:
    explicit CZChooserGrid(QWidget* parent = nullptr) : QListView(parent) {}
    QString emptyText;
    std::function<void()> onReturnKey;
    std::function<void(QPoint)> onContextMenu;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class CZChooseAlbumArtView : public DiscGrabChooseAlbumArt {
public:
    static std::shared_ptr<CZChooseAlbumArtView> create()
    {
        return std::shared_ptr<CZChooseAlbumArtView>(new CZChooseAlbumArtView);
    }
    ~CZChooseAlbumArtView() override;

    czui::UiView* view() override { return mView.get(); }
    QWidget* widget() const { return mView->Widget(); }
    QLineEdit* searchField() const { return mSearch; }
    QLabel* statusLabel() const { return mStatusLabel; }
    QProgressBar* progress() const { return mProgress; }
    CZChooserGrid* grid() const { return mGrid; }
    CZChooserModel* model() const { return mModel; }
    QPushButton* sortButton() const { return mSort; }
    QPushButton* cancelButton() const { return mCancel; }
    // The candidate menu of a grid row (the view shows it at the mouse).
    std::unique_ptr<QMenu> itemMenu(int row);

protected:
    CZChooseAlbumArtView();
    void itemsChanged() override;
    void statusChanged() override;
    void searchTextChanged() override;
    void showArtwork(const ChooserCandidate& candidate) override;

private:
    void build();
    std::unique_ptr<czui::qt::QtView<>> mView;
    QLineEdit* mSearch = nullptr;
    QLabel* mStatusLabel = nullptr;
    QProgressBar* mProgress = nullptr;
    CZChooserGrid* mGrid = nullptr;
    CZChooserModel* mModel = nullptr;
    QPushButton* mSort = nullptr;
    QPushButton* mCancel = nullptr;
};

// The chooser for an album in the host, in place of its current panel; the
// completion gets the picked candidate, or null when the user cancelled.
// matchAlbum: the match text the lookups send (the album's sort key); empty
// makes it from the names.  existing: the caller's pictures, shown first
// (made by MakeChooserCandidate off the main thread).
void ChooseAlbumArtFor(const std::shared_ptr<SNCPanelHostBase>& host, const std::string& album,
                       const std::string& artist, const std::string& matchAlbum, std::vector<ChooserCandidate> existing,
                       std::function<void(ChooserCandidate picked)> completion);
