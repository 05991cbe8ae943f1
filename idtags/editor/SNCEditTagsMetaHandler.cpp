/*
 * Holds the editor's metadata rows from the reading of the records until the edits are put back.
 * importState builds the rows from the records' tags; the row methods then change them and note
 * which names were removed or that everything was deleted; mergeState replays those notes and the
 * changed rows onto each record. The table comes in through objectValue, setObjectValue,
 * shouldEdit and dataCell, which convert between stored and shown text and ask the owner whether
 * editing is allowed. A second, small handler builds its rows from file properties.
 */
#include "idtags/editor/SNCEditTagsMetaHandler.h"

#include "platform/AsciiText.h"

#include "idtags/editor/SNCEditTags.h"
#include "tags/fields/FieldLists.h"

namespace {

constexpr const char* kEditPlaceholder = "<edit>";

}  // namespace

// Edits not yet passed to mergeState are lost here: the rows, the removed names and the delete-all
// mark are all replaced.
void SNCEditTagsMetaHandler::importState(const std::vector<SNCEditTagsIntermediateRef>& records)
{
    std::vector<SNTagRef> tags;
    for (const auto& r : records)
        tags.push_back(r->metadata());
    mEntries = SNCEditTagsEntry::makeEntries(tags, SNFixedFields::fields());
    mDeletedAll = false;
    mRemoved.clear();
}

// The order matters: delete-all first, then the removed names, then the changed rows, so a field
// removed and added again ends up with its new value. A changed row that still reads the marker is
// skipped, leaving the files' differing values alone.
void SNCEditTagsMetaHandler::mergeState(const std::vector<SNCEditTagsIntermediateRef>& records)
{
    for (const auto& r : records) {
        if (mDeletedAll)
            r->deleteAll();
        SNMutableTagRef meta = r->metadata();
        if (!r->didDeleteAll())
            for (const std::string& name : mRemoved)
                meta->removeTagByName(name);
        for (const SNCEditTagsEntry& e : mEntries) {
            if (!e.changed || !e.shouldWrite())
                continue;
            // Removing before adding makes this a replacement rather than one more entry; with an
            // empty value it stops after the removal, which is how clearing a row deletes the
            // field.
            meta->removeTagByName(e.name);
            if (!e.value.empty())
                meta->addTag(e.name, e.value);
        }
    }
}

std::string SNCEditTagsMetaHandler::entryNameAt(size_t index) const
{
    if (index >= mEntries.size())
        return {};
    const std::string& n = mEntries[index].name;
    return n.empty() ? kEditPlaceholder : SNFixedFields::makeUserFriendly(n);
}

std::string SNCEditTagsMetaHandler::fieldAtIndex(size_t index) const
{
    return index < mEntries.size() ? mEntries[index].name : std::string();
}

// Ignores ASCII case and returns the first match; the pointer goes stale once mEntries grows,
// shrinks or is rebuilt.
const SNCEditTagsEntry* SNCEditTagsMetaHandler::findEntry(const std::string& name) const
{
    const std::string key = LowerAscii(name);
    for (const SNCEditTagsEntry& e : mEntries)
        if (LowerAscii(e.name) == key)
            return &e;
    return nullptr;
}

const std::string* SNCEditTagsMetaHandler::findValue(const std::string& name) const
{
    const SNCEditTagsEntry* e = findEntry(name);
    return e ? &e->value : nullptr;
}

size_t SNCEditTagsMetaHandler::addEntry(const std::string& name)
{
    if (!name.empty())
        mRemoved.erase(LowerAscii(name));
    SNCEditTagsEntry e;
    e.name = name;
    // Marked as changed from the start, so the row takes part in the merge as soon as it has a
    // name, even while its value is empty.
    e.changed = true;
    mEntries.push_back(std::move(e));
    return mEntries.size() - 1;
}

bool SNCEditTagsMetaHandler::removeEntryAt(size_t index)
{
    if (index >= mEntries.size() || mEntries[index].isFixedField)
        return false;
    const std::string name = mEntries[index].name;
    mEntries.erase(mEntries.begin() + std::ptrdiff_t(index));
    // mergeState looks only at the rows still present, so a removed name must be noted or the
    // field would stay in the files. After a delete-all the records are wiped anyway.
    if (!name.empty() && !mDeletedAll)
        mRemoved.insert(LowerAscii(name));
    return true;
}

bool SNCEditTagsMetaHandler::clearEntryAt(size_t index)
{
    if (index >= mEntries.size() || mEntries[index].value.empty())
        return false;
    mEntries[index].value.clear();
    mEntries[index].changed = true;
    return true;
}

bool SNCEditTagsMetaHandler::renameEntry(size_t index, const std::string& name)
{
    if (index >= mEntries.size() || name.empty() || name == kEditPlaceholder || !mEntries[index].name.empty())
        return false;
    mEntries[index].name = SNFixedFields::importUserFriendly(name);
    mRemoved.erase(LowerAscii(mEntries[index].name));
    return true;
}

// The records stay as they are until mergeState sees mDeletedAll; meanwhile the table shows the
// configured fields with empty values.
void SNCEditTagsMetaHandler::deleteAllEntries()
{
    mDeletedAll = true;
    mRemoved.clear();
    mEntries.clear();
    for (const std::string& f : SNFixedFields::fields())
        addEntry(f);
}

std::string SNCEditTagsMetaHandler::exportUserValue(size_t index) const
{
    if (index >= mEntries.size())
        return {};
    const SNCEditTagsEntry& e = mEntries[index];
    return SNTag::isFieldMultiVal(e.name) ? SNTag::multiValToDisplay(e.value) : e.value;
}

bool SNCEditTagsMetaHandler::importUserValue(const std::string& text, size_t index)
{
    if (index >= mEntries.size())
        return false;
    SNCEditTagsEntry& e = mEntries[index];
    // The marker shown for differing values, left as it was, changes nothing.
    const std::string value = SNTag::isFieldMultiVal(e.name) && text != SNCEditTagsEntry::strDifferent()
                                  ? SNTag::multiValFromDisplay(text)
                                  : text;
    // Compared in stored form, so ending an edit without a change returns false and setObjectValue
    // leaves the owner's edited flag alone.
    if (value == e.value)
        return false;
    e.value = value;
    e.changed = true;
    return true;
}

std::string SNCEditTagsMetaHandler::objectValue(SNCEditTagsColumn column, size_t row) const
{
    switch (column) {
    case SNCEditTagsColumn::Name:
        return entryNameAt(row);
    case SNCEditTagsColumn::Value:
        return exportUserValue(row);
    default:
        return {};
    }
}

void SNCEditTagsMetaHandler::setObjectValue(const std::string& value, SNCEditTagsColumn column, size_t row)
{
    if (column == SNCEditTagsColumn::Value) {
        if (importUserValue(value, row))
            setOwnerEdited();
    } else if (column == SNCEditTagsColumn::Name) {
        if (renameEntry(row, value))
            setOwnerEdited();
    }
}

bool SNCEditTagsMetaHandler::shouldEdit(SNCEditTagsColumn column, size_t row) const
{
    if (row >= mEntries.size())
        return false;
    if (column == SNCEditTagsColumn::Value)
        return dataCell(column, row).editable;
    if (column == SNCEditTagsColumn::Name)
        return mEntries[row].name.empty() && !ownerReadOnly();
    return false;
}

SNCEditTagsCell SNCEditTagsMetaHandler::dataCell(SNCEditTagsColumn column, size_t row) const
{
    SNCEditTagsCell cell;
    if (row >= mEntries.size())
        return cell;
    const SNCEditTagsEntry& e = mEntries[row];
    const bool readOnly = ownerReadOnly();
    if (column == SNCEditTagsColumn::Name) {
        if (!e.name.empty() || readOnly) {
            cell.kind = SNCEditTagsCell::Kind::Text;
            return cell;
        }
        return chooseElemCell();
    }
    if (column != SNCEditTagsColumn::Value)
        return cell;
    const std::string lower = LowerAscii(e.name);
    // Genre brings its list along, while the autocompleting fields start with none: their items
    // arrive through the editor's setSuggestions. When read-only, both fall through to plain text
    // that can't be edited.
    if (!readOnly && lower == "genre") {
        cell.kind = SNCEditTagsCell::Kind::Combo;
        cell.editable = true;
        cell.items = SNGlobalOptions::standardGenres();
    } else if (!readOnly && entryAutoCompletes(row)) {
        cell.kind = SNCEditTagsCell::Kind::Combo;
        cell.editable = true;
    } else {
        cell.kind = SNCEditTagsCell::Kind::Text;
        cell.editable = !readOnly && !readOnlyFields().count(lower);
    }
    return cell;
}

SNCEditTagsCell SNCEditTagsMetaHandler::chooseElemCell() const
{
    SNCEditTagsCell cell;
    cell.kind = SNCEditTagsCell::Kind::Combo;
    cell.editable = true;
    for (const std::string& f : SNGlobalOptions::standardMetaFields()) {
        bool used = false;
        for (const SNCEditTagsEntry& e : mEntries)
            used = used || e.name == f;
        if (!used)
            cell.items.push_back(f);
    }
    return cell;
}

bool SNCEditTagsMetaHandler::entryAutoCompletes(size_t index) const
{
    if (index >= mEntries.size())
        return false;
    const std::string n = LowerAscii(mEntries[index].name);
    return n == "artist" || n == "album" || n == "composer" || n == "performer" || n == "album artist";
}

std::string SNCEditTagsMetaHandler::entryAutoCompleteCriteria(size_t index) const
{
    return LowerAscii(fieldAtIndex(index));
}

// Only an album lookup is narrowed, by the album artist row if there is one, else by the artist
// row.
std::optional<std::string> SNCEditTagsMetaHandler::entryAutoCompleteMatch(size_t index) const
{
    if (entryAutoCompleteCriteria(index) != "album")
        return std::nullopt;
    if (const std::string* v = findValue("album artist"))
        return *v;
    if (const std::string* v = findValue("artist"))
        return *v;
    return std::nullopt;
}

const std::set<std::string>& SNCEditTagsMetaHandler::readOnlyFields() const
{
    // Built on first use and then kept, in lower case to match the name dataCell looks up.
    if (!m_readOnlyFields) {
        m_readOnlyFields.emplace();
        for (const std::string& f : SNFixedFields::readOnlyFields())
            m_readOnlyFields->insert(LowerAscii(f));
    }
    return *m_readOnlyFields;
}

bool SNCEditTagsMetaHandler::ownerReadOnly() const
{
    // Without an owner the rows count as editable.
    return owner && owner->IDTagsReadOnly();
}

void SNCEditTagsMetaHandler::setOwnerEdited() const
{
    if (owner)
        owner->setEdited(true);
}

// Properties follow the same merge as tags, so one that differs between files shows the marker.
void SNCEditTagsInfoHandler::importState(const std::vector<SNCEditTagsIntermediateRef>& records)
{
    std::vector<SNTagRef> props;
    for (const auto& r : records)
        props.push_back(r->fileProps());
    m_content = SNCEditTagsEntry::makeEntries(props, SNFixedFields::infoFields());
}
