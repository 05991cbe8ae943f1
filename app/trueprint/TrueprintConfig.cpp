/*
 * Keeps six scan options in the registry and shows them as check boxes on a panel. Loading fills a
 * settings struct from the registry, and the panel copies it into the boxes by position. Pressing
 * the OK button saves the options first and then launches the module through the panel's host, so
 * the new run starts after the save.
 */
#include "app/trueprint/TrueprintConfig.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/trueprint/TrueprintLaunch.h"
#include "base/settings/XRegistry.h"
#include "base/settings/XRegistryTransaction.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/library/FolderListPanel.h"

CZTrueprintSettings CZTrueprintSettings::Load()
{
    CZTrueprintSettings s;
    // The first four values are stored as negatives, so 0 means on: a TP-NoGroupAlbums of 1 gives
    // albumMatchByFolder false. The last two are stored directly, so a TP-ReqTwoOrMore of 1 gives
    // requireConfidence2 true.
    s.albumMatchByFolder = XRegistry::GetDWORD(L"TP-NoGroupAlbums") == 0;
    s.useTrueprintTag = XRegistry::GetDWORD(L"TP-NoQuickLookupBasedOnCRCInTag") == 0;
    s.deleteToRecycleBin = XRegistry::GetDWORD(L"TP-NoRecyle") == 0;
    s.confirmDeletion = XRegistry::GetDWORD(L"TP-NoConfirmFileDelete") == 0;
    s.skipReportingLossy = XRegistry::GetDWORD(L"TP-SkipNonCDQualityReport") != 0;
    s.requireConfidence2 = XRegistry::GetDWORD(L"TP-ReqTwoOrMore") != 0;
    return s;
}

bool CZTrueprintSettings::Commit() const
{
    XRegistryTransaction t;
    // Mirrors Load, with the same four flags inverted. Each value name must stay spelled as it is
    // there, or the option would not read back.
    t.SetDWORD(albumMatchByFolder ? 0 : 1, L"TP-NoGroupAlbums");
    t.SetDWORD(useTrueprintTag ? 0 : 1, L"TP-NoQuickLookupBasedOnCRCInTag");
    t.SetDWORD(deleteToRecycleBin ? 0 : 1, L"TP-NoRecyle");
    t.SetDWORD(confirmDeletion ? 0 : 1, L"TP-NoConfirmFileDelete");
    t.SetDWORD(skipReportingLossy ? 1 : 0, L"TP-SkipNonCDQualityReport");
    t.SetDWORD(requireConfidence2 ? 1 : 0, L"TP-ReqTwoOrMore");
    return t.Commit();
}

std::shared_ptr<SNCPanel> NewTrueprintConfig()
{
    return std::make_shared<CZTrueprintConfig>();
}

CZTrueprintConfig::CZTrueprintConfig() : QtPanel(new QWidget)
{
    setTitle("Trueprint Options");
    QWidget* w = widget();
    w->setObjectName("trueprintConfig");
    auto* layout = new QVBoxLayout(w);

    struct Box {
        const char* text;
        const char* name;
    };
    // The order here is the index order that loadOptions and values rely on; moving a row alone
    // would put a setting under the wrong label.
    static constexpr Box kBoxes[6] = {
        {"Group albums by folder", "albumMatchByFolder"},
        {"Quick check from the results stored in the tags", "useTrueprintTag"},
        {"Move deleted files to the Trash", "deleteToRecycleBin"},
        {"Ask before deleting a file", "confirmDeletion"},
        {"Do not report files that are not CD quality", "skipReportingLossy"},
        {"Require a confidence of two or more", "requireConfidence2"},
    };
    for (int i = 0; i < 6; ++i) {
        mBoxes[i] = new QCheckBox(QObject::tr(kBoxes[i].text));
        mBoxes[i]->setObjectName(kBoxes[i].name);
        layout->addWidget(mBoxes[i]);
    }

    CZMusicLibraryTail tail = AddMusicLibraryTail(layout);
    mFolders = tail.folders;
    mOK = tail.ok;
    // With w as the context object, Qt drops this connection when the widget is destroyed.
    QObject::connect(mOK, &QPushButton::clicked, w, [this] { onOK(); });
    loadOptions();
}

CZTrueprintConfig::~CZTrueprintConfig() = default;

void CZTrueprintConfig::loadOptions()
{
    const CZTrueprintSettings s = CZTrueprintSettings::Load();
    const bool values[6] = {s.albumMatchByFolder, s.useTrueprintTag,    s.deleteToRecycleBin,
                            s.confirmDeletion,    s.skipReportingLossy, s.requireConfidence2};
    for (int i = 0; i < 6; ++i)
        mBoxes[i]->setChecked(values[i]);
}

// Reads the boxes and not the registry, so it includes edits not yet saved.
CZTrueprintSettings CZTrueprintConfig::values() const
{
    CZTrueprintSettings s;
    s.albumMatchByFolder = mBoxes[0]->isChecked();
    s.useTrueprintTag = mBoxes[1]->isChecked();
    s.deleteToRecycleBin = mBoxes[2]->isChecked();
    s.confirmDeletion = mBoxes[3]->isChecked();
    s.skipReportingLossy = mBoxes[4]->isChecked();
    s.requireConfidence2 = mBoxes[5]->isChecked();
    return s;
}

// If the host is already gone, the lock yields null and nothing is launched.
void CZTrueprintConfig::onOK()
{
    saveOptions();
    // The new options take effect in a new scan and verification run.
    if (auto host = mHost.lock())
        LaunchTrueprintModule(host);
}
