/*
 * Picks the sink and the clock that the player's output runs on, and scales PCM in place by a
 * gain. One mutex guards the installed clock and the installed factory; readers copy them out and
 * use the copy once the lock is gone. OpenAudioSink asks the factory alone if there is one,
 * otherwise tries PulseAudio, then ALSA, then the null sink, taking an exception as the sign to go
 * on.
 */
#include "platform/audio/AudioSink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <time.h>

#include "platform/audio/NullSink.h"

namespace czaudio {

namespace {

class SystemClock : public AudioClock {
public:
    uint64_t NowUs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
    }
};

std::mutex& GlobalsMutex() {
    static std::mutex m;
    return m;
}

// Allocated once and not deleted, so that threads still running while statics are destroyed at
// exit find it whole. The reference may only be used under GlobalsMutex.
std::shared_ptr<AudioClock>& InstalledClock() {
    static auto* clock = new std::shared_ptr<AudioClock>;
    return *clock;
}

AudioSinkFactory& InstalledFactory() {
    static auto* factory = new AudioSinkFactory;
    return *factory;
}

template <class T>
void ScaleInts(uint8_t* data, size_t count, float gain) {
    T* s = reinterpret_cast<T*>(data);
    constexpr double lo = double(std::numeric_limits<T>::min());
    constexpr double hi = double(std::numeric_limits<T>::max());
    for (size_t i = 0; i < count; ++i) {
        T v;
        memcpy(&v, s + i, sizeof v);
        // Clamped as a double, which holds a 32-bit value exactly, because casting an out-of-range
        // value is undefined: 20000 at gain 2 gives 40000 and is stored as 32767.
        v = T(std::clamp(std::nearbyint(double(v) * gain), lo, hi));
        memcpy(s + i, &v, sizeof v);
    }
}

}  // namespace

std::shared_ptr<AudioClock> SystemAudioClock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<AudioClock> CurrentAudioClock() {
    std::lock_guard<std::mutex> lock(GlobalsMutex());
    return InstalledClock() ? InstalledClock() : SystemAudioClock();
}

void SetAudioClock(std::shared_ptr<AudioClock> clock) {
    std::lock_guard<std::mutex> lock(GlobalsMutex());
    InstalledClock() = std::move(clock);
}

uint64_t ManualAudioClock::NowUs() {
    return mNow.load();
}

void ManualAudioClock::Advance(uint64_t us) {
    mNow += us;
}

std::unique_ptr<AudioSink> OpenAudioSink(const SinkFormat& format) {
    AudioSinkFactory factory;
    {
        std::lock_guard<std::mutex> lock(GlobalsMutex());
        // Copied out so that the factory runs without the lock; one that asks for
        // CurrentAudioClock would otherwise lock the same mutex twice.
        factory = InstalledFactory();
    }
    if (factory)
        return factory(format);
    try {
        return OpenPulseSink(format);
    } catch (const std::exception&) {
    }
    try {
        return OpenAlsaSink(format);
    } catch (const std::exception&) {
    }
    return std::make_unique<NullSink>(format, NullSink::Options{SystemAudioClock(), 0, {}});
}

void SetAudioSinkFactory(AudioSinkFactory factory) {
    std::lock_guard<std::mutex> lock(GlobalsMutex());
    InstalledFactory() = std::move(factory);
}

void ScaleSamples(const SinkFormat& format, uint8_t* data, size_t bytes, float gain) {
    if (gain == 1.0f)
        return;
    if (format.isFloat) {
        for (size_t i = 0; i + 4 <= bytes; i += 4) {
            float v;
            memcpy(&v, data + i, 4);
            v *= gain;
            memcpy(data + i, &v, 4);
        }
        return;
    }
    switch (format.bits) {
    case 8:
        // Unsigned, 128 is silence.
        for (size_t i = 0; i < bytes; ++i)
            data[i] = uint8_t(std::clamp(std::nearbyint((double(data[i]) - 128.0) * gain) + 128.0, 0.0, 255.0));
        break;
    case 16:
        ScaleInts<int16_t>(data, bytes / 2, gain);
        break;
    case 32:
        ScaleInts<int32_t>(data, bytes / 4, gain);
        break;
    case 24:
        for (size_t i = 0; i + 3 <= bytes; i += 3) {
            // The three bytes go to the top of the word and are shifted back to spread the sign:
            // FF FF FF becomes 0xFFFFFF00, then -1.
            int32_t v = int32_t(uint32_t(data[i]) << 8 | uint32_t(data[i + 1]) << 16 | uint32_t(data[i + 2]) << 24) >> 8;
            v = int32_t(std::clamp(std::nearbyint(double(v) * gain), -8388608.0, 8388607.0));
            data[i] = uint8_t(v);
            data[i + 1] = uint8_t(v >> 8);
            data[i + 2] = uint8_t(v >> 16);
        }
        break;
    default:
        break;
    }
}

}  // namespace czaudio
