// ALSA's PCM devices, for desktops without a sound server.  The device is
// opened without blocking and written without blocking, waiting for room in
// slices, so that a device that stops taking frames never holds the writer
// past its deadline.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "platform/audio/AudioSink.h"

namespace czaudio {

namespace {

// Replaces ALSA's default handler, which prints the library's messages to standard error.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// 8-bit samples are unsigned and the wider integers signed; 24-bit samples are packed in three
// bytes, without padding. Unknown makes the constructor throw.
snd_pcm_format_t AlsaFormat(const SinkFormat& f) {
    if (f.isFloat)
        return f.bits == 32 ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_UNKNOWN;
    switch (f.bits) {
    case 8: return SND_PCM_FORMAT_U8;
    case 16: return SND_PCM_FORMAT_S16_LE;
    case 24: return SND_PCM_FORMAT_S24_3LE;
    case 32: return SND_PCM_FORMAT_S32_LE;
    default: return SND_PCM_FORMAT_UNKNOWN;
    }
}

// Labels count from 1: label 1 is front left, label 4 the low-frequency channel. 0 and anything
// above 18 become unknown.
unsigned AlsaPosition(uint8_t label) {
    static const unsigned positions[] = {
        SND_CHMAP_FL,  SND_CHMAP_FR,  SND_CHMAP_FC,  SND_CHMAP_LFE, SND_CHMAP_RL,  SND_CHMAP_RR,
        SND_CHMAP_FLC, SND_CHMAP_FRC, SND_CHMAP_RC,  SND_CHMAP_SL,  SND_CHMAP_SR,  SND_CHMAP_TC,
        SND_CHMAP_TFL, SND_CHMAP_TFC, SND_CHMAP_TFR, SND_CHMAP_TRL, SND_CHMAP_TRC, SND_CHMAP_TRR,
    };
    return label >= 1 && label <= 18 ? positions[label - 1] : unsigned(SND_CHMAP_UNKNOWN);
}

// Write runs on the queue's thread while pauses and position queries come from others, so mMutex
// covers the device calls and counters they share.
class AlsaSink : public AudioSink {
public:
    AlsaSink(const SinkFormat& format, const char* device) : mFormat(format) {
        static std::once_flag quiet;
        // The handler is global to the library, so it is installed once for all sinks.
        std::call_once(quiet, [] { snd_lib_error_set_handler(&SilentAlsaErrors); });
        const snd_pcm_format_t f = AlsaFormat(format);
        if (f == SND_PCM_FORMAT_UNKNOWN)
            throw std::runtime_error("ALSA: the format is not supported");
        int err = snd_pcm_open(&mPcm, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (err < 0)
            throw std::runtime_error(std::string("ALSA: ") + snd_strerror(err));
        // The 1 lets ALSA resample when the device lacks the rate; the last value is the wanted
        // latency in microseconds, 9600 frames at 48000 Hz.
        err = snd_pcm_set_params(mPcm, f, SND_PCM_ACCESS_RW_INTERLEAVED, format.channels, format.rate, 1, 200'000);
        if (err < 0) {
            // The destructor does not run when the constructor throws, so the device is closed
            // here.
            snd_pcm_close(mPcm);
            throw std::runtime_error(std::string("ALSA: ") + snd_strerror(err));
        }
        // An empty label list, as mono and stereo have, leaves the device's own order in place.
        if (format.labels.size() == format.channels) {
            // The layout is a wish: a device that cannot take it plays in its own order.
            if (snd_pcm_chmap_t* map = static_cast<snd_pcm_chmap_t*>(
                    calloc(1, sizeof(snd_pcm_chmap_t) + format.channels * sizeof(unsigned)))) {
                map->channels = format.channels;
                for (uint32_t i = 0; i < format.channels; ++i)
                    map->pos[i] = AlsaPosition(format.labels[i]);
                snd_pcm_set_chmap(mPcm, map);
                free(map);
            }
        }
    }

    ~AlsaSink() override {
        // Discards what the device still holds instead of playing it out.
        snd_pcm_drop(mPcm);
        snd_pcm_close(mPcm);
    }

    std::string Name() const override { return "ALSA"; }

    // Returns the bytes taken, which may be fewer than offered; the caller offers the rest again.
    // 0 means paused, no room before the deadline, or less than one frame.
    size_t Write(const uint8_t* data, size_t n, int waitMs) override {
        const uint32_t frameBytes = std::max<uint32_t>(mFormat.BytesPerFrame(), 1);
        // Only whole frames are written: 1026 bytes of 16-bit stereo are 256 frames, and 2 bytes
        // stay behind.
        const snd_pcm_uframes_t frames = n / frameBytes;
        if (!frames)
            return 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
        for (;;) {
            {
                // Held for one attempt only and not during the wait below, so that SetPaused and
                // FramesPlayed get their turn between slices.
                std::lock_guard<std::mutex> lock(mMutex);
                if (mPaused)
                    return 0;
                snd_pcm_sframes_t done = snd_pcm_writei(mPcm, data, frames);
                // An underrun or a system suspend is repaired here and then treated like a full
                // device, so the loop tries again.
                if (done == -EPIPE || done == -ESTRPIPE)
                    done = Recover(int(done));
                if (done > 0) {
                    mWritten += uint64_t(done);
                    return size_t(done) * frameBytes;
                }
                // Other errors are thrown; AudioQueue catches them and carries on with a null
                // sink.
                if (done < 0 && done != -EAGAIN)
                    throw std::runtime_error(std::string("ALSA: ") + snd_strerror(int(done)));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return 0;
            // At most 20 ms per slice, so a pause is noticed soon. The result is not needed: the
            // next attempt shows whether there is room.
            snd_pcm_wait(mPcm, int(std::min<int64_t>(left.count(), 20)));
        }
    }

    void SetPaused(bool paused) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (paused == mPaused)
            return;
        mPaused = paused;
        // A stream that has not started cannot be paused; mPaused alone keeps Write from feeding
        // it.
        if (snd_pcm_state(mPcm) == SND_PCM_STATE_PREPARED)
            return;  // nothing is playing yet
        // Devices that cannot pause play out the little they hold.
        snd_pcm_pause(mPcm, paused ? 1 : 0);
    }

    void Drain() override {}

    uint64_t FramesPlayed() override {
        std::lock_guard<std::mutex> lock(mMutex);
        snd_pcm_sframes_t delay = 0;
        // Without a usable delay all written frames count as played; AudioQueue holds that count
        // to its clock.
        if (snd_pcm_delay(mPcm, &delay) < 0 || delay < 0)
            delay = 0;
        // With 4800 frames written and a delay of 480, 4320 were played. The min keeps a delay
        // larger than mWritten from wrapping below zero.
        const uint64_t played = mWritten - std::min<uint64_t>(mWritten, uint64_t(delay));
        // The count never goes back, even when the reported delay grows between two calls.
        mPlayed = std::max(mPlayed, played);
        return mPlayed;
    }

private:
    // Called with mMutex held. Success is reported as -EAGAIN because the interrupted write took
    // no frames and has to be repeated.
    snd_pcm_sframes_t Recover(int err) {
        if (snd_pcm_recover(mPcm, err, 1) < 0)
            throw std::runtime_error(std::string("ALSA: ") + snd_strerror(err));
        return -EAGAIN;
    }

    const SinkFormat mFormat;
    snd_pcm_t* mPcm = nullptr;
    std::mutex mMutex;
    bool mPaused = false;
    uint64_t mWritten = 0;
    uint64_t mPlayed = 0;
};

}  // namespace

// Does not return null: a format or device that cannot be opened throws.
std::unique_ptr<AudioSink> OpenAlsaSink(const SinkFormat& format, const char* device) {
    return std::make_unique<AlsaSink>(format, device);
}

}  // namespace czaudio
