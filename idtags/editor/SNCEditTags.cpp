/*
 * Runs the tag editor page from opening to saving. A begin function fills a context and starts the
 * preload, which reports back to onInfoLoaded; that creates the editor, loads it and puts it in
 * the host. The editor holds one record per file in mIntermediateTags, and the page components
 * show either all of them or the single file chosen: import fills the rows from the records, merge
 * puts the rows back. Merging therefore has to come before the chosen file changes, before the
 * records are altered and before a write.
 */
#include "idtags/editor/SNCEditTags.h"

#include <algorithm>
#include <cstdio>

#include "base/files/XPath.h"
#include "base/system/AppLog.h"
#include "idtags/edit/SNCEditTagsCZ.h"
#include "idtags/edit/SNCEditTagsStd.h"
#include "idtags/model/CZTagAlerts.h"
#include "idtags/model/IDTagsModel.h"
#include "idtags/panel/CZIDTagsInstance.h"
#include "platform/ui/UiDialogs.h"
#include "tags/fields/FieldLists.h"
#include "ui/controls/SNCAutoComplete.h"
#include "ui/progress/CZProgressGeneric.h"
#include "ui/progress/KzBlocks.h"

namespace {

SNCEditTags::Pages& InstalledPages()
{
    // Allocated once and never freed, so the factories stay usable while other static objects are
    // destroyed at exit.
    static auto* pages = new SNCEditTags::Pages;
    return *pages;
}

std::string Format(const char* format, unsigned long a, unsigned long b)
{
    char buf[96];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

}  // namespace

void SNCEditTags::SetPages(Pages pages)
{
    // The factories are looked up when needed: the preload when an opening starts, the editor once
    // its files are loaded.
    InstalledPages() = std::move(pages);
}

void SNCEditTags::beginWithFiles(const std::vector<XURL>& files, const std::shared_ptr<SNCPanelHostBase>& host,
                                 SNCPanelPtr invoker, SNCEditTagsDelegateRef delegate)
{
    auto ctx = std::make_shared<SNCEditTagsCtx>(std::move(delegate), files);
    ctx->host = host;
    ctx->parentPanel = std::move(invoker);
    beginWithContext(ctx);
}

void SNCEditTags::beginWithContext(const SNCEditTagsCtxRef& ctx)
{
    if (!ctx)
        return;
    if (!ctx->delegate)
        ctx->delegate = std::make_shared<SNCEditTagsDelegateStd>();
    // The callback gets the context as an argument and captures nothing; capturing ctx would make
    // the context hold itself alive.
    ctx->onInfoLoaded = [](const SNCEditTagsCtxRef& c) { onInfoLoaded(c); };
    const Pages& pages = InstalledPages();
    std::shared_ptr<SNCEditTagsPreload> preload =
        pages.preload ? pages.preload() : std::make_shared<SNCEditTagsPreload>();
    SNCEditTagsPreload::beginPreload(preload, ctx);
}

void SNCEditTags::beginFromIDTags(const std::vector<XURL>& files, const std::shared_ptr<CZIDTagsInstance>& module,
                                  bool albumArtOnly)
{
    auto host = module ? module->panelHost.lock() : nullptr;
    // Without a living host there is nowhere to show the editor, so nothing is started.
    if (!host || files.empty())
        return;
    auto delegate = std::make_shared<SNCEditTagsDelegateCZ>();
    delegate->storeUndo = module->model() ? module->model()->storeUndo : true;
    delegate->mAlbumArtOnly = albumArtOnly;
    auto ctx = std::make_shared<SNCEditTagsCtx>(delegate, files);
    ctx->host = host;
    ctx->parentPanel = host->currentPanel();
    // Files found gone are named, and the module's lists let their rows go.
    std::weak_ptr<CZIDTagsInstance> weak = module;
    // The callback is kept in the context and may run after the module is gone; the alert is shown
    // then too, only the lists are not updated.
    ctx->onFilesGone = [weak](const std::vector<std::string>& paths) {
        if (auto m = weak.lock())
            m->filesGone(paths);
        czui::Alerts().RunModal(FilesGoneAlert(paths));
    };
    beginWithContext(ctx);
}

void SNCEditTags::onInfoLoaded(const SNCEditTagsCtxRef& ctx)
{
    auto host = ctx ? ctx->host.lock() : nullptr;
    if (!host)
        return;
    // Files moved or deleted behind the program are left out; the others
    // are edited.
    if (const std::vector<XURL> gone = ctx->goneFiles(); !gone.empty() && ctx->onFilesGone) {
        std::vector<std::string> paths;
        for (const XURL& url : gone)
            paths.push_back(PathUtf8(XStr(url)));
        ctx->onFilesGone(paths);
    }
    // Three outcomes: an editor when at least one file was loaded, else the panel the user came
    // from, else a plain message.
    SNCPanelPtr next;
    if (!ctx->fileInfos().empty()) {
        const Pages& pages = InstalledPages();
        std::shared_ptr<SNCEditTags> editor = pages.editor ? pages.editor() : std::make_shared<SNCEditTags>();
        if (!editor)
            return;
        editor->setContext(ctx, ctx->IDTagsReadOnly());
        ctx->mainPanel = editor;
        // Needs the context set above, and runs before the host gets the panel so that rows and
        // labels are ready when it appears.
        editor->load();
        AppLog::WriteF("Tag editor shows %zu files\n", ctx->fileInfos().size());
        next = editor;
    } else if (ctx->parentPanel) {
        next = ctx->parentPanel;
    } else {
        next = CZMessageView::withMessage("No supported audio files selected to edit tags.");
    }
    host->setCurrentPanel(next);
}

// Both components keep a pointer to this editor and call it back, so they must not outlive it; as
// members they do not.
SNCEditTags::SNCEditTags() : mMeta(this), mArt(this) {}

SNCEditTags::~SNCEditTags()
{
    // The background lookup holds its own reference to the object, so dropping ours would not stop
    // it.
    if (mSuggest)
        mSuggest->cancel();
}

void SNCEditTags::setContext(const SNCEditTagsCtxRef& ctx, bool readOnly)
{
    mCtx = ctx;
    m_readOnly = readOnly;
}

void SNCEditTags::load()
{
    // Call setContext first: the records are made from the context's files, and the labels read
    // their count and addresses.
    reloadState();
    viewDidLoad();
    refreshSingleEditControls();
}

bool SNCEditTags::albumArtOnly() const
{
    return mCtx && mCtx->delegate && mCtx->delegate->albumArtOnly();
}

size_t SNCEditTags::fileCount() const
{
    return mCtx ? mCtx->fileInfos().size() : 0;
}

std::vector<SNCEditTagsComponent*> SNCEditTags::pageComponents()
{
    // The pictures come last, and alone in the mode for pictures only.
    if (albumArtOnly())
        return {&mArt};
    return {&mMeta, &mInfo, &mArt};
}

std::vector<SNCEditTagsIntermediateRef> SNCEditTags::subsetIntermediate() const
{
    // The result shares its records with mIntermediateTags, so a merge into it changes the
    // editor's own records. An index past the end falls back to all of them.
    if (mSingleEditActive && mSingleEdit < mIntermediateTags.size())
        return {mIntermediateTags[mSingleEdit]};
    return mIntermediateTags;
}

std::vector<XURL> SNCEditTags::currentFilesURLs() const
{
    std::vector<XURL> urls;
    if (!mCtx)
        return urls;
    // Same order as the records, which were made from this list; the Folder.jpg import and export
    // pair the two by index.
    const std::vector<SNMediaFileInfoRef> infos = mCtx->fileInfos();
    if (mSingleEditActive && mSingleEdit < infos.size())
        return {infos[mSingleEdit]->url()};
    for (const auto& info : infos)
        urls.push_back(info->url());
    return urls;
}

XURL SNCEditTags::currentURL() const
{
    const std::vector<XURL> urls = currentFilesURLs();
    return urls.empty() ? XURL() : urls.front();
}

void SNCEditTags::componentMergeState()
{
    // Only the records on show take in the rows; the others keep what was merged into them
    // earlier.
    const auto subset = subsetIntermediate();
    for (SNCEditTagsComponent* c : pageComponents())
        c->mergeState(subset);
}

void SNCEditTags::componentImportState()
{
    // Replaces the components' rows, so row changes that were not merged before are lost.
    const auto subset = subsetIntermediate();
    for (SNCEditTagsComponent* c : pageComponents())
        c->importState(subset);
    reloadTable();
    refreshMetaButtons();
}

void SNCEditTags::reloadState()
{
    // The records are made once. Switching between files comes through here again, and making them
    // anew would lose the edits already merged.
    if (!mHasIntermediate && mCtx) {
        mIntermediateTags.clear();
        for (const auto& info : mCtx->fileInfos())
            mIntermediateTags.push_back(makeIntermediate(info));
        mHasIntermediate = true;
    }
    componentImportState();
}

std::shared_ptr<SNCEditTagsIntermediate> SNCEditTags::makeIntermediate(const SNMediaFileInfoRef& info) const
{
    return SNCEditTagsIntermediate::fromInfo(info);
}

void SNCEditTags::setSingleEdit(size_t index)
{
    if (index == npos) {
        setSingleEditActive(false);
        return;
    }
    if (mSingleEditActive && index == mSingleEdit)
        return;
    // Kept by field name, because the same field can sit in another row for another file.
    const std::set<std::string> selected = selectedMetaFields();
    // The merge must run while the old choice still holds; after the index changes, the old file's
    // rows would go into the new file's record.
    componentMergeState();
    mSingleEdit = index;
    mSingleEditActive = true;
    reloadState();
    setSelectedMetaFields(selected);
}

void SNCEditTags::setSingleEditActive(bool on)
{
    // mSingleEdit keeps its value while the mode is off, so switching it on here returns to the
    // file chosen last.
    if (on == mSingleEditActive)
        return;
    const std::set<std::string> selected = selectedMetaFields();
    componentMergeState();
    mSingleEditActive = on;
    reloadState();
    setSelectedMetaFields(selected);
}

void SNCEditTags::editSingleDelta(int d)
{
    if (d == 0)
        return;
    // Takes in a value still being typed before the view moves to another file.
    endFieldEditing();
    const size_t n = fileCount();
    // Widened before the sign is turned, since the smallest int has no positive counterpart.
    const size_t step = size_t(d < 0 ? -int64_t(d) : int64_t(d));
    size_t target = npos;
    if (mSingleEditActive) {
        const size_t i = mSingleEdit;
        // Stepping past either end goes back to all files: with 5 files, +1 from index 4 and -1
        // from index 0 both give npos.
        if (d > 0)
            target = i + step < n ? i + step : npos;
        else
            target = i >= step ? i - step : npos;
    } else if (n > 0) {
        // From all files, a forward step counts from the first file and a backward one from the
        // last: with 5 files +1 gives index 0, +2 gives 1 and -1 gives 4. A step of 5 or more
        // gives 0 forward and 4 backward.
        if (d > 0)
            target = n > step ? step - 1 : 0;
        else
            target = n > step ? n - step : n - 1;
    }
    setSingleEdit(target);
    refreshSingleEditControls();
}

void SNCEditTags::onEditSingleShowAll()
{
    endFieldEditing();
    setSingleEdit(npos);
    refreshSingleEditControls();
}

void SNCEditTags::refreshSingleEditControls()
{
    const char* verb = m_readOnly ? "Viewing" : "Editing";
    const size_t n = fileCount();
    // A lone file is titled like a chosen one even when the single mode is off; the number shown
    // is the index plus one.
    if (mSingleEditActive || n == 1) {
        mTopLabel1 = std::string(verb) + ": " + currentURL().path();
        mTopLabel2 = Format("File %lu of %lu", (unsigned long)(mSingleEditActive ? mSingleEdit + 1 : 1),
                            (unsigned long)n);
    } else {
        mTopLabel1 = std::string(verb) + Format(" Combined Tags From %lu files", (unsigned long)n, 0);
        mTopLabel2 = "All Files";
    }
}

std::string SNCEditTags::objectValue(SNCEditTagsColumn column, size_t row) const
{
    return isRowMeta(row) ? mMeta.objectValue(column, row - rowMetaBase()) : std::string();
}

SNCEditTagsCell SNCEditTags::dataCell(SNCEditTagsColumn column, size_t row) const
{
    if (isRowArtwork(row) && shouldEditCell(column, row)) {
        // The type of a picture is chosen from the fixed list.
        SNCEditTagsCell cell;
        cell.kind = SNCEditTagsCell::Kind::Combo;
        cell.editable = false;
        cell.items = SNCEditArtworkHandler::artworkTypes();
        return cell;
    }
    return isRowMeta(row) ? mMeta.dataCell(column, row - rowMetaBase()) : SNCEditTagsCell();
}

bool SNCEditTags::shouldEditCell(SNCEditTagsColumn column, size_t row) const
{
    // The row test comes first because it makes the index into entries() valid. The placeholder
    // for different pictures has no type to change.
    if (isRowArtwork(row))
        return !m_readOnly && column == SNCEditTagsColumn::Value &&
               !mArt.entries()[row - rowArtworkBase()].artwork->isDifferentArtworks();
    return isRowMeta(row) && mMeta.shouldEdit(column, row - rowMetaBase());
}

std::set<std::string> SNCEditTags::selectedMetaFields() const
{
    std::set<std::string> names;
    for (size_t row : selectedRows())
        if (isRowMeta(row))
            names.insert(mMeta.fieldAtIndex(row - rowMetaBase()));
    return names;
}

void SNCEditTags::setSelectedMetaFields(const std::set<std::string>& names)
{
    std::vector<size_t> rows;
    // Names the new view does not have drop out of the selection.
    for (size_t i = 0; i < mMeta.entryCount(); ++i)
        if (names.count(mMeta.fieldAtIndex(i)))
            rows.push_back(rowMetaBase() + i);
    selectRows(rows);
}

void SNCEditTags::onOK()
{
    if (!m_readOnly) {
        endFieldEditing();
        // With changes the write takes over and is told to dismiss the editor when done, so
        // finishEditing is not called here.
        if (mEdited) {
            beginUpdate(true);
            return;
        }
    }
    if (mCtx)
        mCtx->finishEditing();
}

void SNCEditTags::onApply()
{
    if (m_readOnly)
        return;
    endFieldEditing();
    if (mEdited)
        beginUpdate(false);
}

bool SNCEditTags::askedToSave()
{
    if (m_readOnly)
        return false;
    // A value still being typed is a change like any other.
    endFieldEditing();
    if (!mEdited)
        return false;
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = "Save changes?";
    alert.buttons = {"Yes", "No"};
    // Button 0 is "Yes". Only then does the save start and the answer become true, which tells the
    // caller not to close the editor itself; "No" and nothing to save both give false.
    if (czui::UiAlertButton(czui::Alerts().RunModal(alert)) != 0)
        return false;
    onOK();
    return true;
}

void SNCEditTags::onCancel()
{
    if (askedToSave())
        return;
    if (mCtx)
        mCtx->finishEditing();
}

bool SNCEditTags::windowShouldClose()
{
    if (askedToSave())
        return false;
    // The changes are dropped: nothing asks again on the way out.
    mEdited = false;
    return true;
}

void SNCEditTags::onMetaAdd()
{
    if (m_readOnly || albumArtOnly())
        return;
    endFieldEditing();
    // addNewEntry counts within the tag fields, so the base is added. The table is reloaded before
    // the new row is selected and opened, since it does not know that row until then.
    const size_t row = rowMetaBase() + mMeta.addNewEntry();
    reloadTable();
    selectRows({row});
    mEdited = true;
    refreshMetaButtons();
    beginEditing(row, SNCEditTagsColumn::Name);
}

void SNCEditTags::onMetaClear()
{
    if (m_readOnly || albumArtOnly())
        return;
    endFieldEditing();
    mEdited = true;
    // Unsaved rows, pictures among them, go into the records first; the import at the end rebuilds
    // the rows from the records and would drop them.
    componentMergeState();
    for (const auto& r : mIntermediateTags)
        r->clearMeta();
    componentImportState();
}

bool SNCEditTags::tryRemoveRow(std::optional<size_t> row)
{
    if (!row || m_readOnly)
        return false;
    if (isRowMeta(*row)) {
        const size_t rel = *row - rowMetaBase();
        // A field that cannot be removed is emptied instead. Removal shifts the rows below and
        // needs the whole table reloaded, clearing only its own row. The method returns true for a
        // tag field even when neither did anything.
        if (mMeta.removeEntryAt(rel)) {
            mEdited = true;
            reloadTable();
        } else if (mMeta.clearEntryAt(rel)) {
            mEdited = true;
            reloadRow(*row);
        }
        refreshMetaButtons();
        return true;
    }
    if (isRowArtwork(*row)) {
        // removeItem marks the edit and has the table reloaded itself, through setEdited and
        // artworkRowsChanged.
        mArt.removeItem(*row - rowArtworkBase());
        return true;
    }
    return false;
}

bool SNCEditTags::canRemoveRow(std::optional<size_t> row) const
{
    return row && !m_readOnly && (isRowMeta(*row) || isRowArtwork(*row));
}

bool SNCEditTags::openRow(std::optional<size_t> row)
{
    if (!row)
        return false;
    if (*row >= rowMetaBase() && *row < rowMetaEnd()) {
        beginEditing(*row, SNCEditTagsColumn::Value);
        return true;
    }
    if (isRowArtwork(*row)) {
        mArt.showItemFullSize(*row - rowArtworkBase());
        return true;
    }
    return false;
}

void SNCEditTags::onTableCellEdited(size_t row, SNCEditTagsColumn column, const std::string& text)
{
    if (!m_readOnly && isRowArtwork(row) && column == SNCEditTagsColumn::Value) {
        const auto& types = SNCEditArtworkHandler::artworkTypes();
        // A text that is not exactly one of the types changes nothing.
        const auto it = std::find(types.begin(), types.end(), text);
        if (it != types.end())
            mArt.onArtworkTypeChanged(row - rowArtworkBase(), size_t(it - types.begin()));
        return;
    }
    if (m_readOnly || albumArtOnly() || !isRowMeta(row))
        return;
    mMeta.setObjectValue(text, column, row - rowMetaBase());
    refreshMetaButtons();
}

SNCEditTags::MenuState SNCEditTags::validateMenuItem(MenuAction action, std::optional<size_t> clickedRow) const
{
    MenuState s;
    switch (action) {
    case MenuAction::Clear:
        s.enabled = !albumArtOnly() && !m_readOnly;
        break;
    case MenuAction::ContextRemove:
        s.enabled = canRemoveRow(clickedRow);
        break;
    case MenuAction::ContextOpen:
        // A tag field opens for editing and so needs an editable value; a picture is only shown,
        // so read-only tags do not matter for it here.
        if (clickedRow && isRowMeta(*clickedRow)) {
            s.title = "Edit";
            s.enabled = shouldEditCell(SNCEditTagsColumn::Value, *clickedRow);
        } else if (clickedRow && isRowArtwork(*clickedRow)) {
            s.title = "Show";
        } else {
            s.enabled = false;
        }
        break;
    case MenuAction::Other:
        break;
    }
    return s;
}

std::string SNCEditTags::suggestionQuery(const std::string& text)
{
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The first byte tells how many bytes the character has: 0xC3, which starts "é", gives 2.
        // A byte that starts no character counts as one by itself, so the loop keeps moving.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size())
            len = text.size() - i;
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        // Tested before a character is added, so the limit does not split one; line breaks were
        // skipped above and do not count.
        if (chars == kMaxSuggestionChars)
            break;
        out.append(text, i, len);
        ++chars;
        i += len;
    }
    return out;
}

void SNCEditTags::controlTextDidBeginEditing(size_t row)
{
    if (albumArtOnly() || m_readOnly || !isRowMeta(row))
        return;
    const size_t rel = row - rowMetaBase();
    // Album suggestions are looked up when editing begins, from the text entryAutoCompleteMatch
    // gives; controlTextDidChange leaves this kind out, so typing does not start them again.
    if (!mMeta.entryAutoCompletes(rel) || mMeta.entryAutoCompleteCriteria(rel) != "album")
        return;
    const std::optional<std::string> match = mMeta.entryAutoCompleteMatch(rel);
    startSuggestions(row, "album", match.value_or(std::string()), std::string());
}

void SNCEditTags::controlTextDidChange(size_t row, const std::string& text)
{
    if (albumArtOnly() || m_readOnly || !isRowMeta(row))
        return;
    const size_t rel = row - rowMetaBase();
    if (!mMeta.entryAutoCompletes(rel))
        return;
    const std::string criteria = mMeta.entryAutoCompleteCriteria(rel);
    if (criteria == "album")
        return;
    // Characters, not bytes.
    size_t chars = 0;
    // Continuation bytes have the form 10xxxxxx and are passed over: "é" is two bytes but one
    // character, so it alone starts no lookup.
    for (unsigned char c : text)
        chars += (c & 0xC0) != 0x80;
    if (chars < 2)
        return;
    startSuggestions(row, criteria, text, text);
}

void SNCEditTags::startSuggestions(size_t row, const std::string& criteria, const std::string& match,
                                   const std::string& lookedUp)
{
    if (!SNGlobalOptions::allowInterentAccess())
        return;
    const std::string query = suggestionQuery(match);
    if (query.empty())
        return;
    // Only the newest lookup matters: the one before stops at once.
    if (mSuggest)
        mSuggest->cancel();
    auto suggest = std::make_shared<SNCAutoComplete>();
    mSuggest = suggest;
    ++mSuggestionRequests;
    // The lookup holds the editor only weakly, so it does not keep a closed editor alive.
    // shared_from_this needs the editor to be owned by a shared pointer already.
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    performBlockInBackground([suggest, weak, row, criteria, query, lookedUp] {
        std::optional<std::vector<std::string>> items = suggest->readSuggestions(criteria, query);
        if (!items)
            return;
        // A lookup that finished just before it was cancelled can still arrive here; row and
        // lookedUp go along to say what the list was for.
        performBlockOnMainThread([weak, row, lookedUp, items = std::move(*items)] {
            if (auto self = std::static_pointer_cast<SNCEditTags>(weak.lock()))
                self->setSuggestions(row, items, lookedUp);
        });
    });
}

void SNCEditTags::setSuggestions(size_t, const std::vector<std::string>&, const std::string&) {}

void SNCEditTags::beginUpdate(bool dismissOnDone)
{
    // Asked before the merge, because the merge puts the rows' pictures into the records; "Cancel"
    // leaves both the records and the edited mark as they were.
    if (mArt.replacesDifferentPictures()) {
        // The files held different pictures; the rows now say what every
        // one of them is to hold, so the user confirms before anything of
        // theirs is replaced.
        czui::UiAlert alert;
        alert.style = czui::UiAlertStyle::Warning;
        alert.message = "Replace the pictures of every file?";
        alert.informative = "The files hold different pictures. Saving now replaces the pictures of every file "
                            "with the pictures shown here.";
        alert.buttons = {"Replace Pictures", "Cancel"};
        if (czui::UiAlertButton(czui::Alerts().RunModal(alert)) != 0)
            return;
    }
    componentMergeState();
    // Hands over all the records, not just the one on show, since edits made to other files
    // earlier are already merged into theirs.
    SNCEditTagsWrite::beginWriteOf(newWritePanel(), mIntermediateTags, mCtx, dismissOnDone);
}

void SNCEditTags::artworkRowsChanged()
{
    // Only refreshes the view: an import here would rebuild the pictures from the records and undo
    // the change just reported.
    reloadTable();
    refreshMetaButtons();
}

czui::UiWindow* SNCEditTags::sheetWindow() const
{
    auto host = mCtx ? mCtx->host.lock() : nullptr;
    // The window belongs to the host and the pointer does not keep it alive, so use it at once and
    // do not store it.
    return host ? &host->mainWindow() : nullptr;
}

void SNCEditTags::onInfoUpdated(bool clearEdited)
{
    if (clearEdited)
        mEdited = false;
    // Each record is made anew from its tagInFile, which drops the edits it held. mHasIntermediate
    // stays set, so reloadState fills the rows from these records instead of going back to the
    // context.
    for (auto& r : mIntermediateTags)
        r = SNCEditTagsIntermediate::fromTags(r->tagInFile(), r->fileProps());
    reloadState();
}

void SNCEditTags::panelWillClose()
{
    // Stops the lookup at closing, without waiting for the destructor, since others may still hold
    // the panel.
    if (mSuggest)
        mSuggest->cancel();
}
