// The player's audio output over null sinks on a clock moved by hand: the
// buffer ring's arithmetic, channel layouts, the start at half the buffers,
// the position of what was heard, pausing, volume, and devices that fail or
// stop taking audio.  Then the devices themselves: a private PulseAudio
// daemon and ALSA's null device.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/audio/AudioQueueOutput.h"
#include "platform/audio/tests/AudioTestSinks.h"
#include "platform/audio/tests/PulseDaemon.h"

using czaudio::AudioQueueOutput;
using czaudio::OutputFormat;
using czaudiotest::RecordingSinks;

namespace {

// A mask of 0 asks for the default of that channel count, so a case that needs a stream with no
// mask at all has to build the OutputFormat by hand.
OutputFormat Format(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t mask = 0, bool isFloat = false) {
    return OutputFormat{rate, bits, channels, mask ? mask : AudioQueueOutput::DefaultChannelMask(channels), isFloat};
}

// Every sample of every channel has the same value, so a test can check any place in the output
// against one number. The size is in whole frames: 55136 stereo frames make 220544 bytes.
std::string Pcm16(size_t frames, uint32_t channels, int16_t value) {
    std::string s(frames * channels * 2, '\0');
    for (size_t i = 0; i < frames * channels; ++i)
        memcpy(s.data() + 2 * i, &value, 2);
    return s;
}

// Gives back the number of bytes the output took; the tests compare it with the full size to be
// sure that nothing was left over.
size_t Write(AudioQueueOutput& out, const std::string& bytes) {
    return out.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Waits for a state that the queue's own thread brings (a buffer handed
// back); the time-out is a last guard.
template <class F>
bool Eventually(F condition, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so it runs at least once. It runs again and
    // again on the test's thread and must therefore be cheap and free to repeat.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(AudioQueueOutputLayout, BuffersFollowTheLengthAndTheRate) {
    // The expected frames are the length times the rate, divided by the count and rounded up to a
    // multiple of 16. Ten seconds at 44100 Hz are 441000 frames, an eighth of that is 55125, and
    // the next multiple of 16 is 55136.
    const struct {
        double seconds;
        uint32_t rate;
        size_t count;
        uint32_t frames;
    } cases[] = {
        {10, 44100, 8, 55136},   // the player's ten seconds: 8 x 1.25 s
        {10, 48000, 8, 60000},
        {1, 48000, 5, 9600},
        {0.5, 8000, 2, 2000},    // at least two buffers
        {3, 44100, 8, 16544},    // at most eight
        {0.0001, 1000, 2, 16},   // fewer frames than buffers: 16 each
    };
    for (const auto& c : cases) {
        size_t count = 0;
        uint32_t frames = 0;
        AudioQueueOutput::BufferLayout(c.seconds, c.rate, count, frames);
        EXPECT_EQ(count, c.count) << c.seconds << " s at " << c.rate;
        EXPECT_EQ(frames, c.frames) << c.seconds << " s at " << c.rate;
    }
    // Declared before the output, here and in the tests below, so that it is destroyed after it:
    // the tap of each null sink writes into this object, and its destructor takes the factory and
    // the clock away.
    RecordingSinks sinks;
    AudioQueueOutput out;
    out.Open(Format(44100, 16, 2), 10);
    EXPECT_EQ(out.BufferCount(), 8u);
    // 55136 frames of 4 bytes each. With nothing written yet, the free bytes are the whole ring.
    EXPECT_EQ(out.BytesPerBuffer(), 220544u);
    EXPECT_EQ(out.FreeBytes(), 8u * 220544u);
}

TEST(AudioQueueOutputLayout, ChannelLabelsComeFromTheMask) {
    using V = std::vector<uint8_t>;
    // A label is the number of the mask's bit plus one: 0x63F has bits 0 to 5, 9 and 10, which
    // gives 1 to 6, 10 and 11. Plain mono and stereo give an empty list, but two channels under
    // the mask 0x3F do get labels, from the two lowest bits.
    const struct {
        const char* name;
        uint32_t mask;
        uint32_t channels;
        V labels;
    } cases[] = {
        {"mono", 0x4, 1, {}},
        {"stereo", 0x3, 2, {}},
        {"5.1", 0x3F, 6, {1, 2, 3, 4, 5, 6}},
        {"7.1", 0xFF, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"7.1 with side speakers", 0x63F, 8, {1, 2, 3, 4, 5, 6, 10, 11}},
        {"quadraphonic", 0x33, 4, {1, 2, 5, 6}},
        {"top back right", 0x20003, 3, {1, 2, 18}},
        {"more bits than channels", 0x3F, 2, {1, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioQueueOutput::ChannelLabels(c.mask, c.channels), c.labels) << c.name;
    // Two separate reasons to refuse. 0x7 has three bits for four channels; 0x40003 has the right
    // number of bits, but its bit 18 lies above bit 17, the highest one accepted in the table
    // above.
    for (const auto& [mask, channels] : {std::pair{0x7u, 4u}, std::pair{0x40003u, 3u}}) {
        try {
            AudioQueueOutput::ChannelLabels(mask, channels);
            ADD_FAILURE() << "mask " << mask << " taken for " << channels << " channels";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported audio stream format");
        }
    }
    // Entry n - 1 belongs to n channels and has exactly n bits set, so a default mask never runs
    // short. Nine channels have no default, shown by 0.
    const uint32_t defaults[] = {0x4, 0x3, 0xB, 0x33, 0x3B, 0x3F, 0xFB, 0xFF, 0};
    for (uint32_t n = 1; n <= 9; ++n)
        EXPECT_EQ(AudioQueueOutput::DefaultChannelMask(n), defaults[n - 1]) << n << " channels";
}

TEST(AudioQueueOutputOpen, RefusesFormatsNoQueueTakes) {
    RecordingSinks sinks;
    // 999 and 1000001 Hz stand just outside the accepted rates; the next test opens 1000 Hz. The
    // last case has a different text because its numbers are in order and only the mask falls
    // short, which is the error ChannelLabels throws.
    const struct {
        const char* name;
        OutputFormat format;
        const char* error;
    } cases[] = {
        {"7 channels of 12 bits", Format(44100, 12, 7), "Invalid audio stream format"},
        {"999 Hz", Format(999, 16, 2), "Invalid audio stream format"},
        {"1000001 Hz", Format(1000001, 16, 2), "Invalid audio stream format"},
        {"no channels", OutputFormat{44100, 16, 0, 0x4, false}, "Invalid audio stream format"},
        {"no mask", OutputFormat{44100, 16, 9, 0, false}, "Invalid audio stream format"},
        {"16-bit float", Format(44100, 16, 2, 0, true), "Invalid audio stream format"},
        {"mask short of the channels", OutputFormat{44100, 16, 4, 0x7, false}, "Unsupported audio stream format"},
    };
    // One output serves all the cases, so each refusal must also leave it fit for the next Open.
    AudioQueueOutput out;
    for (const auto& c : cases) {
        try {
            out.Open(c.format, 10);
            ADD_FAILURE() << c.name << " opened";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
        EXPECT_FALSE(out.HasQueue()) << c.name;
        EXPECT_EQ(out.FreeBytes(), 0u) << c.name << ": nothing can be written";
        EXPECT_EQ(out.GetPosition(), 0.0) << c.name;
    }
    // The recorder counts a call of the factory before it can throw, so 0 proves that the format
    // was refused before the factory was asked.
    EXPECT_EQ(sinks.Opened(), 0) << "no device is opened for a refused format";

    // The device's own refusal comes back the same way.
    sinks.SetFailOpen(true);
    // The factory throws inside Open, and the exception has to reach the caller with no half-made
    // queue left behind.
    EXPECT_THROW(out.Open(Format(44100, 16, 2), 10), std::runtime_error);
    EXPECT_FALSE(out.HasQueue());
}

TEST(AudioQueueOutputOpen, TheSinkGetsTheFormatAndTheLayout) {
    RecordingSinks sinks;
    AudioQueueOutput out;
    // Each Open replaces the queue before it, and the factory records the formats in the order of
    // the calls, so the indexes below match these three lines.
    out.Open(Format(48000, 24, 6), 10);
    out.Open(Format(1000, 8, 1), 10);
    out.Open(Format(96000, 32, 2, 0, true), 10);
    const auto formats = sinks.Formats();
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(formats[0].rate, 48000u);
    EXPECT_EQ(formats[0].bits, 24u);
    // 24-bit samples are packed: 6 channels of 3 bytes, not 4.
    EXPECT_EQ(formats[0].BytesPerFrame(), 18u);
    EXPECT_EQ(formats[0].labels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6})) << "5.1 without a mask of its own";
    EXPECT_TRUE(formats[1].labels.empty()) << "mono sets no layout";
    EXPECT_FALSE(formats[1].isFloat);
    EXPECT_TRUE(formats[2].isFloat);
    EXPECT_TRUE(formats[2].labels.empty());
}

TEST(AudioQueueOutputPlay, StartsAtHalfTheBuffersAndCountsWhatWasHeard) {
    RecordingSinks sinks;
    AudioQueueOutput out;
    out.Open(Format(44100, 16, 2), 10);
    // Exactly one buffer of the ring, so each Write below queues a full buffer and leaves no
    // part-filled one.
    const std::string buffer = Pcm16(55136, 2, 7);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Write(out, buffer), buffer.size());
    EXPECT_EQ(out.FreeBytes(), 5u * buffer.size());
    EXPECT_EQ(sinks.Bytes(), 0u) << "three of eight buffers queued: not started yet";
    // The position counts down: it is the time still to be heard, not the time played. A buffer
    // lasts 55136 / 44100, about 1.25025 s, and the tolerance covers the shortened constant.
    EXPECT_NEAR(out.GetPosition(), 3 * 1.25024, 1e-4) << "all of it still to be heard";

    ASSERT_EQ(Write(out, buffer), buffer.size());
    // The queue feeds the sink on its own thread, so the test must wait for the bytes before it
    // moves the clock.
    ASSERT_TRUE(sinks.WaitForBytes(4 * buffer.size())) << "the fourth buffer starts the queue";
    EXPECT_NEAR(out.GetPosition(), 4 * 1.25024, 1e-4) << "nothing heard while the clock stands";
    sinks.clock->AdvanceMs(1000);
    EXPECT_NEAR(out.GetPosition(), 4 * 1.25024 - 1, 1e-4);
    // Far more than the 4 s left. The position must stop at zero and not go below it, and the sink
    // can hold a minute, so all four buffers are already in it when the clock jumps.
    sinks.clock->AdvanceMs(60000);
    EXPECT_EQ(out.GetPosition(), 0.0) << "everything heard";
    EXPECT_TRUE(Eventually([&] { return out.FreeBytes() == 8 * buffer.size(); })) << "every buffer came back";

    // Writing on: the queue is running, so a part-filled buffer waits for
    // more or for Flush.
    ASSERT_EQ(Write(out, Pcm16(100, 2, 7)), 400u);
    // 100 stereo frames are 400 bytes. They count as used at once, although their buffer has not
    // been queued.
    EXPECT_EQ(out.FreeBytes(), 8 * buffer.size() - 400);
    out.Flush();
    // The recorder adds up everything since it was made, hence the four earlier buffers in the
    // sum.
    ASSERT_TRUE(sinks.WaitForBytes(4 * buffer.size() + 400));
    EXPECT_EQ(sinks.Pcm().substr(0, 4), Pcm16(1, 2, 7));
}

// The last write of a stream fills a buffer exactly: less than half of the
// ring is queued and no part-filled buffer is left for Flush to enqueue,
// yet what is queued must still play.
TEST(AudioQueueOutputPlay, AStreamEndingOnABufferEdgeStillPlays) {
    RecordingSinks sinks;
    AudioQueueOutput out;
    out.Open(Format(44100, 16, 2), 10);
    const std::string buffer = Pcm16(55136, 2, 3);
    // One buffer of eight is below the half that starts the queue, so without Flush it would wait
    // for ever.
    ASSERT_EQ(Write(out, buffer), buffer.size());
    EXPECT_EQ(sinks.Bytes(), 0u);
    out.Flush();
    // A shorter time-out than the usual one, so that a queue that never starts fails the test
    // sooner.
    EXPECT_TRUE(sinks.WaitForBytes(buffer.size(), 5000)) << "the queued buffer never started";
}

TEST(AudioQueueOutputPlay, PauseHoldsThePositionAndTheStart) {
    RecordingSinks sinks;
    AudioQueueOutput out;
    out.Open(Format(8000, 16, 1), 1);  // 5 buffers of 0.2 s
    ASSERT_EQ(out.BufferCount(), 5u);
    out.SetPaused(true);
    // One second fills the ring to the last byte: 5 buffers of 1600 frames.
    const std::string all = Pcm16(8000, 1, 1);
    ASSERT_EQ(Write(out, all), all.size());
    EXPECT_EQ(out.FreeBytes(), 0u);
    EXPECT_EQ(sinks.Bytes(), 0u) << "paused: the queue does not start, however full";
    // Time that passes before the start must not be counted as heard.
    sinks.clock->AdvanceMs(500);
    EXPECT_NEAR(out.GetPosition(), 1.0, 1e-9);

    // No further Write comes, so letting go of the pause must itself start the queue that is
    // already full.
    out.SetPaused(false);
    // The wait makes sure that the 250 ms fall on a sink that already holds the audio.
    ASSERT_TRUE(sinks.WaitForBytes(all.size()));
    sinks.clock->AdvanceMs(250);
    EXPECT_NEAR(out.GetPosition(), 0.75, 1e-9);
    out.SetPaused(true);
    sinks.clock->AdvanceMs(500);
    EXPECT_NEAR(out.GetPosition(), 0.75, 1e-9) << "paused: the position stands";
    out.SetPaused(false);
    sinks.clock->AdvanceMs(100);
    // 0.75 s less the 100 ms since the pause ended; the 500 ms spent paused must not be caught up.
    EXPECT_NEAR(out.GetPosition(), 0.65, 1e-9) << "resumed where it stood";
}

TEST(AudioQueueOutputVolume, PercentDecibelsAndTheSamples) {
    RecordingSinks sinks;
    AudioQueueOutput out;
    EXPECT_EQ(out.VolumePercent(), 100) << "0 dB";
    out.SetVolumePercent(50);
    EXPECT_EQ(out.VolumePercent(), 50);
    // Volume is in decibels: 20 * log10(0.5) is about -6.0206.
    EXPECT_NEAR(out.Volume(), -6.0206, 1e-3);
    out.SetVolumePercent(150);
    EXPECT_EQ(out.VolumePercent(), 100) << "clamped to 100";
    // Zero has no finite value in decibels, so the way back to percent has to give 0 again.
    out.SetVolumePercent(0);
    EXPECT_EQ(out.VolumePercent(), 0) << "silence";
    out.SetVolume(-6.0206f);

    out.Open(Format(8000, 16, 1), 0.5);
    const std::string all = Pcm16(4000, 1, 1000);
    ASSERT_EQ(Write(out, all), all.size());
    ASSERT_TRUE(sinks.WaitForBytes(all.size()));
    const std::string heard = sinks.Pcm();
    // The ring is two buffers of 2000 frames, so the first and the last sample come from different
    // buffers and show that both were scaled: 1000 at -6.02 dB is 500.
    int16_t first, last;
    memcpy(&first, heard.data(), 2);
    memcpy(&last, heard.data() + heard.size() - 2, 2);
    EXPECT_EQ(first, 500) << "the volume set before the open applies to the new queue";
    EXPECT_EQ(last, 500);
}

namespace {

// A device that takes one write, then fails.
class FailingSink : public czaudio::AudioSink {
public:
    std::string Name() const override { return "failing"; }
    // The first call takes up to 64 bytes, 32 mono frames, and later ones throw, so the failure
    // comes in the middle of a buffer and on the queue's thread.
    size_t Write(const uint8_t*, size_t n, int) override {
        if (mWrites++ > 0)
            throw std::runtime_error("device gone");
        return std::min<size_t>(n, 64);
    }
    void SetPaused(bool) override {}
    // Fewer than the 32 frames taken, so part of the audio is still unheard when the device fails.
    uint64_t FramesPlayed() override { return 16; }

private:
    int mWrites = 0;
};

// A device that never takes anything.
class StuckSink : public czaudio::AudioSink {
public:
    std::string Name() const override { return "stuck"; }
    // Uses up the whole wait, as a blocked device would, and takes nothing; the queue's thread
    // spends nearly all its time in here.
    size_t Write(const uint8_t*, size_t, int waitMs) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        return 0;
    }
    void SetPaused(bool) override {}
    uint64_t FramesPlayed() override { return 0; }
};

}  // namespace

TEST(AudioQueueFailure, AFailingDeviceGoesOnAsSilence) {
    // No hand-moved clock is installed here, so time runs by itself and the half second of audio
    // can end without help.
    czaudio::SetAudioSinkFactory([](const czaudio::SinkFormat&) { return std::make_unique<FailingSink>(); });
    AudioQueueOutput out;
    out.Open(Format(8000, 16, 1), 0.5);  // 2 buffers of 0.25 s
    const std::string all = Pcm16(4000, 1, 1);
    ASSERT_EQ(Write(out, all), all.size());
    EXPECT_TRUE(Eventually([&] { return out.SinkName() == "null"; }));
    EXPECT_TRUE(Eventually([&] { return out.FreeBytes() == all.size(); }))
        << "the buffers come back from the silent stand-in";
    EXPECT_TRUE(Eventually([&] { return out.GetPosition() == 0.0; })) << "and time goes on";
    // The factory is global to the process; left in place it would give this sink to later tests.
    czaudio::SetAudioSinkFactory(nullptr);
}

TEST(AudioQueueFailure, ADeviceThatTakesNothingNeverHoldsTheOwner) {
    czaudio::SetAudioSinkFactory([](const czaudio::SinkFormat&) { return std::make_unique<StuckSink>(); });
    AudioQueueOutput out;
    out.Open(Format(8000, 16, 1), 0.5);
    const std::string all = Pcm16(4000, 1, 1);
    ASSERT_EQ(Write(out, all), all.size());
    // The time is taken after the Write, so it covers only the calls that have to deal with a
    // thread sitting in the sink.
    const auto start = std::chrono::steady_clock::now();
    out.SetPaused(true);
    EXPECT_EQ(out.FreeBytes(), 0u);
    // Replacing the queue has to end its thread while the device still refuses its audio.
    out.Open(Format(8000, 16, 1), 0.5);  // disposes of the stuck queue
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    czaudio::SetAudioSinkFactory(nullptr);
}

TEST(PulseSink, NoServerOrASilentOneFailsInTime) {
    czaudio::SinkFormat f;
    f.rate = 44100;
    f.channels = 2;
    f.bits = 16;
    TestDir dir;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(czaudio::OpenPulseSink(f, ("unix:" + dir / "none").c_str()), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // A socket that takes the connection and never answers.
    const std::string path = dir / "silent";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first: strncpy is given one byte less than the array, so the path stays terminated
    // even if it is cut short.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nobody calls accept. The kernel completes the connection from the backlog, so the client
    // connects well and then waits for a reply that never comes.
    ASSERT_EQ(::listen(fd, 4), 0);
    start = std::chrono::steady_clock::now();
    try {
        czaudio::OpenPulseSink(f, ("unix:" + path).c_str(), 300);
        ADD_FAILURE() << "a silent server was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("PulseAudio"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ::close(fd);
}

TEST(PulseSink, PlaysInTimePausesAndFailsWhenTheServerDies) {
    if (!czaudiotest::PulseDaemon::Available())
        GTEST_SKIP() << "pulseaudio and parec (Debian packages pulseaudio, pulseaudio-utils) are not installed";
    czaudiotest::PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    czaudio::SinkFormat f;
    f.rate = 44100;
    f.channels = 2;
    f.bits = 16;
    auto sink = czaudio::OpenPulseSink(f, daemon.Server().c_str());
    EXPECT_EQ(sink->Name(), "PulseAudio");
    const std::string second = Pcm16(44100, 2, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(second.data());
    // Started paused: it takes what its buffer holds, and plays nothing.
    size_t written = 0;
    // Writes until a call takes nothing within its 100 ms, which means that the buffer is full.
    for (size_t n; (n = sink->Write(bytes + written, second.size() - written, 100)) > 0;)
        written += n;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, second.size()) << "the server's buffer is short";
    EXPECT_EQ(sink->FramesPlayed(), 0u);

    // Playing: half of what it holds takes half of its time.
    sink->SetPaused(false);
    const uint64_t frames = written / 4;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return sink->FramesPlayed() >= frames / 2; }));
    // The lower bound catches a sink that counts frames as played when they are merely sent. It is
    // 70% of the time that half the frames need: for 22050 frames, half is 250 ms and the bound
    // 175 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(frames * 1'000'000 / 44100 / 2 * 7 / 10));
    EXPECT_LE(sink->FramesPlayed(), frames);

    // Paused: what was heard stands.
    sink->SetPaused(true);
    const uint64_t held = sink->FramesPlayed();
    const auto pausedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() - pausedAt > std::chrono::milliseconds(300); }));
    // 44100 / 20 is 2205 frames, or 50 ms of slack.
    EXPECT_LE(sink->FramesPlayed(), held + 44100 / 20) << "at most what was under way when the pause came";

    daemon.Kill();
    // The loss may not show in the first Write, so single frames are sent until one throws.
    EXPECT_TRUE(Eventually([&] {
        try {
            sink->Write(bytes, 4, 50);
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    })) << "a server that went away is an error, not a wait";
}

TEST(AlsaSink, TheNullDeviceTakesFrames) {
    czaudio::SinkFormat f;
    f.rate = 48000;
    f.channels = 6;
    f.bits = 16;
    f.labels = {1, 2, 3, 4, 5, 6};
    auto sink = czaudio::OpenAlsaSink(f, "null");
    EXPECT_EQ(sink->Name(), "ALSA");
    const std::string pcm = Pcm16(480, 6, 5);
    // 480 frames of 12 bytes are 5760. The 3 bytes on top are less than a frame and must not be
    // counted as taken.
    EXPECT_EQ(sink->Write(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() + 3, 100), pcm.size())
        << "whole frames only";
    EXPECT_LE(sink->FramesPlayed(), 480u);
    EXPECT_THROW(czaudio::OpenAlsaSink(f, "no-such-device"), std::runtime_error);
}
