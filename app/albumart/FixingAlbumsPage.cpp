/*
 * Runs the album fixing engine behind a panel and passes the user's choices to it. startWith ties
 * the panel to its parent page and host, starts the engine and shows the panel. Progress and
 * messages from the engine are posted to the main thread, while changed rows are collected there
 * by a timer. Reading covers, setting a chosen picture and undoing run in the background and then
 * refresh the rows. Posted blocks hold the panel weakly, so one that arrives after the panel is
 * gone does nothing to it.
 */
#include "app/albumart/FixingAlbumsPage.h"

#include "app/albumart/AlbumArtPage.h"
#include "app/albumart/PictureFilePick.h"
#include "art/engine/AlbumArt.h"
#include "art/engine/AlbumArtWrite.h"
#include "base/files/XPath.h"
#include "library/text/LibraryText.h"
#include "platform/ui/UiServices.h"
#include "ui/progress/KzBlocks.h"

namespace {

std::string BytesOf(const XMem& m)
{
    // The length is passed explicitly because picture data contains zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(m.ptr), size_t(m.size));
}

XMem MemOf(const std::string& bytes)
{
    XMem m;
    m.Set(bytes.data(), bytes.size());
    m.size = bytes.size();
    return m;
}

// One hook serves all fixing panels. As a static inside a function it is constructed on first use,
// so it can be set at any point of the program's start.
CZFixingAlbums::ChooseCover& ChooseCoverHook()
{
    static CZFixingAlbums::ChooseCover hook;
    return hook;
}

}  // namespace

bool CZFixingAlbums::HasChooseCoverHook()
{
    return bool(ChooseCoverHook());
}

// An empty function takes the hook out again, and chooseCover then falls back on picking a picture
// file.
void CZFixingAlbums::SetChooseCoverHook(ChooseCover hook)
{
    ChooseCoverHook() = std::move(hook);
}

CZFixingAlbums::~CZFixingAlbums()
{
    if (mTimer)
        czui::MainLoop().Cancel(mTimer);
    // The engine's threads may be inside a write or a request: they are
    // stopped and joined on a thread of their own.
    if (DLG) {
        std::shared_ptr<dlgFixingAlbums> engine = std::move(DLG);
        // The block now owns the engine. It is mutable so that it can give up its reference on the
        // background thread, after Stop, instead of leaving that to whichever thread destroys the
        // block.
        performBlockInBackground([engine]() mutable {
            engine->Stop();
            engine.reset();
        });
    }
}

std::optional<std::string> CZFixingAlbums::panelSizeClass()
{
    return std::string(CZAlbumArtPage::kSizeClass);
}

void CZFixingAlbums::startWith(const std::shared_ptr<CZFixingAlbums>& panel,
                               const std::shared_ptr<CZAlbumArtPage>& parent,
                               const std::shared_ptr<SNCPanelHostBase>& host)
{
    if (!panel || !parent || !host)
        return;
    // startup() reads the engine of the parent page, so the parent must be set first. The panel
    // becomes the current one last, with its rows already filled.
    panel->parentView = parent;
    panel->mHost = host;
    panel->startup();
    host->setCurrentPanel(panel);
}

// The order matters: the rows are filled before reloadAll shows them, and both callbacks are in
// place before Start, since the engine may report as soon as it runs. shared_from_this needs a
// panel already held by a shared_ptr, so this cannot move into the constructor.
void CZFixingAlbums::startup()
{
    DLG = std::make_shared<dlgFixingAlbums>(parentView->pdlgAlbumArt());
    DLG->FillRows();
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    DLG->Progress = [weak](int percent) {
        performBlockOnMainThread([weak, percent] {
            if (auto self = std::static_pointer_cast<CZFixingAlbums>(weak.lock())) {
                self->mPercentDone = percent;
                self->progressChanged();
            }
        });
    };
    DLG->Message = [weak](const XStr& text, bool finished) {
        // The text is converted before the hop, because the posted block runs after this call has
        // returned and the reference may no longer be valid.
        std::string utf8 = text.UTF8();
        performBlockOnMainThread([weak, utf8, finished] {
            if (auto self = std::static_pointer_cast<CZFixingAlbums>(weak.lock())) {
                // The title only ever changes to kFinished here; a later message with finished
                // unset leaves it so.
                if (finished)
                    self->mCancelTitle = kFinished;
                self->mHeader = utf8;
                self->headerChanged();
            }
        });
    };
    reloadAll();
    DLG->Start();
    // Changed rows are fetched at an interval instead of being posted one by one, so many changes
    // in a short time cost one reload.
    mTimer = czui::MainLoop().Every(kRefreshMs, [weak] {
        if (auto self = std::static_pointer_cast<CZFixingAlbums>(weak.lock()))
            self->refreshPending();
    });
}

// Runs on the main thread, from the timer and directly after a chosen cover or an undo, so that
// those show without waiting for the next tick.
void CZFixingAlbums::refreshPending()
{
    if (!DLG)
        return;
    std::vector<int64_t> positions;
    DLG->GetChangedRows(positions);
    if (!positions.empty())
        reloadRows(positions);
}

int64_t CZFixingAlbums::numberOfRows() const
{
    return DLG ? DLG->RowCount() : 0;
}

// Gives the view its own copy of the row as plain strings, or nothing before startup and for a
// position the engine does not know.
std::optional<CZFixingAlbums::Row> CZFixingAlbums::rowAt(int64_t position) const
{
    FixingRowView v;
    if (!DLG || !DLG->GetRow(position, v))
        return std::nullopt;
    Row r;
    r.title = v.Title.UTF8();
    r.artist = v.Artist.UTF8();
    r.status = v.Status.UTF8();
    r.fixed = v.Fixed;
    r.searched = v.Searched;
    r.oldCover = BytesOf(v.OldThumbnail);
    r.newCover = BytesOf(v.NewThumbnail);
    return r;
}

XList CZFixingAlbums::lstAlbumIDXsHaveChanged() const
{
    return DLG ? DLG->ChangedAlbums() : XList();
}

// ---------------------------------------------------------------- actions

void CZFixingAlbums::onBtnFix(int64_t position)
{
    // Everything the chooser needs from the row is copied here on the main thread; the background
    // step adds the folder and the present cover, and chooseFor then continues on the main thread.
    // A row without tracks gets an empty path and goes on with neither folder nor cover.
    FixingRowView v;
    if (!DLG || !DLG->GetRow(position, v))
        return;
    CoverChoice choice;
    choice.title = StripBracketedText(v.Title).UTF8();
    choice.artist = v.Artist.UTF8();
    choice.sortKey = v.SortKey.UTF8();
    choice.existingSubLabel = v.Status.UTF8();
    // The current cover is read from the first track off the main thread.
    const XStr firstTrack = v.TrackPaths.Count() ? v.TrackPaths[0] : XStr();
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    performBlockInBackground([weak, firstTrack, choice, position]() mutable {
        if (!firstTrack.IsEmpty()) {
            choice.folder = PathUtf8(GetFolderPath(firstTrack));
            XMem cover;
            FindExternalArtFile(firstTrack, cover);
            choice.existingArt = BytesOf(cover);
        }
        performBlockOnMainThread([weak, choice, position] {
            if (auto self = std::static_pointer_cast<CZFixingAlbums>(weak.lock()))
                self->chooseFor(position, choice);
        });
    });
}

void CZFixingAlbums::chooseFor(int64_t position, const CoverChoice& choice)
{
    // The chooser may stay open for long, so its callback does not keep the engine alive: if the
    // panel is closed meanwhile, the picked picture is dropped.
    std::weak_ptr<dlgFixingAlbums> engine = DLG;
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    auto done = [engine, weak, position](const std::string& picture) {
        // Reducing and measuring the picture is work for the background.
        performBlockInBackground([engine, weak, position, picture] {
            if (auto e = engine.lock())
                e->SetRowArt(position, MemOf(picture));
            performBlockOnMainThread([weak] {
                if (auto self = std::static_pointer_cast<CZFixingAlbums>(weak.lock()))
                    self->refreshPending();
            });
        });
    };
    chooseCover(choice, done);
}

void CZFixingAlbums::chooseCover(const CoverChoice& choice, std::function<void(const std::string& picture)> done)
{
    // done is moved into whichever way of choosing is taken and calls back with the picture's
    // bytes.
    const ChooseCover& hook = ChooseCoverHook();
    if (hook)
        hook(host(), choice, std::move(done));
    else
        // Where the art chooser cannot serve (online lookups are off, or the
        // page has no view of its own to host it): a picture file, as the
        // album art panel's "Load Art from File..." offers.
        czalbumart::PickPictureFile(host(), weak_from_this(), "Choose a Cover for " + choice.title, choice.folder,
                                    std::move(done));
}

void CZFixingAlbums::onBtnUndoFix(int64_t position)
{
    if (!DLG || position < 0 || position >= DLG->RowCount())
        return;
    // An undo waits for a write of the same album: never on the main thread.
    std::shared_ptr<dlgFixingAlbums> engine = DLG;
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    // Here the block holds the engine itself, not a weak reference as in chooseFor, so the engine
    // outlives the call even if the panel closes first.
    performBlockInBackground([engine, weak, position] {
        engine->UndoFix(position);
        performBlockOnMainThread([weak] {
            if (auto self = std::static_pointer_cast<CZFixingAlbums>(weak.lock()))
                self->refreshPending();
        });
    });
}

void CZFixingAlbums::onCancel()
{
    // The local copy keeps the parent page alive during the call, even if switching panels
    // releases this one. There is no parent before startWith, and then nothing happens.
    std::shared_ptr<CZAlbumArtPage> parent = parentView;
    if (!parent)
        return;
    parent->returnFromFixingAlbums(*this);
}
