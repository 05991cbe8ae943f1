/*
 * Asks the user for one entry of a list of picture types and reports it through a callback. begin
 * builds the dialog, preselects an entry and hands it to SheetFallback; OK, Cancel or a double
 * click then end it with code 1 or 0. The end handler reads the list, schedules the dialog's
 * deletion and calls the caller last.
 */
#include "ui/qt/chooser/ChooseArtworkType.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/qt/Dialogs.h"

SNCChooseArtworkType::SNCChooseArtworkType(std::vector<std::string> availableTypes, QWidget* parent)
    : QDialog(parent), mTypes(std::move(availableTypes))
{
    setObjectName("chooseArtworkType");
    setWindowTitle(tr("Picture Type"));
    setAccessibleName(tr("Picture Type"));
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(tr("Choose the type of the picture:"), this);
    layout->addWidget(prompt);
    mList = new QListWidget(this);
    mList->setObjectName("artworkTypes");
    mList->setAccessibleName(tr("Picture types"));
    for (const std::string& t : mTypes)
        mList->addItem(QString::fromStdString(t));
    prompt->setBuddy(mList);
    layout->addWidget(mList, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    mCancel = new QPushButton(tr("Cancel"), this);
    mCancel->setObjectName("artworkTypeCancel");
    mCancel->setAccessibleName(tr("Cancel"));
    buttons->addWidget(mCancel);
    mOK = new QPushButton(tr("OK"), this);
    mOK->setObjectName("artworkTypeOK");
    mOK->setAccessibleName(tr("OK"));
    mOK->setDefault(true);
    buttons->addWidget(mOK);
    layout->addLayout(buttons);
    connect(mOK, &QPushButton::clicked, this, [this] { onOK(); });
    connect(mCancel, &QPushButton::clicked, this, [this] { onCancel(); });
    // The first click of the pair has already made the item current, so onOK finds it chosen.
    connect(mList, &QListWidget::itemDoubleClicked, this, [this] { onOK(); });
    resize(320, 360);
}

std::string SNCChooseArtworkType::selectedEntry() const
{
    QListWidgetItem* item = mList->currentItem();
    return item ? item->text().toStdString() : std::string();
}

void SNCChooseArtworkType::setSelectedEntry(const std::string& type)
{
    const auto found = mList->findItems(QString::fromStdString(type), Qt::MatchExactly);
    // The first match wins, and an unknown type falls back to the first entry. In an empty list
    // item(0) is null, which leaves nothing current.
    mList->setCurrentItem(found.isEmpty() ? mList->item(0) : found.front());
}

void SNCChooseArtworkType::onOK()
{
    kzdialogs::endDialog(this, 1);
}

void SNCChooseArtworkType::onCancel()
{
    kzdialogs::endDialog(this, 0);
}

SNCChooseArtworkType* SNCChooseArtworkType::begin(QWidget* parent, std::vector<std::string> types,
                                                  const std::string& initial,
                                                  std::function<void(int code, const std::string& type)> done)
{
    auto* sheet = new SNCChooseArtworkType(std::move(types), parent);
    sheet->setSelectedEntry(initial);
    SheetFallback::beginSheet(sheet, parent, [sheet, done](int code) {
        // Read while the dialog still exists. deleteLater puts the deletion off until control is
        // back in the event loop, as a signal of one of the dialog's own widgets may still be
        // running.
        const std::string type = code == 1 ? sheet->selectedEntry() : std::string();
        sheet->deleteLater();
        // OK with nothing selected is reported as 0, so a caller that gets 1 also gets a type that
        // is not empty.
        if (done)
            done(code == 1 && !type.empty() ? 1 : 0, type);
    });
    return sheet;
}
