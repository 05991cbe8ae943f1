/*
 * Sets a block of album fields and a cover well above the file list. A change of selection
 * combines the tags of the selected files into the boxes and the cover. An edit takes the other
 * way: onEditBoxEdited() plans which files change, asks if they are many, then updates the list
 * rows and queues the changes. mEditChangedFlag separates user edits from text set by code and
 * from a box that merely loses focus. The cover well knows nothing of files: it asks canDropNow
 * and reports through dropped and opened.
 */
#include "idtags/qt/files/CZIDTagsViewFilesAlbum.h"

#include "platform/ui/qt/QtUi.h"
#include "ui/pasteboard/AlbumArtPasteboard.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QGridLayout>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPalette>
#include <QUrl>

#include "idtags/panel/CZIDTagsInstance.h"
#include "platform/ui/UiDialogs.h"
#include "platform/ui/UiServices.h"
#include "ui/qt/Controls.h"

// ------------------------------------------------------------ cover well

CZCoverWell::CZCoverWell(QWidget* parent) : QLabel(parent)
{
    setObjectName("albumCover");
    setAccessibleName(QObject::tr("Album Cover"));
    setToolTip(QObject::tr("Drop or paste a picture to make it the cover of the selected files"));
    setAcceptDrops(true);
    // Focus by Tab and by click is needed for paste and the opening keys to arrive in
    // keyPressEvent().
    setFocusPolicy(Qt::StrongFocus);
    setAlignment(Qt::AlignCenter);
    setFrameShape(QFrame::StyledPanel);
    setFixedSize(132, 132);
    setWordWrap(true);
    setForegroundRole(QPalette::PlaceholderText);
    setCover(std::nullopt, false);
}

std::optional<QByteArray> CZCoverWell::ImageBytes(const QMimeData* data)
{
    // Read as every panel reads a pasted or dropped picture: a picture file,
    // picture bytes, decoded under the pixel cap.
    if (!data)
        return std::nullopt;
    const std::optional<std::string> bytes = AlbumArtPasteboard(czui::qt::DragDataFromMime(data)).pictureBytes();
    if (!bytes)
        return std::nullopt;
    return QByteArray(bytes->data(), qsizetype(bytes->size()));
}

// Missing bytes and bytes that cannot be decoded both leave mCover null, and then the text is
// shown. With no bytes and differ true it reads "Different covers".
void CZCoverWell::setCover(const std::optional<std::string>& bytes, bool differ)
{
    mCover = QPixmap();
    if (bytes)
        mCover.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), uint(bytes->size()));
    // A label shows either a picture or a text: the text is set last.
    showPixmap();
    if (mCover.isNull())
        setText(differ ? QObject::tr("Different covers") : QObject::tr("No cover\n\nDrop or paste a picture"));
}

void CZCoverWell::showPixmap()
{
    if (mCover.isNull())
        return;
    // Scales from the full picture kept in mCover, so repeated resizing loses no quality. With
    // contents of 130 by 130 the limit is 126 by 126, and a picture of 600 by 300 becomes 126 by
    // 63.
    setPixmap(mCover.scaled(contentsRect().size() - QSize(4, 4), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void CZCoverWell::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    showPixmap();
}

void CZCoverWell::dragEnterEvent(QDragEnterEvent* event)
{
    const QMimeData* data = event->mimeData();
    // Looks only at the formats on offer; the data is read on the drop. A link to something other
    // than a picture can therefore enter and still be refused later. An unset canDropNow counts as
    // yes.
    if ((!canDropNow || canDropNow()) && (data->hasImage() || data->hasUrls() || data->hasFormat("image/jpeg") ||
                                          data->hasFormat("image/png")))
        event->acceptProposedAction();
}

void CZCoverWell::dropEvent(QDropEvent* event)
{
    if (canDropNow && !canDropNow())
        return;
    // The action is accepted only once a picture has really been read.
    if (auto bytes = ImageBytes(event->mimeData())) {
        event->acceptProposedAction();
        if (dropped)
            dropped(*bytes);
    }
}

// True means a picture was found on the clipboard, even if no dropped handler is set.
bool CZCoverWell::paste()
{
    if (canDropNow && !canDropNow())
        return false;
    auto bytes = ImageBytes(QApplication::clipboard()->mimeData());
    if (!bytes)
        return false;
    if (dropped)
        dropped(*bytes);
    return true;
}

void CZCoverWell::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        // The key is used up even when nothing could be pasted.
        paste();
        return;
    }
    // Without an opened handler these keys go on to QLabel.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && opened) {
        opened();
        return;
    }
    QLabel::keyPressEvent(event);
}

void CZCoverWell::mouseDoubleClickEvent(QMouseEvent*)
{
    if (opened)
        opened();
}

// ------------------------------------------------------------ album editor

CZIDTagsViewFilesAlbum::CZIDTagsViewFilesAlbum()
    : CZIDTagsViewFilesCommon(new CZTintView, "idTagsViewFilesAlbum", true)
{
    // The cast relies on the base class placing the CZTintView passed to it above as the first
    // item of the layout.
    mTop = static_cast<CZTintView*>(mWidget->layout()->itemAt(0)->widget());
    mTop->setObjectName("albumEditTop");
    auto* grid = new QGridLayout(mTop);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    const auto& fields = CZAlbumEdit::fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        // Fields run downwards, four to a column pair: field 5 has its label at row 1, column 2
        // and its box in column 3. Eight fields fill columns 0 to 3; a ninth would land on the
        // cover in column 4.
        const int row = int(i % 4), col = int(i / 4) * 2;
        auto* label = new QLabel(QObject::tr(fields[i].display) + ":", mTop);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(label, row, col);
        QWidget* editor = nullptr;
        const std::string field = fields[i].field;
        if (field == "compilation") {
            mCompilation = new QComboBox(mTop);
            mCompilation->addItems({QObject::tr("Yes"), QObject::tr("No")});
            editor = mCompilation;
            // activated is sent for a user's choice, not for setCurrentIndex().
            QObject::connect(mCompilation, &QComboBox::activated, mTop, [this, i](int index) {
                if (mFilling)
                    return;
                mEditChangedFlag = true;
                // An item without data of its own passes its text as the value.
                onEditBoxEdited(i, mCompilation->itemData(index).isValid()
                                       ? mCompilation->itemData(index).toString().toStdString()
                                       : mCompilation->itemText(index).toStdString());
            });
        } else {
            auto* box = new QLineEdit(mTop);
            mBoxes[i] = box;
            editor = box;
            // textEdited is not sent for setText(), so refilling the boxes does not count as an
            // edit.
            QObject::connect(box, &QLineEdit::textEdited, mTop, [this] { mEditChangedFlag = true; });
            // editingFinished also comes when a box loses focus unchanged; the flag filters that
            // out.
            QObject::connect(box, &QLineEdit::editingFinished, mTop,
                             [this, i, box] { onEditBoxEdited(i, box->text().toStdString()); });
        }
        editor->setObjectName(QString("albumBox_") + QString(fields[i].field).replace(' ', '_'));
        editor->setAccessibleName(QObject::tr(fields[i].display));
        label->setBuddy(editor);
        grid->addWidget(editor, row, col + 1);
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    mCover = new CZCoverWell(mTop);
    grid->addWidget(mCover, 0, 4, 4, 1, Qt::AlignCenter);
    // Without a selection there is no file to take the cover, so drops and pastes are refused.
    mCover->canDropNow = [this] { return !selectedIndexes().empty(); };
    mCover->dropped = [this](const QByteArray& bytes) { albumArtDataDropped(bytes); };
    mCover->opened = [this] { onAlbumArt(); };
    reloadAlbumEditBoxes();
}

// Refills boxes and cover from the selected files, replacing any text not yet taken up.
void CZIDTagsViewFilesAlbum::reloadAlbumEditBoxes()
{
    const auto combined = CZAlbumEdit::combine(selectedTags());
    mFilling = true;
    for (size_t i = 0; i < CZAlbumEdit::kFieldCount; ++i) {
        const QString text = QString::fromUtf8(combined.texts[i].c_str());
        if (mBoxes[i]) {
            mBoxes[i]->setText(text);
            // Shows the start of a text longer than its box.
            mBoxes[i]->setCursorPosition(0);
        } else if (mCompilation) {
            // "<different>" (or nothing loaded yet) is shown, never offered.
            while (mCompilation->count() > 2)
                mCompilation->removeItem(2);
            if (text == "Yes" || text == "No") {
                mCompilation->setCurrentIndex(text == "Yes" ? 0 : 1);
            } else {
                // Goes in as a third item at index 2, which the loop above takes out again on the
                // next refill.
                mCompilation->addItem(text.isEmpty() ? QString() : text);
                mCompilation->setCurrentIndex(2);
            }
        }
    }
    mFilling = false;
    // The typed text is gone, so a later editingFinished must not write the refilled one.
    mEditChangedFlag = false;
    mCover->setCover(combined.cover, combined.picturesDiffer);
}

void CZIDTagsViewFilesAlbum::reloadTopColor()
{
    // A light wash of the selection colour: the boxes apply to part of the files.
    QColor tint = mTop->palette().color(QPalette::Inactive, QPalette::Highlight);
    // 48 of 255 is about 19 percent, which leaves labels and boxes readable.
    tint.setAlpha(48);
    mTop->setTint(allSelected() ? QColor() : tint);
}

void CZIDTagsViewFilesAlbum::userChangedFileListSelection()
{
    reloadAlbumEditBoxes();
    reloadTopColor();
}

void CZIDTagsViewFilesAlbum::userEditedInfo(bool fromTable)
{
    CZIDTagsViewFilesCommon::userEditedInfo(fromTable);
    // An edit in the table changes tags behind the boxes; an edit from a box is already shown
    // there.
    if (fromTable)
        reloadAlbumEditBoxes();
}

// Writes one field to the selected files. It runs only after a user edit and with the list fully
// loaded, so that the plan sees the tag of each file.
void CZIDTagsViewFilesAlbum::onEditBoxEdited(size_t field, const std::string& text)
{
    if (!mEditChangedFlag || !mList->allLoaded() || mList->loading())
        return;
    // Cleared before the question below: the alert takes the focus from the box, which can send
    // editingFinished a second time.
    mEditChangedFlag = false;
    const std::string name = CZAlbumEdit::fields()[field].field;
    const std::vector<size_t> rows = selectedIndexes();
    std::vector<SNTagRef> tags;
    // Keeps tags parallel to rows, since the plan answers with indexes into tags.
    for (size_t row : rows)
        tags.push_back(mList->row(row).fileTag);
    const auto plan = CZAlbumEdit::planEdit(name, text, tags);
    // No plan or no file that would change: nothing is asked or queued.
    if (!plan || plan->changes.empty())
        return;
    if (!tagUpdatePromptForItems(plan->changes.size(), name)) {
        // On a refusal the boxes go back to what the files hold.
        reloadAlbumEditBoxes();
        return;
    }
    NTag changes;
    // Carries the stored form from the plan, not the typed text, and serves all the changed rows.
    changes.Add(XStr::FromUTF8(name.c_str()).p, XStr::FromUTF8(plan->stored.c_str()).p);
    std::vector<size_t> changed;
    for (size_t at : plan->changes) {
        // Translates back to the list: with rows 2, 5 and 9 selected, index 1 in the plan means
        // row 5.
        const size_t row = rows[at];
        auto tag = SNMutableTag::mutableTagWithTag(mList->row(row).fileTag);
        tag->setTagValue(plan->stored, name);
        // The list row is updated along with the queue, so the table can show the new value
        // without reading the file again.
        mList->setRowTag(row, tag);
        mList->queueChange(row, changes);
        changed.push_back(row);
    }
    // Told once for all the rows, after the loop.
    source()->rowsChanged(changed);
    userEditedInfo(false);
}

bool CZIDTagsViewFilesAlbum::tagUpdatePromptForItems(size_t count, const std::string& field)
{
    // Counts that need no question are approved without one.
    if (!CZAlbumEdit::needsPrompt(count))
        return true;
    czui::UiAlert alert;
    alert.message = QObject::tr("Change %1 for these %2 files?")
                        .arg(QString::fromUtf8(field.c_str()))
                        .arg(qulonglong(count))
                        .toStdString();
    alert.buttons = {QObject::tr("Yes").toStdString(), QObject::tr("No").toStdString()};
    // Button 0 is "Yes", the first in the list above.
    return czui::UiAlertButton(czui::Alerts().RunModal(alert)) == 0;
}

void CZIDTagsViewFilesAlbum::albumArtDataDropped(const QByteArray& bytes)
{
    const std::vector<size_t> rows = selectedIndexes();
    // The question counts all selected rows, as each of them gets the cover.
    if (rows.empty() || !tagUpdatePromptForItems(rows.size(), "Album Art"))
        return;
    std::vector<SNTagRef> tags;
    // Rows without a tag are left out of the picture names only; the loop below still queues their
    // cover.
    for (size_t row : rows)
        if (mList->row(row).fileTag)
            tags.push_back(mList->row(row).fileTag);
    const auto names = CZAlbumEdit::pictureNames(tags);
    const std::string data(bytes.constData(), size_t(bytes.size()));
    for (size_t row : rows)
        mList->queueItem(CZAlbumEdit::coverChange(mList->row(row).path, names, data, mList->storeUndo()));
    // Box edits patch the rows in place, whereas a new cover has the list refreshed.
    refreshFiles();
}

void CZIDTagsViewFilesAlbum::onAlbumArt()
{
    editTagsOn(selectedPaths(), true);
}

// Passes no top widget, where the album editor passes its tinted block.
CZIDTagsViewFilesMixed::CZIDTagsViewFilesMixed() : CZIDTagsViewFilesCommon(nullptr, "idTagsViewFilesMixed", false) {}
