// The mass delete: every redundant copy of the listed groups with a check
// box, the texts of the file and of the copy that stays, one confirmation,
// the deletion as a background task, then a new search or the list of the
// files that could not be deleted.
#pragma once

#include <QAbstractTableModel>

#include <memory>
#include <string>
#include <vector>

#include "app/dedup/DeDupMassDeleteList.h"
#include "ui/qt/QtPanel.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QTableView;
class SNCPanelHostBase;
class clDeDupCommon;

class CZDeDupMassDeleteModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kTextColumns = 12;
    // The columns: the check box, the twelve texts, and just before each of
    // the two path columns one whose click shows that file in its folder.
    static constexpr int kRevealFileColumn = 5, kRevealKeptColumn = 12;
    static constexpr int kColumns = 1 + kTextColumns + 2;
    // The text a column shows (-1 for the check box and the reveal columns).
    static int textOfColumn(int column);
    explicit CZDeDupMassDeleteModel(CZDeDupCandidates* candidates, std::function<void()> checkedChanged,
                                    QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void reset();

private:
    CZDeDupCandidates* mCandidates;
    std::function<void()> mCheckedChanged;
};

class CZDeDupMassDelete : public QtPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio De-Dup Mass Delete";
    static constexpr const char* kConfirm =
        "Mass-Delete all items listed (with a check mark)?\n\nGreat care should be used when deleting, ensure you "
        "have a backup of the files.";

    static std::shared_ptr<CZDeDupMassDelete> create(std::shared_ptr<clDeDupCommon> data);
    ~CZDeDupMassDelete() override;

    SNCPanelPtr panelReturnTo;

    CZDeDupCandidates& candidates() { return mCandidates; }
    QTableView* table() const { return mTable; }
    QLabel* countLabel() const { return mCount; }
    QPushButton* deleteButton() const { return mDelete; }

    void setShowPossibleMatches(bool on);
    void onMassDelete();
    void beginMassDelete();
    void onCancel();
    void revealSelected(bool keptCopy);
    void revealRow(int row, bool keptCopy);

    // SNCPanel.
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{720, 420}; }
    std::optional<std::string> panelName() override { return std::string("Mass Delete"); }
    void panelCancel() override { onCancel(); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

private:
    explicit CZDeDupMassDelete(std::shared_ptr<clDeDupCommon> data);
    void build();
    void refreshDeletingNFiles();

    std::shared_ptr<clDeDupCommon> mData;
    CZDeDupCandidates mCandidates;
    std::weak_ptr<SNCPanelHostBase> mHost;
    CZDeDupMassDeleteModel* mModel = nullptr;
    QTableView* mTable = nullptr;
    QLabel* mCount = nullptr;
    QRadioButton *mIdentical = nullptr, *mPossible = nullptr;
    QPushButton *mDelete = nullptr, *mCancel = nullptr, *mRevealFile = nullptr, *mRevealKept = nullptr;
};

// A mass delete whose page was left before it could show its outcome:
// what was done goes to the log and, unless the program is quitting, to an
// alert on the launcher's window.
void ReportStoppedMassDelete(const std::string& whatWasDone);

// The files a mass delete left, what it did, and the way to a new search.
class CZDeDupCouldNotDeleteList : public QtPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio De-Dup Could Not Delete List";
    CZDeDupCouldNotDeleteList(std::vector<std::string> paths, const std::string& summary);

    const std::vector<std::string>& paths() const { return mPaths; }
    void onProceed();

    std::optional<bool> panelSizeToHost() override { return true; }
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{420, 260}; }
    std::optional<std::string> panelName() override { return std::string("Could Not Delete"); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

private:
    std::vector<std::string> mPaths;
    std::weak_ptr<SNCPanelHostBase> mHost;
};
