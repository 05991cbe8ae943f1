/*
 * Keeps the picture rows in step with the tag records and offers the ways to add, replace, shrink,
 * export and save pictures. importState builds mArtList from the records and mergeState copies it
 * back, so an action that reads or alters the records has the owner merge first, and import again
 * if it altered them. Pictures added as rows get a type through pickAlbumArtType and end in
 * addArt, which refuses what did not decode. Row elements may be shared with the records, so a
 * change goes to a copy that then takes the row's place.
 */
#include "idtags/editor/SNCEditArtworkHandler.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/files/XFile.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"
#include "idtags/editor/SNCEditTags.h"
#include "platform/ui/UiDialogs.h"
#include "platform/ui/UiServices.h"
#include "ui/pasteboard/AlbumArtPasteboard.h"
#include "ui/progress/KzBlocks.h"
#include "platform/AsciiText.h"

namespace {

void Alert(const std::string& message)
{
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = message;
    czui::Alerts().RunModal(alert);
}

KZImageRef ImageOf(const std::optional<std::string>& bytes)
{
    // Missing and empty bytes count as no picture, so callers test one null for a failed read, an
    // empty file and data that does not decode.
    if (!bytes || bytes->empty())
        return nullptr;
    KZImageRef image = KZImage::imageWithWebPAuto(bytes->data(), bytes->size());
    return image ? image->sanitizeSize() : nullptr;
}

std::string FolderOf(const std::string& path)
{
    // Gives "/music" for "/music/a.flac", "/" for "/a.flac" and "." for a bare "a.flac"; without
    // the middle case a file in the root would get an empty folder name.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// The order matters: typeIndex and onArtworkTypeChanged exchange positions in this list, position
// 0 stands in for an unknown description, and pickAlbumArtType offers the unused types in this
// order.
const std::vector<std::string>& SNCEditArtworkHandler::artworkTypes()
{
    static const std::vector<std::string> types = {
        "Front Album Cover", "Back Album Cover",   "Leaflet Page",       "Media",         "Lead Artist",
        "Artist",            "Conductor",          "Band",               "Composer",      "Writer",
        "Recording Location", "During Recording",  "During Performance", "Video Capture", "Illustration",
        "Artist Logo",       "Publisher Logo",     "32x32 Icon",         "Other Icon"};
    return types;
}

bool SNCEditArtworkHandler::readOnly() const
{
    return owner && owner->IDTagsReadOnly();
}

// Call it after mArtList has its new content, because the owner reloads its table in the same
// call.
void SNCEditArtworkHandler::changed()
{
    if (owner) {
        owner->setEdited(true);
        owner->artworkRowsChanged();
    }
}

// Throws the current rows away and builds new ones, so row changes that were not merged before are
// lost. A merge that yields no list leaves the rows empty.
void SNCEditArtworkHandler::importState(const std::vector<SNCEditTagsIntermediateRef>& records)
{
    std::vector<std::vector<SNArtworkElemRef>> lists;
    for (const auto& r : records)
        lists.push_back(r->artwork());
    mArtList.clear();
    const auto merged = SNArtworkElem::mergeMultiFileArtList(lists);
    if (merged) {
        for (const SNArtworkElemRef& elem : *merged)
            mArtList.push_back({elem, ImageOf(elem->content())});
    }
    // Remembered now because the placeholder row can be removed or joined by pictures later, and
    // the rows alone would no longer tell.
    mImportedDifferent = haveDifferentArtworks();
}

void SNCEditArtworkHandler::mergeState(const std::vector<SNCEditTagsIntermediateRef>& records)
{
    // While only the placeholder stands here the rows say nothing about the pictures, so each
    // record keeps its own.
    if (haveDifferentArtworks())
        return;
    for (const auto& r : records) {
        std::map<std::string, SNArtworkElemRef> own;
        for (const SNArtworkElemRef& e : r->artwork())
            own[e->artDescription().value_or("")] = e;
        // A row with content goes into every record; a row without content stands for the picture
        // a file has itself under that description. With a "Media" row without content and a new
        // "Band" picture, a file that has a "Media" picture ends with both, a file without one
        // gets "Band" alone. The list replaces the record's pictures whole, so pictures whose rows
        // were removed go too.
        std::vector<SNArtworkElemRef> list;
        for (const SNCArtListEntry& entry : mArtList) {
            if (entry.artwork->content()) {
                list.push_back(entry.artwork);
            } else if (auto it = own.find(entry.artwork->artDescription().value_or("")); it != own.end()) {
                list.push_back(it->second);
            }
        }
        r->setArtwork(std::move(list));
    }
}

bool SNCEditArtworkHandler::haveDifferentArtworks() const
{
    // The placeholder counts only while it is the sole row; once it is removed or a picture stands
    // beside it, mergeState writes the rows.
    return mArtList.size() == 1 && mArtList.front().artwork->isDifferentArtworks();
}

bool SNCEditArtworkHandler::replacesDifferentPictures() const
{
    return mImportedDifferent && !haveDifferentArtworks();
}

std::vector<std::string> SNCEditArtworkHandler::infoLines(size_t index) const
{
    if (index >= mArtList.size())
        return {};
    const SNArtworkElemRef& e = mArtList[index].artwork;
    if (e->isDifferentArtworks())
        return {e->artDescription().value_or(""), e->subDescription().value_or("")};
    return e->artworkInfoLines();
}

size_t SNCEditArtworkHandler::typeIndex(size_t index) const
{
    if (index >= mArtList.size())
        return 0;
    // The comparison is exact: "Back Album Cover" gives 1, "back album cover" gives 0.
    const std::string d = mArtList[index].artwork->artDescription().value_or("");
    const auto& types = artworkTypes();
    const auto it = std::find(types.begin(), types.end(), d);
    return it == types.end() ? 0 : size_t(it - types.begin());
}

void SNCEditArtworkHandler::removeItem(size_t index)
{
    if (index >= mArtList.size() || readOnly())
        return;
    mArtList.erase(mArtList.begin() + std::ptrdiff_t(index));
    changed();
}

void SNCEditArtworkHandler::showItemFullSize(size_t index)
{
    // Viewing works for read-only tags too; a row whose bytes did not decode has no image and
    // opens nothing.
    if (index < mArtList.size() && mHooks.showFullSize && mArtList[index].image)
        mHooks.showFullSize(mArtList[index].artwork, mArtList[index].image);
}

bool SNCEditArtworkHandler::albumArtCanDropNow() const
{
    return !readOnly();
}

void SNCEditArtworkHandler::pickAlbumArtType(std::function<void(const std::string&)> block)
{
    // A type is used when a row has exactly that description; a description outside the list takes
    // nothing away. With rows "Media" and "Band", 17 of the 19 types are offered.
    std::set<std::string> used;
    for (const SNCArtListEntry& e : mArtList)
        used.insert(e.artwork->artDescription().value_or(""));
    std::vector<std::string> offered;
    for (const std::string& t : artworkTypes())
        if (!used.count(t))
            offered.push_back(t);
    // With nothing left to offer the block is not called, so a caller must not count on it.
    if (offered.empty()) {
        Alert("Cannot add more album artwork, please remove something first.");
        return;
    }
    if (mHooks.chooseType)
        mHooks.chooseType(offered, std::move(block));
    else
        block(offered.front());
}

void SNCEditArtworkHandler::onAddArtwork()
{
    if (readOnly())
        return;
    pickAlbumArtType([this](const std::string& type) { addArtworkWithType(type); });
}

void SNCEditArtworkHandler::addArtworkWithType(const std::string& type)
{
    czui::UiOpenPanel panel;
    panel.chooseFiles = true;
    panel.chooseFolders = false;
    panel.multiple = false;
    panel.extensions = {"jpg", "jpeg", "jpe", "png", "gif", "bmp", "webp", "tif", "tiff"};
    if (owner) {
        const XURL first = owner->currentURL();
        if (!first.spec.empty())
            panel.directory = FolderOf(first.path());
    }
    // The sheet may answer after the handler is gone; the lambda holds a bare this, so it looks at
    // the token before using it.
    std::weak_ptr<int> alive = mAlive;
    czui::FilePanels().BeginOpenSheet(owner ? owner->sheetWindow() : nullptr, panel,
                                      [this, alive, type](czui::UiOpenAnswer answer) {
                                          if (!alive.expired() && answer && !answer->empty())
                                              addArtFromURL(answer->front(), type);
                                      });
}

void SNCEditArtworkHandler::addArtFromURL(const std::string& path, const std::string& type)
{
    // Read and decoded off the main thread, once; a file larger than any
    // picture the image helpers take is not read at all. The rows are
    // touched on the main thread only, and not at all once the handler is
    // gone.
    std::weak_ptr<int> alive = mAlive;
    // The bytes travel to the main thread behind a shared pointer, so copying the block does not
    // copy the picture data.
    performBlockInBackground([this, alive, path, type] {
        auto bytes = std::make_shared<std::optional<std::string>>(KZImage::readPictureFile(path));
        KZImageRef image = ImageOf(*bytes);
        performBlockOnMainThread([this, alive, bytes, image, type] {
            if (alive.expired())
                return;
            // No bytes means the file could not be read; bytes that do not decode arrive with a
            // null image and get addArt's message instead.
            if (!*bytes) {
                Alert("Could not read picture data.");
                return;
            }
            addArt(**bytes, image, type);
        });
    });
}

bool SNCEditArtworkHandler::addArtFromData(const std::string& bytes, const std::string& type)
{
    return addArt(bytes, ImageOf(bytes), type);
}

bool SNCEditArtworkHandler::addArt(const std::string& bytes, const KZImageRef& image, const std::string& type)
{
    if (!image) {
        Alert("Could not load image; please make sure this file contains valid image data.");
        return false;
    }
    auto elem = std::make_shared<SNArtworkElem>();
    // The row keeps the original bytes, which a merge hands to the records; the decoded image is
    // only for display.
    elem->setContent(bytes);
    elem->setArtDescription(type);
    elem->setSubDescription(std::string());
    mArtList.push_back({elem, image});
    changed();
    return true;
}

void SNCEditArtworkHandler::onPasteArtwork()
{
    if (!readOnly())
        pasteArtworkFrom(AlbumArtPasteboard::general());
}

bool SNCEditArtworkHandler::pasteArtworkFrom(const AlbumArtPasteboard& pasteboard)
{
    // Picture bytes come first, then a web link, then a file that gave no usable bytes. True means
    // the content was taken up, even when the user then picks no type or the picture turns out
    // bad.
    if (std::optional<std::string> bytes = pasteboard.pictureBytes()) {
        pickAlbumArtType([this, b = std::move(*bytes)](const std::string& type) { addArtFromData(b, type); });
        return true;
    }
    if (std::optional<std::string> link = pasteboard.albumArtGetWebLink())
        return addArtFromAddress(*link);
    if (pasteboard.albumArtGetURL()) {
        // A picture file whose bytes do not decode within the caps.
        Alert("Could not load image; please make sure this file contains valid image data.");
        return true;
    }
    return false;
}

bool SNCEditArtworkHandler::addArtFromAddress(const std::string& address)
{
    if (readOnly() || !mHooks.fromAddress)
        return false;
    // The type is asked before the download, so the bytes can go into a row as soon as the address
    // sheet hands them over.
    pickAlbumArtType([this, address](const std::string& type) {
        mHooks.fromAddress(address, [this, type](const std::string& bytes) { addArtFromData(bytes, type); });
    });
    return true;
}

void SNCEditArtworkHandler::onScanArtwork()
{
    if (readOnly() || !mHooks.scan)
        return;
    // Here the picture comes first and the type second, so a cancelled scan asks for no type.
    mHooks.scan([this](const std::string& bytes) {
        pickAlbumArtType([this, bytes](const std::string& type) { addArtFromData(bytes, type); });
    });
}

void SNCEditArtworkHandler::onGetFromInternet()
{
    if (readOnly() || !mHooks.chooseOnline || !owner)
        return;
    // Values that are only in the rows so far are merged first, so that the search uses what the
    // user has entered.
    owner->componentMergeState();
    const auto records = owner->subsetIntermediate();
    if (records.empty())
        return;
    std::vector<SNCArtChooserItem> existing;
    // Only rows with content have bytes to show as existing; their labels read "Existing Media",
    // or just "Existing" without a description.
    for (const SNCArtListEntry& e : mArtList) {
        if (!e.artwork->content())
            continue;
        const std::string d = e.artwork->artDescription().value_or("");
        existing.push_back({*e.artwork->content(), d.empty() ? "Existing" : "Existing " + d, e.image});
    }
    // The search goes by the first record's tags, also when several files are being edited.
    mHooks.chooseOnline(records.front()->metadata(), existing, [this](const std::string& bytes) {
        pickAlbumArtType([this, bytes](const std::string& type) { addArtFromData(bytes, type); });
    });
}

bool SNCEditArtworkHandler::isFrontCoverName(const std::string& description)
{
    // The whole name must match: "FRONT COVER" does, "Front Cover 2" does not and is left to the
    // second pass of pickElemToWrite.
    const std::string d = LowerAscii(description);
    return d == "front cover" || d == "front album cover";
}

std::optional<std::string> SNCEditArtworkHandler::findFolderJPG(const std::string& folder)
{
    std::optional<std::string> found;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // The exact name wins over another case of it.
            if (name == "Folder.jpg") {
                found = name;
                break;
            }
            // The first name in another case is kept as second choice while the search goes on for
            // the exact one.
            if (!found && LowerAscii(name) == "folder.jpg")
                found = name;
        }
        ::closedir(d);
    }
    if (!found)
        return std::nullopt;
    // The name is returned as the folder spells it, so that writing to this path replaces that
    // very file.
    return folder + "/" + *found;
}

void SNCEditArtworkHandler::setFrontCover(const std::string& bytes, const SNCEditTagsIntermediateRef& record)
{
    // Works on a copy of the record's list and hands the finished list back. The first front cover
    // found gets the new bytes in its place; only a record without one gets a new element at the
    // end.
    std::vector<SNArtworkElemRef> list = record->artwork();
    for (SNArtworkElemRef& e : list) {
        if (isFrontCoverName(e->artDescription().value_or(""))) {
            // A new element: the old one may be shared with other records.
            auto copy = e->copy();
            copy->setContent(bytes);
            e = copy;
            // The list is moved away here, so the loop over it must end at once.
            record->setArtwork(std::move(list));
            return;
        }
    }
    auto elem = std::make_shared<SNArtworkElem>();
    elem->setArtDescription(std::string("Front Cover"));
    elem->setSubDescription(std::string());
    elem->setContent(bytes);
    list.push_back(elem);
    record->setArtwork(std::move(list));
}

// Looks in three passes, from the surest match to the loosest: a front cover name, a name that
// goes on after it such as "Front Cover 2", then the first element with content. The space ending
// each prefix keeps "Front Covers" out of the second pass. Null when no element has content.
SNArtworkElemRef SNCEditArtworkHandler::pickElemToWrite(const std::vector<SNArtworkElemRef>& list)
{
    for (const SNArtworkElemRef& e : list)
        if (e->content() && isFrontCoverName(e->artDescription().value_or("")))
            return e;
    for (const SNArtworkElemRef& e : list) {
        const std::string d = LowerAscii(e->artDescription().value_or(""));
        if (e->content() && (d.rfind("front cover ", 0) == 0 || d.rfind("front album cover ", 0) == 0))
            return e;
    }
    for (const SNArtworkElemRef& e : list)
        if (e->content())
            return e;
    return nullptr;
}

void SNCEditArtworkHandler::onImportFolderJPG()
{
    if (readOnly() || !owner)
        return;
    // The merge brings the rows into the records before setFrontCover changes them; the import at
    // the end rebuilds the rows and would otherwise drop unsaved edits.
    owner->componentMergeState();
    const auto records = owner->subsetIntermediate();
    const auto urls = owner->currentFilesURLs();
    bool any = false;
    // Records and addresses pair up by index, and the loop stops at the end of the shorter list.
    for (size_t i = 0; i < records.size() && i < urls.size(); ++i) {
        const auto path = findFolderJPG(FolderOf(urls[i].path()));
        const auto bytes = path ? KZImage::readPictureFile(*path) : std::nullopt;
        // Only a picture that decodes within the caps becomes a cover.
        if (!bytes || !ImageOf(bytes))
            continue;
        setFrontCover(*bytes, records[i]);
        any = true;
    }
    if (!any) {
        Alert("No matching artwork files found.");
        return;
    }
    owner->setEdited(true);
    owner->componentImportState();
}

void SNCEditArtworkHandler::onExportFolderJPG()
{
    if (!owner)
        return;
    // Merged first so that pictures not yet written to the files are exported as well.
    owner->componentMergeState();
    const auto records = owner->subsetIntermediate();
    const auto urls = owner->currentFilesURLs();
    std::set<std::string> written;
    for (size_t i = 0; i < records.size() && i < urls.size(); ++i) {
        const std::string folder = FolderOf(urls[i].path());
        // The first file met in a folder decides for it; with ten tracks in one folder the other
        // nine are passed over.
        if (!written.insert(folder).second)
            continue;
        const SNArtworkElemRef elem = pickElemToWrite(records[i]->artwork());
        const std::optional<std::string> jpeg = elem ? elem->contentAsJPEG() : std::nullopt;
        if (!jpeg)
            continue;
        // An existing file of another case is the one replaced, so the
        // folder never ends up with two covers.
        const std::string target = findFolderJPG(folder).value_or(folder + "/Folder.jpg");
        WriteFileAtomically(PathFromBytes(target.data(), target.size()).p, jpeg->data(), jpeg->size());
    }
}

std::optional<std::pair<uint32_t, uint32_t>> SNCEditArtworkHandler::resizeLimitsOf(const std::string& title)
{
    // Only the leading number counts: "500 x 400" gives (500, 0), and "300 KB" gives (0, 300).
    size_t digits = 0;
    while (digits < title.size() && std::isdigit(static_cast<unsigned char>(title[digits])))
        ++digits;
    // At most nine digits, so the largest number, 999999999, fits uint32_t and stoul cannot throw.
    if (digits == 0 || digits > 9)
        return std::nullopt;
    const uint32_t n = uint32_t(std::stoul(title.substr(0, digits)));
    if (n < 1)
        return std::nullopt;
    // The unit must be the last two characters and in capitals; a bare "300" has neither unit nor
    // 'x' and asks for nothing.
    if (title.size() >= 2 && title.compare(title.size() - 2, 2, "KB") == 0)
        return std::make_pair(uint32_t(0), n);
    if (title.find('x') != std::string::npos)
        return std::make_pair(n, uint32_t(0));
    return std::nullopt;
}

void SNCEditArtworkHandler::onResizeArt(const std::string& menuTitle)
{
    if (readOnly())
        return;
    if (const auto limits = resizeLimitsOf(menuTitle))
        resizeArtToFitInPixels(limits->first, limits->second);
}

bool SNCEditArtworkHandler::resizeArtToFitInPixels(uint32_t pixels, uint32_t kb)
{
    bool any = false;
    for (SNCArtListEntry& e : mArtList) {
        if (!e.artwork->content())
            continue;
        // A new element: the old one is still the files' own until written.
        auto copy = e.artwork->copy();
        // The row takes the copy only when the resize reports success; otherwise the old element
        // stays, and with no success at all the tags are not marked as edited.
        if (copy->resizeToFitInPixels(pixels, kb)) {
            e.artwork = copy;
            any = true;
        }
    }
    if (any)
        changed();
    return any;
}

void SNCEditArtworkHandler::onClearPictures()
{
    if (readOnly() || mArtList.empty())
        return;
    // An empty list merges as no pictures, so the next save takes them out; if the files held
    // different ones, replacesDifferentPictures now makes the editor ask first.
    mArtList.clear();
    changed();
}

void SNCEditArtworkHandler::onSaveArtwork(size_t index)
{
    if (index >= mArtList.size() || !mArtList[index].artwork->content())
        return;
    // Holding the element keeps its bytes for the sheet's later answer even when the row is
    // removed meanwhile. Changes go to copies, so the content checked above is still there then.
    const SNArtworkElemRef elem = mArtList[index].artwork;
    czui::UiSavePanel panel;
    panel.title = "Save Artwork";
    if (const auto ext = elem->formatExtension())
        panel.extensions = {*ext};
    panel.name = elem->artDescription().value_or("Artwork");
    if (owner && !owner->currentURL().spec.empty())
        panel.directory = FolderOf(owner->currentURL().path());
    czui::FilePanels().BeginSaveSheet(owner ? owner->sheetWindow() : nullptr, panel,
                                      [elem](czui::UiSaveAnswer answer) {
                                          if (!answer)
                                              return;
                                          const std::string& bytes = *elem->content();
                                          // The converted path is a temporary that lives until the
                                          // end of this statement, which is long enough for its
                                          // pointer.
                                          WriteFileAtomically(XStr(answer->c_str(), true).p, bytes.data(),
                                                              bytes.size());
                                      });
}

void SNCEditArtworkHandler::onArtworkTypeChanged(size_t index, size_t type)
{
    if (index >= mArtList.size() || type >= artworkTypes().size() || readOnly())
        return;
    SNCArtListEntry& e = mArtList[index];
    // Choosing the type the row already has must not mark the tags as edited.
    if (e.artwork->isDifferentArtworks() || e.artwork->artDescription() == artworkTypes()[type])
        return;
    auto copy = e.artwork->copy();
    copy->setArtDescription(artworkTypes()[type]);
    e.artwork = copy;
    changed();
}

bool SNCEditArtworkHandler::validateMenuItem(MenuItem item) const
{
    // Export needs rows but no write access, since it leaves the tags as they are. Paste looks at
    // the clipboard anew each time and also accepts a web link.
    switch (item) {
    case MenuItem::Paste: {
        const AlbumArtPasteboard pb = AlbumArtPasteboard::general();
        return !readOnly() && (pb.albumArtAvailable() || pb.albumArtGetWebLink());
    }
    case MenuItem::ExportFolderJPG:
        return !mArtList.empty();
    case MenuItem::Resize:
    case MenuItem::Clear:
        return !mArtList.empty() && !readOnly();
    case MenuItem::Other:
        return !readOnly();
    }
    return true;
}
