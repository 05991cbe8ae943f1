/*
 * Lets the user walk down a metadata hierarchy one container at a time and back up again. navigate
 * takes a ticket, queries a level off the main thread and hands the result to pushLevel, which
 * pushes it on mStack and adds its widget to mLevelViews; opening a row repeats this one level
 * deeper, and onBacktrace cuts both lists back. The two must keep the same length and order, since
 * the last widget is taken to show the stack's top. The first load waits until the view is shown.
 */
#include "idtags/qt/browse/CZIDTagsViewMetadata.h"

#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include "idtags/model/IDTagsModel.h"
#include "idtags/panel/CZIDTagsInstance.h"
#include "idtags/qt/browse/BrowseWidgets.h"
#include "ui/progress/KzBlocks.h"

namespace {

CZIDTagsViewMetadata::FilesViewFactory& Factory()
{
    static CZIDTagsViewMetadata::FilesViewFactory factory;
    return factory;
}

// The covers of a grid level, decoded and scaled on the loading thread.
struct Covers {
    // One entry for each cover blob of the level, a null image where there was no usable picture,
    // so that entry i still belongs to name i. These are QImages because a QPixmap is not meant
    // for use outside the GUI thread.
    std::vector<QImage> images;
};
// The longer side of a scaled cover: a picture of 600 x 300 becomes 128 x 64. The grid cells add
// room around it, giving 152 x 168.
constexpr int kCoverSize = 128;

QListView* NewList(QWidget* parent, const char* name, const QString& accessible)
{
    auto* list = new QListView(parent);
    list->setObjectName(name);
    list->setAccessibleName(accessible);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    return list;
}

}  // namespace

void CZIDTagsViewMetadata::SetFilesViewFactory(FilesViewFactory factory)
{
    Factory() = std::move(factory);
}

std::shared_ptr<CZIDTagsViewMetadata> CZIDTagsViewMetadata::create()
{
    return std::shared_ptr<CZIDTagsViewMetadata>(new CZIDTagsViewMetadata);
}

CZIDTagsViewMetadata::CZIDTagsViewMetadata() : CZIDTagsQtView(new QWidget)
{
    QWidget* root = widget();
    root->setObjectName("idTagsViewMetadata");
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    mCrumbs = new QTabBar(root);
    mCrumbs->setObjectName("viewStackControl");
    mCrumbs->setAccessibleName(QObject::tr("Levels"));
    mCrumbs->setExpanding(false);
    mCrumbs->setDrawBase(false);
    layout->addWidget(mCrumbs);
    auto* frame = new QWidget(root);
    frame->setObjectName("currentViewFrame");
    mFrame = new QStackedLayout(frame);
    layout->addWidget(frame, 1);
    mStatus = new QLabel(root);
    mStatus->setObjectName("metadataStatus");
    layout->addWidget(mStatus);
    QObject::connect(mCrumbs, &QTabBar::tabBarClicked, root, [this](int index) { onBacktrace(index); });
    // The root is not loaded in the constructor itself, as shared_from_this does not work before
    // create has wrapped the object. mStarted makes later shows keep the level the user had
    // reached.
    new CZOnShow(root, [this] {
        if (!mStarted) {
            mStarted = true;
            navToRoot();
        }
    });
}

CZIDTagsViewMetadata::~CZIDTagsViewMetadata() = default;

void CZIDTagsViewMetadata::onAssetReady()
{
    // A new query database: the levels shown name nodes of the old one.
    if (mStarted)
        navToRoot();
}

// Also runs when the sort order is switched, since the levels on the stack were read with the old
// order.
void CZIDTagsViewMetadata::navToRoot()
{
    mStack.clear();
    for (QWidget* w : mLevelViews)
        w->deleteLater();
    mLevelViews.clear();
    mCrumbs->blockSignals(true);
    while (mCrumbs->count())
        mCrumbs->removeTab(0);
    mCrumbs->blockSignals(false);
    navigate(0, L"", QObject::tr(CZMetadataBrowseStack::kRootTitle).toStdString());
}

void CZIDTagsViewMetadata::navigate(uint32_t containerId, const std::wstring& objClass, const std::string& title)
{
    auto panel = instance.lock();
    if (!panel)
        return;
    const uint64_t ticket = mStack.nextTicket();
    mLoading = true;
    mStatus->setText(QObject::tr("Loading \"%1\" ...").arg(QString::fromStdString(title)));
    // Held weakly, so a load that outlasts the view neither keeps it alive nor destroys its
    // widgets on the worker thread. The model is held strongly, because the query reads it there.
    std::weak_ptr<CZIDTagsViewMetadata> weak = std::static_pointer_cast<CZIDTagsViewMetadata>(shared_from_this());
    std::shared_ptr<IDTagsModel> model = panel->model();
    const bool useSortTags = curSecondary == 1;
    performBlockInBackground([weak, model, containerId, objClass, title, useSortTags, ticket] {
        auto level = BrowseMetadataLevel(*model, containerId, objClass, title, useSortTags);
        auto covers = std::make_shared<Covers>();
        for (const XMem& bytes : level->covers) {
            QImage image;
            // An empty blob or one that cannot be decoded leaves the image null; it is still
            // appended to keep the positions.
            if (bytes.size && image.loadFromData(static_cast<const uchar*>(bytes.ptr), int(bytes.size)))
                image = image.scaled(kCoverSize, kCoverSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            covers->images.push_back(image);
        }
        performBlockOnMainThread([weak, level, covers, ticket] {
            auto self = weak.lock();
            // If a newer navigation took a ticket meanwhile, this result is dropped, and mLoading
            // is left to the newer one.
            if (!self || !self->mStack.isCurrent(ticket))
                return;
            self->pushLevel(level, covers);
        });
    });
}

void CZIDTagsViewMetadata::openContainer(size_t index)
{
    // A row can report both clicked and activated for one gesture. navigate sets mLoading at once,
    // so the second signal ends here and the level is not loaded twice.
    if (mLoading || !mStack.size())
        return;
    const CZMetadataLevel& level = *mStack.top();
    if (index >= level.containerIds.size())
        return;
    level.results->Containers.ActiveObj = level.results->Containers.GetAt(int64_t(index));
    navigate(level.containerIds[index], level.containerClasses[index], level.names[index]);
}

void CZIDTagsViewMetadata::pushLevel(const std::shared_ptr<CZMetadataLevel>& level, const std::shared_ptr<void>& covers)
{
    mLoading = false;
    mStatus->clear();
    mStack.push(level);
    QWidget* view = makeLevelView(*level, covers);
    mLevelViews.push_back(view);
    mFrame->addWidget(view);
    currentViewChanged();
}

QWidget* CZIDTagsViewMetadata::makeLevelView(const CZMetadataLevel& level, const std::shared_ptr<void>& coversIn)
{
    QWidget* frame = mFrame->parentWidget();
    auto* model = new QStandardItemModel(frame);
    QListView* list = nullptr;
    switch (level.kind) {
    case CZMetadataSubView::AlbumEditor:
    case CZMetadataSubView::FileList: {
        // A factory may return null, and the plain list is then built after all. Both ways return
        // before the signals are connected, so files are not opened as containers.
        if (Factory())
            if (QWidget* made = Factory()(level.kind, level.filePaths, instance.lock()))
                return made;
        list = NewList(frame, "metadataFiles", QObject::tr("Files"));
        for (const std::string& path : level.filePaths)
            model->appendRow(new QStandardItem(QString::fromStdString(path)));
        list->setModel(model);
        return list;
    }
    case CZMetadataSubView::Grid: {
        list = NewList(frame, "metadataGrid", QObject::tr("Albums"));
        list->setViewMode(QListView::IconMode);
        list->setResizeMode(QListView::Adjust);
        list->setMovement(QListView::Static);
        list->setWordWrap(true);
        list->setIconSize(QSize(kCoverSize, kCoverSize));
        list->setGridSize(QSize(kCoverSize + 24, kCoverSize + 40));
        list->setUniformItemSizes(true);
        const auto* covers = static_cast<const Covers*>(coversIn.get());
        QPixmap none(kCoverSize, kCoverSize);
        none.fill(QColor(0xE0, 0xE0, 0xE0));
        for (size_t i = 0; i < level.names.size(); ++i) {
            auto* item = new QStandardItem(QString::fromStdString(level.names[i]));
            const bool has = covers && i < covers->images.size() && !covers->images[i].isNull();
            item->setIcon(has ? QPixmap::fromImage(covers->images[i]) : none);
            item->setData(has, Qt::UserRole + 1);
            model->appendRow(item);
        }
        break;
    }
    case CZMetadataSubView::Table:
        list = NewList(frame, "metadataTable", QObject::tr("Containers"));
        for (const std::string& name : level.names)
            model->appendRow(new QStandardItem(QString::fromStdString(name)));
        break;
    }
    list->setModel(model);
    // The placeholder row is neither enabled nor selectable, and open tests for that flag, so it
    // never reaches openContainer.
    if (level.names.empty() && level.kind == CZMetadataSubView::Table) {
        auto* empty = new QStandardItem(QObject::tr("Nothing in the library at this level."));
        empty->setEnabled(false);
        empty->setSelectable(false);
        model->appendRow(empty);
    }
    // A click or Return opens the container; the list keeps no selection,
    // so the row is not left chosen when the user comes back.
    auto open = [this, list](const QModelIndex& index) {
        if (!index.isValid() || !(index.flags() & Qt::ItemIsSelectable))
            return;
        const int row = index.row();
        // Deferred to the event loop, since the view is still handling the click. With list as
        // context the call is dropped if the list is deleted first.
        QTimer::singleShot(0, list, [list] { list->clearSelection(); });
        openContainer(size_t(row));
    };
    QObject::connect(list, &QListView::activated, list, open);
    QObject::connect(list, &QListView::clicked, list, open);
    return list;
}

void CZIDTagsViewMetadata::currentViewChanged()
{
    if (!mStack.size() || mLevelViews.empty())
        return;
    QWidget* top = mLevelViews.back();
    mFrame->setCurrentWidget(top);
    // Rebuilding the tabs moves the current index several times; blocking keeps listeners from
    // seeing those steps. With three levels the tabs are 0 to 2, and 2 ends up current.
    mCrumbs->blockSignals(true);
    while (mCrumbs->count())
        mCrumbs->removeTab(0);
    for (const std::string& title : mStack.titles())
        mCrumbs->addTab(QString::fromStdString(title));
    mCrumbs->setCurrentIndex(mCrumbs->count() - 1);
    mCrumbs->blockSignals(false);
    top->setFocus();
}

void CZIDTagsViewMetadata::onBacktrace(int segment)
{
    // Qt reports a click beside the tabs as -1; that and a segment the stack refuses leave the
    // widgets as they are and the last tab current.
    if (segment < 0 || !mStack.backTo(size_t(segment))) {
        mCrumbs->setCurrentIndex(mCrumbs->count() - 1);
        return;
    }
    mLoading = false;
    mStatus->clear();
    // Widgets go from the end until there are as many as levels: with 4 widgets and 2 levels left,
    // two are dropped.
    while (mLevelViews.size() > mStack.size()) {
        mFrame->removeWidget(mLevelViews.back());
        mLevelViews.back()->deleteLater();
        mLevelViews.pop_back();
    }
    currentViewChanged();
}
