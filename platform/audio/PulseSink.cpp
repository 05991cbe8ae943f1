// The desktop's sound server through libpulse's threaded main loop.  Every
// wait has a deadline: a server that stops answering ends in an error, never
// in a thread that waits for ever.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/audio/AudioSink.h"

namespace czaudio {

namespace {

// Labels count from 1, so the table is read at label - 1: label 10 takes entry 9, the left side
// speaker. A label outside 1 to 18 becomes an auxiliary channel instead of failing the open.
pa_channel_position_t PulsePosition(uint8_t label) {
    static const pa_channel_position_t positions[] = {
        PA_CHANNEL_POSITION_FRONT_LEFT,           PA_CHANNEL_POSITION_FRONT_RIGHT,
        PA_CHANNEL_POSITION_FRONT_CENTER,         PA_CHANNEL_POSITION_LFE,
        PA_CHANNEL_POSITION_REAR_LEFT,            PA_CHANNEL_POSITION_REAR_RIGHT,
        PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
        PA_CHANNEL_POSITION_REAR_CENTER,          PA_CHANNEL_POSITION_SIDE_LEFT,
        PA_CHANNEL_POSITION_SIDE_RIGHT,           PA_CHANNEL_POSITION_TOP_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_LEFT,       PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,      PA_CHANNEL_POSITION_TOP_REAR_LEFT,
        PA_CHANNEL_POSITION_TOP_REAR_CENTER,      PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
    };
    return label >= 1 && label <= 18 ? positions[label - 1] : PA_CHANNEL_POSITION_AUX0;
}

pa_sample_format_t PulseFormat(const SinkFormat& f) {
    if (f.isFloat)
        return f.bits == 32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_INVALID;
    switch (f.bits) {
    case 8: return PA_SAMPLE_U8;
    case 16: return PA_SAMPLE_S16LE;
    case 24: return PA_SAMPLE_S24LE;
    case 32: return PA_SAMPLE_S32LE;
    default: return PA_SAMPLE_INVALID;
    }
}

// Two threads meet here: the callers, which take the main loop's lock before they touch the
// stream, and libpulse's own thread, which runs the callbacks with that lock held. The callbacks
// only record a timing report or raise a signal; WaitLocked turns the signal into a wait with a
// deadline. The stream starts corked, so nothing is heard before SetPaused(false).
class PulseSink : public AudioSink {
public:
    // A destructor does not run for a constructor that throws, so a failure after the loop exists
    // has to lead to Close here: Fail does it before the loop's lock is taken, the catch block
    // after. The one deadline covers both the connection and the stream, so the two share
    // connectTimeoutMs.
    PulseSink(const SinkFormat& format, const char* server, int connectTimeoutMs) : mFormat(format) {
        mLoop = pa_threaded_mainloop_new();
        if (!mLoop)
            throw std::runtime_error("PulseAudio: no main loop");
        mContext = pa_context_new(pa_threaded_mainloop_get_api(mLoop), "Cadenzio");
        if (!mContext)
            Fail("no context");
        pa_context_set_state_callback(mContext, &PulseSink::OnChange, this);
        if (pa_context_connect(mContext, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            Fail(pa_strerror(pa_context_errno(mContext)));
        if (pa_threaded_mainloop_start(mLoop) < 0)
            Fail("the main loop does not start");
        mStarted = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
        pa_threaded_mainloop_lock(mLoop);
        try {
            for (;;) {
                const pa_context_state_t s = pa_context_get_state(mContext);
                if (s == PA_CONTEXT_READY)
                    break;
                if (!PA_CONTEXT_IS_GOOD(s))
                    LockedFail(pa_strerror(pa_context_errno(mContext)));
                if (!WaitLocked(deadline))
                    LockedFail("the server does not answer");
            }
            OpenStream(deadline);
        } catch (...) {
            // Close stops the loop's thread, which must not be done while holding its lock, as the
            // thread may need it to finish.
            pa_threaded_mainloop_unlock(mLoop);
            Close();
            throw;
        }
        pa_threaded_mainloop_unlock(mLoop);
    }

    ~PulseSink() override { Close(); }

    std::string Name() const override { return "PulseAudio"; }

    size_t Write(const uint8_t* data, size_t n, int waitMs) override {
        const uint32_t frameBytes = std::max<uint32_t>(mFormat.BytesPerFrame(), 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
        pa_threaded_mainloop_lock(mLoop);
        size_t taken = 0;
        try {
            for (;;) {
                CheckStream();
                size_t room = pa_stream_writable_size(mStream);
                // The error value is the largest size_t and would pass for endless room in the min
                // below.
                if (room == size_t(-1))
                    LockedFail(pa_strerror(pa_context_errno(mContext)));
                // Whole frames only: with room for 1000 bytes and 6-byte frames, 996 are written.
                room = std::min(room, n) / frameBytes * frameBytes;
                if (room > 0) {
                    if (pa_stream_write(mStream, data, room, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                        LockedFail(pa_strerror(pa_context_errno(mContext)));
                    mWrittenFrames += room / frameBytes;
                    taken = room;
                    break;
                }
                // Less than a frame can never be taken, so it returns 0 at once rather than use up
                // the wait.
                if (n < frameBytes || !WaitLocked(deadline))
                    break;
            }
        } catch (...) {
            pa_threaded_mainloop_unlock(mLoop);
            throw;
        }
        pa_threaded_mainloop_unlock(mLoop);
        return taken;
    }

    void SetPaused(bool paused) override {
        pa_threaded_mainloop_lock(mLoop);
        // The estimate goes on from what was heard until now.
        mReportedUs = EstimateUsLocked();
        mReportedAt = NowUs();
        // Set after the estimate, which still needs the old state: on pausing it adds the time
        // played since the last report, on resuming it adds nothing, so that the pause is not
        // counted as heard.
        mRunning = !paused;
        if (mStream && PA_STREAM_IS_GOOD(pa_stream_get_state(mStream)))
            if (pa_operation* op = pa_stream_cork(mStream, paused ? 1 : 0, nullptr, nullptr))
                pa_operation_unref(op);
        pa_threaded_mainloop_unlock(mLoop);
    }

    // The trigger starts a stream that is still waiting for its prebuffer to fill; a short last
    // piece would otherwise stay silent. The call does not wait until the audio has been heard.
    void Drain() override {
        pa_threaded_mainloop_lock(mLoop);
        if (mStream && PA_STREAM_IS_GOOD(pa_stream_get_state(mStream)))
            if (pa_operation* op = pa_stream_trigger(mStream, nullptr, nullptr))
                pa_operation_unref(op);
        pa_threaded_mainloop_unlock(mLoop);
    }

    uint64_t FramesPlayed() override {
        pa_threaded_mainloop_lock(mLoop);
        const uint64_t now = NowUs();
        // At most one request per 50 ms from here, however often the position is read. The answer
        // arrives later through OnTiming, so this call works with the report it has.
        if (mStream && PA_STREAM_IS_GOOD(pa_stream_get_state(mStream)) && now - mRequestedAt > 50'000) {
            mRequestedAt = now;
            if (pa_operation* op = pa_stream_update_timing_info(mStream, nullptr, nullptr))
                pa_operation_unref(op);
        }
        // 1,500,000 us at 44100 Hz are 66150 frames. The cap matters when the server runs dry: the
        // estimate goes on with the clock, but no more can be heard than was written.
        const uint64_t frames = std::min<uint64_t>(EstimateUsLocked() * mFormat.rate / 1'000'000, mWrittenFrames);
        // A new report may be a little behind the estimate: never step back.
        mPlayedFrames = std::max(mPlayedFrames, frames);
        const uint64_t played = mPlayedFrames;
        pa_threaded_mainloop_unlock(mLoop);
        return played;
    }

private:
    [[noreturn]] void Fail(const std::string& why) {
        Close();
        throw std::runtime_error("PulseAudio: " + why);
    }
    // Leaves the unlocking to the caller's catch block; closing here would stop the loop with its
    // lock held.
    [[noreturn]] void LockedFail(const std::string& why) { throw std::runtime_error("PulseAudio: " + why); }

    void OpenStream(std::chrono::steady_clock::time_point deadline) {
        pa_sample_spec spec{};
        spec.format = PulseFormat(mFormat);
        spec.rate = mFormat.rate;
        // Limited before the cast, which would make 2 out of 258 channels and let them pass; the
        // full count is checked against PA_CHANNELS_MAX next.
        spec.channels = uint8_t(std::min<uint32_t>(mFormat.channels, 255));
        if (!pa_sample_spec_valid(&spec) || mFormat.channels > PA_CHANNELS_MAX)
            LockedFail("the format is not supported");
        pa_channel_map map{};
        if (mFormat.labels.size() == mFormat.channels) {
            map.channels = spec.channels;
            for (uint32_t i = 0; i < mFormat.channels; ++i)
                map.map[i] = PulsePosition(mFormat.labels[i]);
        } else if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX)) {
            LockedFail("no channel map");
        }
        mStream = pa_stream_new(mContext, "Playback", &spec, &map);
        if (!mStream)
            LockedFail(pa_strerror(pa_context_errno(mContext)));
        pa_stream_set_state_callback(mStream, &PulseSink::OnStreamChange, this);
        pa_stream_set_write_callback(mStream, &PulseSink::OnWritable, this);
        pa_stream_set_latency_update_callback(mStream, &PulseSink::OnTiming, this);
        // A short server buffer: what was queued but not yet heard stays in
        // the player's own buffers, where a seek or a pause can take it back.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        // 200 ms of audio: 48000 Hz stereo at 16 bits gives 38400 bytes. The fields set to -1 are
        // left to the server.
        attr.tlength = uint32_t(pa_usec_to_bytes(200'000, &spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        // Corked matches mRunning, which starts false, so the estimate stands still until the
        // first SetPaused(false). ADJUST_LATENCY makes tlength the goal for the whole path to the
        // device, not just for the stream's own buffer.
        const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE |
                                             PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(mStream, nullptr, &attr, flags, nullptr, nullptr) < 0)
            LockedFail(pa_strerror(pa_context_errno(mContext)));
        for (;;) {
            const pa_stream_state_t s = pa_stream_get_state(mStream);
            if (s == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(s))
                LockedFail(pa_strerror(pa_context_errno(mContext)));
            if (!WaitLocked(deadline))
                LockedFail("the server does not open the stream");
        }
    }

    static uint64_t NowUs() {
        return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    }

    // The server's last report of the stream time, carried on by the time
    // since while the stream plays.  (libpulse's own interpolation counts
    // the time of a stream that starts corked as played.)
    uint64_t EstimateUsLocked() {
        // A report of 1,000,000 us that came 30,000 us ago gives 1,030,000 while running and
        // 1,000,000 while paused.
        return mReportedUs + (mRunning ? NowUs() - mReportedAt : 0);
    }

    static void OnTiming(pa_stream* s, void* self) {
        auto* sink = static_cast<PulseSink*>(self);
        pa_usec_t t = 0;
        if (pa_stream_get_time(s, &t) == 0) {
            sink->mReportedUs = t;
            sink->mReportedAt = NowUs();
        }
    }

    void CheckStream() {
        if (!mStream || pa_stream_get_state(mStream) != PA_STREAM_READY ||
            pa_context_get_state(mContext) != PA_CONTEXT_READY)
            LockedFail("the stream ended");
    }

    // Called with the main loop locked: waits for the next callback or the
    // deadline (false), with the loop unlocked meanwhile.
    bool WaitLocked(std::chrono::steady_clock::time_point deadline) {
        // The deadline is tested only on entry: a wait that times out still returns true, so the
        // caller looks at its condition once more before the next call gives false.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Taken before the loop is unlocked: a callback that fires in between has to wait in
        // Signal until wait_until lets go of the mutex, so its count is not missed.
        std::unique_lock<std::mutex> lock(mSignalMutex);
        const uint64_t seen = mSignals;
        pa_threaded_mainloop_unlock(mLoop);
        mSignal.wait_until(lock, deadline, [&] { return mSignals != seen; });
        // Released before the loop's lock is taken again: a callback holds that lock when it
        // enters Signal, and the two threads would otherwise wait for each other.
        lock.unlock();
        pa_threaded_mainloop_lock(mLoop);
        return true;
    }

    void Signal() {
        {
            std::lock_guard<std::mutex> lock(mSignalMutex);
            // A count rather than a flag, so that several waiting threads each notice the change
            // and none has to reset it.
            ++mSignals;
        }
        mSignal.notify_all();
    }
    static void OnChange(pa_context*, void* self) { static_cast<PulseSink*>(self)->Signal(); }
    static void OnStreamChange(pa_stream*, void* self) { static_cast<PulseSink*>(self)->Signal(); }
    static void OnWritable(pa_stream*, size_t, void* self) { static_cast<PulseSink*>(self)->Signal(); }

    void Close() {
        if (!mLoop)
            return;
        if (mStarted)
            pa_threaded_mainloop_lock(mLoop);
        if (mStream) {
            // Detached first, so that disconnecting does not call back into an object being torn
            // down.
            pa_stream_set_state_callback(mStream, nullptr, nullptr);
            pa_stream_set_write_callback(mStream, nullptr, nullptr);
            pa_stream_set_latency_update_callback(mStream, nullptr, nullptr);
            pa_stream_disconnect(mStream);
            pa_stream_unref(mStream);
            mStream = nullptr;
        }
        if (mContext) {
            pa_context_set_state_callback(mContext, nullptr, nullptr);
            pa_context_disconnect(mContext);
            pa_context_unref(mContext);
            mContext = nullptr;
        }
        if (mStarted) {
            pa_threaded_mainloop_unlock(mLoop);
            pa_threaded_mainloop_stop(mLoop);
        }
        pa_threaded_mainloop_free(mLoop);
        mLoop = nullptr;
    }

    const SinkFormat mFormat;
    pa_threaded_mainloop* mLoop = nullptr;
    pa_context* mContext = nullptr;
    pa_stream* mStream = nullptr;
    bool mStarted = false;
    uint64_t mWrittenFrames = 0;   // under the main loop's lock
    uint64_t mPlayedFrames = 0;
    uint64_t mReportedUs = 0;      // stream time of the last report
    uint64_t mReportedAt = 0;      // when it came (NowUs)
    uint64_t mRequestedAt = 0;
    bool mRunning = false;
    // Lock order: the main loop's lock first, then this one; the loop's lock is not taken while
    // this is held.
    std::mutex mSignalMutex;
    std::condition_variable mSignal;
    uint64_t mSignals = 0;
};

}  // namespace

std::unique_ptr<AudioSink> OpenPulseSink(const SinkFormat& format, const char* server, int connectTimeoutMs) {
    return std::make_unique<PulseSink>(format, server, connectTimeoutMs);
}

}  // namespace czaudio
