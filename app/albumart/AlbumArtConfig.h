// The album art module's options panel: the "Art-" settings the engine reads
// (embedding, undo, the modification date, discs apart, the cover file's
// name, the largest cover and its size limit) over the embedded "Music
// Library" panel. The values are written in one settings transaction when
// the user presses OK or the panel closes.
#pragma once

#include <memory>
#include <string>

#include "ui/qt/QtPanel.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class CZMusicLibraryConfig;

// What the panel edits, as its controls show it.
struct CZAlbumArtSettings {
    bool embedArt = true;
    bool enableUndo = true;
    bool preserveModifiedDate = false;
    bool separateMultiDiscAlbums = false;
    std::string exportArtTo = "Folder.jpg";
    std::string sizeText = "1000 x 1000";
    std::string kbText = "500 KB";

    static CZAlbumArtSettings Load();
    // All seven values in one transaction; the two sizes as the leading
    // numbers of their texts.  False when the settings file could not be
    // written: nothing was stored.
    bool Commit() const;
};

class CZAlbumArtConfig : public QtPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio Album Art Configuration";

    CZAlbumArtConfig();
    ~CZAlbumArtConfig() override;

    SNCPanelPtr panelReturnTo;

    // The controls' values now.
    CZAlbumArtSettings values() const;
    void onOK();
    bool commit();

    QCheckBox* embedArt() const { return mEmbed; }
    QCheckBox* enableUndo() const { return mUndo; }
    QCheckBox* preserveModifiedDate() const { return mPreserve; }
    QCheckBox* separateMultiDiscAlbums() const { return mSeparate; }
    QLineEdit* exportArtTo() const { return mExport; }
    QComboBox* comboSize() const { return mSize; }
    QComboBox* comboSize2() const { return mKB; }
    QPushButton* okButton() const { return mOK; }

    // SNCPanel.
    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{520, 480}; }
    std::optional<std::string> panelName() override { return std::string("Album Art Options"); }
    void panelWillClose() override;
    void panelCancel() override { onOK(); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

private:
    std::shared_ptr<CZMusicLibraryConfig> mFolders;
    std::weak_ptr<SNCPanelHostBase> mHost;
    bool m_dismissed = false;
    QCheckBox *mEmbed = nullptr, *mUndo = nullptr, *mPreserve = nullptr, *mSeparate = nullptr;
    QLineEdit* mExport = nullptr;
    QComboBox *mSize = nullptr, *mKB = nullptr;
    QPushButton* mOK = nullptr;
};

std::shared_ptr<CZAlbumArtConfig> NewAlbumArtConfig();
