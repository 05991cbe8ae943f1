// "Sort Tags": for one of five fields every distinct value with the sort
// value its files hold (red where they disagree, with the values to choose
// from), writing a typed, chosen or proposed sort value into every file of
// the value through the tag-write queue. Loaded once, on a background
// thread.
#pragma once

#include <memory>

#include "idtags/browse/CZSortTags.h"
#include "idtags/qt/browse/CZIDTagsLoadedView.h"

class QComboBox;
class QPushButton;

class CZIDTagsViewSortTags : public CZIDTagsLoadedView<CZSortTags> {
public:
    static std::shared_ptr<CZIDTagsViewSortTags> create();
    bool requiresAssetReady() override { return true; }
    bool supportSearch() override { return true; }
    std::vector<std::string> secondaryFunctionNames() override;
    std::vector<std::string> thirdFunctionNames() override { return {"Display All", "Show Only Inconsistent"}; }

    void reload() override;
    void edited(int row, const std::wstring& value);
    void onTableCmdAuto(int row);
    void showFilesInRow(int row);

    const std::vector<CZSortTags::Row>& rows() const { return mRows; }

protected:
    void secondaryFunctionChanged() override { reload(); }
    void thirdFunctionChanged() override { reload(); }
    void searchChanged() override { reload(); }
    std::wstring rowValue(int row) const override;
    const std::vector<uint32_t>* rowFiles(int row) const override;

private:
    CZIDTagsViewSortTags();
    void showRow(int row);
    void rowChosen(int row);

    std::vector<CZSortTags::Row> mRows;
    int mKind = 0;
    QComboBox* mChoices = nullptr;
    QPushButton *mUseChoice = nullptr, *mAuto = nullptr, *mFiles = nullptr;
};
