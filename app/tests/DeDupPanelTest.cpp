// The de-dup module in offscreen windows over a real library: a
// byte-identical pair, the same audio as FLAC and MP3, unrelated tracks;
// from the launcher's tile through the scan with fingerprints and "Finding
// Duplicates" to the sections of the list, a group hidden across a rerun,
// one file deleted to the Trash on disk, the mass delete and the options
// panel with the exported list.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>

#include <sys/stat.h>

#include "app/dedup/DeDupConfig.h"
#include "app/dedup/DeDupMassDelete.h"
#include "app/dedup/DeDupView.h"
#include "app/launcher/ModuleLaunch.h"
#include "app/launcher/SNLauncherBase.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "library/watch/WatchedFolderList.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/player/CZPlayerView.h"
#include "verify/dedup/tests/DeDupTestSupport.h"

using namespace czuitest;

namespace {

std::string Q(const std::string& s)
{
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

std::string Kinds(CZDeDupList& list)
{
    std::string s;
    for (const CZDeDupRow& r : list.rows())
        s += r.kind == CZDeDupRow::Kind::Title ? (r.title == "Certain Matches" ? 'C' : 'P')
                                               : r.kind == CZDeDupRow::Kind::Entry ? 'e' : '|';
    return s;
}

class DeDupPanel : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        for (const wchar_t* name : {L"DeDup-NoRecyle", L"DeDup-NoConfirmFileDelete", L"DeDup-DeleteUserFolder"})
            XRegistry::DeleteValue(name);
        music = dir.path + "/home/music/";
        ASSERT_TRUE(Shell("mkdir -p " + Q(music + "a") + " " + Q(music + "b") + " " + Q(music + "c")));
        // A recording as a byte-identical pair of FLAC files and as MP3;
        // two unrelated recordings (long enough to be fingerprinted).
        cztest::WriteFile(dir.path + "/melody.py", duptest::kMelody);
        const auto melody = [&](int seed, int seconds, const std::string& wav) {
            return Shell("/usr/bin/python3 " + Q(dir.path + "/melody.py") + " " + std::to_string(seed) + " " +
                         std::to_string(seconds) + " " + Q(wav));
        };
        const std::string wav = dir.path + "/same.wav";
        ASSERT_TRUE(melody(1, 30, wav));
        ASSERT_TRUE(Shell("flac -s -f -o " + Q(music + "a/song.flac") + " " + Q(wav) +
                          " && metaflac --set-tag=ARTIST=Ann --set-tag=TITLE=Song --set-tag=ALBUM=Blue " +
                          Q(music + "a/song.flac")));
        ASSERT_TRUE(Shell("cp -p " + Q(music + "a/song.flac") + " " + Q(music + "b/song.flac")));
        ASSERT_TRUE(Shell("lame --quiet -b 192 --ta Ann --tt Song --tl Blue " + Q(wav) + " " + Q(music + "c/song.mp3")));
        ASSERT_TRUE(melody(2, 29, dir.path + "/two.wav"));
        ASSERT_TRUE(melody(3, 31, dir.path + "/three.wav"));
        ASSERT_TRUE(Shell("flac -s -f -o " + Q(music + "c/other.flac") + " " + Q(dir.path + "/two.wav") +
                          " && flac -s -f -o " + Q(music + "c/third.flac") + " " + Q(dir.path + "/three.wav")));
        WatchedFolderList list(false);
        XStrList folders;
        folders.Add(PathFromBytes(music.c_str()));
        list.SetFolders(folders);
        setenv("XDG_DATA_HOME", (dir.path + "/data").c_str(), 1);
    }
    void TearDown() override
    {
        czui::SetDesktop(&Desktop());
        unsetenv("XDG_DATA_HOME");
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
    }
    std::shared_ptr<CZDeDupView> Open(const std::shared_ptr<SNCPanelHostBase>& host)
    {
        Click(Find<SNLauncherApp>("tile2", HostWindow(host)));
        return WaitForPanel<CZDeDupView>(host, 120000);
    }

    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    cztest::EnvScope home{"HOME", dir.path + "/home"};
    std::string music;
    czui::FreedesktopDesktop freedesktop;
};

}  // namespace

TEST_F(DeDupPanel, FromTheLauncherToTheListPlayAndHide)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = Open(host);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Cadenzio - De-Dup");
    EXPECT_EQ(host->sizeClass(), "Cadenzio De-Dup");
    // The pair and the MP3 of the same recording make one group, a
    // possible match (the MP3 is not the same length); the unrelated
    // tracks stay out.
    EXPECT_EQ(Kinds(view->list()), "Peee");
    EXPECT_EQ(view->topLabel()->text().toStdString(), "Your Library Contains 3 Duplicates");
    EXPECT_TRUE(view->massDeleteButton()->isEnabled());
    Screenshot(window, "duplicates");

    // Play opens the player on the group.
    view->selectRow(1);
    Click(Find<QPushButton>("deDupPlay", window));
    auto player = WaitForPanel<CZPlayerView>(host);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->playlistPosition(), 0u);
    EXPECT_GE(player->playlist().size(), 2u);
    host->setCurrentPanel(view);

    // Hiding the group takes it out now and in the next search.
    view->onHide(1);
    EXPECT_EQ(Kinds(view->list()), "P");
    LaunchDeDup2(host);
    auto again = WaitForPanel<CZDeDupView>(host, 120000);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return again != view; }));
    EXPECT_EQ(Kinds(again->list()), "");
    EXPECT_EQ(again->topLabel()->text().toStdString(), "Your Library Contains no Duplicates");

    // Forgetting the hidden groups asks first; "Cancel" keeps them.
    Click(Find<QPushButton>("deDupOptions", window));
    auto config = WaitForPanel<CZDeDupConfig>(host);
    ASSERT_NE(config, nullptr);
    ASSERT_TRUE(config->resetHiddenButton()->isEnabled());
    Alerts().AnswerWith("Cancel");
    Click(config->resetHiddenButton());
    ProcessEvents();
    EXPECT_TRUE(cztest::Exists(DeDupHiddenListPath()));
    Alerts().AnswerWith("Show Again");
    Click(config->resetHiddenButton());
    ProcessEvents();
    EXPECT_FALSE(cztest::Exists(DeDupHiddenListPath()));
    EXPECT_FALSE(config->resetHiddenButton()->isEnabled());
    Click(Find<QPushButton>("okButton", window));
    ASSERT_TRUE(WaitUntil([&] {
        auto v = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
        return v && v != again;
    }, 120000));
    EXPECT_EQ(Kinds(std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel())->list()), "Peee");
}

// 20,000 groups are listed and scrolled without a stall (the harness fails
// a turn of the loop that takes too long).
TEST_F(DeDupPanel, TwentyThousandGroupsScroll)
{
    auto engine = std::make_shared<clDeDupCommon>();
    for (uint32_t g = 0; g < 20000; ++g) {
        STADupGroup* group = duptest::AddGroup(*engine);
        for (int e = 0; e < 2; ++e) {
            const std::wstring path = L"/music/" + std::to_wstring(g) + L"/" + std::to_wstring(e) + L".flac";
            duptest::AddEntry(*group, path, {{L"aRtist", L"Artist " + std::to_wstring(g % 97)},
                                             {L"title", L"Title " + std::to_wstring(g)}})
                ->FingerPrint = duptest::Print(g);
        }
    }
    // The rows are built as the search's task builds them, off the loop.
    CZDeDupList list(engine);
    list.build();
    auto host = CZPanelHost::newWindow();
    std::shared_ptr<CZDeDupView> view;
    // The panel is made as the search's completion makes it: inside a turn
    // of the loop.
    QMetaObject::invokeMethod(HostWindow(host), [&] {
        view = CZDeDupView::create(std::move(list));
        host->setCurrentPanel(view);
    }, Qt::QueuedConnection);
    ASSERT_TRUE(WaitUntil([&] { return view != nullptr; }));
    EXPECT_EQ(view->list().count(), 1u + 20000u * 3u - 1u);
    Focus(view->table());
    PressKey(view->table(), Qt::Key_End, Qt::ControlModifier);
    ProcessEvents();
    PressKey(view->table(), Qt::Key_PageUp);
    ProcessEvents();
    EXPECT_GT(view->selectedRow(), 50000);
}

TEST_F(DeDupPanel, SingleDeleteOptionsAndMassDelete)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = Open(host);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(Kinds(view->list()), "Peee");

    // One file to the real Trash, asked first.
    czui::SetDesktop(&freedesktop);
    view->selectRow(2);
    const std::string second = view->list().texts(2).path;
    const std::string trashed = dir.path + "/data/Trash/files/" + second.substr(second.rfind('/') + 1);
    Alerts().AnswerWith("Yes");
    PressKey(view->table(), Qt::Key_Delete);
    ASSERT_TRUE(WaitUntil([&] { return view->list().texts(2).deleted; }));
    EXPECT_FALSE(cztest::Exists(second));
    EXPECT_TRUE(cztest::Exists(trashed));
    EXPECT_EQ(Find<QPushButton>("deDupDelete", window)->text().toStdString(), "Deleted");
    czui::SetDesktop(&Desktop());

    // The options: the Trash and the question by default; the export.
    Click(Find<QPushButton>("deDupOptions", window));
    auto config = WaitForPanel<CZDeDupConfig>(host);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->deleteOptions()->currentIndex(), 0);
    EXPECT_TRUE(config->confirmDeletion()->isChecked());
    const std::string exported = dir.path + "/list.txt";
    FilePanels().AnswerSave(exported);
    Click(Find<QPushButton>("deDupExport", window));
    ASSERT_TRUE(WaitUntil([&] { return cztest::Exists(exported); }));
    // One line per group, its paths in the group's order between tabs.
    std::string expected;
    const auto& groups = view->list().data()->Groups;
    for (int64_t g = 0; g < groups.Count(); ++g) {
        const STADupGroup* group = groups.GetAt(g);
        if (g)
            expected += "\r\n";
        for (int64_t o = 0; o < group->Order.Count(); ++o)
            expected += (o ? "\t" : "") + std::string(group->EntryAt(int64_t(group->Order.Items[o]))->Path.UTF8());
    }
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(Shell("iconv -f UTF-16 -t UTF-8 " + Q(exported) + " > " + Q(exported + ".utf8")));
    EXPECT_EQ(cztest::ReadFile(exported + ".utf8"), expected);
    EXPECT_EQ(cztest::ReadFile(exported).substr(0, 2), "\xff\xfe");
    Screenshot(window, "options");
    // Back with a fresh search, the options stored.
    config->confirmDeletion()->setChecked(false);
    Click(Find<QPushButton>("okButton", window));
    view = WaitForPanel<CZDeDupView>(host, 120000);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(XRegistry::GetDWORD(L"DeDup-NoConfirmFileDelete"), 1u);

    Click(Find<QPushButton>("deDupMassDelete", window));
    auto mass = WaitForPanel<CZDeDupMassDelete>(host);
    ASSERT_NE(mass, nullptr);
    // Only possible matches here: none until they are asked for, and then
    // unchecked.
    EXPECT_EQ(mass->candidates().count(), 0u);
    EXPECT_EQ(mass->countLabel()->text().toStdString(), "No files selected");
    EXPECT_FALSE(mass->deleteButton()->isEnabled());
    Click(Find<QRadioButton>("deDupShowPossible", window));
    ASSERT_EQ(mass->candidates().count(), 1u);
    EXPECT_EQ(mass->countLabel()->text().toStdString(), "No files selected");
    mass->table()->model()->setData(mass->table()->model()->index(0, 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(mass->countLabel()->text().toStdString(), "Deleting 1 file");
    Screenshot(window, "mass-delete");
    const std::string doomed = mass->candidates().rowPaths(0).first;
    const std::string kept = mass->candidates().rowPaths(0).second;
    ASSERT_FALSE(doomed.empty());
    // "No" deletes nothing.
    Alerts().AnswerWith("No");
    Click(mass->deleteButton());
    ProcessEvents();
    EXPECT_TRUE(cztest::Exists(doomed));
    EXPECT_EQ(host->currentPanel(), mass);
    // Permanently, then a new search without the pair.
    XRegistry::SetDWORD(1, L"DeDup-NoRecyle");
    Alerts().AnswerWith("Yes");
    Click(mass->deleteButton());
    ASSERT_TRUE(WaitUntil([&] {
        auto v = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
        return v && v != view;
    }, 120000));
    EXPECT_FALSE(cztest::Exists(doomed));
    EXPECT_TRUE(cztest::Exists(kept));
}
