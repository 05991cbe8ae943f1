// The de-dup module in offscreen windows over a real library: a
// byte-identical pair, the same audio as FLAC and MP3, unrelated tracks;
// from the launcher's tile through the scan with fingerprints and "Finding
// Duplicates" to the sections of the list, a group hidden across a rerun,
// one file deleted to the Trash on disk, the mass delete and the options
// panel with the exported list; a file named in Latin-1 played and shown.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QToolButton>

#include <dirent.h>
#include <sys/stat.h>

#include <condition_variable>
#include <optional>
#include <mutex>

#include "app/dedup/DeDupConfig.h"
#include "app/dedup/DeDupMassDelete.h"
#include "app/dedup/DeDupView.h"
#include "app/launcher/ModuleLaunch.h"
#include "app/launcher/SNLauncherBase.h"
#include "app/tests/DeDupTestEngine.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "library/tests/WatchTestSupport.h"
#include "platform/audio/tests/AudioTestSinks.h"
#include "platform/ui/UiDesktop.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/player/CZPlayerView.h"
#include "verify/dedup/tests/DeDupTestSupport.h"

using namespace czuitest;

namespace {

using cztest::Q;
using cztest::Shell;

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
        cztest::WatchOnly(music);
        setenv("XDG_DATA_HOME", (dir.path + "/data").c_str(), 1);
    }
    void TearDown() override
    {
        czui::SetDesktop(&Desktop());
        unsetenv("XDG_DATA_HOME");
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
    }
    // The list from the launcher, held as the program holds it.
    HostHeld<CZDeDupView> Open(const std::shared_ptr<SNCPanelHostBase>& host)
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

// Whether the Trash folder holds the file that was at path: its record
// names the path, and the file of that record is there.
bool TrashHolds(const std::string& trash, const std::string& path)
{
    DIR* info = opendir((trash + "/info").c_str());
    if (!info)
        return false;
    bool found = false;
    while (dirent* d = readdir(info)) {
        const std::string name = d->d_name;
        const std::string suffix = ".trashinfo";
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string record = cztest::ReadFile(trash + "/info/" + name);
        if (record.find("\nPath=" + path + "\n") != std::string::npos &&
            cztest::Exists(trash + "/files/" + name.substr(0, name.size() - suffix.size()))) {
            found = true;
            break;
        }
    }
    closedir(info);
    return found;
}

// The real Trash of the freedesktop desktop, with two seams: a file whose
// volume has no Trash, and a file whose move holds until the test lets it
// go (so that the test can close the window while that file is on its way).
class GatedDesktop : public czui::FreedesktopDesktop {
public:
    czplatform::TrashStatus MoveToTrash(const std::string& path, int* err) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (path == noTrash)
                return czplatform::TrashStatus::NoTrash;
            if (path == held) {
                reached = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
        }
        return czui::FreedesktopDesktop::MoveToTrash(path, err);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool hasReached()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reached;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string noTrash, held;
    bool reached = false, released = false;
};

// The mass delete panel over an engine made in memory and real files.
class DeDupMassDeletePanel : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        // A new search is only counted: the scan is the duplicates panel's
        // test.
        SetModuleLaunch(CZModule::DeDup, [this](const std::shared_ptr<SNCPanelHostBase>&) { ++searches; });
    }
    void TearDown() override
    {
        desktop.release();
        czui::SetDesktop(&Desktop());
        UiTest::TearDown();
        SetModuleLaunch(CZModule::DeDup, nullptr);
        CZPanelHost::SetLauncherFactory(nullptr);
    }

    duptest::Profile profile;
    cztest::EnvScope data{"XDG_DATA_HOME", profile.dir.path + "/data"};
    GatedDesktop desktop;
    int searches = 0;
};

}  // namespace

// The mass delete as the user runs it: the way of deleting × the answer to
// the confirmation × the window closed while a file is on its way × a file
// gone since the scan × a folder nothing can be taken from × a volume
// without a Trash → the files on disk, and then a new search, the list of
// the files that could not be deleted (home as "~"), or, after the window
// was closed, what was done told on the launcher.
TEST_F(DeDupMassDeletePanel, OptionsAnswersAndFailures)
{
    enum Outcome { Stays, NewSearch, CouldNotDelete, Stopped };
    struct Case {
        const char* name;
        uint32_t option;
        const char* answer;
        bool closeDuringSecond;  // the window closes while the second file goes
        bool vanished;           // the second file is gone before the deletion
        bool readOnlyFolder;     // the folder of the first two files
        bool secondWithoutTrash;
        bool readOnlyTarget;     // the folder of option 2
        const char* files;       // per candidate: g gone, t in the Trash, m moved, s still there
        Outcome outcome;
        std::vector<int> listed;  // candidates in the could-not-delete list
        const char* summary;      // its summary, or what the launcher is told
    };
    const std::vector<Case> cases = {
        {"trash", 0, "Yes", false, false, false, false, false, "ttt", NewSearch, {}, ""},
        {"permanent", 1, "Yes", false, false, false, false, false, "ggg", NewSearch, {}, ""},
        {"folder", 2, "Yes", false, false, false, false, false, "mmm", NewSearch, {}, ""},
        {"answered no", 1, "No", false, false, false, false, false, "sss", Stays, {}, ""},
        {"window closed", 0, "Yes", true, false, false, false, false, "tts", Stopped, {},
         "2 files deleted, 1 file left when the task was cancelled."},
        {"vanished", 1, "Yes", false, true, false, false, false, "ggg", CouldNotDelete, {1},
         "2 files deleted, 1 file could not be deleted."},
        {"read-only folder, trash", 0, "Yes", false, false, true, false, false, "sst", CouldNotDelete, {0, 1},
         "1 file deleted, 2 files could not be deleted."},
        {"read-only folder, permanent", 1, "Yes", false, false, true, false, false, "ssg", CouldNotDelete, {0, 1},
         "1 file deleted, 2 files could not be deleted."},
        {"read-only folder, folder", 2, "Yes", false, false, true, false, false, "ssm", CouldNotDelete, {0, 1},
         "1 file deleted, 2 files could not be deleted."},
        {"no trash", 0, "Yes", false, false, false, true, false, "tst", CouldNotDelete, {1},
         "2 files deleted, 1 file could not be deleted."},
        {"read-only target", 2, "Yes", false, false, false, false, true, "sss", CouldNotDelete, {0, 1, 2}, ""},
    };
    czui::SetDesktop(&desktop);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = profile.Music() + std::to_string(n++) + "/";
        const std::vector<std::string> keep = {base + "keep/k1.flac", base + "keep/k2.flac"};
        const std::vector<std::string> extra = {base + "a/d1.mp3", base + "a/d2.mp3", base + "b/d3.mp3"};
        for (const auto& f : keep)
            duptest::MakeFile(f, "kept " + f);
        for (const auto& f : extra)
            duptest::MakeFile(f, "copy " + f);
        const std::string target = base + "bin";
        mkdir(target.c_str(), 0755);
        auto engine = deduptest::MakeEngine({{{keep[0], extra[0], extra[1]}}, {{keep[1], extra[2]}}});
        std::optional<deduptest::ReadOnlyFolder> readOnly;
        if (c.readOnlyFolder || c.readOnlyTarget) {
            readOnly.emplace(c.readOnlyFolder ? base + "a" : target);
            if (!readOnly->held()) {
                deduptest::SkipRow(c.name);
                continue;
            }
        }
        if (c.vanished)
            unlink(extra[1].c_str());
        {
            std::lock_guard<std::mutex> lock(desktop.mutex);
            desktop.noTrash = c.secondWithoutTrash ? extra[1] : "";
            desktop.held = c.closeDuringSecond ? extra[1] : "";
            desktop.reached = desktop.released = false;
        }
        CZDeDupSettings{c.option, true, target}.Commit();
        const int searchesBefore = searches;
        const size_t alertsBefore = Alerts().shown.size();

        auto host = CZPanelHost::newWindow();
        HostHeld<CZDeDupMassDelete> mass;
        {
            auto made = CZDeDupMassDelete::create(engine);
            mass = made;
            host->setCurrentPanel(made);
        }
        ASSERT_EQ(mass->candidates().count(), 3u);
        Alerts().AnswerWith(c.answer);
        Click(mass->deleteButton());
        switch (c.outcome) {
        case Stays:
            ProcessEvents();
            EXPECT_TRUE(mass.shownBy(host));
            break;
        case NewSearch:
            ASSERT_TRUE(WaitUntil([&] { return searches > searchesBefore; }));
            break;
        case CouldNotDelete: {
            ASSERT_TRUE(WaitUntil([&] { return std::dynamic_pointer_cast<CZDeDupCouldNotDeleteList>(host->currentPanel()) != nullptr; }));
            QWidget* window = HostWindow(host);
            std::vector<std::string> expected, shown;
            for (int i : c.listed)
                expected.push_back(extra[size_t(i)]);
            EXPECT_EQ(std::dynamic_pointer_cast<CZDeDupCouldNotDeleteList>(host->currentPanel())->paths(), expected);
            auto* list = Find<QListWidget>("deDupCouldNotDeleteList", window);
            ASSERT_NE(list, nullptr);
            for (int r = 0; r < list->count(); ++r)
                shown.push_back(list->item(r)->text().toStdString());
            for (std::string& e : expected)
                e = "~/" + e.substr(profile.dir.path.size() + 6);  // past ".../home/"
            EXPECT_EQ(shown, expected);
            if (*c.summary)
                EXPECT_NE(Find<QLabel>("deDupCouldNotDeleteSummary", window)->text().toStdString().find(c.summary),
                          std::string::npos);
            if (std::string(c.name) == "read-only folder, permanent")
                Screenshot(window, "could-not-delete");
            // Proceed: a new search.
            Click(Find<QPushButton>("proceedButton", window));
            EXPECT_EQ(searches, searchesBefore + 1);
            break;
        }
        case Stopped: {
            ASSERT_TRUE(WaitUntil([&] { return desktop.hasReached(); }));
            Alerts().AnswerWith("OK");
            HostWindow(host)->close();
            desktop.release();
            ASSERT_TRUE(WaitUntil([&] { return Alerts().shown.size() > alertsBefore + 1; }));
            EXPECT_EQ(Alerts().shown.back().message, "The mass delete was stopped.");
            EXPECT_EQ(Alerts().shown.back().informative, c.summary);
            // Neither a new search nor the list follows.
            ProcessEvents();
            EXPECT_EQ(searches, searchesBefore);
            break;
        }
        }
        for (size_t i = 0; i < extra.size(); ++i) {
            SCOPED_TRACE(extra[i]);
            const std::string name = extra[i].substr(extra[i].rfind('/') + 1);
            const bool there = cztest::Exists(extra[i]);
            switch (c.files[i]) {
            case 's':
                EXPECT_TRUE(there);
                break;
            case 'g':
                EXPECT_FALSE(there);
                break;
            case 't':
                EXPECT_FALSE(there);
                EXPECT_TRUE(TrashHolds(profile.dir.path + "/data/Trash", extra[i]));
                break;
            case 'm':
                EXPECT_FALSE(there);
                EXPECT_TRUE(cztest::Exists(target + "/" + name));
                break;
            }
        }
        for (const auto& f : keep)
            EXPECT_TRUE(cztest::Exists(f));
        SNCPanelHostBase::CloseAllForQuit();
        WaitUntil([] { return SNCPanelHostBase::allInstances().empty(); });
        SNCPanelHostBase::ReleaseAllHosts();
        ProcessEvents();
    }
}

TEST_F(DeDupPanel, FromTheLauncherToTheListPlayAndHide)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = Open(host);
    ASSERT_TRUE(view);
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
    HostHeld<CZPlayerView> player = WaitForPanel<CZPlayerView>(host);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->playlistPosition(), 0u);
    EXPECT_GE(player->playlist().size(), 2u);
    player->panelCancel();
    ASSERT_TRUE(view) << "the player leads back to the list";
    EXPECT_TRUE(view.shownBy(host));

    // Hiding the group takes it out now and in the next search.
    view->onHide(1);
    EXPECT_EQ(Kinds(view->list()), "P");
    LaunchDeDup2(host);
    ASSERT_TRUE(WaitUntil([&] {
        auto v = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
        return v && v != view.lock();
    }, 120000));
    HostHeld<CZDeDupView> again = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
    EXPECT_EQ(Kinds(again->list()), "");
    EXPECT_EQ(again->topLabel()->text().toStdString(), "Your Library Contains no Duplicates");

    // Forgetting the hidden groups asks first; "Cancel" keeps them.
    Click(Find<QPushButton>("deDupOptions", window));
    HostHeld<CZDeDupConfig> config = WaitForPanel<CZDeDupConfig>(host);
    ASSERT_TRUE(config);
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
    {
        // Options that cannot be stored keep the page, and say so.
        const size_t alertsBefore = Alerts().shown.size();
        cztest::EnvScope blocked("VORODO_XREGISTRY_LOCATION", dir.path);
        XRegistry::DropCache();
        Alerts().AnswerWith("OK");
        Click(Find<QPushButton>("okButton", window));
        EXPECT_TRUE(config.shownBy(host));
        ASSERT_EQ(Alerts().shown.size(), alertsBefore + 1);
        EXPECT_EQ(Alerts().shown.back().message, "The options could not be saved.");
    }
    XRegistry::DropCache();
    Click(Find<QPushButton>("okButton", window));
    ASSERT_TRUE(WaitUntil([&] {
        auto v = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
        return v && v != again.lock();
    }, 120000));
    HostHeld<CZDeDupView> rerun = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
    EXPECT_EQ(Kinds(rerun->list()), "Peee");

    // Escape leaves the module for the launcher, as in the other modules,
    // the list let go in the middle of its own key.
    PressKey(rerun->table(), Qt::Key_Escape);
    EXPECT_TRUE(host->isCurrentPanelLauncher());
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
    HostHeld<CZDeDupView> view;
    // The panel is made as the search's completion makes it: inside a turn
    // of the loop, and the host alone keeps it.
    QMetaObject::invokeMethod(HostWindow(host), [&] {
        auto made = CZDeDupView::create(std::move(list));
        view = made;
        host->setCurrentPanel(made);
    }, Qt::QueuedConnection);
    ASSERT_TRUE(WaitUntil([&] { return bool(view); }));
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
    ASSERT_TRUE(view);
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
    // Another row selected, so that the deleted one shows greyed.
    view->selectRow(1);
    Screenshot(window, "duplicates-deleted");
    czui::SetDesktop(&Desktop());

    // The options: the Trash and the question by default; the export. The
    // options page keeps the search's groups, not the list.
    const std::shared_ptr<clDeDupCommon> searched = view->list().data();
    Click(Find<QPushButton>("deDupOptions", window));
    HostHeld<CZDeDupConfig> config = WaitForPanel<CZDeDupConfig>(host);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->deleteOptions()->currentIndex(), 0);
    EXPECT_TRUE(config->confirmDeletion()->isChecked());
    const std::string exported = dir.path + "/list.txt";
    FilePanels().AnswerSave(exported);
    Click(Find<QPushButton>("deDupExport", window));
    ASSERT_TRUE(WaitUntil([&] { return cztest::Exists(exported); }));
    // One line per group, its paths in the group's order between tabs.
    std::string expected;
    const auto& groups = searched->Groups;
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
    // A folder to move duplicates into must exist and take files: a missing
    // one is refused and the option stays; a real one is taken.
    const std::string missing = dir.path + "/no-such-folder", bin = dir.path + "/bin";
    ASSERT_TRUE(Shell("mkdir -p " + Q(bin)));
    FilePanels().AnswerOpen(std::vector<std::string>{missing});
    Alerts().AnswerWith("OK");
    emit config->deleteOptions()->activated(CZDeDupConfig::kChooseFolder);
    ASSERT_TRUE(WaitUntil([&] { return !Alerts().shown.empty() &&
                                       Alerts().shown.back().message == "Duplicates cannot be moved into this folder."; }));
    EXPECT_EQ(config->deleteOptions()->currentIndex(), 0);
    FilePanels().AnswerOpen(std::vector<std::string>{bin});
    emit config->deleteOptions()->activated(CZDeDupConfig::kChooseFolder);
    ASSERT_TRUE(WaitUntil([&] { return config->deleteOptions()->currentIndex() == CZDeDupConfig::kUserFolder; }));
    Screenshot(window, "options");
    // Back with a fresh search, the options stored.
    config->confirmDeletion()->setChecked(false);
    Click(Find<QPushButton>("okButton", window));
    ASSERT_TRUE(WaitUntil([&] {
        auto v = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
        return v && v != view.lock();
    }, 120000));
    view = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
    EXPECT_EQ(XRegistry::GetDWORD(L"DeDup-NoConfirmFileDelete"), 1u);
    EXPECT_EQ(CZDeDupSettings::Load().deleteOption, 2u);
    EXPECT_EQ(CZDeDupSettings::Load().deleteUserFolder, bin);

    // The desktop's own file types from here on.
    czui::SetDesktop(&freedesktop);
    Click(Find<QPushButton>("deDupMassDelete", window));
    HostHeld<CZDeDupMassDelete> mass = WaitForPanel<CZDeDupMassDelete>(host);
    ASSERT_TRUE(mass);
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
    // The "Type" columns of the file and of the copy that stays.
    const auto typeOf = [](const std::string& path) {
        return path.substr(path.rfind('.')) == ".mp3" ? "MP3 audio" : "FLAC audio";
    };
    const auto column = [&](int c) {
        return mass->table()->model()->index(0, c).data().toString().toStdString();
    };
    EXPECT_EQ(mass->table()->model()->headerData(2, Qt::Horizontal).toString().toStdString(), "Deleting Type");
    EXPECT_EQ(column(2), typeOf(doomed));
    EXPECT_EQ(mass->table()->model()->headerData(9, Qt::Horizontal).toString().toStdString(), "Duplicate Type");
    EXPECT_EQ(column(9), typeOf(kept));
    // The reveal column before each path shows that file in its folder.
    czui::SetDesktop(&Desktop());
    for (const auto& [c, path] : {std::pair{CZDeDupMassDeleteModel::kRevealFileColumn, doomed},
                                  std::pair{CZDeDupMassDeleteModel::kRevealKeptColumn, kept}}) {
        EXPECT_EQ(mass->table()->model()->headerData(c + 1, Qt::Horizontal).toString().toStdString(),
                  c == CZDeDupMassDeleteModel::kRevealFileColumn ? "Deleting Path" : "Duplicate Path");
        {
            std::lock_guard<std::mutex> lock(Desktop().mutex);
            Desktop().revealed.clear();
        }
        const QModelIndex cell = mass->table()->model()->index(0, c);
        mass->table()->scrollTo(cell);
        ClickAt(mass->table()->viewport(), mass->table()->visualRect(cell).center());
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(Desktop().mutex);
            return !Desktop().revealed.empty();
        }));
        std::lock_guard<std::mutex> lock(Desktop().mutex);
        EXPECT_EQ(Desktop().revealed, std::vector<std::string>{path});
    }
    mass->table()->scrollTo(mass->table()->model()->index(0, 0));
    // Tab leaves the list for the controls around it instead of walking
    // its cells.
    PressKey(mass->table(), Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), mass->table());
    EXPECT_TRUE(window->isAncestorOf(QApplication::focusWidget()));
    // "No" deletes nothing.
    Alerts().AnswerWith("No");
    Click(mass->deleteButton());
    ProcessEvents();
    EXPECT_TRUE(cztest::Exists(doomed));
    EXPECT_TRUE(mass.shownBy(host));
    // Permanently, then a new search without the pair.
    XRegistry::SetDWORD(1, L"DeDup-NoRecyle");
    Alerts().AnswerWith("Yes");
    Click(mass->deleteButton());
    ASSERT_TRUE(WaitUntil([&] {
        auto v = std::dynamic_pointer_cast<CZDeDupView>(host->currentPanel());
        return v && v != view.lock();
    }, 120000));
    EXPECT_FALSE(cztest::Exists(doomed));
    EXPECT_TRUE(cztest::Exists(kept));
}

namespace {

// The duplicates panel over a group made in memory of real files, with
// the player's sound going to recording sinks.
class DeDupPlayer : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        for (const wchar_t* name : {L"DeDup-NoRecyle", L"DeDup-NoConfirmFileDelete", L"DeDup-DeleteUserFolder"})
            XRegistry::DeleteValue(name);
    }
    void TearDown() override
    {
        czui::SetDesktop(&Desktop());
        UiTest::TearDown();
        EXPECT_TRUE(clAudioPlayer::WaitForThreads(20000)) << "a playback thread did not end";
    }

    cztest::ScratchDir dir;
    cztest::EnvScope data{"XDG_DATA_HOME", dir.path + "/data"};
    czui::FreedesktopDesktop freedesktop;
    czaudiotest::RecordingSinks sinks;
};

}  // namespace

// A file whose name is not UTF-8 is played, shown in its folder and
// deleted by the bytes of its name.
TEST_F(DeDupPlayer, AFileNamedInLatin1PlaysIsShownAndDeleted)
{
    const std::string latin1 = dir.path + "/caf\xe9.flac", plain = dir.path + "/cafe.flac";
    ASSERT_TRUE(Shell("sox -q -n -r 44100 -c 2 -b 16 " + Q(dir.path + "/src.wav") + " synth 1 sine 440 && flac -s -f -o " +
                      Q(latin1) + " " + Q(dir.path + "/src.wav") + " && cp " + Q(latin1) + " " + Q(plain)));
    auto engine = std::make_shared<clDeDupCommon>();
    STADupGroup* group = duptest::AddGroup(*engine);
    group->IsIdentical = true;
    for (const std::string& f : {plain, latin1})
        duptest::AddEntry(*group, PathFromBytes(f.c_str()).p, {{L"aRtist", L"Ann"}, {L"title", L"Song"}}, true)
            ->FingerPrint = duptest::Print(1);
    auto host = CZPanelHost::newEmptyWindow();
    HostHeld<CZDeDupView> view;
    {
        auto made = CZDeDupView::create(engine);
        view = made;
        host->setCurrentPanel(made);
    }
    int row = -1;
    for (size_t r = 0; r < view->list().count(); ++r)
        if (view->list().isEntry(r) && view->list().texts(r).path == latin1)
            row = int(r);
    ASSERT_GE(row, 0) << "a row with the bytes of the name";

    {
        std::lock_guard<std::mutex> lock(Desktop().mutex);
        Desktop().revealed.clear();
    }
    view->viewAtRow(row);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(Desktop().mutex);
        return Desktop().revealed == std::vector<std::string>{latin1};
    }));

    view->onPlay(row);
    HostHeld<CZPlayerView> player = WaitForPanel<CZPlayerView>(host);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->currentPlaylistEntry());
    EXPECT_EQ(player->currentPlaylistEntry()->URL, latin1);
    Click(Find<QToolButton>("playPauseButton", HostWindow(host)));
    EXPECT_TRUE(sinks.WaitForBytes(44100 * 4)) << "the whole file reached the device";
    EXPECT_EQ(player->player().ErrorText(), "");
    player->panelCancel();
    EXPECT_TRUE(view.shownBy(host));

    // To the Trash, asked first: that very file goes, its copy stays.
    czui::SetDesktop(&freedesktop);
    Alerts().AnswerWith("Yes");
    view->deleteAtRow(row);
    ASSERT_TRUE(WaitUntil([&] { return view->list().texts(size_t(row)).deleted; }));
    EXPECT_FALSE(cztest::Exists(latin1));
    EXPECT_TRUE(cztest::Exists(plain));
    EXPECT_TRUE(cztest::Exists(dir.path + "/data/Trash/files/caf\xe9.flac"));
}
