// The tag editor: the tags of one file or of many at once, their combined
// view (a field whose values differ reads "<different>") and the stepping
// through the files one by one, written only where the user changed them.
// This class is the editor without its window: the records, the page
// components, the row map of the main table, the actions and the
// suggestions; the window (idtags/qt) overrides the view hooks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "idtags/edit/SNCEditTagsCtx.h"
#include "idtags/edit/SNCEditTagsPreload.h"
#include "idtags/edit/SNCEditTagsWrite.h"
#include "idtags/editor/SNCEditArtworkHandler.h"
#include "idtags/editor/SNCEditTagsMetaHandler.h"
#include "ui/host/SNCPanel.h"

class SNCAutoComplete;
class CZIDTagsInstance;

class SNCEditTags : public SNCPanel, public SNCEditTagsMain {
public:
    static constexpr size_t npos = size_t(-1);
    // Longest text sent to the server for suggestions, in characters.
    static constexpr size_t kMaxSuggestionChars = 100;

    // The pages the entry points create; the window's module installs its
    // own (without: pages with no view, as the tests of the logic use).
    struct Pages {
        std::function<std::shared_ptr<SNCEditTagsPreload>()> preload;
        std::function<std::shared_ptr<SNCEditTags>()> editor;
    };
    static void SetPages(Pages pages);

    // Every caller's entry: the files or folders, the host, the panel to
    // return to (none: the window closes at the end) and how files are
    // read and written (none: straight into the files).
    static void beginWithFiles(const std::vector<XURL>& files, const std::shared_ptr<SNCPanelHostBase>& host,
                               SNCPanelPtr invoker, SNCEditTagsDelegateRef delegate);
    static void beginWithContext(const SNCEditTagsCtxRef& ctx);
    // The ID tags module's "edit tags": the changes go through the tag-write
    // queue with the module's undo setting, and the editor returns to the
    // module's current panel.
    static void beginFromIDTags(const std::vector<XURL>& files, const std::shared_ptr<CZIDTagsInstance>& module,
                                bool albumArtOnly = false);
    // Main thread, once the files are read: the editor, or back to the
    // invoker, or the message that nothing can be edited.
    static void onInfoLoaded(const SNCEditTagsCtxRef& ctx);

    SNCEditTags();
    ~SNCEditTags() override;

    // Set before load().
    void setContext(const SNCEditTagsCtxRef& ctx, bool readOnly);
    // The first load: records built, rows imported, header shown.
    void load();

    const SNCEditTagsCtxRef& ctx() const { return mCtx; }
    SNCEditTagsMetaHandler& metaHandler() { return mMeta; }
    SNCEditTagsInfoHandler& infoHandler() { return mInfo; }
    SNCEditArtworkHandler& artworkHandler() { return mArt; }
    const SNCEditArtworkHandler& artworkHandler() const { return mArt; }
    // The picture rows changed: the table shows them again.
    void artworkRowsChanged();
    // The window sheets open over (none without a host).
    czui::UiWindow* sheetWindow() const;
    bool edited() const { return mEdited; }
    void setEdited(bool v) { mEdited = v; }
    bool IDTagsReadOnly() const { return m_readOnly; }
    bool albumArtOnly() const;
    size_t fileCount() const;
    // The shown file in single-file mode, else npos.
    size_t singleEdit() const { return mSingleEditActive ? mSingleEdit : npos; }
    void setSingleEdit(size_t index);
    bool singleEditActive() const { return mSingleEditActive; }
    void setSingleEditActive(bool on);
    void editSingleDelta(int d);
    bool showAllEnabled() const { return fileCount() >= 2 && mSingleEditActive; }
    bool hundredDeltaEnabled() const { return fileCount() > 100; }
    const std::string& topLabel1() const { return mTopLabel1; }
    const std::string& topLabel2() const { return mTopLabel2; }

    // The records shown: the one file in single-file mode, else all.
    std::vector<SNCEditTagsIntermediateRef> subsetIntermediate() const;
    const std::vector<SNCEditTagsIntermediateRef>& intermediateTags() const { return mIntermediateTags; }
    std::vector<XURL> currentFilesURLs() const;
    XURL currentURL() const;
    void componentMergeState();
    void componentImportState();
    void reloadState();

    // The main table: metadata rows from 0, then the picture rows.
    size_t rowMetaBase() const { return 0; }
    size_t rowMetaEnd() const { return rowMetaBase() + (albumArtOnly() ? 0 : mMeta.entryCount()); }
    size_t rowArtworkBase() const { return rowMetaEnd(); }
    size_t rowArtworkEnd() const { return rowArtworkBase() + mArt.entryCount(); }
    size_t numberOfRows() const { return rowArtworkEnd(); }
    bool isRowMeta(size_t row) const { return !albumArtOnly() && row >= rowMetaBase() && row < rowMetaEnd(); }
    bool isRowArtwork(size_t row) const { return row >= rowArtworkBase() && row < rowArtworkEnd(); }
    static int heightOfRow(bool pictureRow) { return pictureRow ? 150 : 28; }
    // The value shown in a cell of the main table and how it is edited.
    std::string objectValue(SNCEditTagsColumn column, size_t row) const;
    SNCEditTagsCell dataCell(SNCEditTagsColumn column, size_t row) const;
    bool shouldEditCell(SNCEditTagsColumn column, size_t row) const;

    std::set<std::string> selectedMetaFields() const;
    void setSelectedMetaFields(const std::set<std::string>& names);

    // Actions.
    void onOK();
    void onApply();
    void onCancel();
    // The user closes the window: true lets it close. With unsaved changes
    // the user is asked first; "Yes" saves (the window stays until the
    // write ends), "No" drops them.
    bool windowShouldClose();
    void onMetaAdd();
    void onMetaClear();
    bool tryRemoveRow(std::optional<size_t> row);
    bool canRemoveRow(std::optional<size_t> row) const;
    bool openRow(std::optional<size_t> row);
    // A cell's editor ended with this text.
    void onTableCellEdited(size_t row, SNCEditTagsColumn column, const std::string& text);
    void onEditSinglePrevious() { editSingleDelta(-1); }
    void onEditSingleNext() { editSingleDelta(1); }
    void onEditSingleMinusHundred() { editSingleDelta(-100); }
    void onEditSinglePlusHundred() { editSingleDelta(100); }
    void onEditSingleShowAll();

    enum class MenuAction { Clear, ContextRemove, ContextOpen, Other };
    struct MenuState {
        bool enabled = true;
        std::string title;  // empty: the item's own
    };
    MenuState validateMenuItem(MenuAction action, std::optional<size_t> clickedRow) const;

    // Suggestions: editing began in (or the text changed in) the value cell
    // of a metadata row.
    void controlTextDidBeginEditing(size_t row);
    void controlTextDidChange(size_t row, const std::string& text);
    // The text as it may go to the server: CR and LF out, at most
    // kMaxSuggestionChars characters (never a character cut in two).
    static std::string suggestionQuery(const std::string& text);
    // Lookups started (tests follow them).
    int suggestionRequests() const { return mSuggestionRequests; }

    // The writer and the write's end.
    void beginUpdate(bool dismissOnDone);
    void onInfoUpdated(bool clearEdited) override;
    SNCPanelPtr editorPanel() override { return shared_from_this(); }

    // SNCPanel.
    std::optional<bool> panelResizable() override { return true; }
    std::optional<std::string> panelSizeClass() override { return std::string("Edit Tags"); }
    std::optional<std::string> panelName() override
    {
        return std::string(m_readOnly ? "Viewing Tags" : "Editing Tags");
    }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{400, 400}; }
    void panelCancel() override { onCancel(); }
    void panelWillClose() override;

protected:
    // View hooks (the window overrides them).
    // After the first load: the header, body and footer for the mode.
    virtual void viewDidLoad() {}
    // Commits the text of a cell being edited.
    virtual void endFieldEditing() {}
    virtual void reloadTable() {}
    virtual void reloadRow(size_t) {}
    virtual void beginEditing(size_t /*row*/, SNCEditTagsColumn) {}
    virtual std::vector<size_t> selectedRows() const { return mSelection; }
    virtual void selectRows(const std::vector<size_t>& rows) { mSelection = rows; }
    virtual void refreshSingleEditControls();
    virtual void refreshMetaButtons() {}
    // The suggestions for the row's combo box; lookedUp: the text they
    // were asked for (empty: items for the whole edit, always taken).
    virtual void setSuggestions(size_t row, const std::vector<std::string>& items, const std::string& lookedUp);
    virtual std::shared_ptr<SNCEditTagsWrite> newWritePanel() { return std::make_shared<SNCEditTagsWrite>(); }

    std::vector<size_t> mSelection;

private:
    std::shared_ptr<SNCEditTagsIntermediate> makeIntermediate(const SNMediaFileInfoRef& info) const;
    std::vector<SNCEditTagsComponent*> pageComponents();
    // "Save changes?" when there are unsaved changes; true when the user
    // chose to save (the write has begun).
    bool askedToSave();
    void startSuggestions(size_t row, const std::string& criteria, const std::string& match,
                          const std::string& lookedUp);

    bool mEdited = false;
    std::vector<SNCEditTagsIntermediateRef> mIntermediateTags;
    bool mHasIntermediate = false;
    size_t mSingleEdit = 0;
    bool mSingleEditActive = false;
    bool m_readOnly = false;
    SNCEditTagsCtxRef mCtx;
    SNCEditTagsMetaHandler mMeta;
    SNCEditTagsInfoHandler mInfo;
    SNCEditArtworkHandler mArt;
    std::string mTopLabel1, mTopLabel2;
    std::shared_ptr<SNCAutoComplete> mSuggest;
    int mSuggestionRequests = 0;
};
