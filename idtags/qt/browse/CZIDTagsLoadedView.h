// The base of the views over values of the whole library (recommendations,
// sort tags): the library's tags are read once, on a background thread,
// with the progress shown; the rows are then rebuilt from memory by reload().
#pragma once

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "idtags/browse/CZLibraryTags.h"
#include "idtags/model/IDTagsModel.h"
#include "idtags/panel/CZIDTagsInstance.h"
#include "idtags/qt/CZIDTagsViews.h"
#include "ui/progress/KzBlocks.h"
#include "ui/qt/tables/SNCTableView.h"
#include "ui/qt/tables/TableCells.h"

class clFixTags;

// Data has Load(IDTagsModel&, progress(int percent), std::string& error),
// Paths() (the library's files by position) and ReplaceFiles(the files
// read again).
template <class Data>
class CZIDTagsLoadedView : public CZIDTagsQtView {
public:
    virtual void reload() = 0;
    bool finishedLoading() const { return mFinished; }
    // The values were taken in memory as the writes were queued: the
    // failed files are read again off the main thread (from the library
    // while its record is up to date with the file, as the load read it),
    // and the rows are built anew from what they hold.
    void tagWritesFailed(const std::vector<std::string>& paths) override
    {
        auto panel = instance.lock();
        if (!mFinished || !panel)
            return;
        std::vector<uint32_t> positions = PositionsOfPaths(paths, mData->Paths());
        if (positions.empty())
            return;
        std::vector<std::string> files;
        for (uint32_t p : positions)
            files.push_back(mData->Paths()[p]);
        std::weak_ptr<CZIDTagsLoadedView> weak = std::static_pointer_cast<CZIDTagsLoadedView>(shared_from_this());
        std::shared_ptr<IDTagsModel> model = panel->model();
        std::shared_ptr<Data> data = mData;
        performBlockInBackground([weak, model, data, positions, files] {
            auto read = std::make_shared<std::vector<LibraryFileTags>>(ReadLibraryFilesAgain(*model, positions, files));
            performBlockOnMainThread([weak, data, read] {
                auto self = weak.lock();
                if (self && self->mData == data)
                    self->filesReadAgain(*read);
            });
        });
    }
    // The queue the writes go to (tests give their own).
    void setQueue(clFixTags* queue) { mQueue = queue; }
    QTableView* table() const { return mTable; }

protected:
    // The view's widget: the table of values (one row selected at a time,
    // edited by a double click or the edit key) over a bar with the loading
    // progress, which is returned for the view's own buttons.
    CZIDTagsLoadedView(const char* name, const char* tableName, const char* tableAccessibleName, int columns)
        : CZIDTagsQtView(new QWidget)
    {
        QWidget* root = widget();
        root->setObjectName(name);
        auto* layout = new QVBoxLayout(root);
        layout->setContentsMargins(0, 0, 0, 0);
        mModel = new QStandardItemModel(0, columns, root);
        mTable = new SNCTableView(root);
        mTable->setObjectName(tableName);
        mTable->setAccessibleName(QObject::tr(tableAccessibleName));
        mTable->setModel(mModel);
        mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        mTable->setSelectionMode(QAbstractItemView::SingleSelection);
        mTable->verticalHeader()->hide();
        mTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        mTable->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
        layout->addWidget(mTable, 1);
        mBar = new QHBoxLayout;
        mProgress = new QProgressBar(root);
        mProgress->setObjectName("loadingProgress");
        mProgress->setAccessibleName(QObject::tr("Loading"));
        mProgress->setRange(0, 100);
        mProgressLabel = new QLabel(root);
        mProgressLabel->setObjectName("progressLabel");
        mBar->addWidget(mProgress);
        mBar->addWidget(mProgressLabel, 1);
        layout->addLayout(mBar);
    }

    // Once, when the view is first shown.
    void startLoading()
    {
        auto panel = instance.lock();
        if (mStarted || !panel)
            return;
        mStarted = true;
        std::weak_ptr<CZIDTagsLoadedView> weak = std::static_pointer_cast<CZIDTagsLoadedView>(shared_from_this());
        std::shared_ptr<IDTagsModel> model = panel->model();
        performBlockInBackground([weak, model] {
            auto data = std::make_shared<Data>();
            std::string error;
            const bool ok = data->Load(
                *model,
                [weak](int percent) {
                    performBlockOnMainThread([weak, percent] {
                        if (auto self = weak.lock())
                            self->mProgress->setValue(percent);
                    });
                },
                error);
            performBlockOnMainThread([weak, data, ok, error] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (!ok) {
                    self->mProgress->setValue(0);
                    self->mProgressLabel->setText(QObject::tr(error.c_str()));
                    return;
                }
                self->mData = data;
                self->mFinished = true;
                self->mProgress->hide();
                // Said only once loaded: while loading, the bar below says why
                // the table is still empty.
                self->mTable->emptyText = QObject::tr("No values to list for this choice.");
                self->reload();
            });
        });
    }

    // A shown row's value (empty for a row that shows none) and the
    // library positions of its files, ascending (null for none).
    virtual std::wstring rowValue(int row) const = 0;
    virtual const std::vector<uint32_t>* rowFiles(int row) const = 0;

    // The rows anew from the files read again. The row chosen stays chosen
    // where it is still listed, or goes to the row its files are in now (a
    // value that could not be written: the one they still hold). The list
    // keeps its place: the rows come back within the same turn.
    void filesReadAgain(const std::vector<LibraryFileTags>& files)
    {
        const int current = mTable->currentIndex().isValid() ? mTable->currentIndex().row() : -1;
        std::wstring keptValue;
        std::vector<uint32_t> keptFiles;
        if (current >= 0) {
            keptValue = rowValue(current);
            if (const std::vector<uint32_t>* f = rowFiles(current))
                keptFiles = *f;
        }
        mData->ReplaceFiles(files);
        reload();
        auto shares = [&](int row) {
            const std::vector<uint32_t>* f = rowFiles(row);
            if (!f)
                return false;
            for (uint32_t p : keptFiles)
                if (std::binary_search(f->begin(), f->end(), p))
                    return true;
            return false;
        };
        int chosen = -1;
        const int rows = mModel->rowCount();
        if (current >= 0) {
            for (int r = 0; r < rows && chosen < 0; ++r)
                if (rowValue(r) == keptValue && shares(r))
                    chosen = r;
            for (int r = 0; r < rows && chosen < 0; ++r)
                if (shares(r))
                    chosen = r;
            for (int r = 0; r < rows && chosen < 0; ++r)
                if (rowValue(r) == keptValue)
                    chosen = r;
        }
        if (chosen >= 0)
            mTable->setCurrentIndex(mModel->index(chosen, 0));
    }

    // Those columns' texts show their leading and trailing blanks as dots
    // (the user edits the real text).
    void showOuterBlanksIn(std::initializer_list<int> columns)
    {
        auto* cells = new SNCFormatterDelegate(std::make_shared<SNTrailingDotsFormatter>(), mTable);
        for (int column : columns)
            mTable->setItemDelegateForColumn(column, cells);
    }

    std::shared_ptr<Data> mData;
    bool mStarted = false, mFinished = false, mFilling = false;
    clFixTags* mQueue = nullptr;
    SNCTableView* mTable = nullptr;
    QStandardItemModel* mModel = nullptr;
    QHBoxLayout* mBar = nullptr;  // under the table: the progress, then the view's buttons
    QProgressBar* mProgress = nullptr;
    QLabel* mProgressLabel = nullptr;
};
