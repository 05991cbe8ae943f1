/*
 * Builds the two busy pages of the tag editor, one for reading and one for writing. Both start
 * from the same title and bar; the reading page adds a cancel button that passes the click to the
 * shared code and later shows its answer.
 */
#include "idtags/qt/SNCEditTagsPages.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A title over a busy bar, in the middle of the page.
QWidget* BusyPage(const char* name, const QString& title, QVBoxLayout*& layout)
{
    auto* w = new QWidget;
    w->setObjectName(name);
    layout = new QVBoxLayout(w);
    // This stretch pushes the content down; the caller adds the matching one below, after its own
    // rows, to centre it.
    layout->addStretch(1);
    auto* label = new QLabel(title, w);
    label->setObjectName("pageTitle");
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    auto* bar = new QProgressBar(w);
    bar->setObjectName("progress");
    bar->setAccessibleName(title);
    bar->setRange(0, 0);
    layout->addWidget(bar);
    return w;
}

}  // namespace

SNCEditTagsPreloadPage::SNCEditTagsPreloadPage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* w = BusyPage("editTagsPreload", QObject::tr("Reading Tags"), layout);
    mView = std::make_unique<czui::qt::QtView<>>(w);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    mCancel = new QPushButton(QObject::tr("Cancel"), w);
    mCancel->setObjectName("cancelButton");
    mCancel->setAccessibleName(QObject::tr("Cancel"));
    row->addWidget(mCancel);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    w->resize(360, 220);
    QObject::connect(mCancel, &QPushButton::clicked, w, [this] { onCancel(); });
}

void SNCEditTagsPreloadPage::cancelStateChanged()
{
    // Disabled for good, so a second click cannot ask again while the reading winds down.
    mCancel->setEnabled(false);
    mCancel->setText(QObject::tr("Cancelling"));
}

SNCEditTagsWritePage::SNCEditTagsWritePage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* w = BusyPage("editTagsWrite", QObject::tr("Writing Tags"), layout);
    layout->addStretch(1);
    w->resize(360, 220);
    mView = std::make_unique<czui::qt::QtView<>>(w);
}
