// The duplicates panel: the headline, one list of the duplicate groups
// (identical ones under "Certain Matches", the others under "Possible
// Matches"), and for the selected file: hide its group for good, play the
// whole group, show it in its folder, delete it the way the options say
// (also with the Delete key).  The mass delete and the options are one
// button away.  The list is a model over CZDeDupList; covers are decoded
// when a row first shows them.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QPixmap>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

#include "app/dedup/DeDupList.h"
#include "ui/qt/QtPanel.h"

class QLabel;
class QPushButton;
class SNCPanelHostBase;
class clDeDupCommon;

class CZDeDupModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kCoverPoints = 80;
    static constexpr int kFileRowHeight = 90;
    static constexpr int kTitleRowHeight = 40;
    static constexpr int kSeparatorHeight = 14;

    explicit CZDeDupModel(CZDeDupList* list, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void reset();
    void rowChanged(int row);
    void takeRows(int first, int count, const std::function<void()>& remove);
    // The cover of an art index, decoded on first use (null without one).
    QPixmap smallCover(uint32_t artIndex) const;

private:
    CZDeDupList* mList;
    mutable QHash<uint32_t, QPixmap> mCovers;
};

// The height of a row by its kind alone, so that laying out 60,000 rows
// measures no text.
class CZDeDupDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CZDeDupDelegate(CZDeDupList* list, QObject* parent = nullptr) : QStyledItemDelegate(parent), mList(list) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    CZDeDupList* mList;
};

// The list: Delete deletes the selected file, Return shows it in its folder.
class CZDeDupTable : public QListView {
    Q_OBJECT
public:
    explicit CZDeDupTable(QWidget* parent = nullptr) : QListView(parent) {}
    std::function<void()> onDeleteKey, onReturnKey;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class CZDeDupView : public QtPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio De-Dup";

    // The list is built already (CZDeDupList::build reads every group's
    // tags: the search's background task does it).
    static std::shared_ptr<CZDeDupView> create(CZDeDupList list);
    // Builds the list first: for small engines and tests.
    static std::shared_ptr<CZDeDupView> create(std::shared_ptr<clDeDupCommon> data);
    ~CZDeDupView() override;

    CZDeDupList& list() { return mList; }
    CZDeDupTable* table() const { return mTable; }
    QLabel* topLabel() const { return mTop; }
    QPushButton* massDeleteButton() const { return mMassDelete; }
    int selectedRow() const;
    void selectRow(int row);

    // The actions on a file row.
    void onHide(int row);
    void onPlay(int row);
    void viewAtRow(int row);
    void deleteAtRow(int row);
    void onMassDelete();
    void onConfigure();

    // SNCPanel.
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{620, 420}; }
    std::optional<std::string> panelName() override { return std::string("De-Dup"); }
    bool panelCanConfigure() override { return true; }
    void panelConfigure() override { onConfigure(); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    // Escape leaves the module for the launcher, as in the other modules.
    void panelCancel() override;

private:
    explicit CZDeDupView(CZDeDupList list);
    void build();
    void updateButtons();

    CZDeDupList mList;
    std::weak_ptr<SNCPanelHostBase> mHost;
    CZDeDupModel* mModel = nullptr;
    CZDeDupTable* mTable = nullptr;
    QLabel* mTop = nullptr;
    QPushButton *mHide = nullptr, *mPlay = nullptr, *mReveal = nullptr, *mDelete = nullptr;
    QPushButton *mMassDelete = nullptr, *mOptions = nullptr;
};

// The de-dup module from its tile: the scanner page with fingerprints,
// "Finding Duplicates", then the duplicates panel.
void LaunchDeDupModule(const std::shared_ptr<SNCPanelHostBase>& host);
