/*
 * Drives the album list over a shared engine that holds the albums, the filtered view and the art
 * texts. Rows are addressed by view position, which shifts with filtering and sorting, so the
 * art-changing actions turn it into an album number first and carry that through their work.
 * Covers are resized and written off the main thread, behind a progress page or as a background
 * block; the result returns to the main thread to update texts, categories and rows.
 * prepareForDisplay has to run before the page is shown, since it fills the category list and the
 * view.
 */
#include "app/albumart/AlbumArtPage.h"

#include <stdexcept>

#include "app/albumart/AlbumArtConfig.h"
#include "app/albumart/AlbumArtLaunch.h"
#include "app/albumart/FixingAlbumsPage.h"
#include "app/albumart/PictureFilePick.h"
#include "art/engine/AlbumArtWrite.h"
#include "base/files/XPath.h"
#include "library/text/LibraryText.h"
#include "tags/picture/ArtImage.h"
#include "ui/pasteboard/AlbumArtPasteboard.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/progress/KzBlocks.h"

namespace {

XMem MemOf(const std::string& bytes)
{
    XMem m;
    m.Set(bytes.data(), bytes.size());
    m.size = bytes.size();
    return m;
}

// The explicit length keeps zero bytes inside the picture from ending the string early.
std::string BytesOf(const XMem& m)
{
    return std::string(reinterpret_cast<const char*>(m.ptr), size_t(m.size));
}

}  // namespace

// The engine's results come back through the completions of the page's
// tasks (on the main thread), not through its callbacks, which would run on
// the task's thread.
CZAlbumArtPage::CZAlbumArtPage() : G(std::make_shared<dlgAlbumArt>()) {}

CZAlbumArtPage::~CZAlbumArtPage() = default;

// Categories come and go, so the combo's index is translated through the parallel list of
// meanings. An index beyond the list, as before the first fill, means all albums.
int CZAlbumArtPage::showAlbumsValue() const
{
    return mShowSelected < mShowMeanings.size() ? mShowMeanings[mShowSelected] : kShowAll;
}

std::string CZAlbumArtPage::showAlbumsString() const
{
    return mShowSelected < mShowItems.size() ? mShowItems[mShowSelected] : std::string();
}

// The prompt text standing in the search field does not count as a search.
bool CZAlbumArtPage::searching() const
{
    return !mSearch.empty() && !XStrEqualExact(XStr(mSearch).p, kSearchAlbumsPrompt);
}

// With 12 albums in view and "Albums" selected, a search gives "12 of Albums"; without a search
// the header is just "Albums".
std::string CZAlbumArtPage::headerText() const
{
    if (!searching())
        return showAlbumsString();
    return std::to_string(numAlbums()) + " of " + showAlbumsString();
}

// Emptying the lists first makes updateAlbumCombo treat the old selection as invalid, so the page
// starts on the first category. The disc option is remembered here for comparison when the options
// page returns.
void CZAlbumArtPage::prepareForDisplay()
{
    mSortItems.assign(std::begin(kAlbumSortTexts), std::end(kAlbumSortTexts));
    mSortSelected = 0;
    mShowItems.clear();
    mShowMeanings.clear();
    mShowSelected = 0;
    mSeparateDiscs = G->Options().SeparateDiscs;
    updateAlbumCombo();
    newAlbumShowSelected();
}

// Keeps the selection by meaning, not by index: with meanings 0, 3, 5 and 5 selected, losing 3
// moves the selection from index 2 to 1. If the meaning itself is gone, index 0 is selected. The
// view is not refiltered here; callers do that when it is needed.
void CZAlbumArtPage::updateAlbumCombo()
{
    const bool wasValid = mShowSelected < mShowMeanings.size();
    const int oldMeaning = showAlbumsValue();
    XStrList texts;
    XList meanings;
    G->GetShowAlbumsItems(texts, meanings);
    mShowItems.clear();
    mShowMeanings.clear();
    for (int64_t i = 0; i < texts.Count(); ++i) {
        mShowItems.push_back(texts[i].UTF8());
        mShowMeanings.push_back(int(meanings.Items[i]));
    }
    mShowSelected = 0;
    if (wasValid)
        for (size_t i = 0; i < mShowMeanings.size(); ++i)
            if (mShowMeanings[i] == oldMeaning)
                mShowSelected = unsigned(i);
}

// The engine's view is rebuilt before the reload, because rowAt reads its rows from that view.
void CZAlbumArtPage::newAlbumShowSelected()
{
    G->FilterAlbums(showAlbumsValue(), mSortSelected, XStr(mSearch));
    reloadAll();
}

void CZAlbumArtPage::showAlbumsChanged(unsigned selected)
{
    mShowSelected = selected;
    newAlbumShowSelected();
}

void CZAlbumArtPage::sortAlbumsChanged(unsigned selected)
{
    mSortSelected = selected < kAlbumSortOrders ? selected : 0;
    newAlbumShowSelected();
}

void CZAlbumArtPage::onSearch(const std::string& text)
{
    mSearch = text;
    newAlbumShowSelected();
}

int64_t CZAlbumArtPage::numAlbums() const
{
    return G->ViewCount();
}

int64_t CZAlbumArtPage::albumAt(int64_t viewPosition) const
{
    return G->ViewAlbumAt(viewPosition);
}

// Returns nothing for a position without an album or an album the engine cannot describe, so
// callers must check the result.
std::optional<CZAlbumArtPage::Row> CZAlbumArtPage::rowAt(int64_t viewPosition) const
{
    const int64_t album = albumAt(viewPosition);
    ArtAlbumRow a;
    if (album < 0 || !G->GetAlbumRow(album, a))
        return std::nullopt;
    Row r;
    r.album = album;
    r.title = a.Title.UTF8();
    // Disc 1 and an unset 0 add nothing; disc 2 turns "Title" into "Title, Disc 2".
    if (a.Disc >= 2)
        r.title += ", Disc " + std::to_string(a.Disc);
    r.artist = a.Artist.UTF8();
    r.tracks = std::to_string(a.TrackCount) + (a.TrackCount == 1 ? " track" : " tracks");
    r.artInfo = a.MainArt.UTF8();
    r.fixTitle = showingUndo() ? "Undo Fix" : "Fix";
    r.thumbnail = BytesOf(a.Thumbnail);
    return r;
}

// ---------------------------------------------------------------- actions

void CZAlbumArtPage::onAlbumFix(int64_t viewPosition)
{
    const int64_t album = albumAt(viewPosition);
    if (album < 0)
        return;
    // The row's button has two meanings: in the list of undoable fixes it undoes one, elsewhere it
    // opens the art chooser or, where that is not available, the file picker.
    if (!showingUndo()) {
        if (DiscGrabChooseAlbumArt::dialogAvailable())
            onMenuCmdChooseArt(viewPosition);
        else
            onMenuCmdLoadFromFile(viewPosition);
        return;
    }
    std::shared_ptr<dlgAlbumArt> engine = G;
    // Written by the task and read by its completion. Both run after this function has returned,
    // so the flag cannot be a local variable.
    auto complete = std::make_shared<bool>(false);
    runBehindWaitPage(
        "Undoing Fix", [engine, album, complete] { *complete = engine->UndoArtFix(album); },
        [this, album, complete] {
            // The list is settled first and the error text set afterwards. If the album has left
            // the view by then, refreshAlbum finds no position and does nothing.
            onUndone(album);
            if (!*complete) {
                G->SetMainArtText(album, XStr(kWriteError, false));
                refreshAlbum(album);
            }
        });
}

void CZAlbumArtPage::onMenuCmdChooseArt(int64_t viewPosition)
{
    const int64_t album = albumAt(viewPosition);
    ArtAlbumRow row;
    if (album < 0 || !G->GetAlbumRow(album, row) || !host())
        return;
    // The album's cover is read from its first track and decoded for the
    // grid in the background; the chooser opens once it is ready.
    std::shared_ptr<dlgAlbumArt> engine = G;
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    // The search goes by the title without its bracketed parts ("(Deluxe
    // Edition)", "[Live]"), which the sources' titles rarely carry.
    const std::string title = StripBracketedText(row.Title).UTF8(), artist = row.Artist.UTF8();
    const std::string sortKey = row.SortKey.UTF8(), artText = row.MainArt.UTF8();
    performBlockInBackground([engine, weak, album, title, artist, sortKey, artText] {
        auto existing = std::make_shared<std::vector<ChooserCandidate>>();
        XStrList paths;
        engine->GetAlbumFilePaths(album, paths);
        XMem cover;
        if (paths.Count())
            FindExternalArtFile(paths[0], cover);
        // Without a current cover the chooser simply opens with no existing entry.
        if (cover.size)
            existing->push_back(MakeChooserCandidate(
                BytesOf(cover), kExistingArt, artText.empty() ? std::nullopt : std::optional<std::string>(artText),
                "", kArtMeritHeld));
        performBlockOnMainThread([weak, album, title, artist, sortKey, existing] {
            // The user may have closed the page or moved to another panel while the cover was
            // loading; opening the chooser then would push aside whatever is shown now.
            auto self = std::static_pointer_cast<CZAlbumArtPage>(weak.lock());
            auto h = self ? self->host() : nullptr;
            if (!h || h->currentPanel() != self)
                return;
            std::weak_ptr<SNCPanel> again = self;
            self->showChooser(h, title, artist, sortKey, std::move(*existing),
                              [again, album](std::optional<std::string> picked) {
                                  // The page may be gone by the time of the choice, hence the weak
                                  // pointer; an empty choice leaves the art as it is.
                                  auto page = std::static_pointer_cast<CZAlbumArtPage>(again.lock());
                                  if (page && picked)
                                      page->changeArt(*picked, album);
                              });
        });
    });
}

void CZAlbumArtPage::onMenuCmdRevealInFinder(int64_t viewPosition)
{
    XStrList paths;
    G->GetAlbumFilePaths(albumAt(viewPosition), paths);
    if (paths.Count() == 0)
        return;
    std::vector<std::string> files;
    for (int64_t i = 0; i < paths.Count(); ++i)
        files.push_back(PathUtf8(paths[i]));
    czui::RevealInBackground(files);
}

void CZAlbumArtPage::onMenuCmdLoadFromFile(int64_t viewPosition)
{
    const int64_t album = albumAt(viewPosition);
    if (album < 0)
        return;
    XStrList paths;
    G->GetAlbumFilePaths(album, paths);
    // The picker starts in the folder of the album's first track, or gets an empty folder when the
    // album has no tracks.
    const std::string folder = paths.Count() ? PathUtf8(GetFolderPath(paths[0])) : std::string();
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    czalbumart::PickPictureFile(host(), weak, "Choose a Cover", folder, [weak, album](const std::string& picture) {
        if (auto self = std::static_pointer_cast<CZAlbumArtPage>(weak.lock()))
            self->changeArt(picture, album);
    });
}

void CZAlbumArtPage::onMenuCmdPaste(int64_t viewPosition)
{
    const int64_t album = albumAt(viewPosition);
    if (album < 0)
        return;
    // A picture file or a picture's bytes from the clipboard, decoded under
    // the pixel cap like every other pasted picture.
    if (const std::optional<std::string> bytes = AlbumArtPasteboard::general().pictureBytes())
        changeArt(*bytes, album);
}

void CZAlbumArtPage::onMenuCmdResize(int64_t viewPosition, uint32_t pixels)
{
    const int64_t album = albumAt(viewPosition);
    if (album < 0)
        return;
    std::shared_ptr<dlgAlbumArt> engine = G;
    // Stays empty when the engine has no resized image to give, and the completion then leaves the
    // cover alone. Otherwise the smaller picture is written through changeArt like any newly
    // chosen one.
    auto smaller = std::make_shared<std::string>();
    runBehindWaitPage(
        "Resizing Art",
        [engine, album, viewPosition, pixels, smaller] {
            XMem image;
            if (engine->ResizeAlbumArt(pixels, album, viewPosition, &image))
                *smaller = BytesOf(image);
        },
        [this, album, smaller] {
            if (!smaller->empty())
                changeArt(*smaller, album);
        });
}

// The chooser, file, paste and resize actions all end here. The picture is brought to JPEG, the
// row shows that art is being applied, and a background block shrinks the picture to the
// configured limits and writes it; updatedArtIn then finishes on the main thread.
void CZAlbumArtPage::changeArt(const std::string& data, int64_t album)
{
    // The format test below reads the first two bytes.
    if (data.size() < 2)
        return;
    XMem bytes = MemOf(data);
    const uint8_t b0 = bytes.ptr[0], b1 = bytes.ptr[1];
    // Data starting with FF D8, the JPEG start marker, or with FF FE is kept as it is; a PNG,
    // which starts with 89 50, is converted.
    if (!(b0 == 0xFF && (b1 == 0xD8 || b1 == 0xFE)))
        ConvertArtToJPEG(bytes, kArtFormatDetect, 85);
    // A copy, so the resize uses the limits in force now even if the options are reloaded before
    // the block runs.
    const STArtOptions o = G->Options();
    std::shared_ptr<dlgAlbumArt> engine = G;
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    auto cover = std::make_shared<XMem>(std::move(bytes));
    // Before the write starts: a write that ends at once sets the album's
    // text to its new cover, which this must not overwrite.
    G->SetMainArtText(album, XStr(kApplyingArt, false));
    refreshAlbum(album);
    performBlockInBackground([engine, weak, album, o, cover] {
        ResizeArtImage(int(o.JPEGQuality), *cover, o.MaxSize, false, true, nullptr, nullptr, o.ResizeKB);
        // The album's cover is set there too: the written one, or after a
        // failure what the first track holds.
        const bool ok = engine->ApplyArtToAlbum(*cover, album);
        performBlockOnMainThread([weak, album, ok] {
            // The block owns a share of the engine, so the write completes even if the page is
            // gone; only the update of the display is dropped.
            if (auto self = std::static_pointer_cast<CZAlbumArtPage>(weak.lock()))
                self->updatedArtIn(album, !ok);
        });
    });
}

void CZAlbumArtPage::updatedArtIn(int64_t album, bool failed)
{
    // Failure replaces the "applying" text with the error. After a success with undo enabled, the
    // album joins the earlier fixes unless it is already there, so a second change does not add it
    // twice.
    if (failed) {
        G->SetMainArtText(album, XStr(kWriteError, false));
    } else if (G->Options().Undo && !G->IsFixedEarlier(album)) {
        // The fix can be undone from now on: the album joins that list.
        XList fixed;
        fixed.Add(uint64_t(album));
        G->ReturnFromFixing(fixed, kShowFixedEarlier);
    }
    // The engine has moved the album between the cover categories as its
    // cover now is, also after a failed write.
    categoriesChanged();
    refreshAlbum(album);
}

// In the list of undoable fixes, an album that is no longer fixed loses its row. After a failed
// undo that leaves it fixed, or in another category, the row stays and is redrawn.
void CZAlbumArtPage::onUndone(int64_t album)
{
    if (showingUndo() && !G->IsFixedEarlier(album)) {
        removeAlbum(album);
        return;
    }
    categoriesChanged();
    refreshAlbum(album);
}

void CZAlbumArtPage::categoriesChanged()
{
    // Read before the combo is rebuilt, since the rebuild may move the selection to another
    // category. Only then is the whole list refiltered; otherwise updating the menus is enough and
    // the rows keep their places.
    const int shown = showAlbumsValue();
    updateAlbumCombo();
    // A category that emptied is no longer offered: the list shows the one
    // now selected in its place.
    if (showAlbumsValue() != shown)
        newAlbumShowSelected();
    else
        menusChanged();
}

// The engine may report several positions for an album, or none when the filter hides it; with
// none there is nothing to reload.
void CZAlbumArtPage::refreshAlbum(int64_t album)
{
    const XList positions = G->ViewPositionsOf(album);
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < positions.Count(); ++i)
        rows.push_back(int64_t(positions.Items[i]));
    if (!rows.empty())
        reloadRows(rows);
}

void CZAlbumArtPage::removeAlbum(int64_t album)
{
    const XList positions = G->ViewPositionsOf(album);
    if (positions.Count() == 0)
        return;
    // Goes from the last position to the first, relying on ascending order: with positions 2 and
    // 5, removing 5 leaves 2 valid, while removing 2 first would shift 5 to 4.
    for (int64_t i = positions.Count() - 1; i >= 0; --i) {
        XList one;
        one.Add(positions.Items[i]);
        // The engine's view changes inside removeRow, keeping it in step with the displayed rows.
        // The callback refers to the local list, so it must run before removeRow returns.
        removeRow(int64_t(positions.Items[i]), [this, &one] { G->RemoveFromView(one); });
    }
    updateAlbumCombo();
    menusChanged();
}

void CZAlbumArtPage::onFixAlbums()
{
    auto h = host();
    if (!h || !offersFixAlbums() || numAlbums() == 0)
        return;
    CZFixingAlbums::startWith(newFixingPanel(), std::static_pointer_cast<CZAlbumArtPage>(shared_from_this()), h);
}

// The changes are merged under the category still selected, before the combo is rebuilt and may
// select another. The view is then refiltered, so the page is up to date when it returns to the
// host.
void CZAlbumArtPage::returnFromFixingAlbums(const CZFixingAlbums& fixing)
{
    G->ReturnFromFixing(fixing.lstAlbumIDXsHaveChanged(), showAlbumsValue());
    updateAlbumCombo();
    newAlbumShowSelected();
    if (auto h = host())
        h->setCurrentPanel(shared_from_this());
}

// ---------------------------------------------------------------- tasks

void CZAlbumArtPage::startProcessing(const std::shared_ptr<SNCPanelHostBase>& h)
{
    if (!h)
        return;
    std::shared_ptr<dlgAlbumArt> engine = G;
    // Held strongly because the page may not be in any host yet, and the completion needs it.
    auto self = std::static_pointer_cast<CZAlbumArtPage>(shared_from_this());
    std::weak_ptr<SNCPanelHostBase> weakHost = h;
    CZProgressGeneric::startIn(
        h,
        [engine](XEvent& cancel, const CZProgressGeneric::Progress1&) {
            XStr complaint;
            engine->ProcessAlbums(&cancel, complaint);
            // The task's block returns no value, so a complaint leaves it as an exception.
            if (!complaint.IsEmpty())
                throw std::runtime_error(complaint.UTF8());
        },
        [self, weakHost] {
            auto host = weakHost.lock();
            if (!host)
                return;
            // Fills the categories and the view before the host shows the page.
            self->prepareForDisplay();
            host->setCurrentPanel(self);
        },
        std::string(kProcessingTitle));
}

void CZAlbumArtPage::runBehindWaitPage(const std::string& title, std::function<void()> work,
                                       std::function<void()> done)
{
    auto h = host();
    if (!h)
        return;
    // The progress page takes this page's place in the host. The strong reference keeps the page
    // alive until the completion, which also protects the bare this captured in the callers' done
    // functions.
    auto self = std::static_pointer_cast<CZAlbumArtPage>(shared_from_this());
    std::weak_ptr<SNCPanelHostBase> weakHost = h;
    CZProgressGeneric::startIn(
        h, [work](XEvent&, const CZProgressGeneric::Progress1&) { work(); },
        [self, weakHost, done] {
            // The page is put back before done runs, so its row updates and any further change of
            // art act on the panel on display. With the host gone, done still runs.
            if (auto host = weakHost.lock())
                host->setCurrentPanel(self);
            done();
        },
        title);
}

// ---------------------------------------------------------------- options

void CZAlbumArtPage::panelConfigure()
{
    auto h = host();
    if (!h)
        return;
    auto config = NewAlbumArtConfig();
    config->panelReturnTo = shared_from_this();
    h->setCurrentPanel(config);
}

void CZAlbumArtPage::panelBeforeBacktraceFrom(const SNCPanelPtr& from)
{
    // Only a return from the options page can have changed the settings read below.
    if (!std::dynamic_pointer_cast<CZAlbumArtConfig>(from))
        return;
    const bool oldSeparate = mSeparateDiscs;
    G->LoadOptions();
    // The new value is remembered whatever the answer, so after Cancel the question returns only
    // when the disc option changes again. Changes to other options need no restart and end here
    // with the reload.
    mSeparateDiscs = G->Options().SeparateDiscs;
    auto h = host();
    if (oldSeparate == mSeparateDiscs || !h)
        return;
    czui::UiAlert alert;
    alert.message = kRestartMessage;
    alert.buttons = {"OK", "Cancel"};
    std::weak_ptr<SNCPanelHostBase> weakHost = h;
    czui::Alerts().BeginSheet(&h->mainWindow(), alert, [weakHost](int answer) {
        // Button 0 is "OK", which launches the module afresh, library scan included; any other
        // answer keeps the present album list.
        if (czui::UiAlertButton(answer) != 0)
            return;
        if (auto host = weakHost.lock())
            LaunchAlbumArtModule(host);
    });
}

void CZAlbumArtPage::panelCancel()
{
    if (auto h = host())
        h->returnToRootOrClose();
}
