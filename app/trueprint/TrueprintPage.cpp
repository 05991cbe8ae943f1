/*
 * Keeps the result panel's state and turns a finished engine's data into rows, menus and actions.
 * startProcessing runs the engine in a progress task and hands it to a new page through setData,
 * which fills the menus. A change of category, sort order or search text ends in reloadView, which
 * rebuilds mCurrentAlbums, the engine's album numbers in row order, and calls the reloadAll hook.
 * An entry is a position in that list or, in the corrupted mode, in the engine's Corrupted list;
 * albumAt and corruptedPath do the range checks.
 */
#include "app/trueprint/TrueprintPage.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "app/trueprint/TrueprintConfig.h"
#include "base/files/XFileRewrite.h"
#include "base/settings/XRegistry.h"
#include "base/text/XTextTools.h"
#include "library/scan/ScanSlot.h"
#include "platform/ui/UiServices.h"
#include "ui/files/CZFileDeleter.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/progress/KzBlocks.h"

namespace {

const char* Plural(uint64_t count, const char* one, const char* many)
{
    return count == 1 ? one : many;
}

// The attribute makes the compiler check the arguments against the format string, which a variadic
// function cannot do by itself.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // vsnprintf writes at most 511 characters and the closing zero here, so longer text is cut
    // instead of running past the buffer.
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace

std::vector<std::string> TrueprintVerdictLines(const STTPAlbum& album, uint32_t category,
                                               CZTrueprintPage::StatusImage& image)
{
    using Image = CZTrueprintPage::StatusImage;
    // Each later test overrides the earlier ones, so the gravest finding picks the image: 9
    // accurate tracks and 1 inaccurate give Inaccurate, and one unverifiable track or a verdict
    // text turns that into NoMatch.
    image = Image::None;
    if (album.AccurateCount > 0)
        image = Image::Accurate;
    if (album.InaccurateCount > 0)
        image = Image::Inaccurate;
    if (album.NotEnoughCount > 0 || !album.Verdict.IsEmpty())
        image = Image::NoMatch;

    std::vector<std::string> lines;
    if (!album.Verdict.IsEmpty())
        lines.push_back(album.Verdict.UTF8());
    // Categories above 1 show just the number of tracks, such as "12 Tracks". Categories 0 and 1
    // list the parts whose count is not zero.
    if (category > 1) {
        const size_t tracks = album.Tracks.size();
        lines.push_back(Format("%d %s", int(tracks), tracks < 2 ? "Track" : "Tracks"));
    } else {
        std::vector<std::string> parts;
        if (album.AccurateCount >= 1)
            parts.push_back(
                Format("%d %s Accurate", int(album.AccurateCount), Plural(album.AccurateCount, "Track", "Tracks")));
        if (album.InaccurateCount >= 1)
            parts.push_back(Format("%s %s %s Errors", Plural(album.InaccurateCount, "Track", "Tracks"),
                                   FormatNumberRanges(album.InaccurateTracks).UTF8(),
                                   Plural(album.InaccurateCount, "Has", "Have")));
        if (album.NotEnoughCount >= 1)
            parts.push_back(Format("%s %s Unverifiable", Plural(album.NotEnoughCount, "Track", "Tracks"),
                                   FormatNumberRanges(album.NotEnoughTracks).UTF8()));
        // Two spaces separate the parts. With 8 accurate tracks and the ranges text "3-4" for two
        // inaccurate ones, the line reads "8 Tracks Accurate  Tracks 3-4 Have Errors".
        std::string line;
        for (const std::string& part : parts)
            line += (line.empty() ? "" : "  ") + part;
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

CZTrueprintPage::~CZTrueprintPage() = default;

// Everything tied to the previous engine is dropped first: the deleted marks, for instance, are
// row numbers in its Corrupted list and would mark the wrong files of a new one. A null engine
// leaves empty menus and no rows.
void CZTrueprintPage::setData(std::shared_ptr<clTrueprintCommon_Mac> engine)
{
    mData = std::move(engine);
    mMainItems.clear();
    mMainMeanings.clear();
    mSortItems.clear();
    mSortMeanings.clear();
    mMainIndex = mSortIndex = 0;
    mSearch.clear();
    mCorruptedDeleted.clear();
    if (mData) {
        XStrList texts;
        mData->GetSummaryLines(texts, mMainMeanings);
        for (int64_t i = 0; i < texts.Count(); ++i)
            mMainItems.push_back(texts[i].UTF8());
        mData->GetSortMenuItems(texts, mSortMeanings);
        for (int64_t i = 0; i < texts.Count(); ++i)
            mSortItems.push_back(texts[i].UTF8());
    }
    reloadView();
}

// The index is a place in the menu, while the meaning at that place is the category number the
// engine knows. An index past the end, as before setData, gives category 0.
uint32_t CZTrueprintPage::mainMode() const
{
    return mMainIndex < mMainMeanings.size() ? mMainMeanings[mMainIndex] : 0;
}

uint32_t CZTrueprintPage::sortMode() const
{
    return mSortIndex < mSortMeanings.size() ? mSortMeanings[mSortIndex] : 0;
}

std::string CZTrueprintPage::headerText() const
{
    return mMainIndex < mMainItems.size() ? mMainItems[mMainIndex] : std::string();
}

// The search text does not carry over to another category; a change of the sort order keeps it.
void CZTrueprintPage::mainModeChanged(unsigned index)
{
    mMainIndex = index;
    mSearch.clear();
    reloadView();
}

void CZTrueprintPage::sortModeChanged(unsigned index)
{
    mSortIndex = index;
    reloadView();
}

void CZTrueprintPage::onSearch(const std::string& text)
{
    if (showingCorrupted())
        return;
    mSearch = text;
    reloadView();
}

// Filtering and sorting work on the page's own list, so the engine's category list keeps its order
// for the next reload. A category without a list leaves no rows, and the view is told in every
// case.
void CZTrueprintPage::reloadView()
{
    mCurrentAlbums.clear();
    if (mData && !showingCorrupted()) {
        if (const std::vector<uint32_t>* list = mData->GetCategoryList(mainMode())) {
            if (!mSearch.empty())
                mData->FilterAlbums(mCurrentAlbums, *list, XStr(mSearch));
            else
                mCurrentAlbums = *list;
            mData->SortAlbums(mCurrentAlbums, sortMode());
        }
    }
    reloadAll();
}

// Deleted files still count in the corrupted mode. Their rows stay, so the entry numbers in
// mCorruptedDeleted keep pointing at the same files.
int64_t CZTrueprintPage::numEntries() const
{
    if (!mData)
        return 0;
    return showingCorrupted() ? int64_t(mData->Corrupted.size()) : int64_t(mCurrentAlbums.size());
}

// Checks both steps, the entry in the shown list and the album number found there in the engine's
// albums. A negative entry, the corrupted mode or a page without data gives nothing, so callers
// need no checks of their own.
std::optional<uint32_t> CZTrueprintPage::albumAt(int64_t entry) const
{
    if (!mData || showingCorrupted() || entry < 0 || entry >= int64_t(mCurrentAlbums.size()) ||
        mCurrentAlbums[size_t(entry)] >= mData->Albums.size())
        return std::nullopt;
    return mCurrentAlbums[size_t(entry)];
}

std::optional<CZTrueprintPage::AlbumRow> CZTrueprintPage::albumRow(int64_t entry) const
{
    const std::optional<uint32_t> index = albumAt(entry);
    if (!index)
        return std::nullopt;
    const STTPAlbum& album = mData->Albums[*index];
    AlbumRow row;
    row.album = *index;
    row.title = album.Album.UTF8();
    row.artist = album.AlbumArtist.UTF8();
    if (album.Thumbnail.ptr && album.Thumbnail.size > 0)
        row.cover.assign(reinterpret_cast<const char*>(album.Thumbnail.ptr), size_t(album.Thumbnail.size));
    row.excludeTitle = mData->IsAlbumIgnored(*index) ? kRestore : kExclude;
    row.lines = TrueprintVerdictLines(album, mainMode(), row.image);
    return row;
}

std::string CZTrueprintPage::corruptedPath(int64_t entry) const
{
    if (!mData || !showingCorrupted() || entry < 0 || entry >= int64_t(mData->Corrupted.size()))
        return std::string();
    return mData->GetRowFilePath(uint32_t(entry)).UTF8();
}

std::optional<CZTrueprintPage::CorruptedRow> CZTrueprintPage::corruptedRow(int64_t entry) const
{
    const std::string path = corruptedPath(entry);
    if (path.empty())
        return std::nullopt;
    CorruptedRow row;
    row.path = path;
    const XStr below = HomeRelativePath(XStr(path));
    // HomeRelativePath giving the path back unchanged counts as outside the home folder, and an
    // empty result as the home folder itself. With the home "/home/user",
    // "/home/user/Music/a.flac" reads "~/Music/a.flac".
    row.display = below.UTF8() == path ? path : (below.IsEmpty() ? std::string("~") : std::string("~/") + below.UTF8());
    row.enabled = !corruptedDeleted(entry);
    row.deleteTitle = row.enabled ? kDelete : kDeleted;
    return row;
}

// Serves both button titles, "Exclude This Album" and "Restore". On success the row is read again,
// and albumRow then takes the title from the engine's ignored state.
void CZTrueprintPage::onDoNotCheck(int64_t entry)
{
    if (const std::optional<uint32_t> album = albumAt(entry)) {
        if (mData->IgnoreAlbum(*album)) {
            reloadEntry(entry);
            return;
        }
        // The album stays as it was, and the user learns why.
        czui::UiAlert alert;
        alert.message = kExcludeNotSaved;
        alert.buttons = {"OK"};
        auto h = host();
        czui::Alerts().BeginSheet(h ? &h->mainWindow() : nullptr, alert, [](int) {});
    }
}

void CZTrueprintPage::onMenuWriteTags(int64_t entry)
{
    // Checked here as well as when the menu is built, so that a call in another category writes
    // nothing.
    if (!canWriteTags())
        return;
    if (const std::optional<uint32_t> album = albumAt(entry))
        WriteTrueprintTags(*mData, *album);
}

void CZTrueprintPage::onMenuClearTags(int64_t entry)
{
    if (const std::optional<uint32_t> album = albumAt(entry))
        ClearTrueprintTags(*mData, *album);
}

std::vector<std::string> CZTrueprintPage::albumFiles(int64_t entry) const
{
    std::vector<std::string> files;
    const std::optional<uint32_t> index = albumAt(entry);
    if (!index)
        return files;
    // Sorts a copy, since the engine's own track order must stay as it is. The sort is stable:
    // tracks sharing a number, as on two discs, keep the engine's order among themselves.
    std::vector<STTPTrack> tracks = mData->Albums[*index].Tracks;
    std::stable_sort(tracks.begin(), tracks.end(),
                     [](const STTPTrack& a, const STTPTrack& b) { return a.TrackNumber < b.TrackNumber; });
    for (const STTPTrack& t : tracks)
        if (t.FileNameIndex < uint64_t(mData->FileNames.Count()) &&
            !mData->FileNames.GetAt(t.FileNameIndex)->Path.IsEmpty())
            files.push_back(mData->FileNames.GetAt(t.FileNameIndex)->Path.UTF8());
    return files;
}

void CZTrueprintPage::onShowAlbum(int64_t entry)
{
    std::vector<std::string> files = albumFiles(entry);
    if (!files.empty())
        czui::RevealInBackground(std::move(files));
}

void CZTrueprintPage::onRevealCorrupted(int64_t entry)
{
    const std::string path = corruptedPath(entry);
    if (!path.empty())
        czui::RevealInBackground({path});
}

// A row already deleted is refused, so a second click cannot start another deletion. The callback
// holds the page weakly, because the user may leave it before the deletion ends.
void CZTrueprintPage::onDeleteCorrupted(int64_t entry, czui::UiWindow* window)
{
    const std::string path = corruptedPath(entry);
    if (path.empty() || corruptedDeleted(entry))
        return;
    auto deleter = CZFileDeleter::Make();
    deleter->URL = path;
    // Both settings are stored negated: an absent value reads as 0 and means recycle and ask.
    deleter->recycle = XRegistry::GetDWORD(L"TP-NoRecyle") == 0;
    deleter->prompt = XRegistry::GetDWORD(L"TP-NoConfirmFileDelete") == 0;
    // Remembered so that the callback can tell whether the prompt flag was changed during the
    // deletion.
    const bool promptBefore = deleter->prompt;
    std::weak_ptr<CZTrueprintPage> weak = std::static_pointer_cast<CZTrueprintPage>(shared_from_this());
    deleter->beginWithWindow(window, [weak, deleter, entry, promptBefore] {
        if (auto self = weak.lock())
            self->corruptedDeleted(entry, promptBefore, deleter->prompt);
    });
}

// The setting is written only if the flag changed. The mark goes in before the reload, because
// corruptedRow reads it to build the row.
void CZTrueprintPage::corruptedDeleted(int64_t entry, bool promptBefore, bool promptAfter)
{
    if (promptAfter != promptBefore)
        XRegistry::SetDWORD(1, L"TP-NoConfirmFileDelete");
    mCorruptedDeleted.insert(entry);
    // The user may have switched to an album list meanwhile, where the same entry number means an
    // album. The mark is kept for the return to the corrupted mode.
    if (showingCorrupted())
        reloadEntry(entry);
}

void CZTrueprintPage::onCorruptedDetails(int64_t entry)
{
    const std::string path = corruptedPath(entry);
    auto h = host();
    if (path.empty() || !h)
        return;
    auto wait = std::make_shared<SNPleaseWaitDialog>();
    // The waiting panel gets the page to return to, while the background work below holds it only
    // weakly; if the page is gone by the end, the errors are dropped.
    wait->panelReturnTo = shared_from_this();
    h->setCurrentPanel(wait);
    std::weak_ptr<CZTrueprintPage> weak = std::static_pointer_cast<CZTrueprintPage>(shared_from_this());
    // The decoding runs in a worker process and may take long: off the main
    // thread, reading only the path.
    performBlockInBackground([weak, path] {
        XStrList errors;
        CollectDecodeErrors(XStr(path), errors);
        std::vector<std::string> lines;
        for (int64_t i = 0; i < errors.Count(); ++i)
            lines.push_back(errors[i].UTF8());
        // Panels belong to the main thread, so the finished lines are moved over there before
        // showErrorLog runs.
        performBlockOnMainThread([weak, path, lines = std::move(lines)] {
            if (auto self = weak.lock())
                self->showErrorLog(path, lines);
        });
    });
}

// The engine receives the shown list, so the report follows the current category, search and sort
// order.
std::string CZTrueprintPage::reportText() const
{
    if (!mData)
        return std::string();
    XStr text;
    mData->ExportReport(text, mainMode(), mCurrentAlbums);
    return text.UTF8();
}

void CZTrueprintPage::panelConfigure()
{
    if (auto h = host())
        h->setCurrentPanel(NewTrueprintConfig());
}

void CZTrueprintPage::panelCancel()
{
    if (auto h = host())
        h->returnToRootOrClose();
}

// The first block does the work and the second takes over its result. The engine is shared by
// both, so it outlives the progress page, while the host is held weakly: if it has gone by then,
// no panel is made.
void CZTrueprintPage::startProcessing(const std::shared_ptr<SNCPanelHostBase>& h,
                                      std::function<std::shared_ptr<CZTrueprintPage>()> makePanel)
{
    if (!h)
        return;
    auto engine = std::make_shared<clTrueprintCommon_Mac>();
    std::weak_ptr<SNCPanelHostBase> weakHost = h;
    CZProgressGeneric::startIn2(
        h,
        [engine](XEvent& cancel, const CZProgressGeneric::Progress2& progress) {
            engine->Callback = progress;
            engine->CheckAlbums(kCoverSize, &cancel);
        },
        [engine, weakHost, makePanel] {
            auto host = weakHost.lock();
            if (!host)
                return;
            // The task is over: the progress function it held points at a
            // page that is going.
            engine->Callback = nullptr;
            std::shared_ptr<CZTrueprintPage> panel = makePanel();
            // The page gets its data before the host shows it, so it appears with its menus and
            // rows filled.
            panel->setData(engine);
            host->setCurrentPanel(panel);
        },
        std::string(kScanningTitle));
}

// An empty path fails at once, before any file is touched.
bool SaveTrueprintReport(const std::string& text, const std::string& path)
{
    return !path.empty() && WriteFileAtomically(XStr(path).p, text.data(), text.size());
}
