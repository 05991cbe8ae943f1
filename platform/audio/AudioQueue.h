// An output queue of PCM buffers in front of a sink, in the manner of a
// desktop audio queue: the owner enqueues filled buffers in order, starts
// and pauses the queue, and hears on the queue's own thread when a buffer
// has been handed to the device and may be filled again.  The current
// sample time counts the frames the listener has heard.
//
// What counts as heard is the sink's own count, held to the audio clock:
// it stands while the queue is paused and grows no faster than the clock
// (with a thousandth to spare for a device whose clock runs a little fast),
// so that a device that reports what it was fed, or that reports
// everything as played when it cannot tell its delay, never moves the
// position ahead of what was heard.
//
// A device that fails while playing is replaced by a null sink on the
// queue's clock: the rest plays as silence and time goes on, so that
// neither the queue's owner nor the player waits for a device that is gone.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioSink.h"

namespace czaudio {

class AudioQueue {
public:
    using BufferDone = std::function<void(size_t index)>;

    // Opens a sink for the format (OpenAudioSink); throws what it throws.
    AudioQueue(const SinkFormat& format, BufferDone done);
    // Disposes of the queue at once: the thread ends, queued audio is
    // dropped and the sink closes.
    ~AudioQueue();
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    // The bytes stay the caller's and unchanged until their buffer is done.
    void Enqueue(size_t index, const uint8_t* data, size_t bytes);
    void Start();
    void Pause();
    bool IsRunning();
    // Frames heard since the queue was made; false before its first start.
    bool CurrentSampleTime(uint64_t& frames);
    // Linear gain applied to every sample from now on.
    void SetVolume(float gain);
    // The sink's name ("null" after a device failed).
    std::string SinkName();
    // Buffers enqueued and not yet done.
    size_t QueuedCount();

private:
    struct Pending {
        size_t index;
        const uint8_t* data;
        size_t bytes;
        size_t done;
    };

    void Run();
    uint64_t PlayedLocked();
    // Takes the sink's count in, within what the clock allows, while the
    // queue runs.
    void CountPlayedLocked();
    // The device failed: a null sink takes over from where it was.
    void ReplaceFailedSink();

    const SinkFormat mFormat;
    const BufferDone mDone;
    const std::shared_ptr<AudioClock> mClock;  // the installed one when the queue was made
    std::mutex mMutex;
    std::condition_variable mWake;
    std::unique_ptr<AudioSink> mSink;   // replaced only under mMutex by the queue thread
    uint64_t mPlayedBefore = 0;         // frames heard or lost on sinks that failed
    uint64_t mSinkWritten = 0;          // frames the current sink took
    uint64_t mSinkHeard = 0;            // of those, the frames counted as heard
    uint64_t mHeardAtStart = 0;         // mSinkHeard when the queue last started
    uint64_t mStartUs = 0;              // and the clock then
    std::deque<Pending> mPending;
    bool mRunning = false;
    bool mStarted = false;
    bool mQuit = false;
    float mGain = 1.0f;
    std::vector<uint8_t> mScratch;
    std::thread mThread;
};

}  // namespace czaudio
