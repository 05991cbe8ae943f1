// The folder list panels: SNFolderListPanel shows an editable list of
// folders (a list with add, remove and options buttons, a context menu,
// drops between rows, Delete and Return on the selected row), and
// CZMusicLibraryConfig is the "Music Library" panel over the library's
// watched folders, which the launcher and every module's options panel
// embed.  The list's decisions are SNFolderList's (ui/library).
#pragma once

#include <QAbstractListModel>
#include <QIcon>
#include <QListView>
#include <QMenu>

#include <memory>
#include <optional>

#include "ui/library/SNFolderList.h"
#include "ui/qt/QtPanel.h"

class QBoxLayout;
class QPushButton;
class QToolButton;

// The list as an item model: one row per folder, its text the folder as
// SNFolderList shows it (a missing folder marked, greyed, with a warning
// icon); file paths dropped between rows are added there.
class SNFolderListModel : public QAbstractListModel, public SNFolderListObserver {
    Q_OBJECT
public:
    explicit SNFolderListModel(SNFolderList* list, QObject* parent = nullptr);
    ~SNFolderListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    // SNFolderListObserver.
    void beginInsert(size_t first, size_t count) override;
    void endInsert() override { endInsertRows(); }
    void beginRemove(size_t first, size_t count) override;
    void endRemove() override { endRemoveRows(); }
    void beginReset() override { beginResetModel(); }
    void endReset() override { endResetModel(); }
    void rowsChanged(size_t first, size_t count) override;

private:
    SNFolderList* mList;
    QIcon mFolderIcon;
    QIcon mMissingIcon;
};

// The list view: says why it is empty, takes Delete (remove) and Return
// (reveal) on the selected row.
class SNFolderListView : public QListView {
    Q_OBJECT
public:
    explicit SNFolderListView(QWidget* parent = nullptr);
    QString emptyText;
    std::function<void()> onDeleteKey, onReturnKey;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

class SNFolderListPanel : public QtPanel {
public:
    // A panel over a plain list kept in memory.
    SNFolderListPanel();
    ~SNFolderListPanel() override;

    SNFolderList& list() { return *mList; }
    SNFolderListView* tableMusicLibrary() const { return mView; }
    QToolButton* addButton() const { return mAdd; }
    QToolButton* removeButton() const { return mRemove; }
    QToolButton* optionsButton() const { return mOptions; }
    // The selected row, when there is one.
    std::optional<size_t> selectedRow() const;
    // The context menu of the list at a point of its viewport (the view
    // shows it there).
    std::unique_ptr<QMenu> contextMenuAt(const QPoint& at);

    std::optional<std::string> panelSizeClass() override { return std::string("Folder List"); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{360, 220}; }
    // Shown (again): the folders are looked at anew, as they may have
    // changed on the disk while other panels were in front.
    void panelDidBecomeVisible() override { mList->refreshFolderStates(); }

protected:
    // A panel over the list given (a subclass's).
    explicit SNFolderListPanel(std::unique_ptr<SNFolderList> list);

private:
    void build();
    void selectionChanged();
    std::unique_ptr<SNFolderList> mList;
    SNFolderListModel* mModel = nullptr;
    SNFolderListView* mView = nullptr;
    QToolButton* mAdd = nullptr;
    QToolButton* mRemove = nullptr;
    QToolButton* mOptions = nullptr;
    QMenu* mOptionsMenu = nullptr;
};

class CZMusicLibraryConfig : public SNFolderListPanel {
public:
    CZMusicLibraryConfig();
    std::optional<std::string> panelSizeClass() override { return std::string("Music Library"); }
};

// The "Music Library" panel for a host (the launcher's library settings, a
// module's options panel): shown in a host of its own or embedded through
// its widget().
std::shared_ptr<CZMusicLibraryConfig> NewMusicLibraryConfig();

// The tail every module's options panel ends with, added to its layout: the
// bold "Music Library" heading, the embedded library panel taking the spare
// height, and the button row with the default "OK" button ("okButton") at
// the right and `leading` (when given) at the left.
struct CZMusicLibraryTail {
    std::shared_ptr<CZMusicLibraryConfig> folders;
    QPushButton* ok = nullptr;
};
CZMusicLibraryTail AddMusicLibraryTail(QBoxLayout* layout, QWidget* leading = nullptr);

// Fills a Qt menu from a menu of the layer (titles, enabled states,
// separators, actions).
void FillQtMenu(QMenu* menu, const czui::UiMenu& items);
