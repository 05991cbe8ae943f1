// The player's audio output: a ring of 2 to 8 PCM buffers in front of an
// audio queue.  The writer fills the buffer at the ring's position; a full
// buffer is enqueued, and the queue starts once half of the buffers are
// queued (or at the end of the stream), so that playback begins with audio
// in hand.  The position answers how much of what was written has not been
// heard yet.
//
// Locks: the queue mutex guards the queue, the format, the counters, the
// paused and running states and the volume; the free-count mutex guards the
// number of free buffers, which the queue's thread raises when a buffer is
// done.  The free-count mutex is only ever taken inside the queue mutex or
// alone (the queue's thread), never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/audio/AudioQueue.h"

namespace czaudio {

struct OutputFormat {
    uint32_t rate = 0;
    uint32_t bits = 0;
    uint32_t channels = 0;
    uint32_t mask = 0;     // speaker bits of the extensible wave format
    bool isFloat = false;
};

class AudioQueueOutput {
public:
    AudioQueueOutput() = default;
    ~AudioQueueOutput();
    AudioQueueOutput(const AudioQueueOutput&) = delete;
    AudioQueueOutput& operator=(const AudioQueueOutput&) = delete;

    // Replaces any queue by a new one for the format with buffers for about
    // bufferSeconds.  Throws std::runtime_error ("Invalid audio stream
    // format", "Unsupported audio stream format", "Unsupported format", or
    // the device's error) with no queue left.
    void Open(const OutputFormat& format, double bufferSeconds);
    // Copies into the free buffers; the bytes taken.
    size_t Write(const uint8_t* bytes, size_t n);
    // Enqueues a partly filled buffer (the end of the stream).
    void Flush();
    // Room left in the free buffers.
    size_t FreeBytes();
    // Seconds written and not yet heard.
    double GetPosition();
    // Frames handed to Write since the open, and of those the frames heard
    // (0 before the queue first started).
    uint64_t FramesWritten();
    uint64_t FramesHeard();
    // The queue was started and not paused since.
    bool IsRunning();
    void SetPaused(bool paused);
    bool HasQueue();

    // Volume: decibels, or a percentage 0..100 (0 is silence).
    void SetVolume(float decibels);
    void SetVolumePercent(double percent);
    int VolumePercent();
    float Volume();

    // The layout the queue was given and its buffers.
    const OutputFormat& Format() const { return mFormat; }
    size_t BufferCount() const { return mBuffers.size(); }
    uint32_t FramesPerBuffer() const { return mFramesPerBuffer; }
    size_t BytesPerBuffer() const { return mBuffers.empty() ? 0 : mBuffers[0].data.size(); }
    std::string SinkName();

    // The speaker labels of the channels for a mask: none for plain stereo
    // (0x3) and mono (0x4), else the labels of the lowest set bits in turn.
    // Throws "Unsupported audio stream format" when the mask has fewer bits
    // than channels or a bit above 0x20000.
    static std::vector<uint8_t> ChannelLabels(uint32_t mask, uint32_t channels);
    // 1 channel 0x4, 2 0x3, 3 0xB, 4 0x33, 5 0x3B, 6 0x3F, 7 0xFB, 8 0xFF,
    // more: 0 (none).
    static uint32_t DefaultChannelMask(uint32_t channels);
    // The ring's buffer count and frames per buffer for a length and rate.
    static void BufferLayout(double bufferSeconds, uint32_t rate, size_t& count, uint32_t& framesPerBuffer);

private:
    struct Buffer {
        std::vector<uint8_t> data;
        size_t fill = 0;
    };

    void DisposeLocked();
    void EnqueueCurrentLocked(bool flush);
    void BufferDone(size_t index);
    size_t FreeCountLocked();
    bool DeviceHoldsAudioLocked();

    std::mutex mQueueMutex;
    std::mutex mFreeMutex;
    OutputFormat mFormat;
    double mBufferSeconds = 0;
    std::unique_ptr<AudioQueue> mQueue;
    std::vector<Buffer> mBuffers;
    uint32_t mFramesPerBuffer = 0;
    size_t mCurrent = 0;
    uint64_t mFree = 0;           // under mFreeMutex
    float mVolume = 0;            // decibels
    bool mPaused = false;
    bool mRunning = false;
    uint64_t mFramesWritten = 0;
};

}  // namespace czaudio
