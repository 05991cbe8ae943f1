/*
 * Builds the options form from the stored settings and writes each one back from its control's
 * signal, so there is nothing to apply or discard at the end. Both ways out, panelCancel and the
 * codec options, pass through mLeft, which lets the panel be left once. Either way leads to
 * resumeFromConfig of the ID tags panel, called directly or through the callback given to the
 * codec options.
 */
#include "idtags/qt/CZIDTagsConfig.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "idtags/model/IDTagsOptions.h"
#include "idtags/panel/CZIDTagsInstance.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/codecs/CZCodecOptions.h"
#include "ui/qt/library/FolderListPanel.h"

namespace {

// The state is set before a signal is connected to the box, so showing a stored setting does not
// write it back.
QCheckBox* CheckBox(const char* text, const char* name, bool on)
{
    auto* box = new QCheckBox(QObject::tr(text));
    box->setObjectName(name);
    box->setChecked(on);
    return box;
}

}  // namespace

CZIDTagsConfig::CZIDTagsConfig() : QtPanel(new QWidget)
{
    setTitle("ID Tags Options");
    QWidget* w = widget();
    w->setObjectName("idTagsConfig");
    auto* layout = new QVBoxLayout(w);

    mUndo = CheckBox("Keep what is needed to undo tag changes", "enableUndo", CZIDTagsOptions::EnableUndo());
    mPreserve = CheckBox("Keep the files' modification dates", "preserveModifiedDate",
                         CZIDTagsOptions::PreserveModifiedDate());
    layout->addWidget(mUndo);
    layout->addWidget(mPreserve);

    const std::string delimiter = CZIDTagsOptions::Delimiter();
    auto* form = new QFormLayout;
    auto* delimiterRow = new QHBoxLayout;
    // There is no stored flag for the box: it is ticked when a delimiter text exists.
    mDelimiterEnable = CheckBox("Several values in one field are joined by:", "delimiterEnable", !delimiter.empty());
    mDelimiter = new QLineEdit(QString::fromStdString(delimiter));
    mDelimiter->setObjectName("delimiterValue");
    mDelimiter->setAccessibleName(QObject::tr("Multi-value delimiter"));
    mDelimiter->setMaximumWidth(80);
    delimiterRow->addWidget(mDelimiterEnable);
    delimiterRow->addWidget(mDelimiter);
    delimiterRow->addStretch(1);
    layout->addLayout(delimiterRow);
    mCustomTags = new QLineEdit(QString::fromStdString(CZIDTagsOptions::CustomTags()));
    mCustomTags->setObjectName("editCustomTags");
    mCustomTags->setAccessibleName(QObject::tr("Custom tags"));
    mCustomTags->setPlaceholderText(QObject::tr("field names separated by \";\""));
    form->addRow(QObject::tr("Custom tags:"), mCustomTags);
    layout->addLayout(form);

    mCodecOptions = new QPushButton(QObject::tr("&Codec Options…"));
    mCodecOptions->setObjectName("codecOptionsButton");
    mCodecOptions->setAccessibleName(QObject::tr("Codec Options"));
    mCodecOptions->setToolTip(QObject::tr("How each format's tags are written and its audio decoded, and the "
                                          "installed codecs"));
    CZMusicLibraryTail tail = AddMusicLibraryTail(layout, mCodecOptions);
    mFolders = tail.folders;
    mOK = tail.ok;

    // Each control writes its setting as it changes.
    QObject::connect(mUndo, &QCheckBox::toggled, w, [this] { onEnableUndo(); });
    QObject::connect(mPreserve, &QCheckBox::toggled, w, [this] { onPreserveModifiedDate(); });
    QObject::connect(mDelimiterEnable, &QCheckBox::toggled, w, [this] { onDelimiter(); });
    // editingFinished comes on Enter or when the field loses the focus, so half-typed texts are
    // not stored key by key.
    QObject::connect(mDelimiter, &QLineEdit::editingFinished, w, [this] { onDelimiter(); });
    QObject::connect(mCustomTags, &QLineEdit::editingFinished, w, [this] { onCustomTags(); });
    QObject::connect(mCodecOptions, &QPushButton::clicked, w, [this] { onCodecOptions(); });
    QObject::connect(mOK, &QPushButton::clicked, w, [this] { onOK(); });
}

CZIDTagsConfig::~CZIDTagsConfig() = default;

void CZIDTagsConfig::onEnableUndo()
{
    CZIDTagsOptions::SetEnableUndo(mUndo->isChecked());
}

void CZIDTagsConfig::onPreserveModifiedDate()
{
    CZIDTagsOptions::SetPreserveModifiedDate(mPreserve->isChecked());
}

void CZIDTagsConfig::onDelimiter()
{
    // Clearing the box deletes the stored text but leaves the field as it is: with ";" in it,
    // ticking the box again stores ";" again.
    CZIDTagsOptions::SetDelimiter(mDelimiterEnable->isChecked(), mDelimiter->text().toStdString());
}

void CZIDTagsConfig::onCustomTags()
{
    CZIDTagsOptions::SetCustomTags(mCustomTags->text().toStdString());
}

void CZIDTagsConfig::onCodecOptions()
{
    auto host = mHost.lock();
    if (!host || mLeft)
        return;
    // The codec options return to the ID tags panel itself, which then
    // rebuilds as after these options.
    mLeft = true;
    auto options = CZCodecOptions::create();
    options->panelReturnTo = panelReturnTo;
    // The callback holds the panel weakly, so it adds no owner and does nothing if the panel has
    // gone.
    std::weak_ptr<CZIDTagsInstance> weak = panelReturnTo;
    options->resumeFromConfig = [weak] {
        if (auto panel = weak.lock())
            panel->resumeFromConfig();
    };
    host->setCurrentPanel(options);
}

void CZIDTagsConfig::onOK()
{
    // A text being typed counts: the fields write what they hold.
    onDelimiter();
    onCustomTags();
    // Last, because resumeFromConfig makes the ID tags panel read the options again; the texts
    // must be stored by then.
    panelCancel();
}

void CZIDTagsConfig::panelCancel()
{
    if (mLeft)
        return;
    // Set before the call, so a second OK or Escape, also one after the codec options were opened,
    // does not rebuild the panel again.
    mLeft = true;
    if (panelReturnTo)
        panelReturnTo->resumeFromConfig();
}
