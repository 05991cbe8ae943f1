// The two editors of the files-and-folders view. "Album Edit Mode": the
// file list under eight album-wide boxes and the album's cover; a box
// shows the value the selected files (all when none is selected) share, or
// "<different>", and an edited box is written to every selected file whose
// value differs (asking first from 100 files on); a cover dropped or
// pasted on the well becomes every selected file's only front cover.
// "Mixed Track Editing": the file list alone, optionally with the files of
// every subfolder.
#pragma once

#include <QLabel>

#include <array>
#include <memory>
#include <optional>

#include "idtags/files/CZAlbumEdit.h"
#include "idtags/qt/files/CZIDTagsViewFilesCommon.h"

class CZTintView;
class QComboBox;
class QLineEdit;
class QMimeData;

// The album's cover: takes dropped or pasted pictures (image data, or
// image files by their addresses); a double click opens the artwork.
class CZCoverWell : public QLabel {
    Q_OBJECT
public:
    // The bytes of a picture the data holds: image data as it is, else an
    // image file named by a local address (only when it reads as an
    // image), else an image in the data exported as JPEG.
    static std::optional<QByteArray> ImageBytes(const QMimeData* data);

    explicit CZCoverWell(QWidget* parent = nullptr);
    void setCover(const std::optional<std::string>& bytes, bool differ);
    std::function<bool()> canDropNow;
    std::function<void(const QByteArray&)> dropped;
    std::function<void()> opened;
    // Pastes the clipboard's picture; false when it holds none.
    bool paste();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showPixmap();
    QPixmap mCover;
};

class CZIDTagsViewFilesAlbum : public CZIDTagsViewFilesCommon {
public:
    CZIDTagsViewFilesAlbum();
    bool viewModeAlbum() const override { return true; }

    QLineEdit* box(size_t field) const { return mBoxes[field]; }
    QComboBox* compilationBox() const { return mCompilation; }
    CZCoverWell* coverWell() const { return mCover; }
    CZTintView* topContainer() const { return mTop; }

    void reloadAlbumEditBoxes();
    void reloadTopColor();
    // The end of an edit of a box (its field's index) with its text.
    void onEditBoxEdited(size_t field, const std::string& text);
    bool tagUpdatePromptForItems(size_t count, const std::string& field);
    void albumArtDataDropped(const QByteArray& bytes);
    void onAlbumArt();

    void userChangedFileListSelection() override;
    void onInfoAllLoaded() override { reloadAlbumEditBoxes(); }
    void userEditedInfo(bool fromTable) override;

private:
    CZTintView* mTop = nullptr;
    std::array<QLineEdit*, CZAlbumEdit::kFieldCount> mBoxes{};
    QComboBox* mCompilation = nullptr;
    CZCoverWell* mCover = nullptr;
    bool mEditChangedFlag = false;
    bool mFilling = false;
};

class CZIDTagsViewFilesMixed : public CZIDTagsViewFilesCommon {
public:
    CZIDTagsViewFilesMixed();
};
