// The tag editor without its window: the rows merged from the files' tags,
// the metadata rows written back into the records (only what the user
// changed), the stepping through the files with its header lines, the row
// actions, and what goes to the server for suggestions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "idtags/edit/SNCEditTagsStd.h"
#include "idtags/tests/EditorTestSupport.h"
#include "idtags/editor/SNCEditTags.h"

namespace {

// A tag set from name/value pairs, in order.
SNTagRef Tags(const std::vector<std::pair<std::string, std::string>>& fields)
{
    // Repeated names are kept as separate entries in the order given, which the tests with two
    // COMMENT or two Zed fields depend on.
    auto t = std::make_shared<SNMutableTag>();
    for (const auto& [n, v] : fields)
        t->addTag(n, v);
    return t;
}

// Flattens each entry to "name=value", with a leading '*' for a fixed row, so that a single vector
// comparison checks order, spelling, value and the fixed flag together. A fixed Artist row holding
// A becomes "*Artist=A".
std::vector<std::string> Rows(const std::vector<SNCEditTagsEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(std::string(e.isFixedField ? "*" : "") + e.name + "=" + e.value);
    return out;
}

// The fields of a record's metadata as "name=value", in order.
std::vector<std::string> Fields(const SNTagRef& t)
{
    // Reads by index rather than by name, so duplicate fields and their order stay visible to the
    // comparison.
    std::vector<std::string> out;
    for (int64_t i = 0; i < t->tagCount(); ++i)
        out.push_back(t->tagNameAt(i) + "=" + t->tagValueAt(i));
    return out;
}

using idtest::CountingDelegate;

// The editor over files held in memory, named /m/1.flac ... /m/n.flac.
struct EditorOver {
    // Follows the start-up order the editor is driven with here: file infos into the context, the
    // context into the editor, the editor into the context as its main panel, and load() last,
    // when everything it reads is in place.
    explicit EditorOver(const std::vector<SNTagRef>& files, bool readOnly = false)
    {
        std::vector<SNMediaFileInfoRef> infos;
        std::vector<XURL> urls;
        for (size_t i = 0; i < files.size(); ++i) {
            urls.push_back(NSURLFromXStr(XStr(("/m/" + std::to_string(i + 1) + ".flac").c_str())));
            // The Bitrate property alternates between 0 and 1, so two or more files differ in it
            // and the properties table has something to merge.
            infos.push_back(SNMediaFileInfo::infoWithIDTag(files[i], Tags({{"Bitrate", std::to_string(i % 2)}}),
                                                           urls.back()));
        }
        // The delegate is created by its member initializer, which has run before this constructor
        // body starts, although it is declared further down.
        ctx = std::make_shared<SNCEditTagsCtx>(delegate, urls);
        ctx->setFileInfos(infos);
        editor = std::make_shared<SNCEditTags>();
        editor->setContext(ctx, readOnly);
        ctx->mainPanel = editor;
        editor->load();
    }
    // The metadata row of that field.
    size_t Row(const std::string& name) const
    {
        // Compares the exact spelling, so a merged field must be asked for by the name its row
        // shows. The index holds until rows are added or removed, which is why the tests look it
        // up again for each use.
        for (size_t i = 0; i < editor->metaHandler().entryCount(); ++i)
            if (editor->metaHandler().fieldAtIndex(i) == name)
                return i;
        // This records a failure without ending the test, so the caller goes on with npos as the
        // row.
        ADD_FAILURE() << "no row " << name;
        return SNCEditTags::npos;
    }
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    SNCEditTagsCtxRef ctx;
    std::shared_ptr<SNCEditTags> editor;
};

// Gives each test the default field list. Rows such as Album, Genre and Composer, which the tests
// look up without putting them into the files, come from that list.
class Editor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixed fields come from the profile's list: the default one.
        XRegistry::DeleteValue(L"Tag-CustomTags");
        XRegistry::DeleteValue(L"NoInternetForSN");
    }
    // As a member it is constructed before SetUp runs and destroyed after the test body, so the
    // deletions above and the settings a test makes fall within its lifetime.
    cztest::IsolatedEnv env;
};

}  // namespace

TEST_F(Editor, MakeEntriesMergesTheFilesFields)
{
    // The fixed names are passed in directly, so the expected rows do not depend on the profile's
    // list.
    const std::vector<std::string> fixed = {"Artist", "Title", "Genre"};
    struct Case {
        const char* what;
        std::vector<SNTagRef> files;
        // Expected rows in the form Rows() gives. The natural-order case would fail under a plain
        // byte sort, which puts "Track 10" and "Zed" before "alpha" and "track 9".
        std::vector<std::string> rows;
    } cases[] = {
        {"no files: the fixed rows, empty", {}, {"*Artist=", "*Title=", "*Genre="}},
        {"equal values and a field in one file only",
         {Tags({{"ARTIST", "A"}, {"Mood", "calm"}}), Tags({{"artist", "A"}})},
         {"*Artist=A", "*Title=", "*Genre=", "Mood=<different>"}},
        {"differing values; a field empty in every file stays empty",
         {Tags({{"Title", "x"}, {"Label", ""}}), Tags({{"Title", "y"}, {"Label", ""}})},
         {"*Artist=", "*Title=<different>", "*Genre=", "Label="}},
        {"one row per name in any case, named by the first spelling not all lower-case",
         {Tags({{"mood", "x"}}), Tags({{"MOOD", "x"}}), Tags({{"Mood", "x"}})},
         {"*Artist=", "*Title=", "*Genre=", "MOOD=x"}},
        {"other rows in natural order after the fixed ones; a later entry wins",
         {Tags({{"Track 10", "a"}, {"track 9", "b"}, {"Zed", "1"}, {"Zed", "2"}, {"alpha", "c"}})},
         {"*Artist=", "*Title=", "*Genre=", "alpha=c", "track 9=b", "Track 10=a", "Zed=2"}},
        {"several values are kept as one value with CR",
         {Tags({{"Artist", "A\rB"}}), Tags({{"Artist", "A\rB"}})},
         {"*Artist=A\rB", "*Title=", "*Genre="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A field missing from one file counts as a differing value: Mood is "calm" in the first
        // file and absent from the second, so its row shows the marker. Label is present but empty
        // in both files and stays empty.
        EXPECT_EQ(Rows(SNCEditTagsEntry::makeEntries(c.files, fixed)), c.rows);
    }
    EXPECT_EQ(SNCEditTagsEntry::mergeValues({}), "");
    // Values are compared with their case, unlike field names, which are merged across cases.
    EXPECT_EQ(SNCEditTagsEntry::mergeValues({"a", "A"}), "<different>");
    EXPECT_EQ(SNCEditTagsEntry::strDifferent(), "<different>");
}

TEST_F(Editor, OnlyChangedRowsAreWrittenIntoTheRecords)
{
    // Two entries of one field in a file, a name in another case and a
    // value that differs between the files: none of them touched.
    EditorOver e({Tags({{"Artist", "A"}, {"COMMENT", "one"}, {"COMMENT", "two"}, {"mood", "x"}, {"Title", "t1"}}),
                  Tags({{"Title", "t2"}, {"MOOD", "x"}})});
    SNCEditTagsMetaHandler& meta = e.editor->metaHandler();
    // The second file has no Artist, so the marker appears although just one value exists.
    EXPECT_EQ(meta.findEntry("Artist")->value, "<different>");
    // The lookup ignores case, and the row carries the first spelling that is not all lower-case,
    // here the second file's.
    EXPECT_EQ(meta.findEntry("mood")->name, "MOOD");
    e.editor->onTableCellEdited(e.Row("Album"), SNCEditTagsColumn::Value, "New");
    EXPECT_TRUE(e.editor->edited());
    // Brings the edited rows into the records that intermediateTags() returns. The stepping calls
    // do the same on their way to another file, as the test of switching files shows.
    e.editor->componentMergeState();
    const auto& r = e.editor->intermediateTags();
    // Both COMMENT entries, the lower-case "mood" and the file's own title survive, and the new
    // field goes to the end. Rewriting all rows would have put the marker into Title and merged
    // the two comments.
    EXPECT_EQ(Fields(r[0]->metadata()),
              (std::vector<std::string>{"Artist=A", "COMMENT=one", "COMMENT=two", "mood=x", "Title=t1", "Album=New"}));
    EXPECT_EQ(Fields(r[1]->metadata()), (std::vector<std::string>{"Title=t2", "MOOD=x", "Album=New"}));

    // Typing the marker back, or the value it had, changes nothing.
    EditorOver same({Tags({{"Title", "a"}}), Tags({{"Title", "b"}, {"Genre", "Pop"}})});
    // Title differs between the files and Genre is missing from the first, so both rows already
    // show the marker. Taking it as a real value would write the text "<different>" into the
    // files.
    same.editor->onTableCellEdited(same.Row("Title"), SNCEditTagsColumn::Value, "<different>");
    same.editor->onTableCellEdited(same.Row("Genre"), SNCEditTagsColumn::Value, "<different>");
    same.editor->componentMergeState();
    EXPECT_FALSE(same.editor->edited());
    EXPECT_EQ(Fields(same.editor->intermediateTags()[0]->metadata()), std::vector<std::string>{"Title=a"});
    EXPECT_EQ(Fields(same.editor->intermediateTags()[1]->metadata()),
              (std::vector<std::string>{"Title=b", "Genre=Pop"}));
}

// Follows one record through removal, re-adding and multi-value edits. The steps build on each
// other: the row count taken at the start and the list of removed names are checked again later
// on.
TEST_F(Editor, RowsRemovedClearedRenamedAndMultiValues)
{
    EditorOver e({Tags({{"Artist", "A"}, {"Mood", "x"}, {"Label", "L"}})});
    SNCEditTags& ed = *e.editor;
    SNCEditTagsMetaHandler& meta = ed.metaHandler();
    // A fixed row is only emptied; an empty fixed row stays as it is.
    const size_t rows = ed.numberOfRows();
    // The result is true although the row stays, so it tells that the request was accepted and not
    // that the table became shorter.
    EXPECT_TRUE(ed.tryRemoveRow(e.Row("Artist")));
    EXPECT_EQ(ed.numberOfRows(), rows);
    EXPECT_EQ(meta.findEntry("Artist")->value, "");
    // Resets the flag set by emptying Artist, so the next check sees just the effect of removing
    // the already empty Title.
    ed.setEdited(false);
    EXPECT_TRUE(ed.tryRemoveRow(e.Row("Title")));
    EXPECT_FALSE(ed.edited());
    // Other rows go; re-adding one in another case takes it off the removed list.
    EXPECT_TRUE(ed.tryRemoveRow(e.Row("Mood")));
    EXPECT_TRUE(ed.tryRemoveRow(e.Row("Label")));
    EXPECT_EQ(ed.numberOfRows(), rows - 2);
    // No row at all and the index one past the last row are both refused.
    EXPECT_FALSE(ed.tryRemoveRow(std::nullopt));
    EXPECT_FALSE(ed.tryRemoveRow(ed.numberOfRows()));
    ed.onMetaAdd();
    const size_t added = ed.numberOfRows() - 1;
    EXPECT_EQ(ed.objectValue(SNCEditTagsColumn::Name, added), "<edit>");
    EXPECT_TRUE(ed.shouldEditCell(SNCEditTagsColumn::Name, added));
    ed.onTableCellEdited(added, SNCEditTagsColumn::Name, "<edit>");
    EXPECT_EQ(meta.fieldAtIndex(added), "") << "the placeholder is never a name";
    // Naming the row "MOOD" cancels the earlier removal of "Mood", since the two are the same
    // field. The name is then fixed, and the following attempt to rename it has no effect.
    ed.onTableCellEdited(added, SNCEditTagsColumn::Name, "MOOD");
    ed.onTableCellEdited(added, SNCEditTagsColumn::Name, "Other");
    EXPECT_EQ(meta.fieldAtIndex(added), "MOOD") << "a named row keeps its name";
    EXPECT_FALSE(ed.shouldEditCell(SNCEditTagsColumn::Name, added));
    ed.onTableCellEdited(added, SNCEditTagsColumn::Value, "calm;sad");
    // Several values: "; " and ";" split, shown joined by "; ".
    ed.onTableCellEdited(e.Row("Composer"), SNCEditTagsColumn::Value, "C1; C2");
    // The typed "calm;sad" is stored with CR between the values and comes back with "; ",
    // whichever separator was typed.
    EXPECT_EQ(ed.objectValue(SNCEditTagsColumn::Value, added), "calm; sad");
    // Removed names are kept in lower case. Mood and Label were both removed, and re-adding MOOD
    // left "label" as the one entry.
    EXPECT_EQ(meta.removedNames(), std::set<std::string>{"label"});
    ed.componentMergeState();
    // The emptied Artist is dropped from the record and not written as an empty field. Label is
    // gone through the removed list, and the changed rows follow in table order, the fixed
    // Composer before the added MOOD.
    EXPECT_EQ(Fields(ed.intermediateTags()[0]->metadata()),
              (std::vector<std::string>{"Composer=C1\rC2", "MOOD=calm\rsad"}));

    // Picture rows come with the pictures' component: nothing past the
    // metadata rows can be removed or opened yet.
    EXPECT_EQ(ed.rowArtworkBase(), ed.rowMetaEnd());
    EXPECT_EQ(ed.rowArtworkEnd(), ed.numberOfRows());
    EXPECT_EQ(ed.validateMenuItem(SNCEditTags::MenuAction::ContextOpen, 0).title, "Edit");
    // The number of rows is one past the last valid index, so there is nothing to open.
    EXPECT_FALSE(ed.validateMenuItem(SNCEditTags::MenuAction::ContextOpen, ed.numberOfRows()).enabled);
    EXPECT_FALSE(ed.validateMenuItem(SNCEditTags::MenuAction::ContextRemove, std::nullopt).enabled);
    // Clear acts on the whole table and therefore needs no row, unlike the two context actions.
    EXPECT_TRUE(ed.validateMenuItem(SNCEditTags::MenuAction::Clear, std::nullopt).enabled);
}

TEST_F(Editor, PrototypeCellsSayHowValuesAreEdited)
{
    // The same record goes through both modes, so differences in the cells come from the read-only
    // flag alone.
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "editable");
        EditorOver e({Tags({{"Mood", "x"}})}, readOnly);
        SNCEditTags& ed = *e.editor;
        const SNCEditTagsCell genre = ed.dataCell(SNCEditTagsColumn::Value, e.Row("Genre"));
        const SNCEditTagsCell album = ed.dataCell(SNCEditTagsColumn::Value, e.Row("Album"));
        const SNCEditTagsCell mood = ed.dataCell(SNCEditTagsColumn::Value, e.Row("Mood"));
        EXPECT_EQ(genre.kind, readOnly ? SNCEditTagsCell::Kind::Text : SNCEditTagsCell::Kind::Combo);
        EXPECT_EQ(album.kind, readOnly ? SNCEditTagsCell::Kind::Text : SNCEditTagsCell::Kind::Combo);
        EXPECT_EQ(mood.kind, SNCEditTagsCell::Kind::Text);
        EXPECT_EQ(mood.editable, !readOnly);
        // Album has no list of proposals in either mode, even where its cell is a combo box; Genre
        // brings a long one.
        EXPECT_TRUE(album.items.empty());
        if (!readOnly) {
            EXPECT_GT(genre.items.size(), 100u);
            ed.onMetaAdd();
            // The name cell of the row just added is a chooser, since that row has no name yet.
            const SNCEditTagsCell chooser = ed.dataCell(SNCEditTagsColumn::Name, ed.numberOfRows() - 1);
            EXPECT_EQ(chooser.kind, SNCEditTagsCell::Kind::Combo);
            EXPECT_TRUE(std::find(chooser.items.begin(), chooser.items.end(), "Artist") == chooser.items.end())
                << "a field already shown is not offered";
            EXPECT_FALSE(chooser.items.empty());
        } else {
            ed.onMetaAdd();
            ed.onMetaClear();
            // Finding the Mood row here also proves that the clear before it did nothing, because
            // Row() reports a failure for a missing row.
            EXPECT_FALSE(ed.tryRemoveRow(e.Row("Mood")));
            EXPECT_FALSE(ed.edited()) << "a read-only editor changes nothing";
        }
    }
}

TEST_F(Editor, SteppingThroughTheFiles)
{
    // (files, steps from the combined view) -> 1-based file shown, 0 = all.
    struct Case {
        // The combined view lies between the last file and the first. With 3 files, one step back
        // from it shows file 3, and one step on from file 3 returns to it.
        size_t files;
        std::vector<int> steps;
        // With 150 files, -100 from the combined view counts back from 151 and shows 51; another
        // +100 would be 151, past the end, so the combined view returns. With 80 files the hundred
        // step is not available and acts as a single one: +100 shows file 1 and -100 shows file
        // 80.
        std::vector<size_t> shown;
    } cases[] = {
        {3, {1, 1, 1, 1}, {1, 2, 3, 0}},
        {3, {-1, -1, -1, -1}, {3, 2, 1, 0}},
        {150, {100, 100}, {100, 0}},
        {150, {-100, -100}, {51, 0}},
        {150, {-100, 100}, {51, 0}},
        {80, {100}, {1}},
        {80, {-100}, {80}},
        {1, {1, 1}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files");
        std::vector<SNTagRef> files;
        // Each file's title carries its number, so the Title row proves which record is on
        // display.
        for (size_t i = 0; i < c.files; ++i)
            files.push_back(Tags({{"Title", "t" + std::to_string(i + 1)}}));
        EditorOver e(files);
        SNCEditTags& ed = *e.editor;
        EXPECT_EQ(ed.hundredDeltaEnabled(), c.files > 100);
        for (size_t s = 0; s < c.steps.size(); ++s) {
            ed.editSingleDelta(c.steps[s]);
            // npos stands for the combined view and is mapped to the table's 0.
            const size_t shown = ed.singleEdit() == SNCEditTags::npos ? 0 : ed.singleEdit() + 1;
            EXPECT_EQ(shown, c.shown[s]) << "step " << s;
            if (shown) {
                EXPECT_EQ(ed.topLabel2(), "File " + std::to_string(shown) + " of " + std::to_string(c.files));
                EXPECT_EQ(ed.topLabel1(), "Editing: /m/" + std::to_string(shown) + ".flac");
                // A missing Title row becomes an empty string and fails the comparison, where
                // dereferencing the empty result would end the test run.
                EXPECT_EQ(ed.metaHandler().findValue("Title") ? *ed.metaHandler().findValue("Title") : "",
                          "t" + std::to_string(shown));
                // With a single file there is no separate combined view to return to, so the
                // button stays disabled even in single-file mode.
                EXPECT_EQ(ed.showAllEnabled(), c.files > 1);
            } else if (c.files > 1) {
                EXPECT_EQ(ed.topLabel1(), "Editing Combined Tags From " + std::to_string(c.files) + " files");
                EXPECT_EQ(ed.topLabel2(), "All Files");
                EXPECT_FALSE(ed.showAllEnabled());
            } else {
                // The combined view of one file is labelled as that file.
                EXPECT_EQ(ed.topLabel2(), "File 1 of 1");
            }
        }
    }
}

// Two files are edited in turn from the combined and the single view. Each change of view has to
// bring the pending edits into the right records before the rows are rebuilt.
TEST_F(Editor, SwitchingFilesKeepsEditsAndSelection)
{
    EditorOver e({Tags({{"Title", "a"}, {"Mood", "x"}}), Tags({{"Title", "b"}})});
    SNCEditTags& ed = *e.editor;
    // An edit in the combined view reaches every file; one in a single
    // file only that file.
    ed.onTableCellEdited(e.Row("Album"), SNCEditTagsColumn::Value, "Both");
    // The selection is kept by field name and not by row number, so it can follow a field whose
    // row moves, and it loses a field the next file does not have.
    ed.setSelectedMetaFields({"Album", "Mood"});
    ed.onEditSingleNext();
    EXPECT_EQ(ed.selectedMetaFields(), (std::set<std::string>{"Album", "Mood"}));
    EXPECT_EQ(*ed.metaHandler().findValue("Album"), "Both");
    ed.onTableCellEdited(e.Row("Title"), SNCEditTagsColumn::Value, "A");
    // Leaving the first file stores its new title in that record alone; the second file still
    // shows "b".
    ed.onEditSingleNext();
    EXPECT_EQ(ed.selectedMetaFields(), std::set<std::string>{"Album"}) << "the second file has no Mood";
    EXPECT_EQ(*ed.metaHandler().findValue("Title"), "b");
    ed.onEditSingleShowAll();
    EXPECT_EQ(*ed.metaHandler().findValue("Title"), "<different>");
    // A changed field is taken out and appended, which is why Title, first in the original file,
    // now stands last after Mood and Album.
    EXPECT_EQ(Fields(ed.intermediateTags()[0]->metadata()),
              (std::vector<std::string>{"Mood=x", "Album=Both", "Title=A"}));
    EXPECT_EQ(Fields(ed.intermediateTags()[1]->metadata()), (std::vector<std::string>{"Title=b", "Album=Both"}));

    // Clearing in single-file mode clears every file.
    ed.onEditSingleNext();
    ed.onMetaClear();
    // Rebuilding the combined view must not bring back the fields of the file that was not on
    // display when the table was cleared.
    ed.onEditSingleShowAll();
    for (const auto& r : ed.intermediateTags())
        EXPECT_EQ(r->metadata()->tagCount(), 0);

    // The properties table merges as the tags do.
    ASSERT_EQ(ed.infoHandler().content().size(), 1u);
    // Bitrate is 0 for the first file and 1 for the second. The size is asserted first because
    // indexing an empty list would be undefined.
    EXPECT_EQ(ed.infoHandler().content()[0].value, "<different>");
}

TEST_F(Editor, OkAndApplyWriteOnlyWhenEdited)
{
    EditorOver e({Tags({{"Title", "a"}}), Tags({{"Title", "b"}})});
    e.editor->onApply();
    e.editor->onOK();
    // The delegate counts the write sessions asked for, so zero proves that neither button reached
    // the files.
    EXPECT_EQ(e.delegate->sessions, 0) << "nothing edited: nothing written";
    e.editor->onTableCellEdited(e.Row("Title"), SNCEditTagsColumn::Value, "c");
    e.editor->onApply();
    // One session is requested for each of the two files. The delegate returns null for both,
    // which the editor takes as a failed write and therefore keeps its edited flag.
    EXPECT_EQ(e.delegate->sessions, 2);
    EXPECT_TRUE(e.editor->edited()) << "the files could not be written";
    // After the failed write the typed "c" is gone from the rows, and the files' own titles "a"
    // and "b" merge to the marker again.
    EXPECT_EQ(*e.editor->metaHandler().findValue("Title"), "<different>") << "the values read from the files again";
}

TEST_F(Editor, SuggestionTextIsOneShortLine)
{
    // Line breaks are removed so that typed text cannot start a line of its own. The limit counts
    // characters and not bytes: one 'x' less than the limit plus two "é" keeps exactly one whole
    // "é".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Abba", "Abba"},
        {"A\r\nCZACTION:Evil\n", "ACZACTION:Evil"},
        {std::string(300, 'x'), std::string(SNCEditTags::kMaxSuggestionChars, 'x')},
        {std::string(SNCEditTags::kMaxSuggestionChars - 1, 'x') + "\xc3\xa9\xc3\xa9",
         std::string(SNCEditTags::kMaxSuggestionChars - 1, 'x') + "\xc3\xa9"},
        {"\r\n", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SNCEditTags::suggestionQuery(c.in), c.out) << c.in;

    // "NoInternetForSN" set: no request at all.
    EditorOver e({Tags({{"Artist", "A"}})});
    XRegistry::SetDWORD(1, L"NoInternetForSN");
    e.editor->controlTextDidChange(e.Row("Artist"), "Ab");
    EXPECT_EQ(e.editor->suggestionRequests(), 0);
    // The setting has to go before the next checks, or it would hide whether the row and length
    // conditions hold back the request.
    XRegistry::DeleteValue(L"NoInternetForSN");
    // Only rows that take suggestions, from two characters on.
    e.editor->controlTextDidChange(e.Row("Title"), "Abc");
    // This is one character in two bytes, so a length taken in bytes would wrongly reach the
    // minimum of two.
    e.editor->controlTextDidChange(e.Row("Artist"), "\xc3\xa9");
    EXPECT_EQ(e.editor->suggestionRequests(), 0);
}
