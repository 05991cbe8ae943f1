/*
 * Lets the user set how duplicates are deleted and starts the de-dup step on OK. The controls edit
 * mSettings, a copy loaded when the panel is made; its changes are committed on OK or on closing.
 * After a choice in the options box, showOption sets the box and the folder note from mSettings,
 * so a cancelled or refused folder falls back to the option held there. Exporting the list and
 * resetting hidden groups bypass the settings and take effect at once.
 */
#include "app/dedup/DeDupConfig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <unistd.h>

#include "app/launcher/ModuleLaunch.h"
#include "platform/ui/UiServices.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/library/FolderListPanel.h"
#include "verify/dedup/DeDup.h"

// The file and alert sheets take a weak reference through shared_from_this, which works only while
// a shared_ptr owns the panel, so panels are made here and built once owned.
std::shared_ptr<CZDeDupConfig> CZDeDupConfig::create(std::shared_ptr<clDeDupCommon> callerData)
{
    std::shared_ptr<CZDeDupConfig> panel(new CZDeDupConfig(std::move(callerData)));
    panel->build();
    return panel;
}

CZDeDupConfig::CZDeDupConfig(std::shared_ptr<clDeDupCommon> callerData)
    : QtPanel(new QWidget), mCallerData(std::move(callerData)), mSettings(CZDeDupSettings::Load())
{
}

CZDeDupConfig::~CZDeDupConfig() = default;

void CZDeDupConfig::build()
{
    setTitle("De-Dup Options");
    QWidget* w = widget();
    w->setObjectName("deDupConfig");
    auto* layout = new QVBoxLayout(w);

    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QObject::tr("Delete duplicates:"));
    mOptions = new QComboBox;
    mOptions->setObjectName("deDupDeleteOptions");
    mOptions->setAccessibleName(QObject::tr("How duplicates are deleted"));
    mOptions->addItems({QObject::tr("Move to Trash"), QObject::tr("Delete Permanently"),
                        QObject::tr("Move to Folder"), QObject::tr("Choose Folder...")});
    label->setBuddy(mOptions);
    row->addWidget(label);
    row->addWidget(mOptions, 1);
    layout->addLayout(row);
    mFolderNote = new QLabel;
    mFolderNote->setObjectName("deDupFolderNote");
    mFolderNote->setWordWrap(true);
    layout->addWidget(mFolderNote);

    mConfirm = new QCheckBox(QObject::tr("Confirm file deletion"));
    mConfirm->setObjectName("deDupConfirmDeletion");
    // Set before toggled is connected below, so showing the loaded value does not count as an
    // edit.
    mConfirm->setChecked(mSettings.confirmDeletion);
    mConfirm->setToolTip(QObject::tr("Deleting permanently always asks first."));
    layout->addWidget(mConfirm);

    auto* actions = new QHBoxLayout;
    mExport = new QPushButton(QObject::tr("Export Duplicate List..."));
    mExport->setObjectName("deDupExport");
    // The caller's data writes the list; without it there is nothing to export.
    mExport->setEnabled(mCallerData != nullptr);
    mResetHidden = new QPushButton(QObject::tr("Show Hidden Groups Again"));
    mResetHidden->setObjectName("deDupResetHidden");
    mResetHidden->setEnabled(canResetHidden());
    actions->addWidget(mExport);
    actions->addWidget(mResetHidden);
    actions->addStretch(1);
    layout->addLayout(actions);

    CZMusicLibraryTail tail = AddMusicLibraryTail(layout);
    mFolders = tail.folders;
    mOK = tail.ok;

    showOption();
    // activated fires only on the user's choice, and also when the item already shown is picked
    // again, which currentIndexChanged would miss.
    QObject::connect(mOptions, qOverload<int>(&QComboBox::activated), w, [this](int item) { onDeleteOption(item); });
    QObject::connect(mConfirm, &QCheckBox::toggled, w, [this](bool on) { mSettings.confirmDeletion = on; });
    QObject::connect(mExport, &QPushButton::clicked, w, [this] { onExportDuplicateList(); });
    QObject::connect(mResetHidden, &QPushButton::clicked, w, [this] { onResetHidden(); });
    QObject::connect(mOK, &QPushButton::clicked, w, [this] { onOK(); });
}

bool CZDeDupConfig::canResetHidden() const
{
    // Only the existence of the hidden list's file is tested, not whether it names any groups.
    return access(DeDupHiddenListPath().c_str(), F_OK) == 0;
}

void CZDeDupConfig::showOption()
{
    const QSignalBlocker block(mOptions);
    // A stored option above kUserFolder matches no item and shows as an empty box (-1); the stored
    // value itself is left alone.
    mOptions->setCurrentIndex(mSettings.deleteOption <= kUserFolder ? int(mSettings.deleteOption) : -1);
    if (mSettings.deleteOption == kUserFolder)
        mFolderNote->setText(QObject::tr("Duplicates are moved into %1")
                                 .arg(QString::fromStdString(mSettings.deleteUserFolder)));
    else
        mFolderNote->clear();
}

void CZDeDupConfig::onDeleteOption(int item)
{
    // Choose Folder... opens the folder panel each time; Move to Folder does so only when the
    // remembered folder is not usable. That is tested on a temporary value, so mSettings stays
    // untouched until a folder is accepted.
    if (item == kChooseFolder || (item == kUserFolder && !CZDeDupSettings{2, true, mSettings.deleteUserFolder}.Usable())) {
        onDeleteChooseFolder();
        return;
    }
    // The item's index is stored as the option itself, so the order of the box's items must match
    // the option values.
    if (item >= kRecycle && item <= kUserFolder)
        mSettings.deleteOption = uint32_t(item);
    showOption();
}

void CZDeDupConfig::onDeleteChooseFolder()
{
    auto h = mHost.lock();
    czui::UiOpenPanel panel;
    panel.title = "Choose Destination Folder";
    panel.chooseFiles = false;
    panel.chooseFolders = true;
    // The sheet answers later, perhaps after the panel has gone; the weak reference does not keep
    // the panel alive, and a late answer is ignored.
    std::weak_ptr<CZDeDupConfig> weak = std::static_pointer_cast<CZDeDupConfig>(shared_from_this());
    czui::FilePanels().BeginOpenSheet(h ? &h->mainWindow() : nullptr, panel, [weak](czui::UiOpenAnswer answer) {
        auto self = weak.lock();
        if (!self)
            return;
        if (answer && !answer->empty()) {
            // The folder is tested in a separate value first, so option and folder change together
            // or not at all.
            const CZDeDupSettings chosen{2, self->mSettings.confirmDeletion, answer->front()};
            std::string reason;
            if (chosen.Usable(&reason)) {
                self->mSettings.deleteOption = 2;
                self->mSettings.deleteUserFolder = chosen.deleteUserFolder;
            } else {
                // Refused: the option stays as it was.
                czui::UiAlert alert;
                alert.style = czui::UiAlertStyle::Warning;
                alert.message = "Duplicates cannot be moved into this folder.";
                alert.informative = reason;
                auto h = self->mHost.lock();
                czui::Alerts().BeginSheet(h ? &h->mainWindow() : nullptr, alert, nullptr);
            }
        }
        // Needed after a cancel too: the box still shows Choose Folder... and has to go back to
        // the option in mSettings, for example to Move to Trash for 0.
        self->showOption();
    });
}

void CZDeDupConfig::onExportDuplicateList()
{
    // The button is disabled in this case; the check covers a direct call.
    if (!mCallerData)
        return;
    auto h = mHost.lock();
    czui::UiSavePanel panel;
    panel.title = "Export Duplicate List";
    panel.name = "Duplicates.txt";
    panel.extensions = {"txt"};
    std::weak_ptr<CZDeDupConfig> weak = std::static_pointer_cast<CZDeDupConfig>(shared_from_this());
    czui::FilePanels().BeginSaveSheet(h ? &h->mainWindow() : nullptr, panel, [weak](czui::UiSaveAnswer answer) {
        auto self = weak.lock();
        if (!self || !answer)
            return;
        if (!self->exportDuplicatesTo(*answer)) {
            czui::UiAlert alert;
            alert.style = czui::UiAlertStyle::Critical;
            alert.message = "The duplicate list could not be written.";
            alert.informative = *answer;
            auto h = self->mHost.lock();
            czui::Alerts().BeginSheet(h ? &h->mainWindow() : nullptr, alert, nullptr);
        }
    });
}

bool CZDeDupConfig::exportDuplicatesTo(const std::string& path)
{
    // Without caller data this gives false, which onExportDuplicateList reports like a failed
    // write.
    return mCallerData && mCallerData->ExportList(XStr(path.c_str(), true));
}

void CZDeDupConfig::onResetHidden()
{
    auto h = mHost.lock();
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = "Show all hidden duplicate groups again?";
    alert.informative = "The groups you hid will be listed again from the next search.";
    alert.buttons = {"Show Again", "Cancel"};
    // Buttons count from 0, so 1 makes Cancel the default, and pressing Return by habit does not
    // bring the groups back.
    alert.defaultButton = 1;
    std::weak_ptr<CZDeDupConfig> weak = std::static_pointer_cast<CZDeDupConfig>(shared_from_this());
    czui::Alerts().BeginSheet(h ? &h->mainWindow() : nullptr, alert, [weak](int answer) {
        auto self = weak.lock();
        if (!self || czui::UiAlertButton(answer) != 0)
            return;
        // The engine of this search must not write its list back over it.
        if (self->mCallerData)
            self->mCallerData->HiddenGroups.Reset(XStr(DeDupHiddenListPath().c_str(), true).p);
        unlink(DeDupHiddenListPath().c_str());
        // The file is tested again rather than assumed gone, so the button stays enabled if it
        // could not be removed.
        self->mResetHidden->setEnabled(self->canResetHidden());
    });
}

void CZDeDupConfig::onOK()
{
    if (!mSettings.Commit()) {
        // The page stays with the user's choices for another try.
        AlertSettingsNotSaved(mHost.lock().get());
        return;
    }
    // Reached only once the settings are stored, so a failed write keeps the user here instead of
    // going on with choices that were not saved.
    LaunchDeDup2(mHost.lock());
}

// Closing stores the choices too, so leaving without OK does not discard them. This call returns
// nothing that could hold up the close, so a failed write is only reported.
void CZDeDupConfig::panelWillClose()
{
    if (!mSettings.Commit())
        czui::ReportUiError("De-Dup options: the settings file cannot be written; the changes were not stored");
}
