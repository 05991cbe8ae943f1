// The player page: a playlist of tracks (artist and title, format and
// length), a play / pause button, a position slider kept up to date every
// 0.1 s, "Show in Folder" on a row's context menu and a done button that
// returns to the panel that opened the player.  A track heard to its end
// stops there, showing where it stopped; Play starts it again.  The sound
// is the engine's (clAudioPlayer): every call here returns at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/host/SNCPanelHost.h"
#include "ui/player/AudioPlayer.h"
#include "ui/player/CZPlaylistEntry.h"
#include "ui/qt/QtPanel.h"

class QAction;
class QLabel;
class QMenu;
class QSlider;
class QStackedLayout;
class QTableView;
class QTimer;
class QToolButton;
class PlaylistModel;

class CZPlayerView : public QtPanel {
public:
    using EntryPtr = std::shared_ptr<CZPlaylistEntry>;

    // A player of the one entry made for the address or path (an empty
    // playlist when none can be made).
    static std::shared_ptr<CZPlayerView> newWithURL(const std::string& url);

    CZPlayerView();
    ~CZPlayerView() override;

    // Set by the opener before the page is shown.
    void setPlaylist(std::vector<EntryPtr> playlist);
    void setPlaylistPosition(uint64_t position) { mPlaylistPosition = position; }
    void setPanelReturnTo(SNCPanelPtr panel) { panelReturnTo = std::move(panel); }

    const std::vector<EntryPtr>& playlist() const { return mPlaylist; }
    uint64_t playlistPosition() const { return mPlaylistPosition; }
    EntryPtr currentPlaylistEntry() const { return mCurrent; }
    // Seconds shown by the slider.
    double playbackPosition() const { return mPlaybackPosition; }
    bool playing() { return mPlayer.IsPlaying(); }
    clAudioPlayer& player() { return mPlayer; }

    void onPlayPause();
    // Seeks to the slider's position.
    void onSeekRequest();
    void onDone() { panelCancel(); }
    void onRevealInFinder();
    // The row the context menu was opened on (-1: outside every row), and
    // the menu's state for it.
    void prepareContextMenu(int clickedRow);
    QMenu* contextMenu() const { return mMenu; }

    std::optional<std::string> panelSizeClass() override { return "Cadenzio Player"; }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{480, 260}; }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    void panelWillBecomeVisible() override;
    void panelWillClose() override;
    void panelCancel() override;

    SNCPanelPtr panelReturnTo;

private:
    void awake();
    void openSelectedTrack();
    void refreshPosition();
    void refreshPlaying();
    // The current track was heard to its end: playing stops.
    void trackEnded();
    void selectionChanged();

    clAudioPlayer mPlayer;
    std::vector<EntryPtr> mPlaylist;
    uint64_t mPlaylistPosition = 0;
    EntryPtr mCurrent;
    double mPlaybackPosition = 0;
    bool mOneTimeInit = false;
    int mClickedRow = -1;
    std::weak_ptr<SNCPanelHostBase> mHost;

    PlaylistModel* mModel;
    QTableView* mTable;
    QLabel* mEmpty;
    QStackedLayout* mStack;
    QToolButton* mPlayButton;
    QSlider* mSlider;
    QLabel* mTime;
    QTimer* mTimer;
    QMenu* mMenu;
    QAction* mRevealAction;
};
