/*
 * Cuts a stream of PCM bytes into a ring of equal buffers and plays them through an AudioQueue.
 * Write fills the buffer at mCurrent and hands each full one over; the queue's thread gives it
 * back through BufferDone, which raises the free count. Open has to succeed before anything is
 * taken. mQueueMutex guards the queue and the playing state, mFreeMutex the free count; where both
 * are needed, mQueueMutex comes first. BufferDone takes only mFreeMutex, so the queue's thread can
 * be joined while mQueueMutex is held.
 */
#include "platform/audio/AudioQueueOutput.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace czaudio {

AudioQueueOutput::~AudioQueueOutput() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    DisposeLocked();
}

void AudioQueueOutput::DisposeLocked() {
    // The queue's thread may be inside BufferDone: it ends before the
    // buffers go.
    mQueue.reset();
    mBuffers.clear();
    mCurrent = 0;
    // Locked only after the queue's thread has ended: held during the reset, it would block
    // BufferDone and so the join.
    std::lock_guard<std::mutex> freeLock(mFreeMutex);
    mFree = 0;
}

// One mask bit per speaker: mono is the front centre (0x4), stereo front left and right (0x3).
// More than eight channels give 0, which Open rejects.
uint32_t AudioQueueOutput::DefaultChannelMask(uint32_t channels) {
    static const uint32_t masks[] = {0x4, 0x3, 0xB, 0x33, 0x3B, 0x3F, 0xFB, 0xFF};
    return channels >= 1 && channels <= 8 ? masks[channels - 1] : 0;
}

// Turns the lowest set bits into labels, bit number plus 1: mask 0x33 with four channels gives 1,
// 2, 5, 6. Surplus bits are ignored, while too few throw.
std::vector<uint8_t> AudioQueueOutput::ChannelLabels(uint32_t mask, uint32_t channels) {
    if (mask == 0x3 || mask == 0x4)
        return {};
    std::vector<uint8_t> labels;
    for (uint32_t bit = 0; bit < 32 && labels.size() < channels; ++bit) {
        if (!(mask & (1u << bit)))
            continue;
        // Labels end at 18, so a higher bit has no position to name.
        if (bit > 17)
            throw std::runtime_error("Unsupported audio stream format");
        labels.push_back(uint8_t(bit + 1));
    }
    if (labels.size() < channels)
        throw std::runtime_error("Unsupported audio stream format");
    return labels;
}

void AudioQueueOutput::BufferLayout(double bufferSeconds, uint32_t rate, size_t& count, uint32_t& framesPerBuffer) {
    // Whole seconds only, in steps of 0.2: 0.9 s gives the minimum of 2 buffers, 1.5 s gives 5,
    // and 2 s would give 10 but is held to 8.
    count = std::clamp<size_t>(size_t(std::trunc(std::trunc(bufferSeconds) / 0.2)), 2, 8);
    const uint64_t total = uint64_t(std::floor(bufferSeconds * rate + 0.5));
    if (total < count) {
        framesPerBuffer = 16;
    } else {
        // Both divisions round up. One second at 44100 Hz in 5 buffers is 8820 frames each, raised
        // to 8832, the next multiple of 16.
        const uint64_t each = (total + count - 1) / count;
        framesPerBuffer = uint32_t((each + 15) / 16 * 16);
    }
}

// Replaces any earlier queue. A failure leaves no queue and no buffers and passes the exception
// on; the pause state and the volume outlive both.
void AudioQueueOutput::Open(const OutputFormat& format, double bufferSeconds) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    DisposeLocked();
    mFramesWritten = 0;
    mRunning = false;
    try {
        if (format.rate < 1000 || format.rate > 1000000 || format.channels < 1 || format.channels > 256 ||
            format.mask == 0 || (format.bits != 8 && format.bits != 16 && format.bits != 24 && format.bits != 32) ||
            (format.isFloat && format.bits != 32))
            throw std::runtime_error("Invalid audio stream format");
        mFormat = format;
        mBufferSeconds = bufferSeconds;
        SinkFormat sink;
        sink.rate = format.rate;
        sink.bits = format.bits;
        sink.channels = format.channels;
        sink.isFloat = format.isFloat;
        sink.labels = ChannelLabels(format.mask, format.channels);
        size_t count = 0;
        BufferLayout(bufferSeconds, format.rate, count, mFramesPerBuffer);
        const size_t bytes = size_t(mFramesPerBuffer) * sink.BytesPerFrame();
        if (bytes == 0)
            throw std::runtime_error("Unsupported format");
        // Sized before the queue exists and not resized while it lives, because the queue keeps
        // plain pointers into the data.
        mBuffers.resize(count);
        for (Buffer& b : mBuffers)
            b.data.resize(bytes);
        {
            std::lock_guard<std::mutex> freeLock(mFreeMutex);
            mFree = count;
        }
        mCurrent = 0;
        mQueue = std::make_unique<AudioQueue>(sink, [this](size_t index) { BufferDone(index); });
        // A new queue plays at full gain, so the volume set earlier is applied again: -20 dB is a
        // factor of 0.1.
        mQueue->SetVolume(std::pow(10.0f, mVolume / 20.0f));
    } catch (...) {
        DisposeLocked();
        throw;
    }
}

size_t AudioQueueOutput::FreeCountLocked() {
    std::lock_guard<std::mutex> freeLock(mFreeMutex);
    return size_t(mFree);
}

// Does not wait: it stops when no buffer is free and returns the bytes taken, 0 without a queue.
size_t AudioQueueOutput::Write(const uint8_t* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    const uint32_t frameBytes = mFormat.bits / 8 * mFormat.channels;
    if (frameBytes)
        mFramesWritten += n / frameBytes;
    size_t taken = 0;
    while (taken < n && mQueue && FreeCountLocked() > 0) {
        // Buffers come back in the order they were queued, so a free count above zero means the
        // one at mCurrent is free and the queue's thread leaves it alone.
        Buffer& b = mBuffers[mCurrent];
        const size_t part = std::min(n - taken, b.data.size() - b.fill);
        memcpy(b.data.data() + b.fill, bytes + taken, part);
        b.fill += part;
        taken += part;
        if (b.fill == b.data.size())
            EnqueueCurrentLocked(false);
    }
    return taken;
}

// Needs mQueueMutex and a free current buffer.
void AudioQueueOutput::EnqueueCurrentLocked(bool flush) {
    const size_t index = mCurrent;
    size_t freeAfter;
    {
        std::lock_guard<std::mutex> freeLock(mFreeMutex);
        // Counted down before the buffer is handed over, since BufferDone may count it up again at
        // once.
        freeAfter = size_t(--mFree);
    }
    mCurrent = (mCurrent + 1) % mBuffers.size();
    mQueue->Enqueue(index, mBuffers[index].data.data(), mBuffers[index].fill);
    // Playback begins once at least half of the buffers are queued, to have a reserve: with 5
    // buffers, at the third. A flush starts with whatever there is.
    if (!mPaused && !mRunning && (flush || freeAfter <= mBuffers.size() / 2)) {
        mQueue->Start();
        mRunning = true;
    }
}

void AudioQueueOutput::Flush() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mQueue)
        return;
    const size_t free = FreeCountLocked();
    // The free count is tested first: at zero, mCurrent names a buffer still queued, whose fill
    // belongs to the queue's thread.
    if (free > 0 && mBuffers[mCurrent].fill > 0) {
        EnqueueCurrentLocked(true);
    } else if (!mPaused && !mRunning && free < mBuffers.size()) {
        // The stream ended on a buffer's edge: what is queued still has to
        // play, although less than half of the buffers are.
        mQueue->Start();
        mRunning = true;
    }
}

size_t AudioQueueOutput::FreeBytes() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mQueue)
        return 0;
    std::lock_guard<std::mutex> freeLock(mFreeMutex);
    size_t bytes = 0;
    // The free buffers follow mCurrent around the ring: of 5, with mCurrent 4 and 2 free, these
    // are 4 and 0. Only the first can be partly filled.
    for (size_t i = 0; i < mFree; ++i) {
        const Buffer& b = mBuffers[(mCurrent + i) % mBuffers.size()];
        bytes += b.data.size() - b.fill;
    }
    return bytes;
}

// Runs on the queue's thread and must not take mQueueMutex: DisposeLocked holds that while it
// waits for this thread to end.
void AudioQueueOutput::BufferDone(size_t index) {
    std::lock_guard<std::mutex> freeLock(mFreeMutex);
    if (index < mBuffers.size())
        mBuffers[index].fill = 0;
    ++mFree;
}

// The lead of the written frames over the heard ones, in seconds, not the time played: 96000
// written and 48000 heard at 48000 Hz give 1.0.
double AudioQueueOutput::GetPosition() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mQueue || !mFormat.rate)
        return 0;
    uint64_t played = 0;
    if (!mQueue->CurrentSampleTime(played))
        played = 0;
    return std::max(double(mFramesWritten) / mFormat.rate - double(played) / mFormat.rate, 0.0);
}

uint64_t AudioQueueOutput::FramesWritten() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mFramesWritten;
}

uint64_t AudioQueueOutput::FramesHeard() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    uint64_t played = 0;
    if (!mQueue || !mQueue->CurrentSampleTime(played))
        return 0;
    return std::min(played, mFramesWritten);
}

bool AudioQueueOutput::IsRunning() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mQueue && mRunning;
}

void AudioQueueOutput::SetPaused(bool paused) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    // Kept even without a queue, so that a pause set before Open still holds back the first start.
    mPaused = paused;
    if (!mQueue)
        return;
    if (paused) {
        if (mRunning) {
            mQueue->Pause();
            mRunning = false;
        }
    } else if (!mRunning && (FreeCountLocked() < mBuffers.size() || DeviceHoldsAudioLocked())) {
        mQueue->Start();
        mRunning = true;
    }
}

// Called by SetPaused when all buffers are free, so the fill of the current one is not in the
// queue thread's hands.
bool AudioQueueOutput::DeviceHoldsAudioLocked() {
    // Buffers come back once the device has taken them, not once they were
    // heard: what the device holds has to play on after a pause too.
    uint64_t played = 0;
    if (!mQueue->CurrentSampleTime(played))
        return false;
    const uint32_t frameBytes = mFormat.bits / 8 * mFormat.channels;
    // Frames in the unfinished buffer have not reached the device: 1000 written, 900 heard and 100
    // still filling means that it holds nothing.
    const uint64_t filling = frameBytes ? mBuffers[mCurrent].fill / frameBytes : 0;
    return mFramesWritten > played + filling;
}

bool AudioQueueOutput::HasQueue() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mQueue != nullptr;
}

std::string AudioQueueOutput::SinkName() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mQueue ? mQueue->SinkName() : std::string();
}

void AudioQueueOutput::SetVolume(float decibels) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mVolume = decibels;
    if (mQueue)
        mQueue->SetVolume(std::pow(10.0f, decibels / 20.0f));
}

void AudioQueueOutput::SetVolumePercent(double percent) {
    percent = std::clamp(percent, 0.0, 100.0);
    // 50 percent is about -6.02 dB, a gain of 0.5. 0 percent gives minus infinity, which the power
    // turns into a gain of 0.
    SetVolume(float(20.0 * std::log10(percent / 100.0)));
}

int AudioQueueOutput::VolumePercent() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    // Rounds to the nearest percent, so that a whole number set through SetVolumePercent reads
    // back the same despite the float in between.
    return int(std::floor(std::pow(10.0, mVolume / 20.0) * 100.0 + 0.5));
}

float AudioQueueOutput::Volume() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mVolume;
}

}  // namespace czaudio
