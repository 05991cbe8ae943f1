/*
 * Moves the album art settings between the stored values and a form of controls. Loading fills a
 * plain struct whose values the constructor puts into the controls; storing goes the other way,
 * from controls to struct to one transaction. The form can be left through OK or by the host
 * closing it, and both paths share a dismissed flag so that values already stored are not written
 * a second time. The two sizes are texts in the form and integers in the store.
 */
#include "app/albumart/AlbumArtConfig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/albumart/AlbumArtPage.h"
#include "app/albumart/AlbumArtSizeTexts.h"
#include "base/settings/XRegistry.h"
#include "base/settings/XRegistryTransaction.h"
#include "platform/ui/UiServices.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/library/FolderListPanel.h"

CZAlbumArtSettings CZAlbumArtSettings::Load()
{
    CZAlbumArtSettings s;
    // These two are stored as negatives: 0 reads as on, and a stored 1 for Art-NoEmbed gives
    // embedArt false.
    s.embedArt = XRegistry::GetDWORD(L"Art-NoEmbed") == 0;
    s.enableUndo = XRegistry::GetDWORD(L"Art-NoUndo") == 0;
    s.preserveModifiedDate = XRegistry::GetDWORD(L"Art-WritePreserveModDate") != 0;
    s.separateMultiDiscAlbums = XRegistry::GetDWORD(L"Art-MultiDiscProcessSeparately") != 0;
    XStr exportName;
    // A missing or empty name leaves the struct's default, "Folder.jpg".
    if (XRegistry::GetString(exportName, L"Art-Export") && !exportName.IsEmpty())
        s.exportArtTo = exportName.UTF8();
    s.sizeText = ArtSizeText(XRegistry::GetInt(L"Art-MaxSize"));
    s.kbText = ArtKBText(XRegistry::GetInt(L"Art-AlbumArtResizeKB"));
    return s;
}

bool CZAlbumArtSettings::Commit() const
{
    XRegistryTransaction t;
    t.SetDWORD(embedArt ? 0 : 1, L"Art-NoEmbed");
    t.SetDWORD(enableUndo ? 0 : 1, L"Art-NoUndo");
    t.SetDWORD(preserveModifiedDate ? 1 : 0, L"Art-WritePreserveModDate");
    t.SetDWORD(separateMultiDiscAlbums ? 1 : 0, L"Art-MultiDiscProcessSeparately");
    t.SetString(XStr(exportArtTo).p, L"Art-Export");
    // The size texts shrink to one number each: "1000 x 1000" is stored as 1000 and "500 KB" as
    // 500.
    t.SetInt(LeadingNumber(sizeText), L"Art-MaxSize");
    t.SetInt(LeadingNumber(kbText), L"Art-AlbumArtResizeKB");
    return t.Commit();
}

namespace {

QCheckBox* CheckBox(const char* text, const char* name, bool on)
{
    // Created without a parent; adding the box to the panel's layout hands it to the panel's
    // widget.
    auto* box = new QCheckBox(QObject::tr(text));
    box->setObjectName(name);
    box->setChecked(on);
    return box;
}

QComboBox* Combo(const char* name, const char* accessible, const QStringList& items, const std::string& text)
{
    auto* combo = new QComboBox;
    combo->setObjectName(name);
    combo->setAccessibleName(QObject::tr(accessible));
    // An editable combo accepts typed values, and setCurrentText then shows a text that is not
    // among the items, such as "900 x 900", unchanged.
    combo->setEditable(true);
    combo->addItems(items);
    combo->setCurrentText(QString::fromStdString(text));
    return combo;
}

}  // namespace

CZAlbumArtConfig::CZAlbumArtConfig() : QtPanel(new QWidget)
{
    setTitle("Album Art Options");
    const CZAlbumArtSettings s = CZAlbumArtSettings::Load();
    QWidget* w = widget();
    w->setObjectName("albumArtConfig");
    auto* layout = new QVBoxLayout(w);

    mEmbed = CheckBox("Embed art into the music files", "embedArt", s.embedArt);
    mUndo = CheckBox("Keep what is needed to undo a fix", "enableUndo", s.enableUndo);
    mPreserve = CheckBox("Keep the files' modification dates", "preserveModifiedDate", s.preserveModifiedDate);
    mSeparate = CheckBox("Process the discs of multi-disc albums separately", "separateMultiDiscAlbums",
                         s.separateMultiDiscAlbums);
    for (QCheckBox* box : {mEmbed, mUndo, mPreserve, mSeparate})
        layout->addWidget(box);

    auto* form = new QFormLayout;
    mExport = new QLineEdit(QString::fromStdString(s.exportArtTo));
    mExport->setObjectName("exportArtTo");
    mExport->setAccessibleName(QObject::tr("Cover file name"));
    mExport->setToolTip(QObject::tr("The cover file written into each album folder; \"[filename]\" stands for the "
                                    "track's name, \"(no export)\" writes none."));
    form->addRow(QObject::tr("Export art to:"), mExport);
    mSize = Combo("comboSize", "Largest cover size",
                  {"500 x 500", "600 x 600", "800 x 800", "1000 x 1000", "1200 x 1200", "1400 x 1400"}, s.sizeText);
    form->addRow(QObject::tr("Largest cover:"), mSize);
    mKB = Combo("comboSize2", "Cover size limit", {"100 KB", "200 KB", "300 KB", "500 KB", "750 KB", "1000 KB"},
                s.kbText);
    form->addRow(QObject::tr("Size limit:"), mKB);
    layout->addLayout(form);

    // The tail goes in after the form, so it stands below it. It also supplies the OK button,
    // which can therefore be connected only now.
    CZMusicLibraryTail tail = AddMusicLibraryTail(layout);
    mFolders = tail.folders;
    mOK = tail.ok;
    QObject::connect(mOK, &QPushButton::clicked, w, [this] { onOK(); });
}

CZAlbumArtConfig::~CZAlbumArtConfig() = default;

// Takes the texts as typed; the numbers are drawn from them only in Commit.
CZAlbumArtSettings CZAlbumArtConfig::values() const
{
    CZAlbumArtSettings s;
    s.embedArt = mEmbed->isChecked();
    s.enableUndo = mUndo->isChecked();
    s.preserveModifiedDate = mPreserve->isChecked();
    s.separateMultiDiscAlbums = mSeparate->isChecked();
    s.exportArtTo = mExport->text().toStdString();
    s.sizeText = mSize->currentText().toStdString();
    s.kbText = mKB->currentText().toStdString();
    return s;
}

bool CZAlbumArtConfig::commit()
{
    return values().Commit();
}

// Cancelling the panel comes here too, so it stores the values as well. A failed write leaves
// m_dismissed unset, which lets another press, or the closing of the panel, try again.
void CZAlbumArtConfig::onOK()
{
    if (m_dismissed)
        return;
    auto host = mHost.lock();
    if (!commit()) {
        // The page stays with the user's choices for another try.
        AlertSettingsNotSaved(host.get());
        return;
    }
    // Set before leaving the page, so that a panelWillClose caused by the step back does not write
    // the same values again.
    m_dismissed = true;
    if (host && panelReturnTo)
        host->panelBacktraceTo(panelReturnTo);
}

// Stores the values when the panel closes without a successful OK. The page is going away, so a
// failure is reported without keeping it open, and the flag is set either way to stop further
// attempts.
void CZAlbumArtConfig::panelWillClose()
{
    if (!m_dismissed && !commit())
        czui::ReportUiError("Album Art options: the settings file cannot be written; the changes were not stored");
    m_dismissed = true;
}

std::shared_ptr<CZAlbumArtConfig> NewAlbumArtConfig()
{
    return std::make_shared<CZAlbumArtConfig>();
}
