// The rip verification module in offscreen windows: from the launcher's
// tile through the tags-only scan and "Scanning Albums" to the result
// panel; the result list of a finished run with its verdicts, search and
// exclusion; the corrupted files with their decoder errors; the report
// window, saved and closed with Escape; the options panel.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/launcher/SNLauncherBase.h"
#include "app/trueprint/TrueprintConfig.h"
#include "app/trueprint/TrueprintView.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "library/tagwrite/FixTags.h"
#include "library/tests/WatchTestSupport.h"
#include "ui/qt/files/CZFileListDialog.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/ScannerView.h"
#include "verify/trueprint/TrueprintDiscID.h"
#include "verify/trueprint/tests/TrueprintServer.h"

using namespace czuitest;

namespace {

using cztest::Q;
using cztest::Shell;

STTPAlbum Album(const char* artist, const char* title, uint32_t tracks)
{
    STTPAlbum a;
    a.AlbumArtist = XStr(artist);
    a.Album = XStr(title);
    a.AlbumKey = XStr((std::string(artist) + "-" + title).c_str());
    for (uint32_t t = 1; t <= tracks; ++t) {
        STTPTrack track;
        track.TrackNumber = t;
        track.FileNameIndex = 9999;
        a.Tracks.push_back(track);
    }
    return a;
}

class TrueprintPanel : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        CZPanelHost::SetLauncherFactory(MakeLauncher);
        for (const wchar_t* name : {L"TP-NoGroupAlbums", L"TP-NoQuickLookupBasedOnCRCInTag", L"TP-NoRecyle",
                                    L"TP-NoConfirmFileDelete", L"TP-SkipNonCDQualityReport", L"TP-ReqTwoOrMore"})
            XRegistry::DeleteValue(name);
        music = dir.path + "/music/";
        ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir.path + "/appdata").c_str(), 0755), 0);
        cztest::WatchOnly(music);
    }
    void TearDown() override
    {
        UiTest::TearDown();
        CZPanelHost::SetLauncherFactory(nullptr);
    }
    // The results of a run: accurate, with errors, cannot check, and the
    // corrupted file given.
    std::shared_ptr<clTrueprintCommon_Mac> Results(const std::string& corrupted)
    {
        auto e = std::make_shared<clTrueprintCommon_Mac>();
        e->Albums.push_back(Album("Ann Lee", "Blue Harbour", 10));
        e->Albums.back().AccurateCount = 10;
        e->Albums.push_back(Album("Bo Ray", "Small Hours", 12));
        e->Albums.back().AccurateCount = 8;
        e->Albums.back().InaccurateCount = 4;
        e->Albums.back().InaccurateTracks = {3, 4, 5, 7};
        e->Albums.push_back(Album("Cy Wu", "Night Tides", 3));
        e->Albums.back().Verdict = XStr("Cannot Check: Not Lossless CD Quality");
        e->Accurate = {0};
        e->Errors = {1};
        e->CannotCheck = {2};
        e->AllAlbums = {0, 1, 2};
        if (!corrupted.empty()) {
            FileNameEntry* n = e->FileNames.AddNew();
            n->FileKey = 7;
            n->Path = XStr(corrupted.c_str());
            e->FileIndex.AddNew()->FileKey = 7;
            e->Corrupted = {0};
        }
        return e;
    }
    // The list of a finished run as the run's completion shows it: the
    // host alone holds it.
    HostHeld<CZTrueprintView> Show(const std::shared_ptr<SNCPanelHostBase>& host,
                                   std::shared_ptr<clTrueprintCommon_Mac> engine)
    {
        auto view = CZTrueprintView::create();
        view->setData(std::move(engine));
        host->setCurrentPanel(view);
        return view;
    }

    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    std::string music;
};

}  // namespace

// An album that is not CD quality needs no server: the run sorts it out.
TEST_F(TrueprintPanel, FromTheLauncherThroughTheScanToTheResults)
{
    ASSERT_TRUE(Shell("mkdir -p " + Q(music + "tides") + " && sox -q -R -n -r 48000 -c 2 -b 16 " +
                      Q(music + "tides/1.flac") + " synth 0.2 sine 440 gain -6 && metaflac --set-tag=ARTIST=Cy " +
                      "--set-tag=ALBUM=Tides --set-tag=TRACKNUMBER=1 " + Q(music + "tides/1.flac")));
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    Click(Find<SNLauncherApp>("tile3", window));
    auto scanner = std::dynamic_pointer_cast<CZScannerView>(host->currentPanel());
    ASSERT_NE(scanner, nullptr) << "the scan comes first";
    EXPECT_TRUE(scanner->onlyReadTags());
    scanner.reset();
    HostHeld<CZTrueprintView> view = WaitForPanel<CZTrueprintView>(host, 120000);
    ASSERT_TRUE(view);
    EXPECT_EQ(window->windowTitle().toStdString(), "Cadenzio - Trueprint");
    EXPECT_EQ(host->sizeClass(), "Cadenzio Trueprint");
    EXPECT_EQ(Items(view->mainModeCombo()), (std::vector<std::string>{"1 Album Cannot Check", "1 Total Album"}));
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZTrueprintModel::AlbumColumn), "Tides\nCy");
    EXPECT_EQ(Cell(view, 0, CZTrueprintModel::VerdictColumn), "Cannot Check: Not Lossless CD Quality\n1 Track");
}

TEST_F(TrueprintPanel, ResultListSearchExclusionAndTagMenu)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = Show(host, Results(""));
    EXPECT_EQ(Items(view->mainModeCombo()),
              (std::vector<std::string>{"1 Album With Ripping Errors", "1 Album Accurately Ripped",
                                        "1 Album Cannot Check", "3 Total Albums"}));
    EXPECT_EQ(view->headerLabel()->text().toStdString(), "1 Album With Ripping Errors");
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZTrueprintModel::VerdictColumn), "8 Tracks Accurate  Tracks 3-5, 7 Have Errors");
    EXPECT_FALSE(view->model()->index(0, CZTrueprintModel::VerdictColumn).data(Qt::DecorationRole).isNull());

    // The write-tags entry only for verified results.
    view->table()->selectRow(0);
    std::unique_ptr<QMenu> menu = view->albumMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Write Trueprint Tags");

    view->mainModeCombo()->setCurrentIndex(3);
    emit view->mainModeCombo()->activated(3);
    ASSERT_EQ(view->model()->rowCount(), 3);
    view->table()->selectRow(0);
    menu = view->albumMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Clear Trueprint Tags");
    Focus(view->searchField());
    Type(view->searchField(), "night");
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZTrueprintModel::AlbumColumn), "Night Tides\nCy Wu");
    view->searchField()->clear();
    ASSERT_EQ(view->model()->rowCount(), 3);

    view->table()->selectRow(1);
    EXPECT_EQ(view->excludeButton()->text().toStdString(), "Exclude This Album");
    Click(view->excludeButton());
    EXPECT_EQ(view->excludeButton()->text().toStdString(), "Restore");
    EXPECT_EQ(LoadIgnoredAlbums().Count(), 1);
    Screenshot(window, "result-list");
    Click(view->excludeButton());
    EXPECT_EQ(view->excludeButton()->text().toStdString(), "Exclude This Album");
    EXPECT_EQ(LoadIgnoredAlbums().Count(), 0);

    // Tab leaves the table for the controls around it instead of walking
    // its cells; Escape leaves the module for the launcher, as in the
    // other modules.
    PressKey(view->table(), Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), view->table());
    EXPECT_TRUE(window->isAncestorOf(QApplication::focusWidget()));
    PressKey(view->table(), Qt::Key_Escape);
    EXPECT_TRUE(host->isCurrentPanelLauncher());
}

// An exclusion the list cannot take (the list was held by another when the
// options were read, and still is) is refused with a message; the album
// stays as it was and the user's list is untouched. Once the list can be
// read, the same button excludes the album beside the albums already there.
TEST_F(TrueprintPanel, AnExclusionThatCannotBeSavedIsRefusedWithAMessage)
{
    ASSERT_TRUE(SaveIgnoredAlbums(XStrList{L"x-y"}));
    const std::string path = TPIgnoredAlbumsPath().UTF8(), before = cztest::ReadFile(path);
    const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto engine = Results("");
    engine->ReadOptions();
    ASSERT_FALSE(engine->IgnoredRead) << "the list is held";

    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = Show(host, engine);
    view->mainModeCombo()->setCurrentIndex(3);
    emit view->mainModeCombo()->activated(3);
    view->table()->selectRow(1);
    ASSERT_EQ(view->excludeButton()->text().toStdString(), "Exclude This Album");
    const size_t alertsBefore = Alerts().shown.size();
    Alerts().AnswerWith("OK");
    Click(view->excludeButton());
    ASSERT_TRUE(WaitUntil([&] { return Alerts().shown.size() > alertsBefore; }, 10000));
    EXPECT_EQ(Alerts().shown.back().message, "The list of excluded albums could not be saved.");
    EXPECT_EQ(view->excludeButton()->text().toStdString(), "Exclude This Album");
    Screenshot(window, "exclusion-not-saved");
    close(holder);
    EXPECT_TRUE(cztest::ReadFile(path) == before);

    Click(view->excludeButton());
    EXPECT_EQ(view->excludeButton()->text().toStdString(), "Restore");
    EXPECT_EQ(Alerts().shown.size(), alertsBefore + 1);
    EXPECT_EQ(LoadIgnoredAlbums().Count(), 2);
}

TEST_F(TrueprintPanel, CorruptedFileDetailsAndDeletion)
{
    const std::string file = music + "cut.flac";
    ASSERT_TRUE(Shell("sox -q -R -n -r 44100 -c 2 -b 16 " + Q(dir.path + "/whole.flac") +
                      " synth 3 sine 440 gain -6 && head -c 60000 " + Q(dir.path + "/whole.flac") + " > " + Q(file)));
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = Show(host, Results(file));
    EXPECT_EQ(view->mainModeCombo()->itemText(0).toStdString(), "1 Track Corrupted");
    EXPECT_FALSE(view->searchField()->isEnabled());
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(Cell(view, 0, CZTrueprintModel::AlbumColumn), file);
    EXPECT_TRUE(view->detailsButton()->isVisible());
    EXPECT_FALSE(view->excludeButton()->isVisible());

    // The decoder's errors in the error-log page, which returns here. The
    // wait page, then the log, stand in for the list.
    Click(view->detailsButton());
    ASSERT_TRUE(WaitUntil([&] { return view.expired() || std::dynamic_pointer_cast<CZErrorLogView>(host->currentPanel()); },
                          60000));
    ASSERT_TRUE(view) << "the list the details return to";
    HostHeld<CZErrorLogView> log = std::dynamic_pointer_cast<CZErrorLogView>(host->currentPanel());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->strFile(), file);
    EXPECT_FALSE(log->attributedText().empty());
    Screenshot(window, "corrupted-details");
    log->goBack();
    ASSERT_TRUE(view.shownBy(host));

    // To the Trash, and the user asks not to be asked again: kept.
    Alerts().AnswerWith("Yes", true);
    view->table()->selectRow(0);
    Click(view->deleteButton());
    ASSERT_TRUE(WaitUntil([&] { return view->deleteButton()->text() == "Deleted"; }, 20000));
    EXPECT_EQ(Desktop().trashed, std::vector<std::string>{file});
    EXPECT_EQ(XRegistry::GetDWORD(L"TP-NoConfirmFileDelete"), 1u);
    EXPECT_FALSE(view->deleteButton()->isEnabled());
    EXPECT_FALSE(view->detailsButton()->isEnabled());
    EXPECT_EQ(view->model()->rowCount(), 1) << "the row stays, marked deleted";
    Screenshot(window, "corrupted-deleted");
}

TEST_F(TrueprintPanel, ReportWindowSavesAndClosesWithEscape)
{
    auto host = CZPanelHost::newWindow();
    auto engine = Results("");
    auto view = Show(host, engine);
    view->mainModeCombo()->setCurrentIndex(3);
    emit view->mainModeCombo()->activated(3);
    Click(view->reportButton());
    QPointer<CZTrueprintDetails> details = view->details();
    ASSERT_NE(details, nullptr);
    XStr expected;
    engine->ExportReport(expected, 4, {0, 1, 2});
    EXPECT_EQ(details->strLog(), expected.UTF8());
    // The text view shows the CR LF line ends as line breaks.
    EXPECT_EQ(details->textView()->toPlainText(), QString::fromStdString(expected.UTF8()).replace("\r\n", "\n"));
    EXPECT_TRUE(details->textView()->isReadOnly());
    Screenshot(details.data(), "report-window");

    // Saved byte for byte; an earlier file is replaced whole.
    const std::string path = dir.path + "/report.txt";
    cztest::WriteFile(path, std::string(100000, 'x'));
    FilePanels().AnswerSave(path);
    Click(Find<QPushButton>("saveReport", details));
    ASSERT_EQ(FilePanels().savesShown.size(), 1u);
    EXPECT_EQ(FilePanels().savesShown[0].title, "Export Trueprint Results");
    EXPECT_EQ(cztest::ReadFile(path), expected.UTF8());
    // A folder that does not exist: the failure is said, nothing is made.
    Alerts().AnswerWith("OK");
    FilePanels().AnswerSave(dir.path + "/missing/report.txt");
    EXPECT_FALSE(details->onExport());
    ASSERT_EQ(Alerts().shown.size(), 1u);
    EXPECT_EQ(Alerts().shown[0].message, "The report could not be saved.");
    EXPECT_FALSE(cztest::Exists(dir.path + "/missing"));

    // A new report replaces the open window.
    Click(view->reportButton());
    ASSERT_TRUE(WaitUntil([&] { return details.isNull(); }));
    details = view->details();
    ASSERT_NE(details, nullptr);
    PressKey(details->textView(), Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return details.isNull(); }));
}

TEST_F(TrueprintPanel, OptionsShowDefaultsAndOKRunsTheModuleAgain)
{
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    auto view = Show(host, Results(""));
    view->panelConfigure();
    HostHeld<CZTrueprintConfig> config = std::dynamic_pointer_cast<CZTrueprintConfig>(host->currentPanel());
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->albumMatchByFolder()->isChecked());
    EXPECT_TRUE(config->useTrueprintTag()->isChecked());
    EXPECT_TRUE(config->deleteToRecycleBin()->isChecked());
    EXPECT_TRUE(config->confirmDeletion()->isChecked());
    EXPECT_FALSE(config->skipReportingLossy()->isChecked());
    EXPECT_FALSE(config->requireConfidence2()->isChecked());
    Screenshot(window, "options");
    Click(config->useTrueprintTag());
    Click(config->okButton());
    EXPECT_EQ(XRegistry::GetDWORD(L"TP-NoQuickLookupBasedOnCRCInTag"), 1u);
    EXPECT_EQ(XRegistry::GetDWORD(L"TP-NoGroupAlbums"), 0u);
    EXPECT_NE(std::dynamic_pointer_cast<CZScannerView>(host->currentPanel()), nullptr) << "a new scan";
    ASSERT_NE(WaitForPanel<CZTrueprintView>(host, 120000), nullptr);
}

// The module from its tile against the scripted servers, on FLAC albums cut
// from the reference tracks: an accurate rip, one with an error in its last
// track, one the database does not know and one whose file was cut short.
// The result tags written from the album menu are read back by metaflac and
// by mutagen once the tag-write queue ran.
TEST_F(TrueprintPanel, EndToEndAgainstTheScriptedServers)
{
    const tptest::Reference ref = tptest::Reference::Load();
    ASSERT_EQ(ref.flac.size(), 3u);
    const struct {
        const char* name;
        std::vector<int> picks;
    } albums[] = {{"Accurate", {0, 1}}, {"Errors", {0, 1, 2}}, {"Unknown", {1, 2}}, {"Damaged", {0, 2}}};
    const uint32_t frames[] = {470, 521, 463};
    tptest::TrueprintDatabaseServer database;
    ASSERT_NE(database.port, 0);
    for (const auto& a : albums) {
        const std::string folder = music + a.name + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        XList lengths;
        for (size_t t = 0; t < a.picks.size(); ++t) {
            const std::string file = folder + "0" + std::to_string(t + 1) + ".flac";
            ASSERT_TRUE(Shell("cp " + Q(ref.flac[size_t(a.picks[t])]) + " " + Q(file) + " && metaflac --set-tag=ARTIST=Run " +
                              "--set-tag=ALBUM=" + a.name + " --set-tag=TRACKNUMBER=" + std::to_string(t + 1) + "/" +
                              std::to_string(a.picks.size()) + " " + Q(file)));
            lengths.Add(int64_t(frames[a.picks[t]]));
        }
        const tptest::AlbumSums sums = tptest::SumsOf(ref, a.picks);
        std::vector<std::vector<tptest::Entry>> tracks;
        for (size_t t = 0; t < a.picks.size(); ++t)
            tracks.push_back({{5, sums.v2[t] + (std::string(a.name) == "Errors" && t == 2 ? 1u : 0u), sums.frame450[t]}});
        if (std::string(a.name) != "Unknown")
            ASSERT_TRUE(database.Serve(tptest::S(MakeTrueprintDiscID(lengths).Left(30)), tracks));
    }
    // The damaged album's first file loses the last part of its audio.
    const std::string cut = music + "Damaged/01.flac";
    ASSERT_TRUE(Shell("truncate -s $(( $(stat -c %s " + Q(cut) + ") * 6 / 10 )) " + Q(cut)));
    XRegistry::SetString(L"127.0.0.1", L"TP-DatabaseHost");
    XRegistry::SetDWORD(uint32_t(database.port), L"TP-DatabasePort");
    tptest::CZPeer lookups(R"({"TPLookupTOC": [)" + tptest::LookupReply({"no", "no", "no", "no"}) + "]}");
    ASSERT_NE(lookups.port, 0);

    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    Click(Find<SNLauncherApp>("tile3", window));
    HostHeld<CZTrueprintView> view = WaitForPanel<CZTrueprintView>(host, 120000);
    ASSERT_TRUE(view);
    // Every category with its albums and their verdict lines.
    std::vector<std::string> seen;
    int accurate = -1;
    for (int c = 0; c < view->mainModeCombo()->count(); ++c) {
        view->mainModeCombo()->setCurrentIndex(c);
        emit view->mainModeCombo()->activated(c);
        const std::string category = view->mainModeCombo()->itemText(c).toStdString();
        if (category == "1 Album Accurately Ripped")
            accurate = c;
        for (int r = 0; r < view->model()->rowCount(); ++r)
            seen.push_back(category + " | " + Cell(view, r, CZTrueprintModel::AlbumColumn) + " | " +
                           Cell(view, r, CZTrueprintModel::VerdictColumn));
    }
    // A file cut short decodes to fewer samples: its track cannot match.
    const std::vector<std::string> expected = {
        "2 Albums With Ripping Errors | Damaged\nRun | 1 Track Accurate  Track 1 Has Errors",
        "2 Albums With Ripping Errors | Errors\nRun | 2 Tracks Accurate  Track 3 Has Errors",
        "1 Album Accurately Ripped | Accurate\nRun | 2 Tracks Accurate",
        "1 Album Not Present in Trueprint | Unknown\nRun | Cannot Check: Not In Trueprint\n2 Tracks",
        "4 Total Albums | Accurate\nRun | 2 Tracks",
        "4 Total Albums | Damaged\nRun | 2 Tracks",
        "4 Total Albums | Errors\nRun | 3 Tracks",
        "4 Total Albums | Unknown\nRun | Cannot Check: Not In Trueprint\n2 Tracks",
    };
    EXPECT_EQ(seen, expected);

    // The accurate album's result tags, through the queue.
    ASSERT_GE(accurate, 0);
    view->mainModeCombo()->setCurrentIndex(accurate);
    emit view->mainModeCombo()->activated(accurate);
    view->table()->selectRow(0);
    std::unique_ptr<QMenu> menu = view->albumMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions()[0]->text().toStdString(), "Write Trueprint Tags");
    menu->actions()[0]->trigger();
    const std::string first = music + "Accurate/01.flac", second = music + "Accurate/02.flac";
    const auto capture = [](const std::string& command) {
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof buffer, p))
                out += buffer;
            pclose(p);
        }
        return out;
    };
    const auto metaflac = [&](const std::string& file) {
        return capture("metaflac --show-tag=TRUEPRINTRESULT --show-tag=TRUEPRINTDISCID " + Q(file));
    };
    ASSERT_TRUE(WaitUntil([&] { return clFixTags::Instance().WaitUntilIdle(0) && !metaflac(second).empty(); }, 60000));
    XList lengths;
    lengths.Add(470);
    lengths.Add(521);
    const std::string disc = tptest::S(MakeTrueprintDiscID(lengths).Left(30));
    const tptest::AlbumSums sums = tptest::SumsOf(ref, {0, 1});
    char result[2][120];
    for (int t = 0; t < 2; ++t)
        std::snprintf(result[t], sizeof result[t], "Trueprint Verified Confidence 5, Pressing Offset +0 [TPv2 CRC %08X]",
                      sums.v2[size_t(t)]);
    const struct {
        std::string file, result, discId;
    } tags[] = {{first, result[0], disc + "-1"}, {second, result[1], disc + "-2"}};
    for (const auto& t : tags) {
        SCOPED_TRACE(t.file);
        EXPECT_EQ(metaflac(t.file), "TRUEPRINTRESULT=" + t.result + "\nTRUEPRINTDISCID=" + t.discId + "\n");
        EXPECT_EQ(capture("/usr/bin/python3 -c 'import sys, mutagen.flac; f = mutagen.flac.FLAC(sys.argv[1]); "
                          "print(f[\"trueprintresult\"][0]); print(f[\"trueprintdiscid\"][0])' " +
                          Q(t.file)),
                  t.result + "\n" + t.discId + "\n");
    }
    // The audio is as it was.
    EXPECT_EQ(tptest::ReadSamples(first), ref.samples[0]);
    Screenshot(window, "end-to-end-results");
}

// Albums with a file that holds no audio, in the formats besides FLAC and
// Wave, through the real scan into the lists and the report: each album is
// listed once, also after a tag edit of the whole album. A file the scan
// reads (AIFF, the MP3 LAME makes of no audio, Ogg Vorbis, Opus) stays in its
// album with its tags, the AIFF album verifying around it; one no decoder
// takes (MP4 without a sample, WavPack without a block, an MP3 of only a
// Xing frame) is a corrupted track beside the rest of its album.
TEST_F(TrueprintPanel, AlbumWithAnEmptyFileOfEachFormatListedOnce)
{
    const tptest::Reference ref = tptest::Reference::Load();
    ASSERT_EQ(ref.flac.size(), 3u);
    const std::string silence = "ffmpeg -v error -y -f lavfi -i anullsrc=r=44100:cl=stereo -t 0 ";
    const std::string wave = "sox -n -r 44100 -c 2 -b 16 \"$OUT.wav\" trim 0 0 && ";
    // encode: the options for a whole track; empty: a command making $OUT
    // with no audio, tagged like the others ($META, $ALBUM, $TRACK).
    const struct {
        const char* album;
        const char* ext;
        const char* encode;
        std::string empty;
        int at;     // the empty track, from 0
        bool read;  // the scan reads the empty file (else it is corrupted)
    } albums[] = {
        {"Aiff", "aiff", "-c:a pcm_s16be -write_id3v2 1",
         silence + "$META -write_id3v2 1 -c:a pcm_s16be \"$OUT\"", 0, true},
        {"Lame", "mp3", "-c:a libmp3lame",
         wave + "lame --quiet --ta Run --tl $ALBUM --tn $TRACK --tv TPE2=Run --tv TPOS=1/1 \"$OUT.wav\" \"$OUT\"",
         1, true},
        {"Vorbis", "ogg", "-c:a libvorbis",
         wave + "oggenc -Q -a Run -l $ALBUM -N $TRACK -c ALBUMARTIST=Run -c DISCNUMBER=1 -o \"$OUT\" \"$OUT.wav\"",
         2, true},
        {"Opus", "opus", "-c:a libopus",
         wave + "opusenc --quiet --artist Run --album $ALBUM --comment TRACKNUMBER=$TRACK --comment ALBUMARTIST=Run "
                "--comment DISCNUMBER=1 \"$OUT.wav\" \"$OUT\"",
         0, true},
        {"Alac", "m4a", "-c:a alac", silence + "$META -c:a alac \"$OUT\"", 1, false},
        {"WavPack", "wv", "-c:a wavpack", silence + "$META -c:a wavpack \"$OUT\"", 2, false},
        {"Xing", "mp3", "-c:a libmp3lame", silence + "$META -c:a libmp3lame \"$OUT\"", 0, false},
    };
    const uint32_t frames[] = {470, 521, 463};
    tptest::TrueprintDatabaseServer database;
    ASSERT_NE(database.port, 0);
    for (const auto& a : albums) {
        SCOPED_TRACE(a.album);
        const std::string folder = music + a.album + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        XList lengths;
        for (int t = 0; t < 3; ++t) {
            const std::string file = folder + "0" + std::to_string(t + 1) + "." + a.ext;
            const std::string track = std::to_string(t + 1) + "/3";
            const std::string meta = "-metadata artist=Run -metadata album_artist=Run -metadata album=" +
                                     std::string(a.album) + " -metadata track=" + track + " -metadata disc=1/1";
            if (t == a.at) {
                ASSERT_TRUE(Shell("OUT=" + Q(file) + " META='" + meta + "' ALBUM=" + a.album + " TRACK=" + track +
                                  "; " + a.empty + " && rm -f " + Q(file + ".wav")));
                lengths.Add(0);
            } else {
                ASSERT_TRUE(Shell("ffmpeg -v error -y -i " + Q(ref.flac[size_t(t)]) + " -map 0:a " + meta + " " +
                                  a.encode + " " + Q(file)));
                lengths.Add(int64_t(frames[t]));
            }
        }
        if (std::string(a.album) == "Aiff") {
            const tptest::AlbumSums sums = tptest::SumsOf(ref, {0, 1, 2});
            std::vector<std::vector<tptest::Entry>> tracks;
            for (size_t t = 0; t < 3; ++t)
                tracks.push_back({{5, sums.v2[t], sums.frame450[t]}});
            ASSERT_TRUE(database.Serve(tptest::S(MakeTrueprintDiscID(lengths).Left(30)), tracks));
        }
    }
    XRegistry::SetString(L"127.0.0.1", L"TP-DatabaseHost");
    XRegistry::SetDWORD(uint32_t(database.port), L"TP-DatabasePort");
    tptest::CZPeer lookups(R"({"TPLookupTOC": [)" + tptest::LookupReply({"no"}) + "]}");
    ASSERT_NE(lookups.port, 0);

    const std::string lossy = "Cannot Check: Not Lossless CD Quality\n3 Tracks";
    const std::string incomplete = "Cannot Check: Incomplete Album\n2 Tracks";
    const std::string lossyRest = "Cannot Check: Not Lossless CD Quality\n2 Tracks";
    const std::vector<std::string> expected = {
        "1 Album Accurately Ripped | Aiff\nRun | 3 Tracks Accurate",
        "6 Albums Cannot Check | Alac\nRun | " + incomplete,
        "6 Albums Cannot Check | Lame\nRun | " + lossy,
        "6 Albums Cannot Check | Opus\nRun | " + lossy,
        "6 Albums Cannot Check | Vorbis\nRun | " + lossy,
        "6 Albums Cannot Check | WavPack\nRun | " + incomplete,
        "6 Albums Cannot Check | Xing\nRun | " + lossyRest,
        "7 Total Albums | Aiff\nRun | 3 Tracks",
        "7 Total Albums | Alac\nRun | " + incomplete,
        "7 Total Albums | Lame\nRun | " + lossy,
        "7 Total Albums | Opus\nRun | " + lossy,
        "7 Total Albums | Vorbis\nRun | " + lossy,
        "7 Total Albums | WavPack\nRun | " + incomplete,
        "7 Total Albums | Xing\nRun | " + lossyRest,
    };
    auto host = CZPanelHost::newWindow();
    QWidget* window = HostWindow(host);
    const auto runAndCheck = [&] {
        Click(Find<SNLauncherApp>("tile3", window));
        HostHeld<CZTrueprintView> view = WaitForPanel<CZTrueprintView>(host, 120000);
        ASSERT_TRUE(view);
        std::vector<std::string> seen, corrupted;
        std::string report;
        for (int c = 0; c < view->mainModeCombo()->count(); ++c) {
            view->mainModeCombo()->setCurrentIndex(c);
            emit view->mainModeCombo()->activated(c);
            const std::string category = view->mainModeCombo()->itemText(c).toStdString();
            for (int r = 0; r < view->model()->rowCount(); ++r) {
                const std::string album = Cell(view, r, CZTrueprintModel::AlbumColumn);
                if (category == "3 Tracks Corrupted")
                    corrupted.push_back(album.substr(music.size()));
                else
                    seen.push_back(category + " | " + album + " | " + Cell(view, r, CZTrueprintModel::VerdictColumn));
            }
            // The last category lists every album.
            if (c + 1 == view->mainModeCombo()->count()) {
                Click(view->reportButton());
                ASSERT_NE(view->details(), nullptr);
                report = view->details()->strLog();
            }
        }
        std::sort(corrupted.begin(), corrupted.end());
        EXPECT_EQ(corrupted, (std::vector<std::string>{"Alac/02.m4a", "WavPack/03.wv", "Xing/01.mp3"}));
        EXPECT_EQ(seen, expected);
        // The report names each album once.
        for (const auto& a : albums) {
            const std::string header = "Run - " + std::string(a.album) + " ";
            size_t count = 0;
            for (size_t at = report.find(header); at != std::string::npos; at = report.find(header, at + 1))
                ++count;
            EXPECT_EQ(count, 1u) << a.album;
        }
        PressKey(view->table(), Qt::Key_Escape);
        ASSERT_TRUE(host->isCurrentPanelLauncher());
    };
    {
        SCOPED_TRACE("as ripped");
        runAndCheck();
    }
    // The albums whose every file the scan reads move to another disc
    // number, as a tag edit of the album would: the file without audio takes
    // the change too (one left with its old number is an album of its own,
    // of the same title and verdict).
    NTag disc;
    disc.Set(L"disc", L"2/2");
    for (const auto& a : albums)
        for (int t = 0; t < 3 && a.read; ++t)
            clFixTags::Instance().AddNew(XStr((music + a.album + "/0" + std::to_string(t + 1) + "." + a.ext).c_str()).p,
                                         disc, false);
    ASSERT_TRUE(clFixTags::Instance().WaitUntilIdle(60000));
    XStrList failed;
    clFixTags::Instance().TakeErrors(failed);
    EXPECT_EQ(failed.Count(), 0) << tptest::S(failed.Join(L", "));
    {
        SCOPED_TRACE("after a tag edit");
        runAndCheck();
    }
}
