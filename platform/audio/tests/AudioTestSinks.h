// Sinks for tests: null sinks on a clock moved by hand whose PCM, formats
// and openings are recorded, installed as the sink factory and the audio
// clock for the lifetime of the object; waits on what reached them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioSink.h"
#include "platform/audio/NullSink.h"

namespace czaudiotest {

class RecordingSinks {
public:
    // capacityFrames: what each null sink holds before it plays (by default
    // a minute, so that a jump of the clock plays what was written).
    explicit RecordingSinks(uint64_t capacityFrames = 0) : mCapacity(capacityFrames) {
        czaudio::SetAudioClock(clock);
        czaudio::SetAudioSinkFactory([this](const czaudio::SinkFormat& f) -> std::unique_ptr<czaudio::AudioSink> {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                formats.push_back(f);
                ++opened;
                if (failOpen)
                    throw std::runtime_error("no such device");
            }
            mChanged.notify_all();
            czaudio::NullSink::Options o;
            o.clock = clock;
            o.capacityFrames = mCapacity ? mCapacity : uint64_t(f.rate) * 60;
            o.tap = [this](const uint8_t* data, size_t n) {
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    pcm.append(reinterpret_cast<const char*>(data), n);
                }
                mChanged.notify_all();
            };
            return std::make_unique<czaudio::NullSink>(f, o);
        });
    }
    ~RecordingSinks() {
        czaudio::SetAudioSinkFactory(nullptr);
        czaudio::SetAudioClock(nullptr);
    }

    // Waits (the time-out is a last guard) until the condition over this
    // object holds, under its lock.
    template <class F>
    bool WaitFor(F condition, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return condition(*this); });
    }
    bool WaitForBytes(size_t n, int timeoutMs = 20000) {
        return WaitFor([n](const RecordingSinks& s) { return s.pcm.size() >= n; }, timeoutMs);
    }
    size_t Bytes() {
        std::lock_guard<std::mutex> lock(mMutex);
        return pcm.size();
    }
    std::string Pcm() {
        std::lock_guard<std::mutex> lock(mMutex);
        return pcm;
    }
    std::vector<czaudio::SinkFormat> Formats() {
        std::lock_guard<std::mutex> lock(mMutex);
        return formats;
    }
    int Opened() {
        std::lock_guard<std::mutex> lock(mMutex);
        return opened;
    }
    // Forgets what was recorded.
    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        pcm.clear();
        formats.clear();
        opened = 0;
    }
    void SetFailOpen(bool fail) {
        std::lock_guard<std::mutex> lock(mMutex);
        failOpen = fail;
    }

    std::shared_ptr<czaudio::ManualAudioClock> clock = std::make_shared<czaudio::ManualAudioClock>();

    // Under the lock (WaitFor's conditions read them).
    std::string pcm;
    std::vector<czaudio::SinkFormat> formats;
    int opened = 0;
    bool failOpen = false;

private:
    uint64_t mCapacity;
    std::mutex mMutex;
    std::condition_variable mChanged;
};

}  // namespace czaudiotest
