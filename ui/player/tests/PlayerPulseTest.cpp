// The player heard through a private PulseAudio daemon: a 1 kHz tone played
// into its null sink and recorded from the sink's monitor with parec comes
// back at its frequency, its level and its length (sox measures them).
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "platform/audio/tests/PulseDaemon.h"
#include "ui/player/tests/PlayerTestSupport.h"

using namespace playertest;

namespace {

// sox's "stat" of the recording's left channel with the silence before and
// after the tone cut off, by its names ("Rough   frequency", "RMS     amplitude",
// "Length (seconds)" ...).
std::map<std::string, double> ToneStats(const std::string& wav) {
    std::map<std::string, double> stats;
    const std::string cmd = "sox '" + wav +
                            "' -n remix 1 silence 1 0.005 2% reverse silence 1 0.005 2% reverse stat 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return stats;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        const std::string s = line;
        const size_t colon = s.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = s.substr(0, colon);
        key.erase(key.find_last_not_of(' ') + 1);
        try {
            stats[key] = std::stod(s.substr(colon + 1));
        } catch (const std::exception&) {
        }
    }
    ::pclose(p);
    return stats;
}

}  // namespace

TEST(PlayerPulse, AToneIsHeardAtItsFrequencyAndLevel) {
    if (!czaudiotest::PulseDaemon::Available())
        GTEST_SKIP() << "pulseaudio and parec (Debian packages pulseaudio, pulseaudio-utils) are not installed";
    RegisterCodecModules();
    const std::string tone = File("sine1k.wav");
    czaudiotest::PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    const std::string server = daemon.Server();
    // Every output of this test goes to the private daemon, the devices
    // come back however it ends.
    struct Restore {
        ~Restore() { czaudio::SetAudioSinkFactory(nullptr); }
    } restore;
    czaudio::SetAudioSinkFactory(
        [server](const czaudio::SinkFormat& f) { return czaudio::OpenPulseSink(f, server.c_str()); });
    const std::string recording = daemon.Path("heard.wav");
    ASSERT_TRUE(daemon.StartRecording(recording)) << daemon.Log();
    // The recorder's file grows with the sink's time (silence when idle):
    // the clock the waits below go by.
    const auto recorded = [&] {
        struct stat st {};
        return ::stat(recording.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto waitFor = [&](const std::function<bool()>& condition) {
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    // The tone starts once the recorder is taking the sink's silence.
    ASSERT_TRUE(waitFor([&] { return recorded() >= 44 + 44100 * 4 / 10; }));
    {
        clAudioPlayer player;
        player.Open(XStr(tone), 0);
        player.Play();
        // The position reaches the decoded length...
        EXPECT_TRUE(waitFor([&] { return player.Duration() > 0 && player.GetPosition() >= player.Duration(); }));
        EXPECT_EQ(player.Duration(), 1.0);
        EXPECT_EQ(player.ErrorText(), "");
        // ... and the server's latency later the last samples have passed
        // the monitor: half a second of the sink's time is more than that.
        const uint64_t atEnd = recorded();
        EXPECT_TRUE(waitFor([&] { return recorded() >= atEnd + 44100 * 4 / 2; }));
        player.Close();
    }
    ASSERT_TRUE(clAudioPlayer::WaitForThreads(20000));
    daemon.StopRecording();

    const auto stats = ToneStats(recording);
    ASSERT_TRUE(stats.count("Rough   frequency")) << "sox could not read " << recording;
    EXPECT_NEAR(stats.at("Rough   frequency"), 1000, 10);
    // The tone is a sine at half of full scale.
    EXPECT_NEAR(stats.at("RMS     amplitude"), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(stats.at("Maximum amplitude"), 0.5, 0.02);
    // The whole tone, once: the null sink's monitor loses some 50 ms
    // around a stream's start and end (paplay's as well), so the exact
    // samples are the null sink's tests' to check.
    EXPECT_GE(stats.at("Length (seconds)"), 0.9);
    EXPECT_LE(stats.at("Length (seconds)"), 1.01);
}
