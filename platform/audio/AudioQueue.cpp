#include "platform/audio/AudioQueue.h"

#include <algorithm>
#include <cstring>

#include "platform/audio/NullSink.h"

namespace czaudio {

namespace {

// The most handed to the sink at once: small enough that a pause or a
// disposal is seen within the sink's wait.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr int kWriteWaitMs = 50;

}  // namespace

AudioQueue::AudioQueue(const SinkFormat& format, BufferDone done)
    : mFormat(format), mDone(std::move(done)), mClock(CurrentAudioClock()), mSink(OpenAudioSink(format)) {
    mThread = std::thread([this] { Run(); });
}

AudioQueue::~AudioQueue() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQuit = true;
    }
    mWake.notify_all();
    mThread.join();
    mSink.reset();
}

void AudioQueue::Enqueue(size_t index, const uint8_t* data, size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending.push_back(Pending{index, data, bytes, 0});
    }
    mWake.notify_all();
}

void AudioQueue::Start() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStarted = true;
        if (mRunning)
            return;
        mRunning = true;
        mHeardAtStart = mSinkHeard;
        mStartUs = mClock->NowUs();
        mSink->SetPaused(false);
    }
    mWake.notify_all();
}

void AudioQueue::Pause() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mRunning)
        return;
    // What was heard up to the pause, then nothing until the next start.
    CountPlayedLocked();
    mRunning = false;
    mSink->SetPaused(true);
}

bool AudioQueue::IsRunning() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRunning;
}

bool AudioQueue::CurrentSampleTime(uint64_t& frames) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStarted)
        return false;
    frames = PlayedLocked();
    return true;
}

uint64_t AudioQueue::PlayedLocked() {
    CountPlayedLocked();
    return mPlayedBefore + mSinkHeard;
}

void AudioQueue::CountPlayedLocked() {
    if (!mRunning)
        return;
    const uint64_t reported = mSink->FramesPlayed();
    const uint64_t now = mClock->NowUs();
    const uint64_t elapsed = now > mStartUs ? now - mStartUs : 0;
    const uint64_t frames = elapsed / 1'000'000 * mFormat.rate + elapsed % 1'000'000 * mFormat.rate / 1'000'000;
    const uint64_t allowed = mHeardAtStart + frames + frames / 1000;
    // Never back: a report may come a little behind the last one.
    mSinkHeard = std::max(mSinkHeard, std::min(reported, allowed));
}

void AudioQueue::SetVolume(float gain) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGain = gain;
}

std::string AudioQueue::SinkName() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSink->Name();
}

size_t AudioQueue::QueuedCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending.size();
}

void AudioQueue::ReplaceFailedSink() {
    // What the failed device held is lost: it counts as gone by, so that
    // the position goes on from where the device stopped taking audio.
    mPlayedBefore += mSinkWritten;
    mSinkWritten = 0;
    mSinkHeard = 0;
    mHeardAtStart = 0;
    mStartUs = mClock->NowUs();
    mSink = std::make_unique<NullSink>(mFormat, NullSink::Options{mClock, 0, {}});
    mSink->SetPaused(!mRunning);
}

void AudioQueue::Run() {
    const size_t frameBytes = std::max<size_t>(mFormat.BytesPerFrame(), 1);
    const size_t chunkLimit = std::max(kChunkBytes / frameBytes, size_t(1)) * frameBytes;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mWake.wait(lock, [&] { return mQuit || (mRunning && !mPending.empty()); });
        if (mQuit)
            return;
        Pending& p = mPending.front();
        size_t n = std::min(p.bytes - p.done, chunkLimit) / frameBytes * frameBytes;
        bool finished = n == 0;  // a piece of a frame at the end cannot be played
        if (!finished) {
            const uint8_t* from = p.data + p.done;
            const float gain = mGain;
            AudioSink* sink = mSink.get();
            lock.unlock();
            if (gain != 1.0f) {
                mScratch.assign(from, from + n);
                ScaleSamples(mFormat, mScratch.data(), n, gain);
                from = mScratch.data();
            }
            size_t took = 0;
            bool failed = false;
            try {
                took = sink->Write(from, n, kWriteWaitMs);
            } catch (const std::exception&) {
                failed = true;
            }
            lock.lock();
            if (failed) {
                ReplaceFailedSink();
                continue;
            }
            // Only this thread removes entries: the front is still p.
            p.done += took;
            mSinkWritten += took / frameBytes;
            finished = p.done + frameBytes > p.bytes;
        }
        if (finished) {
            const size_t index = p.index;
            mPending.pop_front();
            if (mPending.empty() && mRunning)
                mSink->Drain();
            lock.unlock();
            mDone(index);
            lock.lock();
        }
    }
}

}  // namespace czaudio
