// The sink without a device: it plays the frames it holds at the format's
// rate on a clock, holding at most `capacity` frames, and hands what it was
// given to an optional tap (tests read the PCM there).  The player's output
// falls back to it when no device can be opened: silence that still takes
// its time, so that positions advance as they would with sound.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/audio/AudioSink.h"

namespace czaudio {

class NullSink : public AudioSink {
public:
    struct Options {
        std::shared_ptr<AudioClock> clock;  // null: the installed clock
        uint64_t capacityFrames = 0;        // 0: a quarter of a second
        // Called with every accepted piece, on the writing thread.
        std::function<void(const uint8_t* data, size_t n)> tap;
    };

    NullSink(const SinkFormat& format, Options options);

    std::string Name() const override { return "null"; }
    size_t Write(const uint8_t* data, size_t n, int waitMs) override;
    void SetPaused(bool paused) override;
    uint64_t FramesPlayed() override;
    const SinkFormat& Format() const { return mFormat; }

private:
    // Moves the played count to the clock's now (under mMutex).
    void Update();

    const SinkFormat mFormat;
    Options mOptions;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mPaused = true;
    uint64_t mWritten = 0;
    uint64_t mPlayed = 0;
    uint64_t mMarkUs = 0;      // clock time that mPlayed stands for
};

}  // namespace czaudio
