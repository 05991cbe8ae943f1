// "List & Recommendations": the distinct values of one field with the
// spelling recommended for each; a click on the recommendation (or an edit
// of the value) rewrites the field in every file holding the value,
// through the tag-write queue. The library's tags are read once, on a
// background thread; the rows are rebuilt from memory.
#pragma once

#include <memory>

#include "idtags/browse/CZRecommendations.h"
#include "idtags/qt/CZIDTagsViews.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStandardItemModel;
class QTableView;

class CZIDTagsViewRecommendations : public CZIDTagsQtView {
public:
    static std::shared_ptr<CZIDTagsViewRecommendations> create();
    bool requiresAssetReady() override { return true; }
    bool supportSearch() override { return true; }
    std::vector<std::string> secondaryFunctionNames() override;
    std::vector<std::string> thirdFunctionNames() override { return {"Display All", "Show Only Recommended"}; }

    void reload();
    void editRow(int row, const std::wstring& value);
    void showFilesInRow(int row);

    bool finishedLoading() const { return mFinished; }
    const std::vector<CZRecommendations::Row>& rows() const { return mRows; }
    QTableView* table() const { return mTable; }
    // The queue the writes go to (tests give their own).
    void setQueue(clFixTags* queue) { mQueue = queue; }

protected:
    void secondaryFunctionChanged() override { reload(); }
    void thirdFunctionChanged() override { reload(); }
    void searchChanged() override { reload(); }

private:
    CZIDTagsViewRecommendations();
    void startLoading();

    std::shared_ptr<CZRecommendations> mData;
    std::vector<CZRecommendations::Row> mRows;
    bool mStarted = false, mFinished = false, mFilling = false;
    clFixTags* mQueue = nullptr;
    QTableView* mTable = nullptr;
    QStandardItemModel* mModel = nullptr;
    QProgressBar* mProgress = nullptr;
    QLabel* mProgressLabel = nullptr;
    QPushButton *mCombine = nullptr, *mFiles = nullptr;
};
