#include "idtags/qt/CZIDTagsViews.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "idtags/panel/CZIDTagsInstance.h"
#include "ui/qt/QtPanel.h"

CZIDTagsQtView::CZIDTagsQtView(QWidget* widget) : mView(std::make_unique<czui::qt::QtView<>>(widget)) {}

CZIDTagsViewPending::CZIDTagsViewPending(int index, bool needsAsset, bool search)
    : CZIDTagsQtView(new QWidget), mIndex(index), mNeedsAsset(needsAsset), mSearch(search)
{
    widget()->setObjectName(QString("idTagsView%1").arg(index));
    auto* layout = new QVBoxLayout(widget());
    layout->setContentsMargins(24, 24, 24, 24);
    mNote = new QLabel(widget());
    mNote->setObjectName("idTagsViewNote");
    mNote->setWordWrap(true);
    mNote->setAlignment(Qt::AlignCenter);
    layout->addWidget(mNote, 1);
    showNote();
}

void CZIDTagsViewPending::onAssetReady()
{
    showNote();
}

void CZIDTagsViewPending::showNote()
{
    const QString title = QObject::tr(CZIDTagsInstance::MainFunctionNames()[size_t(mIndex)].c_str());
    QString text = QObject::tr("\"%1\" is not built yet.").arg(title);
    auto panel = instance.lock();
    if (mNeedsAsset && panel && panel->assetReady()) {
        const auto tracks = panel->assetTrackCount();
        text += "\n\n" + (panel->assetInitError().empty()
                              ? (tracks == 1 ? QObject::tr("The library's query database is ready: 1 track.")
                                             : QObject::tr("The library's query database is ready: %1 tracks.")
                                                   .arg(qlonglong(tracks)))
                              : QString::fromStdString(panel->assetInitError()));
    }
    mNote->setText(text);
}

namespace {

class MetadataLoading : public QtPanel {
public:
    MetadataLoading() : QtPanel(new QWidget)
    {
        QWidget* w = widget();
        w->setObjectName("idTagsMetadataLoading");
        auto* layout = new QVBoxLayout(w);
        layout->addStretch(1);
        auto* label = new QLabel(QObject::tr("Preparing the library's tags ..."), w);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        auto* progress = new QProgressBar(w);
        progress->setObjectName("progress");
        progress->setAccessibleName(QObject::tr("Preparing"));
        progress->setRange(0, 0);
        layout->addWidget(progress);
        layout->addStretch(1);
    }
    std::optional<bool> panelSizeToHost() override { return true; }
    std::optional<std::string> panelName() override { return std::string("ID Tags"); }
};

}  // namespace

SNCPanelPtr NewIDTagsMetadataLoading()
{
    return std::make_shared<MetadataLoading>();
}
