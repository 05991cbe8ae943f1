/*
 * Wraps a plain widget as a view of the ID tags panel and builds the busy page that takes the
 * panel's place for a while. The page has no controls of its own; what counts is how long it
 * lives.
 */
#include "idtags/qt/CZIDTagsViews.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/qt/QtPanel.h"

CZIDTagsQtView::CZIDTagsQtView(QWidget* widget) : mView(std::make_unique<czui::qt::QtView<>>(widget)) {}

namespace {

class MetadataLoading : public QtPanel {
public:
    explicit MetadataLoading(SNCPanelPtr returnTo) : QtPanel(new QWidget), mReturnTo(std::move(returnTo))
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
        // A range of 0 to 0 makes Qt show a moving bar without a percentage.
        progress->setRange(0, 0);
        layout->addWidget(progress);
        layout->addStretch(1);
    }
    std::optional<bool> panelSizeToHost() override { return true; }
    std::optional<std::string> panelName() override { return std::string("ID Tags"); }

private:
    // Not read anywhere in the class: holding the reference is its whole use.
    SNCPanelPtr mReturnTo;
};

}  // namespace

SNCPanelPtr NewIDTagsMetadataLoading(SNCPanelPtr returnTo)
{
    return std::make_shared<MetadataLoading>(std::move(returnTo));
}
