// "List & Recommendations": the distinct values of one field with the
// spelling recommended for each; a click on the recommendation (or an edit
// of the value) rewrites the field in every file holding the value,
// through the tag-write queue. The library's tags are read once, on a
// background thread; the rows are rebuilt from memory.
#pragma once

#include <memory>

#include "idtags/browse/CZRecommendations.h"
#include "idtags/qt/browse/CZIDTagsLoadedView.h"

class QPushButton;

class CZIDTagsViewRecommendations : public CZIDTagsLoadedView<CZRecommendations> {
public:
    static std::shared_ptr<CZIDTagsViewRecommendations> create();
    bool requiresAssetReady() override { return true; }
    bool supportSearch() override { return true; }
    std::vector<std::string> secondaryFunctionNames() override;
    std::vector<std::string> thirdFunctionNames() override { return {"Display All", "Show Only Recommended"}; }

    void reload() override;
    void editRow(int row, const std::wstring& value);
    void showFilesInRow(int row);

    const std::vector<CZRecommendations::Row>& rows() const { return mRows; }

protected:
    void secondaryFunctionChanged() override { reload(); }
    void thirdFunctionChanged() override { reload(); }
    void searchChanged() override { reload(); }
    std::wstring rowValue(int row) const override;
    const std::vector<uint32_t>* rowFiles(int row) const override;

private:
    CZIDTagsViewRecommendations();

    std::vector<CZRecommendations::Row> mRows;
    QPushButton *mCombine = nullptr, *mFiles = nullptr;
};
