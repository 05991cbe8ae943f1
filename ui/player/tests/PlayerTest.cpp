// The player engine over recording null sinks on a clock moved by hand:
// positions through play, pause and seek, the PCM that reaches the device,
// the seek frame, the errors that end a source, a device that cannot be
// had, and the playlist's texts.
#include <atomic>
#include <cmath>
#include <limits>

#include "ui/player/CZPlaylistEntry.h"
#include "ui/player/tests/PlayerTestSupport.h"

using namespace playertest;

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

enum class Op { Open, Play, Pause, Seek, Fed, Advance, Settle, Hold, Close };

// Fed waits until the devices have been given arg seconds of tone.wav in
// all (the ring hands its buffers over on its own thread); Hold reads the
// position without a pause while the thread takes two more rounds, and
// every read must be the step's position.
struct Step {
    Op op;
    double arg = 0;
    double position = kNone;   // the position expected after the step
};

}  // namespace

// tone.wav lasts 4 s; every step's position is exact because the clock
// only moves when a step moves it.
TEST_F(PlayerTest, PositionFollowsPlayPauseAndSeek) {
    const double tone = 4.0;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"start",
         {{Op::Open, 0, 0}, {Op::Settle, 0, 0}, {Op::Advance, 2000, 0}, {Op::Settle, 0, 0}}},
        {"a start position reads at once and holds while paused",
         {{Op::Open, 2.5, 2.5}, {Op::Settle, 0, 2.5}, {Op::Advance, 1000, 2.5}}},
        {"middle",
         {{Op::Open, 0, 0}, {Op::Play}, {Op::Fed, tone}, {Op::Settle, 0, 0}, {Op::Advance, 1500, 1.5},
          {Op::Settle, 0, 1.5}, {Op::Advance, 250, 1.75}}},
        {"past the end stops at the decoded length",
         {{Op::Open, 0, 0}, {Op::Play}, {Op::Fed, tone}, {Op::Settle}, {Op::Advance, 10000, tone},
          {Op::Settle, 0, tone}}},
        {"pause freezes, play goes on from there",
         {{Op::Open, 0}, {Op::Play}, {Op::Fed, tone}, {Op::Settle}, {Op::Advance, 1000, 1.0}, {Op::Pause},
          {Op::Settle, 0, 1.0}, {Op::Advance, 1000, 1.0}, {Op::Play}, {Op::Settle, 0, 1.0},
          {Op::Advance, 500, 1.5}}},
        {"seek while paused",
         {{Op::Open, 0}, {Op::Settle}, {Op::Seek, 3.0, 3.0}, {Op::Settle, 0, 3.0}, {Op::Advance, 1000, 3.0},
          {Op::Play}, {Op::Fed, 1.0}, {Op::Settle, 0, 3.0}, {Op::Advance, 500, 3.5}, {Op::Advance, 5000, tone}}},
        {"seek while playing keeps playing",
         {{Op::Open, 0}, {Op::Play}, {Op::Fed, tone}, {Op::Settle}, {Op::Advance, 500, 0.5}, {Op::Seek, 1.0, 1.0},
          {Op::Hold, 0, 1.0}, {Op::Fed, tone + 3.0}, {Op::Settle, 0, 1.0}, {Op::Advance, 250, 1.25}}},
        {"seek back after the end plays again, never showing the old position",
         {{Op::Open, 0}, {Op::Play}, {Op::Fed, tone}, {Op::Settle}, {Op::Advance, 6000, tone}, {Op::Seek, 0.5, 0.5},
          {Op::Hold, 0, 0.5}, {Op::Fed, tone + 3.5}, {Op::Settle, 0, 0.5}, {Op::Advance, 1000, 1.5}}},
        {"closed", {{Op::Open, 1.0, 1.0}, {Op::Close, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clAudioPlayer player;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            switch (s.op) {
            case Op::Open: player.Open(XStr(File("tone.wav")), s.arg); break;
            case Op::Play: player.Play(); break;
            case Op::Pause: player.Pause(); break;
            case Op::Seek: player.Seek(s.arg); break;
            case Op::Fed: ASSERT_TRUE(sinks.WaitForBytes(size_t(s.arg * 44100) * 4)); break;
            case Op::Advance: sinks.clock->AdvanceMs(s.arg); break;
            case Op::Settle: Settle(player); break;
            case Op::Hold: {
                const uint64_t seen = player.LoopCount();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (player.LoopCount() < seen + 2 && std::chrono::steady_clock::now() < deadline) {
                    const double read = player.GetPosition();
                    if (std::fabs(read - s.position) > 1e-6) {
                        ADD_FAILURE() << "read " << read << " at step " << i;
                        break;
                    }
                }
                break;
            }
            case Op::Close: player.Close(); break;
            }
            if (!std::isnan(s.position)) {
                EXPECT_NEAR(player.GetPosition(), s.position, 1e-6) << "after step " << i;
            }
        }
        EXPECT_EQ(player.ErrorText(), "");
        player.Close();
        ASSERT_TRUE(clAudioPlayer::WaitForThreads(20000));
        sinks.Clear();
    }
}

// The end is the end of what was heard, not of what was decoded: the
// source counts as ended only once the device has played all of it, and a
// seek starts it anew.
TEST_F(PlayerTest, TheEndIsHeardAndPlayingStaysOnThere) {
    clAudioPlayer player;
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(player.GetPosition(), 0.0) << "nothing open";
    EXPECT_FALSE(player.Ended());
    player.Open(XStr(File("tone.wav")), 0);
    EXPECT_FALSE(player.IsPlaying()) << "opened paused";
    EXPECT_EQ(player.Duration(), -1.0);
    player.Play();
    EXPECT_TRUE(player.IsPlaying());
    ASSERT_TRUE(sinks.WaitForBytes(4 * 44100 * 4));
    Settle(player);
    EXPECT_EQ(player.Duration(), 4.0);
    EXPECT_FALSE(player.Ended()) << "all decoded, nothing heard yet";
    sinks.clock->AdvanceMs(3990);
    Settle(player);
    EXPECT_FALSE(player.Ended()) << "10 ms still to be heard";
    sinks.clock->AdvanceMs(60000);
    EXPECT_EQ(player.GetPosition(), 4.0);
    Settle(player);
    EXPECT_TRUE(player.Ended());
    EXPECT_TRUE(player.IsPlaying()) << "no automatic stop: the caller decides";
    player.Seek(0);
    EXPECT_FALSE(player.Ended()) << "a seek starts it anew";
    ASSERT_TRUE(sinks.WaitForBytes(2 * 4 * 44100 * 4));
    Settle(player);
    EXPECT_FALSE(player.Ended());
    EXPECT_EQ(player.GetPosition(), 0.0);
}

namespace {

// A device on the hand-moved clock that holds up to 16 s and plays them in
// time, but reports what it played wrongly: everything it was fed, or,
// while paused, everything it holds (as a device that cannot tell its delay
// then).
class MisreportingSink : public czaudio::AudioSink {
public:
    enum class Kind { ReportsWhatItWasFed, ReportsAllItHoldsWhenPaused };
    MisreportingSink(Kind kind, const czaudio::SinkFormat& format, std::shared_ptr<czaudio::AudioClock> clock,
                     std::shared_ptr<std::atomic_uint64_t> fed)
        : mKind(kind), mFed(std::move(fed)),
          mInner(format, czaudio::NullSink::Options{std::move(clock), uint64_t(format.rate) * 16, {}}),
          mFrameBytes(format.BytesPerFrame()) {}
    std::string Name() const override { return "misreporting"; }
    size_t Write(const uint8_t* data, size_t n, int waitMs) override {
        const size_t took = mInner.Write(data, n, waitMs);
        *mFed += took / mFrameBytes;
        return took;
    }
    void SetPaused(bool paused) override {
        mPaused = paused;
        mInner.SetPaused(paused);
    }
    uint64_t FramesPlayed() override {
        if (mKind == Kind::ReportsWhatItWasFed || (mPaused && mKind == Kind::ReportsAllItHoldsWhenPaused))
            return *mFed;
        return mInner.FramesPlayed();
    }

private:
    const Kind mKind;
    std::shared_ptr<std::atomic_uint64_t> mFed;
    czaudio::NullSink mInner;
    const uint32_t mFrameBytes;
    std::atomic_bool mPaused{true};
};

}  // namespace

// Whatever a device reports, the position is what was heard in the clock's
// time: it does not run ahead of the clock, a pause does not move it (not
// even for a moment), and playing goes on from there.
TEST_F(PlayerTest, APauseHoldsThePositionHeardWhateverTheDeviceReports) {
    TestDir dir;
    ASSERT_TRUE(Shell("cd '" + dir.path() + "' && sox -n -r 8000 -c 1 -b 16 long.wav synth 40 sine 300 vol 0.3"));
    const struct {
        const char* name;
        MisreportingSink::Kind kind;
    } cases[] = {
        {"reports what it was fed", MisreportingSink::Kind::ReportsWhatItWasFed},
        {"reports all it holds when paused", MisreportingSink::Kind::ReportsAllItHoldsWhenPaused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fed = std::make_shared<std::atomic_uint64_t>(0);
        czaudio::SetAudioSinkFactory([&, fed](const czaudio::SinkFormat& f) -> std::unique_ptr<czaudio::AudioSink> {
            return std::make_unique<MisreportingSink>(c.kind, f, sinks.clock, fed);
        });
        clAudioPlayer player;
        player.Open(XStr(dir / "long.wav"), 0);
        player.Play();
        // The device holds its 16 s, the ring its 10 s more.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (*fed < 16 * 8000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(fed->load(), 16u * 8000);
        Settle(player);
        EXPECT_NEAR(player.GetPosition(), 0.0, 0.01) << "nothing heard while the clock stands";
        sinks.clock->AdvanceMs(3000);
        Settle(player);
        EXPECT_NEAR(player.GetPosition(), 3.0, 0.01);

        player.Pause();
        const uint64_t seen = player.LoopCount();
        while (player.LoopCount() < seen + 3 && std::chrono::steady_clock::now() < deadline) {
            const double read = player.GetPosition();
            if (std::fabs(read - 3.0) > 0.01) {
                ADD_FAILURE() << "paused at 3 s, read " << read;
                break;
            }
        }
        sinks.clock->AdvanceMs(5000);
        Settle(player);
        EXPECT_NEAR(player.GetPosition(), 3.0, 0.01) << "paused: the position stands";

        player.Play();
        Settle(player);
        EXPECT_NEAR(player.GetPosition(), 3.0, 0.01) << "resumed where it stood";
        sinks.clock->AdvanceMs(1000);
        Settle(player);
        EXPECT_NEAR(player.GetPosition(), 4.0, 0.01);
        EXPECT_FALSE(player.Ended());
        player.Close();
        ASSERT_TRUE(clAudioPlayer::WaitForThreads(20000));
    }
}

// What reaches the device is the decoder's PCM, byte for byte, through the
// ring's buffers: the WAVE and FLAC files give ffmpeg's decode; the lossy
// files give the samples of the decoders our modules are tied to (ffmpeg's
// own MP3 and Vorbis decoders round differently).
TEST_F(PlayerTest, PcmReachingTheDeviceIsTheDecodedAudio) {
    const struct {
        const char* file;
        const char* reference;   // writes the raw PCM to ref.raw
        uint32_t rate, bits;
    } cases[] = {
        {"src.wav", "ffmpeg -v error -y -i IN -f s16le ref.raw", 44100, 16},
        {"sox24.wav", "ffmpeg -v error -y -i IN -f s24le ref.raw", 48000, 24},
        {"flac.flac", "ffmpeg -v error -y -i IN -f s16le ref.raw", 44100, 16},
        {"lame.mp3", "mpg123 -q -s IN > ref.raw", 44100, 16},
        {"oggenc.ogg", "oggdec -Q -R -o ref.raw IN", 44100, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TestDir dir;
        std::string command = c.reference;
        command.replace(command.find("IN"), 2, "'" + File(c.file) + "'");
        ASSERT_TRUE(Shell("cd '" + dir.path() + "' && " + command));
        const std::string reference = ReadAll(dir / "ref.raw");
        ASSERT_GT(reference.size(), 100000u);
        czaudiotest::RecordingSinks own;
        clAudioPlayer player;
        player.Open(XStr(File(c.file)), 0);
        player.Play();
        ASSERT_TRUE(own.WaitForBytes(reference.size()));
        Settle(player);
        const std::string heard = own.Pcm();
        EXPECT_EQ(heard.size(), reference.size());
        EXPECT_TRUE(heard == reference) << "not the decoded samples";
        const auto formats = own.Formats();
        ASSERT_FALSE(formats.empty());
        EXPECT_EQ(formats.back().rate, c.rate);
        EXPECT_EQ(formats.back().bits, c.bits);
        EXPECT_EQ(formats.back().channels, 2u);
        player.Close();
        ASSERT_TRUE(clAudioPlayer::WaitForThreads(20000));
    }
}

TEST_F(PlayerTest, ASeekAsksForTheNearestFrame) {
    TestDir dir;
    ASSERT_TRUE(Shell("cd '" + dir.path() +
                    "' && sox -n -r 44100 -c 2 -b 16 noise.wav synth 13 whitenoise vol 0.3"
                    " && ffmpeg -v error -i noise.wav -f s16le noise.raw"));
    const std::string raw = ReadAll(dir / "noise.raw");
    clAudioPlayer player;
    player.Open(XStr(dir / "noise.wav"), 12.34);
    EXPECT_EQ(player.GetPosition(), 12.34);
    player.Play();
    const size_t from = size_t(544194) * 4;   // floor(12.34 * 44100 + 0.5)
    ASSERT_TRUE(sinks.WaitForBytes(raw.size() - from));
    Settle(player);
    EXPECT_TRUE(sinks.Pcm() == raw.substr(from)) << "not the audio from frame 544194 on";
}

TEST_F(PlayerTest, SourceErrorsEndThePlaybackQuietly) {
    TestDir dir;
    const std::string damaged = dir.Write("damaged.flac", std::string(5000, 'x'));
    const std::string localList = dir.Write("list.m3u", File("tone.wav") + "\n");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir / "missing.wav", "Could not open file for decoding: '" + dir / "missing.wav" + "'"},
        {damaged, "Could not open file for decoding: '" + damaged + "'"},
        {localList, "Codec not found for '" + localList + "'"},
        {dir / "notes.txt", "Codec not found for '" + dir / "notes.txt" + "'"},
    };
    for (const auto& c : cases) {
        clAudioPlayer player;
        player.Open(XStr(c.path), 0);
        player.Play();
        EXPECT_TRUE(clAudioPlayer::WaitForThreads(20000)) << "the thread ended with the error";
        EXPECT_EQ(player.ErrorText(), c.error);
        EXPECT_TRUE(player.IsPlaying()) << "the flags stay as they were";
        EXPECT_EQ(player.GetPosition(), 0.0);
    }
    EXPECT_EQ(sinks.Opened(), 0);
}

// No device for the format: the source stays silent, no error is kept and
// closing ends the thread as usual.
TEST_F(PlayerTest, AnOutputThatCannotOpenLeavesTheSourceSilent) {
    sinks.SetFailOpen(true);
    clAudioPlayer player;
    player.Open(XStr(File("tone.wav")), 0);
    player.Play();
    Settle(player);
    EXPECT_EQ(player.ErrorText(), "");
    EXPECT_EQ(sinks.Bytes(), 0u);
    EXPECT_EQ(clAudioPlayer::RunningThreads(), 1);
    player.Close();
    EXPECT_TRUE(clAudioPlayer::WaitForThreads(20000));
}

// A new source plays while the old thread may still be ending; each has
// its own state.
TEST_F(PlayerTest, ReopeningStartsAFreshSource) {
    clAudioPlayer player;
    player.Open(XStr(File("tone.wav")), 0);
    player.Play();
    ASSERT_TRUE(sinks.WaitForBytes(4 * 44100 * 4));
    Settle(player);
    sinks.clock->AdvanceMs(1000);
    player.Open(XStr(File("sine1k.wav")), 0);
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(player.GetPosition(), 0.0);
    player.Play();
    ASSERT_TRUE(sinks.WaitForBytes(5 * 44100 * 4));
    Settle(player);
    sinks.clock->AdvanceMs(2000);
    Settle(player);
    EXPECT_EQ(player.GetPosition(), 1.0) << "the second file lasts one second";
}

// The texts of the playlist from the files' tags and audio properties.
TEST_F(PlayerTest, PlaylistEntriesDescribeTheirFiles) {
    const struct {
        std::string url;
        bool made;
        const char* bold;
        const char* plain;
        const char* infoDuration;
        const char* album;
    } cases[] = {
        {File("entry.flac"), true, "A; B", " - T", "FLAC Lossless, 3:25", "unknown album"},
        {File("cbr320.mp3"), true, "unknown artist", " - cbr320.mp3", "MP3 320 kbps, 0:03", "unknown album"},
        // No module: the name alone, nothing known of the audio.
        {File("notes.xyz"), true, "unknown artist", " - notes.xyz", "XYZ 0 kbps, 0:00", "unknown album"},
        // Its module refuses it: no entry.
        {File("broken.flac"), false, "", "", "", ""},
        // A stream is described by its address, without a request.
        {"http://127.0.0.1:9/radio/live%20one.mp3?id=4", true, "unknown artist", " - live one.mp3",
         "MP3 0 kbps, 0:00", "unknown album"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto entry = CZPlaylistEntry::entryWithURL(c.url);
        ASSERT_EQ(entry != nullptr, c.made);
        if (!entry)
            continue;
        EXPECT_EQ(entry->URL, c.url);
        EXPECT_EQ(entry->artistTitle().bold, c.bold);
        EXPECT_EQ(entry->artistTitle().plain, c.plain);
        EXPECT_EQ(entry->infoDuration(), c.infoDuration);
        EXPECT_EQ(entry->album, c.album);
        EXPECT_TRUE(entry->image.empty()) << "no picture: the default disc";
        EXPECT_EQ(entry->isStream(), c.url.starts_with("http"));
    }
    EXPECT_EQ(CZPlaylistEntry::formatArtistTitle("", "T").text(), "T");
    EXPECT_EQ(CZPlaylistEntry::formatArtistTitle("", "T").bold, "");
    EXPECT_EQ(CZPlaylistEntry::formatArtistTitle("A", "").text(), "A");
    EXPECT_EQ(CZPlaylistEntry::formatInfo("Wave Lossless", 3725.4), "Wave Lossless, 1:02:05");
}
