// Where decoded audio goes: a small sink interface over the desktop's sound
// server (PulseAudio), ALSA and a null sink that plays silence on a clock,
// the clock that every position of the player is read from, and the choice
// of sink for a new output.
//
// A sink takes interleaved little-endian PCM of one format: unsigned 8-bit,
// signed 16, 24 (packed in 3 bytes) or 32-bit integers, or 32-bit floats.
// Its calls may come from two threads at once (the queue's writer and the
// player's position reads); each sink guards itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace czaudio {

// Speaker labels, in the order of the wave format's channel mask bits: bit
// 0x1 is label 1 (front left) ... bit 0x20000 label 18 (top back right).
enum ChannelLabel : uint8_t {
    kLabelLeft = 1,
    kLabelRight = 2,
    kLabelCenter = 3,
    kLabelLFE = 4,
    kLabelLeftSurround = 5,
    kLabelRightSurround = 6,
    kLabelLeftCenter = 7,
    kLabelRightCenter = 8,
    kLabelCenterSurround = 9,
    kLabelLeftSurroundDirect = 10,
    kLabelRightSurroundDirect = 11,
    kLabelTopCenterSurround = 12,
    kLabelVerticalHeightLeft = 13,
    kLabelVerticalHeightCenter = 14,
    kLabelVerticalHeightRight = 15,
    kLabelTopBackLeft = 16,
    kLabelTopBackCenter = 17,
    kLabelTopBackRight = 18,
};

struct SinkFormat {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;
    bool isFloat = false;
    // One label per channel; empty: the device's usual order for the count.
    std::vector<uint8_t> labels;

    uint32_t BytesPerFrame() const { return bits / 8 * channels; }
};

// Microseconds of a monotonic clock.  The player's positions and the null
// sink's playing are read from the clock installed when they begin, so that
// tests can move time by hand.
class AudioClock {
public:
    virtual ~AudioClock() = default;
    virtual uint64_t NowUs() = 0;
};

// The system's monotonic clock.
std::shared_ptr<AudioClock> SystemAudioClock();
// The installed clock (the system's unless a test installed another).
std::shared_ptr<AudioClock> CurrentAudioClock();
void SetAudioClock(std::shared_ptr<AudioClock> clock);

// A clock that moves only when told.
class ManualAudioClock : public AudioClock {
public:
    uint64_t NowUs() override;
    void Advance(uint64_t us);
    void AdvanceMs(double ms) { Advance(uint64_t(ms * 1000.0 + 0.5)); }

private:
    std::atomic_uint64_t mNow{1'000'000};
};

class AudioSink {
public:
    virtual ~AudioSink() = default;
    // "PulseAudio", "ALSA" or "null".
    virtual std::string Name() const = 0;
    // Takes at most n bytes (whole frames), waiting at most waitMs for room;
    // 0 when none came.  Throws std::runtime_error when the device failed.
    virtual size_t Write(const uint8_t* data, size_t n, int waitMs) = 0;
    // Pausing keeps what the device holds; resuming plays on from there.
    virtual void SetPaused(bool paused) = 0;
    // Plays what the device holds although it is less than it waits for
    // before it starts (the end of a stream).
    virtual void Drain() {}
    // Frames heard since the sink was opened; never more than were written.
    virtual uint64_t FramesPlayed() = 0;
};

using AudioSinkFactory = std::function<std::unique_ptr<AudioSink>(const SinkFormat&)>;

// A sink for the format: the installed factory's, else the desktop's sound
// server, else ALSA's default device, else a null sink on the system clock
// (no device: silence, time still passes).
std::unique_ptr<AudioSink> OpenAudioSink(const SinkFormat& format);
// Tests put their own sinks in; null restores the devices.
void SetAudioSinkFactory(AudioSinkFactory factory);

// The devices, each throwing std::runtime_error when it cannot be had in
// time.  server: a PulseAudio server address (null: the user's own).
std::unique_ptr<AudioSink> OpenPulseSink(const SinkFormat& format, const char* server = nullptr,
                                         int connectTimeoutMs = 2000);
std::unique_ptr<AudioSink> OpenAlsaSink(const SinkFormat& format, const char* device = "default");

// Multiplies every sample by the gain (integers saturate).
void ScaleSamples(const SinkFormat& format, uint8_t* data, size_t bytes, float gain);

}  // namespace czaudio
