// The de-dup module's logic without a window: the rows of the duplicates
// list with their sections, separators and headline, hiding a group for
// good, the deleter a single deletion gets, the mass delete's candidates
// and the deletion task against real files.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "app/dedup/DeDupList.h"
#include "app/dedup/DeDupMassDeleteList.h"
#include "app/dedup/DeDupSettings.h"
#include "base/process/XEvent.h"
#include "base/settings/XRegistry.h"
#include "ui/files/CZFileDeleter.h"
#include "ui/qt/harness/UiHarness.h"
#include "app/tests/DeDupTestEngine.h"

using namespace duptest;
using deduptest::GroupSpec;
using deduptest::MakeEngine;
using Kind = CZDeDupRow::Kind;

namespace {

std::string KindsOf(const CZDeDupList& list)
{
    std::string s;
    for (const CZDeDupRow& r : list.rows())
        s += r.kind == Kind::Title ? (r.title == "Certain Matches" ? 'C' : 'P')
                                   : r.kind == Kind::Entry ? 'e' : '|';
    return s;
}

class DeDupLogic : public czuitest::UiTest {
protected:
    Profile profile;
};

}  // namespace

// Sections, separators between groups and the headline.
TEST_F(DeDupLogic, RowsSectionsAndHeadline)
{
    struct Case {
        const char* name;
        std::vector<GroupSpec> groups;
        const char* kinds;
        const char* headline;
        bool canMassDelete;
    };
    const std::vector<Case> cases = {
        {"none", {}, "", "Your Library Contains no Duplicates", false},
        {"only possible", {{{"/m/a1", "/m/a2"}, false}}, "Pee", "Your Library Contains 2 Duplicates", true},
        {"both",
         {{{"/m/a1", "/m/a2"}, true}, {{"/m/b1", "/m/b2", "/m/b3"}, true}, {{"/m/c1", "/m/c2"}, false}},
         "Cee|eee|Pee",
         "Your Library Contains 7 Duplicates",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZDeDupList list(MakeEngine(c.groups));
        list.build();
        EXPECT_EQ(KindsOf(list), c.kinds);
        EXPECT_EQ(list.topLabel(), c.headline);
        EXPECT_EQ(list.canMassDelete(), c.canMassDelete);
    }
}

TEST_F(DeDupLogic, GroupRangesAndTexts)
{
    CZDeDupList list(MakeEngine({{{"/m/a1", "/m/a2"}}, {{"/m/b1", "/m/b2", "/m/b3", "/m/b4"}}}));
    list.build();
    ASSERT_EQ(KindsOf(list), "Cee|eeee");
    EXPECT_TRUE(list.isFirstInGroup(1));
    EXPECT_FALSE(list.isFirstInGroup(2));
    EXPECT_TRUE(list.isFirstInGroup(4));
    EXPECT_FALSE(list.isFirstInGroup(3));  // the separator
    const uint32_t g = list.rows()[6].entry.groupID;
    EXPECT_EQ(list.rangeOfGroup(g, 6), std::make_pair(size_t(4), size_t(4)));
    const CZDeDupRowTexts t = list.texts(1);
    EXPECT_EQ(t.artistTitle, "Artist - /m/a1");
    EXPECT_EQ(t.info, t.quality + ", 1:30");
    EXPECT_FALSE(t.deleted);
    list.markDeleted(1);
    EXPECT_TRUE(list.texts(1).deleted);
}

// Hiding takes the group's rows and one separator out, and the next search
// (a new engine reading the saved list) no longer shows the group.
TEST_F(DeDupLogic, HiddenGroupStaysHidden)
{
    const std::vector<GroupSpec> groups = {{{"/m/a1", "/m/a2"}}, {{"/m/b1", "/m/b2"}}, {{"/m/c1", "/m/c2"}}};
    {
        CZDeDupList list(MakeEngine(groups));
        list.build();
        ASSERT_EQ(KindsOf(list), "Cee|ee|ee");
        const auto removed = list.hideGroupAt(4);  // the middle group
        EXPECT_EQ(removed, std::make_pair(size_t(3), size_t(3)));
        EXPECT_EQ(KindsOf(list), "Cee|ee");
        const auto first = list.hideGroupAt(1);  // the first: the separator after it goes
        EXPECT_EQ(first, std::make_pair(size_t(1), size_t(3)));
        EXPECT_EQ(KindsOf(list), "Cee");
    }
    EXPECT_TRUE(cztest::Exists(DeDupHiddenListPath()));
    auto again = MakeEngine(groups);
    again->HiddenGroups.Load(XStr(DeDupHiddenListPath().c_str(), true).p);
    CZDeDupList list(again);
    list.build();
    EXPECT_EQ(KindsOf(list), "Cee");
    EXPECT_EQ(list.topLabel(), "Your Library Contains 2 Duplicates");
}

// The deleter of one file: skipping the question spares only the Trash's;
// a permanent deletion is asked for even then, and "No" keeps the file.
TEST_F(DeDupLogic, SingleDeleteNeverPermanentWithoutConfirmation)
{
    const std::string file = profile.Music() + "x.flac";
    MakeFile(file);
    CZDeDupSettings s;
    s.confirmDeletion = false;
    s.deleteOption = 1;
    auto deleter = MakeDeDupDeleter(s, file);
    EXPECT_FALSE(deleter->recycle);
    czuitest::Alerts().AnswerWith("No");
    bool done = false;
    deleter->beginWithWindow(nullptr, [&] { done = true; });
    czuitest::ProcessEvents();
    EXPECT_FALSE(done);
    EXPECT_TRUE(cztest::Exists(file));
    ASSERT_EQ(czuitest::Alerts().shown.size(), 1u);
    EXPECT_TRUE(czuitest::Alerts().shown[0].suppressionTitle.empty()) << "no box skips a permanent deletion's question";

    s.deleteOption = 0;
    auto trash = MakeDeDupDeleter(s, file);
    EXPECT_TRUE(trash->recycle);
    EXPECT_FALSE(trash->prompt);
    s.deleteOption = 2;
    s.deleteUserFolder = profile.Music();
    EXPECT_EQ(MakeDeDupDeleter(s, file)->folderMoveTo, profile.Music());

    // The skip box ticked on the Trash question is remembered.
    trash->prompt = false;
    RememberSkipConfirmation(*trash, true);
    EXPECT_FALSE(CZDeDupSettings::Load().confirmDeletion);
}

TEST_F(DeDupLogic, SettingsRoundTripAndFolderRefusal)
{
    CZDeDupSettings empty = CZDeDupSettings::Load();
    EXPECT_EQ(empty.deleteOption, 0u);
    EXPECT_TRUE(empty.confirmDeletion);
    const std::string folder = profile.dir.path + "/bin";
    mkdir(folder.c_str(), 0755);
    CZDeDupSettings s{2, false, folder};
    s.Commit();
    const CZDeDupSettings back = CZDeDupSettings::Load();
    EXPECT_EQ(back.deleteOption, 2u);
    EXPECT_FALSE(back.confirmDeletion);
    EXPECT_EQ(back.deleteUserFolder, folder);
    EXPECT_TRUE(back.Usable());

    const std::string readOnly = profile.dir.path + "/ro";
    mkdir(readOnly.c_str(), 0755);
    deduptest::ReadOnlyFolder hold(readOnly);
    std::vector<std::string> refused = {std::string(), profile.dir.path + "/missing", profile.Music() + "x", readOnly};
    MakeFile(refused[2]);  // a file, not a folder
    if (!hold.held())
        deduptest::SkipRow("read-only folder");
    for (const std::string& bad : refused) {
        if (bad == readOnly && !hold.held())
            continue;
        SCOPED_TRACE(bad);
        std::string reason;
        EXPECT_FALSE((CZDeDupSettings{2, true, bad}.Usable(&reason)));
        EXPECT_FALSE(reason.empty());
    }
    EXPECT_FALSE((CZDeDupSettings{7, true, ""}.Usable()));
}

// Candidates: the kept copy is never offered, deleted files neither; alike
// groups only on request, and then unchecked.
TEST_F(DeDupLogic, MassDeleteCandidates)
{
    auto engine = MakeEngine({{{"/m/a10", "/m/a2", "/m/a9"}}, {{"/m/b1", "/m/b2"}, false}});
    engine->Groups.GetAt(0)->IsIdentical = true;
    engine->Groups.GetAt(0)->EntryAt(2)->Deleted = true;
    CZDeDupCandidates c(engine);
    c.load();
    ASSERT_EQ(c.count(), 1u);
    EXPECT_EQ(c.item(0), (CZDeDupEntryData{0, 1}));
    EXPECT_EQ(c.countText(), "Deleting 1 file");
    c.setChecked(0, false);
    EXPECT_EQ(c.countText(), "No files selected");
    EXPECT_FALSE(c.canMassDelete());

    engine->Groups.GetAt(0)->EntryAt(2)->Deleted = false;
    c.showPossibleMatches = true;
    c.load();
    ASSERT_EQ(c.count(), 3u);
    // Natural order of the paths: a2 before a9.
    EXPECT_EQ(c.item(0), (CZDeDupEntryData{0, 1}));
    EXPECT_EQ(c.item(1), (CZDeDupEntryData{0, 2}));
    EXPECT_EQ(c.item(2), (CZDeDupEntryData{1, 1}));
    EXPECT_TRUE(c.isChecked(0));
    EXPECT_TRUE(c.isChecked(1));
    EXPECT_FALSE(c.isChecked(2));
    EXPECT_EQ(c.countText(), "Deleting 2 files");
    EXPECT_EQ(c.rowTexts(0).size(), 12u);
}

// The deletion task on real files: option × cancel × vanished file ×
// read-only folder × a volume without a Trash.
TEST_F(DeDupLogic, MassDeleteTable)
{
    struct Case {
        const char* name;
        uint32_t option;
        bool cancelAfterFirst;
        bool vanish;         // the second candidate is gone before the task
        bool readOnlyTarget; // option 2 into a folder that cannot be written
        bool noTrash;        // the second candidate's volume has no Trash
        std::vector<bool> gone;  // per candidate
        size_t failed;
    };
    const std::vector<Case> cases = {
        {"trash", 0, false, false, false, false, {true, true, true}, 0},
        {"permanent", 1, false, false, false, false, {true, true, true}, 0},
        {"folder", 2, false, false, false, false, {true, true, true}, 0},
        {"cancelled", 1, true, false, false, false, {true, false, false}, 0},
        {"vanished", 1, false, true, false, false, {true, true, true}, 1},
        {"read-only folder", 2, false, false, true, false, {false, false, false}, 3},
        {"no trash", 0, false, false, false, true, {true, false, true}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = profile.Music() + std::to_string(n++) + "/";
        std::vector<std::string> keep = {base + "k1.flac", base + "k2.flac"};
        std::vector<std::string> extra = {base + "d1.mp3", base + "d2.mp3", base + "d3.mp3"};
        for (const auto& f : keep)
            MakeFile(f, "kept " + f);
        for (const auto& f : extra)
            MakeFile(f, "copy " + f);
        auto engine = MakeEngine({{{keep[0], extra[0], extra[1]}}, {{keep[1], extra[2]}}});
        const std::string target = base + "bin";
        mkdir(target.c_str(), 0755);
        std::optional<deduptest::ReadOnlyFolder> readOnly;
        if (c.readOnlyTarget) {
            readOnly.emplace(target);
            if (!readOnly->held()) {
                deduptest::SkipRow(c.name);
                continue;
            }
        }
        if (c.vanish)
            unlink(extra[1].c_str());
        auto& desktop = czuitest::Desktop();
        {
            std::lock_guard<std::mutex> lock(desktop.mutex);
            desktop.trashResults.clear();
            desktop.trashed.clear();
            if (c.noTrash)
                desktop.trashResults[extra[1]] = czplatform::TrashStatus::NoTrash;
        }
        const std::vector<CZDeDupEntryData> items = {{0, 1}, {0, 2}, {1, 1}};
        XEvent cancel;
        cancel.Create();
        int lastProgress = -1;
        const CZDeDupSettings settings{c.option, true, target};
        const auto result = RunDeDupMassDelete(*engine, items, settings, cancel, [&](int p) {
            lastProgress = p;
            // Set while the first file is on its way: it still goes, the
            // rest stays.
            if (c.cancelAfterFirst && p == 0)
                cancel.Set();
        });
        // The fake Trash records instead of moving: what it took counts as gone.
        std::vector<std::string> trashed;
        {
            std::lock_guard<std::mutex> lock(desktop.mutex);
            trashed = desktop.trashed;
        }
        for (size_t i = 0; i < extra.size(); ++i) {
            SCOPED_TRACE(extra[i]);
            const bool inTrash = c.option == 0 && std::count(trashed.begin(), trashed.end(), extra[i]) &&
                                 !(c.noTrash && i == 1);
            const bool gone = !cztest::Exists(extra[i]) || inTrash;
            EXPECT_EQ(gone, c.gone[i]);
        }
        for (const auto& f : keep)
            EXPECT_TRUE(cztest::Exists(f));
        EXPECT_EQ(result.failed.size(), c.failed);
        EXPECT_EQ(result.cancelled, c.cancelAfterFirst);
        if (c.cancelAfterFirst) {
            EXPECT_EQ(result.notAttempted, 2u);
            EXPECT_NE(DescribeMassDelete(result).find("left when the task was cancelled"), std::string::npos);
        }
        if (c.option == 2 && !c.readOnlyTarget)
            EXPECT_TRUE(cztest::Exists(target + "/d1.mp3"));
        if (!c.cancelAfterFirst && result.refusal.empty())
            EXPECT_EQ(lastProgress, 100);
    }
}

// The first file of every group stays even when a caller asks for it.
TEST_F(DeDupLogic, MassDeleteNeverTakesTheKeptCopy)
{
    const std::string keep = profile.Music() + "k.flac", extra = profile.Music() + "d.mp3";
    MakeFile(keep);
    MakeFile(extra, "other");
    auto engine = MakeEngine({{{keep, extra}}});
    XEvent cancel;
    cancel.Create();
    const auto result = RunDeDupMassDelete(*engine, {{0, 0}, {0, 1}}, CZDeDupSettings{1, true, ""}, cancel, {});
    EXPECT_TRUE(cztest::Exists(keep));
    EXPECT_FALSE(cztest::Exists(extra));
    EXPECT_EQ(result.failed, std::vector<std::string>{keep});
}
