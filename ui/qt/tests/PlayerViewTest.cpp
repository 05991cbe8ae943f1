// The player page in a host window over the recording null sinks on a clock
// moved by hand: the playlist's texts, the slider following playback and
// never passing the track's length, another row keeping the play / pause
// choice, seeking by keyboard, the context menu, the end of a track, a
// stream and a file that cannot be played, a file named in Latin-1, and
// the way back.
#include <QAbstractItemModel>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTableView>
#include <QToolButton>

#include <cmath>
#include <functional>

#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/player/CZPlayerView.h"
#include "ui/qt/tests/QtTestPanels.h"
#include "ui/player/tests/PlayerTestSupport.h"

using namespace czuitest;
using playertest::File;

namespace {

class PlayerView : public UiTest {
protected:
    static void SetUpTestSuite() { RegisterCodecModules(); }
    void TearDown() override {
        UiTest::TearDown();
        EXPECT_TRUE(clAudioPlayer::WaitForThreads(20000)) << "a playback thread did not end";
    }
    // The row's context menu as a right click there opens it.
    static QMenu* ContextMenuAt(QTableView* table, QPoint at) {
        emit table->customContextMenuRequested(at);
        auto* menu = table->window()->findChild<QMenu*>("playlistMenu");
        return menu && menu->isVisible() ? menu : nullptr;
    }
    static QAction* Reveal(QMenu* menu) { return menu->findChild<QAction*>("revealAction"); }

    czaudiotest::RecordingSinks sinks;
};

}  // namespace

TEST_F(PlayerView, PlaysThePlaylistAndTheSliderFollows) {
    auto host = CZPanelHost::newEmptyWindow();
    // The list the player was opened from: the player holds it, not the
    // test; the player only the host that shows it.
    HostHeld<PagePanel> origin;
    HostHeld<CZPlayerView> view;
    std::vector<CZPlayerView::EntryPtr> playlist;
    for (const char* name : {"entry.flac", "tone.wav", "cbr320.mp3"})
        playlist.push_back(CZPlaylistEntry::entryWithURL(File(name)));
    {
        auto player = std::make_shared<CZPlayerView>();
        view = player;
        auto shown = std::make_shared<PagePanel>("Duplicates", "Duplicates");
        origin = shown;
        host->setCurrentPanel(shown);
        player->setPanelReturnTo(shown);
        player->setPlaylist(playlist);
        player->setPlaylistPosition(1);
        host->setCurrentPanel(player);
    }
    QWidget* window = HostWindow(host);
    EXPECT_EQ(window->windowTitle(), "Cadenzio - Player");

    auto* table = Find<QTableView>("playlistTable", window);
    auto* slider = Find<QSlider>("positionSlider", window);
    auto* button = Find<QToolButton>("playPauseButton", window);
    auto* time = Find<QLabel>("positionText", window);
    ASSERT_TRUE(table && slider && button && time);
    const QAbstractItemModel* model = table->model();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(0, 0).data().toString(), "A; B - T");
    EXPECT_EQ(model->index(0, 0).data(Qt::UserRole + 1).toInt(), 4) << "the artist is the bold part";
    EXPECT_EQ(model->index(0, 1).data().toString(), "FLAC Lossless, 3:25");
    EXPECT_EQ(model->index(2, 1).data().toString(), "MP3 320 kbps, 0:03");
    EXPECT_EQ(model->index(1, 0).data().toString(), "unknown artist - tone.wav");

    // The chosen row is open, paused at its start.
    EXPECT_EQ(table->selectionModel()->selectedRows().value(0).row(), 1);
    EXPECT_EQ(view->currentPlaylistEntry(), playlist[1]);
    EXPECT_FALSE(view->playing());
    EXPECT_EQ(button->accessibleName(), "Play");
    EXPECT_EQ(slider->maximum(), 40);
    EXPECT_EQ(slider->value(), 0);
    EXPECT_EQ(time->text(), "0:00 / 0:04");
    Screenshot(window, "paused");

    Click(button);
    EXPECT_TRUE(view->playing());
    EXPECT_EQ(button->accessibleName(), "Pause");
    ASSERT_TRUE(sinks.WaitForBytes(4 * 44100 * 4)) << "the whole tone reached the device";
    playertest::Settle(view->player());
    sinks.clock->AdvanceMs(1500);
    ASSERT_TRUE(WaitUntil([&] { return slider->value() == 15; })) << slider->value();
    EXPECT_EQ(time->text(), "0:01 / 0:04");
    Screenshot(window, "playing");
    sinks.clock->AdvanceMs(60000);
    ASSERT_TRUE(WaitUntil([&] { return slider->value() == 40; })) << "stops at the length: " << slider->value();
    EXPECT_DOUBLE_EQ(view->playbackPosition(), 4.0);

    // Another row while playing plays it from its start.
    table->selectRow(0);
    EXPECT_EQ(view->currentPlaylistEntry(), playlist[0]);
    EXPECT_EQ(view->playlistPosition(), 0u);
    EXPECT_TRUE(view->playing());
    EXPECT_EQ(slider->maximum(), 2050);
    EXPECT_EQ(view->player().GetPosition(), 0.0);

    // Paused by keyboard; then another row waits paused at its start.
    Focus(button);
    PressKey(button, Qt::Key_Space);
    EXPECT_FALSE(view->playing());
    EXPECT_EQ(button->accessibleName(), "Play");
    table->selectRow(2);
    EXPECT_FALSE(view->playing());
    EXPECT_EQ(view->player().GetPosition(), 0.0);
    EXPECT_EQ(slider->maximum(), 30);

    // A key on the slider seeks one second on.
    Focus(slider);
    PressKey(slider, Qt::Key_Right);
    ASSERT_TRUE(WaitUntil([&] { return view->player().GetPosition() == 1.0; })) << view->player().GetPosition();
    EXPECT_EQ(slider->value(), 10);

    // Show in Folder: only on a row, with that row's file.
    const QRect lastRow = table->visualRect(model->index(2, 0));
    QMenu* menu = ContextMenuAt(table, QPoint(4, lastRow.bottom() + 20));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(Reveal(menu)->text(), "Show in Folder");
    EXPECT_FALSE(Reveal(menu)->isEnabled()) << "opened outside every row";
    menu->hide();
    menu = ContextMenuAt(table, table->visualRect(model->index(0, 0)).center());
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(Reveal(menu)->isEnabled());
    Reveal(menu)->trigger();
    menu->hide();
    EXPECT_EQ(Desktop().revealed, std::vector<std::string>{File("entry.flac")});

    // Escape goes back and ends the playback; the player is let go in the
    // middle of its own key.
    PressKey(table, Qt::Key_Escape);
    EXPECT_TRUE(origin.shownBy(host)) << "back to the list the player was opened from";
    EXPECT_FALSE(view && view->playing());
    EXPECT_TRUE(clAudioPlayer::WaitForThreads(20000));
}

// A track heard to its end stops there, though a row follows it: the play
// symbol, the position where the output stopped, the same row; nothing of
// the next row is heard.  Play starts that track again from its start.
TEST_F(PlayerView, TheEndOfATrackStopsThere) {
    auto host = CZPanelHost::newEmptyWindow();
    const std::vector<CZPlayerView::EntryPtr> playlist = {CZPlaylistEntry::entryWithURL(File("tone.wav")),
                                                          CZPlaylistEntry::entryWithURL(File("sine1k.wav"))};
    // The player as the program holds it: through the host alone.
    HostHeld<CZPlayerView> view;
    {
        auto shown = std::make_shared<CZPlayerView>();
        view = shown;
        shown->setPlaylist(playlist);
        host->setCurrentPanel(shown);
    }
    QWidget* window = HostWindow(host);
    auto* table = Find<QTableView>("playlistTable", window);
    auto* button = Find<QToolButton>("playPauseButton", window);
    auto* slider = Find<QSlider>("positionSlider", window);
    auto* time = Find<QLabel>("positionText", window);
    ASSERT_TRUE(table && button && slider && time);

    Click(button);
    const size_t second = 44100 * 4;
    ASSERT_TRUE(sinks.WaitForBytes(4 * second)) << "the whole first track reached the device";
    playertest::Settle(view->player());
    sinks.clock->AdvanceMs(3900);
    ASSERT_TRUE(WaitUntil([&] { return std::fabs(view->playbackPosition() - 3.9) < 1e-6; })) << view->playbackPosition();
    EXPECT_EQ(time->text(), "0:03 / 0:04");
    EXPECT_TRUE(view->playing()) << "still heard";
    sinks.clock->AdvanceMs(200);
    ASSERT_TRUE(WaitUntil([&] { return !view->playing(); })) << "playing stops at the track's end";
    EXPECT_EQ(button->accessibleName(), "Play");
    EXPECT_EQ(view->currentPlaylistEntry(), playlist[0]) << "no move to the next row";
    EXPECT_EQ(view->playlistPosition(), 0u);
    EXPECT_EQ(table->selectionModel()->selectedRows().value(0).row(), 0);
    EXPECT_DOUBLE_EQ(view->playbackPosition(), 4.0) << "where the output stopped";
    EXPECT_EQ(slider->value(), 40);
    EXPECT_EQ(time->text(), "0:04 / 0:04");
    Screenshot(window, "played-to-the-end");
    // Time goes on: the position stays, and the next row's sound never
    // reaches the device.
    playertest::Settle(view->player());
    sinks.clock->AdvanceMs(5000);
    playertest::Settle(view->player());
    ProcessEvents();
    EXPECT_FALSE(view->playing());
    EXPECT_DOUBLE_EQ(view->playbackPosition(), 4.0);
    EXPECT_EQ(sinks.Bytes(), 4 * second);
    EXPECT_EQ(sinks.Opened(), 1) << "no second track was opened for the device";

    Click(button);
    EXPECT_TRUE(view->playing());
    EXPECT_EQ(view->player().GetPosition(), 0.0) << "from the start again";
    EXPECT_EQ(view->currentPlaylistEntry(), playlist[0]);
    ASSERT_TRUE(sinks.WaitForBytes(8 * second));
    playertest::Settle(view->player());
    sinks.clock->AdvanceMs(500);
    ASSERT_TRUE(WaitUntil([&] { return std::fabs(view->playbackPosition() - 0.5) < 1e-6; })) << view->playbackPosition();
    PressKey(table, Qt::Key_Escape);
}

TEST_F(PlayerView, AStreamAndAFileThatCannotPlay) {
    // A stream: opened by its address, no length, no folder.
    // Each player only through the host that shows it, as the program
    // holds it: the stream's goes when the file's replaces it.
    auto host = CZPanelHost::newEmptyWindow();
    host->setCurrentPanel(CZPlayerView::newWithURL("http://127.0.0.1:9/radio/stream.mp3"));
    QWidget* window = HostWindow(host);
    auto* table = Find<QTableView>("playlistTable", window);
    auto* slider = Find<QSlider>("positionSlider", window);
    ASSERT_TRUE(table && slider);
    ASSERT_EQ(table->model()->rowCount(), 1);
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), "unknown artist - stream.mp3");
    EXPECT_EQ(table->model()->index(0, 1).data().toString(), "MP3 0 kbps, 0:00");
    EXPECT_FALSE(slider->isEnabled());
    EXPECT_EQ(Find<QLabel>("positionText", window)->text(), "0:00 / 0:00");
    QMenu* menu = ContextMenuAt(table, table->visualRect(table->model()->index(0, 0)).center());
    ASSERT_NE(menu, nullptr);
    EXPECT_FALSE(Reveal(menu)->isEnabled()) << "a stream has no folder";
    menu->hide();
    Screenshot(window, "stream");

    // A file its module refuses: nothing to play, said so.
    HostHeld<CZPlayerView> broken;
    {
        auto shown = CZPlayerView::newWithURL(File("broken.flac"));
        broken = shown;
        host->setCurrentPanel(shown);
    }
    auto* empty = Find<QLabel>("playlistEmpty", window);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), "There is nothing to play: the file could not be opened.");
    for (const char* control : {"playPauseButton", "positionSlider", "positionText"})
        EXPECT_FALSE(broken->widget()->findChild<QWidget*>(control)->isVisible()) << "no controls without a track";
    Screenshot(window, "nothing-to-play");

    // Done with no panel to go back to closes the window.
    Click(Find<QPushButton>("doneButton", window));
    EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
}

// A file whose name is not UTF-8 keeps its bytes from the playlist to the
// decoder, whether the player is opened on the path alone (the program's
// --debug-play-url) or given entries made from the paths (the ID tags
// file list): its row, its length and its sound.
TEST_F(PlayerView, AFileNamedInLatin1Plays) {
    const std::string path = File("caf\xe9.flac");
    const struct {
        const char* route;
        std::function<std::shared_ptr<CZPlayerView>()> make;
    } routes[] = {
        {"the path alone", [&] { return CZPlayerView::newWithURL(path); }},
        {"entries made from the paths",
         [&] {
             auto player = std::make_shared<CZPlayerView>();
             player->setPlaylist({CZPlaylistEntry::entryWithURL(path)});
             return player;
         }},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.route);
        auto host = CZPanelHost::newEmptyWindow();
        HostHeld<CZPlayerView> view;
        {
            auto shown = r.make();
            view = shown;
            host->setCurrentPanel(shown);
        }
        QWidget* window = HostWindow(host);
        auto* table = Find<QTableView>("playlistTable", window);
        auto* button = Find<QToolButton>("playPauseButton", window);
        auto* time = Find<QLabel>("positionText", window);
        ASSERT_TRUE(table && button && time);
        ASSERT_EQ(table->model()->rowCount(), 1);
        EXPECT_EQ(table->model()->index(0, 0).data().toString(), "unknown artist - caf\uFFFD.flac");
        EXPECT_EQ(table->model()->index(0, 1).data().toString(), "FLAC Lossless, 0:03");
        EXPECT_EQ(time->text(), "0:00 / 0:03");
        ASSERT_TRUE(view->currentPlaylistEntry());
        EXPECT_EQ(view->currentPlaylistEntry()->URL, path);

        sinks.Clear();
        Click(button);
        EXPECT_TRUE(view->playing());
        EXPECT_TRUE(sinks.WaitForBytes(3 * 44100 * 4)) << "the whole file reached the device";
        EXPECT_EQ(view->player().ErrorText(), "");
        playertest::Settle(view->player());
        sinks.clock->AdvanceMs(1000);
        EXPECT_TRUE(WaitUntil([&] { return time->text() == "0:01 / 0:03"; })) << time->text().toStdString();
        if (&r == &routes[0])
            Screenshot(window, "latin1-name-playing");

        QMenu* menu = ContextMenuAt(table, table->visualRect(table->model()->index(0, 0)).center());
        ASSERT_NE(menu, nullptr);
        Desktop().revealed.clear();
        Reveal(menu)->trigger();
        menu->hide();
        EXPECT_EQ(Desktop().revealed, std::vector<std::string>{path}) << "the folder of that very file";
        host->setCurrentPanel(nullptr);
    }
}
