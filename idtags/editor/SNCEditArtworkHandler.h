// The tag editor's picture rows: one row per picture of the file (or of the
// files) being edited, or one placeholder row when several files hold
// different pictures. The user adds pictures from a file, the clipboard, a
// drop, the scanner, the online chooser or a web address; changes their
// types, resizes, exports and clears them. Nothing reaches the files until
// the editor merges the rows into its records and writes them through its
// write path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "idtags/editor/SNCEditTagsMetaHandler.h"
#include "tags/ui/SNArtworkElem.h"
#include "ui/image/KZImage.h"

class AlbumArtPasteboard;
class SNCEditTags;

struct SNCArtListEntry {
    SNArtworkElemRef artwork;
    // What the row shows; null when the bytes do not decode.
    KZImageRef image;
};

// One picture offered to the online chooser as already there.
struct SNCArtChooserItem {
    std::string data;
    std::string label;
    KZImageRef image;
};

class SNCEditArtworkHandler : public SNCEditTagsComponent {
public:
    // The sheets other parts of the system provide. Each calls its `done`
    // at most once, and only when the user accepted; an unset hook means
    // the feature is not there (the type sheet then takes the first type
    // offered, as a sheet would preselect it).
    struct Hooks {
        std::function<void(const SNArtworkElemRef& elem, const KZImageRef& image)> showFullSize;
        std::function<void(const std::vector<std::string>& offered,
                           std::function<void(const std::string& type)> done)>
            chooseType;
        std::function<void(std::function<void(const std::string& bytes)> done)> scan;
        std::function<void(const SNMutableTagRef& searchTag, const std::vector<SNCArtChooserItem>& existing,
                           std::function<void(const std::string& bytes)> done)>
            chooseOnline;
        // The address sheet: shows the address, downloads it, and hands back
        // the picture's bytes when there is one.
        std::function<void(const std::string& address, std::function<void(const std::string& bytes)> done)>
            fromAddress;
    };

    explicit SNCEditArtworkHandler(SNCEditTags* owner = nullptr) : owner(owner) {}

    void setHooks(Hooks hooks) { mHooks = std::move(hooks); }
    const Hooks& hooks() const { return mHooks; }

    static const std::vector<std::string>& artworkTypes();

    void importState(const std::vector<SNCEditTagsIntermediateRef>& records) override;
    void mergeState(const std::vector<SNCEditTagsIntermediateRef>& records) override;

    size_t entryCount() const { return mArtList.size(); }
    const std::vector<SNCArtListEntry>& entries() const { return mArtList; }
    bool haveDifferentArtworks() const;
    bool showFooter() const { return !haveDifferentArtworks(); }
    // The files held different pictures when the rows were made, and the
    // placeholder is gone or has a picture beside it: writing now replaces
    // every file's pictures with the rows.
    bool replacesDifferentPictures() const;

    // The row's texts: the two info lines and the index of its type in
    // artworkTypes (0 when the description is none of them).
    std::vector<std::string> infoLines(size_t index) const;
    size_t typeIndex(size_t index) const;

    void removeItem(size_t index);
    void showItemFullSize(size_t index);
    bool albumArtImageDropped(const AlbumArtPasteboard& pasteboard) { return pasteArtworkFrom(pasteboard); }
    bool albumArtCanDropNow() const;

    // Actions.
    void onAddArtwork();
    void onPasteArtwork();
    bool scanAvailable() const { return bool(mHooks.scan); }
    void onScanArtwork();
    bool canGetFromInternet() const { return bool(mHooks.chooseOnline); }
    void onGetFromInternet();
    void onImportFolderJPG();
    void onExportFolderJPG();
    // A resize item's title: "300 KB" is a size limit, "500 x 500" a pixel
    // limit; anything else does nothing.
    void onResizeArt(const std::string& menuTitle);
    void onClearPictures();
    void onSaveArtwork(size_t index);
    void onArtworkTypeChanged(size_t index, size_t typeIndex);

    enum class MenuItem { Paste, ExportFolderJPG, Resize, Clear, Other };
    bool validateMenuItem(MenuItem item) const;

    // The type sheet over the types not used yet; the block gets the type.
    void pickAlbumArtType(std::function<void(const std::string&)> block);
    void addArtworkWithType(const std::string& type);
    // The picture file's bytes are read and decoded in the background (none
    // of a file past KZImage::kMaxPictureFileBytes) and added on the main
    // thread; an alert when the file cannot be read or is no picture.
    void addArtFromURL(const std::string& path, const std::string& type);
    // False (and an alert) when the bytes are no picture within the caps.
    bool addArtFromData(const std::string& bytes, const std::string& type);
    bool pasteArtworkFrom(const AlbumArtPasteboard& pasteboard);
    // The type sheet, then the address sheet on the address (typed, pasted
    // or dropped); false when there is no address sheet.
    bool addArtFromAddress(const std::string& address);
    static void setFrontCover(const std::string& bytes, const SNCEditTagsIntermediateRef& record);
    static SNArtworkElemRef pickElemToWrite(const std::vector<SNArtworkElemRef>& list);
    // Whether a description names the front cover ("Front Cover", "Front
    // Album Cover", in any case).
    static bool isFrontCoverName(const std::string& description);
    bool resizeArtToFitInPixels(uint32_t pixels, uint32_t kb);
    // The limits a resize item's title asks for; none when it asks nothing.
    static std::optional<std::pair<uint32_t, uint32_t>> resizeLimitsOf(const std::string& menuTitle);
    // "Folder.jpg" in the folder, whatever the case of its name.
    static std::optional<std::string> findFolderJPG(const std::string& folder);

    SNCEditTags* owner;

private:
    void changed();
    // Adds the picture decoded from bytes (none: an alert and false).
    bool addArt(const std::string& bytes, const KZImageRef& image, const std::string& type);
    bool readOnly() const;

    std::vector<SNCArtListEntry> mArtList;
    bool mImportedDifferent = false;
    Hooks mHooks;
    // Expires with the handler: a picture read in the background finds
    // nothing to add to then.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};
