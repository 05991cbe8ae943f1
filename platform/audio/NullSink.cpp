#include "platform/audio/NullSink.h"

#include <algorithm>
#include <chrono>

namespace czaudio {

NullSink::NullSink(const SinkFormat& format, Options options) : mFormat(format), mOptions(std::move(options)) {
    if (!mOptions.clock)
        mOptions.clock = CurrentAudioClock();
    if (!mOptions.capacityFrames)
        mOptions.capacityFrames = std::max<uint64_t>(format.rate / 4, 1);
    mMarkUs = mOptions.clock->NowUs();
}

void NullSink::Update() {
    const uint64_t now = mOptions.clock->NowUs();
    if (!mPaused && now > mMarkUs) {
        const uint64_t due = (now - mMarkUs) * mFormat.rate / 1'000'000;
        if (mPlayed + due >= mWritten) {
            // Ran dry: it waits for more from the moment it ran out (now).
            mPlayed = mWritten;
            mMarkUs = now;
        } else if (due > 0) {
            mPlayed += due;
            // Keep the remainder of a frame for the next update.
            mMarkUs += due * 1'000'000 / mFormat.rate;
        }
    } else if (mPaused) {
        mMarkUs = now;
    }
}

size_t NullSink::Write(const uint8_t* data, size_t n, int waitMs) {
    const uint32_t frameBytes = std::max<uint32_t>(mFormat.BytesPerFrame(), 1);
    std::unique_lock<std::mutex> lock(mMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    for (;;) {
        Update();
        const uint64_t room = mOptions.capacityFrames - std::min(mOptions.capacityFrames, mWritten - mPlayed);
        const uint64_t frames = std::min<uint64_t>(room, n / frameBytes);
        if (frames > 0) {
            mWritten += frames;
            const size_t bytes = size_t(frames) * frameBytes;
            if (mOptions.tap)
                mOptions.tap(data, bytes);
            return bytes;
        }
        if (n < frameBytes)
            return 0;
        // Full: wait until a frame should have played (or a pause or the
        // deadline), on real time; a clock moved by hand is seen on the next
        // round.
        auto until = deadline;
        if (!mPaused) {
            const auto frameTime = std::chrono::microseconds(1'000'000 / std::max<uint32_t>(mFormat.rate, 1) + 1);
            until = std::min(deadline, std::chrono::steady_clock::now() + std::max<std::chrono::microseconds>(
                                                                               frameTime, std::chrono::milliseconds(2)));
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        mChanged.wait_until(lock, until);
    }
}

void NullSink::SetPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Update();
        mPaused = paused;
        mMarkUs = mOptions.clock->NowUs();
    }
    mChanged.notify_all();
}

uint64_t NullSink::FramesPlayed() {
    std::lock_guard<std::mutex> lock(mMutex);
    Update();
    return mPlayed;
}

}  // namespace czaudio
