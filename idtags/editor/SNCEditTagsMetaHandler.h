// The tag editor's page components over the files' edit records: the
// metadata rows of the main table (editable, written back into each
// record's metadata) and the read-only table of audio properties. The
// prototype cell of a row says how the window edits its value.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "idtags/edit/SNCEditTagsCtx.h"
#include "idtags/editor/SNCEditTagsEntry.h"

class SNCEditTags;

// What every page component of the editor does with the records shown.
class SNCEditTagsComponent {
public:
    virtual ~SNCEditTagsComponent() = default;
    // The component's rows into the records.
    virtual void mergeState(const std::vector<SNCEditTagsIntermediateRef>& records) = 0;
    // The rows again, combined over the records.
    virtual void importState(const std::vector<SNCEditTagsIntermediateRef>& records) = 0;
};

// How a cell is edited: not at all, as free text, or in a combo box with
// these items (the genres, the unused field names, or the suggestions the
// editor fills in while the user types).
struct SNCEditTagsCell {
    enum class Kind { None, Text, Combo };
    Kind kind = Kind::None;
    bool editable = false;
    std::vector<std::string> items;
};

enum class SNCEditTagsColumn { Name, Value, Other };

class SNCEditTagsMetaHandler : public SNCEditTagsComponent {
public:
    explicit SNCEditTagsMetaHandler(SNCEditTags* owner = nullptr) : owner(owner) {}

    void importState(const std::vector<SNCEditTagsIntermediateRef>& records) override;
    void mergeState(const std::vector<SNCEditTagsIntermediateRef>& records) override;

    size_t entryCount() const { return mEntries.size(); }
    const std::vector<SNCEditTagsEntry>& entries() const { return mEntries; }
    // "<edit>" for a row whose field is not chosen yet.
    std::string entryNameAt(size_t index) const;
    // The name; "" beyond the end.
    std::string fieldAtIndex(size_t index) const;
    const SNCEditTagsEntry* findEntry(const std::string& name) const;
    const std::string* findValue(const std::string& name) const;
    size_t addEntry(const std::string& name);
    size_t addNewEntry() { return addEntry(std::string()); }
    // False for a fixed row (nothing changes).
    bool removeEntryAt(size_t index);
    // False when the value was already empty.
    bool clearEntryAt(size_t index);
    // Names only a row without a name, and never with "" or "<edit>".
    bool renameEntry(size_t index, const std::string& name);
    // Every field of the files goes; the fixed rows come back empty.
    void deleteAllEntries();
    bool deletedAll() const { return mDeletedAll; }
    const std::set<std::string>& removedNames() const { return mRemoved; }

    // The value as shown: several values joined by "; ".
    std::string exportUserValue(size_t index) const;
    // The shown text back ("; " and ";" split values); true when it changed.
    bool importUserValue(const std::string& text, size_t index);

    std::string objectValue(SNCEditTagsColumn column, size_t row) const;
    // A value typed into the row's cell; the owner is marked edited when the
    // row changed.
    void setObjectValue(const std::string& value, SNCEditTagsColumn column, size_t row);
    bool shouldEdit(SNCEditTagsColumn column, size_t row) const;
    SNCEditTagsCell dataCell(SNCEditTagsColumn column, size_t row) const;
    // The standard field names no row uses yet, in their order.
    SNCEditTagsCell chooseElemCell() const;

    // Rows whose values the server can suggest: artist, album, composer,
    // performer, album artist.
    bool entryAutoCompletes(size_t index) const;
    std::string entryAutoCompleteCriteria(size_t index) const;
    // For an album row: the album artist's value, else the artist's; none
    // for other rows.
    std::optional<std::string> entryAutoCompleteMatch(size_t index) const;

    const std::set<std::string>& readOnlyFields() const;

    SNCEditTags* owner;

private:
    bool ownerReadOnly() const;
    void setOwnerEdited() const;

    std::vector<SNCEditTagsEntry> mEntries;
    bool mDeletedAll = false;
    std::set<std::string> mRemoved;
    mutable std::optional<std::set<std::string>> m_readOnlyFields;
};

// The audio properties of the files shown (never written).
class SNCEditTagsInfoHandler : public SNCEditTagsComponent {
public:
    void importState(const std::vector<SNCEditTagsIntermediateRef>& records) override;
    void mergeState(const std::vector<SNCEditTagsIntermediateRef>&) override {}
    const std::vector<SNCEditTagsEntry>& content() const { return m_content; }

private:
    std::vector<SNCEditTagsEntry> m_content;
};
