// The player engine: a handle whose commands (open, close, play, pause,
// seek, position) return at once, and per opened source a shared state and
// a detached thread that decodes the source block by block through the
// decoder host and feeds the PCM to the audio output, running up to ten
// seconds ahead of what is heard.  The handle and the thread meet only in
// the shared state, under its mutex, and through a wake-up event.
//
// The position is what the output has heard: the place its queue began at
// (the start or the last seek) and the frames heard since, carried on by the
// clock between the thread's rounds, never past what the output was given.
// What was decoded ahead of it counts for nothing until it is heard.
//
// Closing never waits for the thread: it ends at its next check, and a new
// source may already play meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/process/XEvent.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "platform/audio/AudioQueueOutput.h"

namespace czaudio {
class AudioClock;
}

// What the handle and the playback thread share.  Every field but the
// event and the playing flag is read and written under the mutex; the
// playing flag is atomic because the panel reads it without waiting.
struct audioPlayerInstance {
    audioPlayerInstance();

    std::mutex mutex;
    XStr path;                      // a file path or an http(s) address
    double positionBase = 0;        // the heard position at baseTick
    double positionLimit = -1;      // the end of what the output was given (-1: none yet)
    double seekRequest = -1;        // -1: none
    double duration = -1;           // -1: not known yet
    uint64_t baseTick = 0;          // clock milliseconds
    bool running = false;           // the output played when the base was taken
    bool ended = false;             // the whole source was heard
    std::atomic_bool playing{false};
    bool quit = false;
    XStr errorText;                 // what ended the thread (UTF-8 source)
    XEvent wake;
    std::shared_ptr<czaudio::AudioClock> clock;
    std::atomic_uint64_t loops{0};  // rounds of the thread's loop that took the commands

    uint64_t NowMs();
    // The position at that clock time (under the mutex).
    double PositionAtLocked(uint64_t nowMs) const;
};

class clAudioPlayer {
public:
    clAudioPlayer() = default;
    ~clAudioPlayer() { Close(); }
    clAudioPlayer(const clAudioPlayer&) = delete;
    clAudioPlayer& operator=(const clAudioPlayer&) = delete;

    // Closes what is open, then opens the source at the start position
    // (seconds), paused: nothing is heard until Play.
    void Open(const XStr& path, double startSeconds);
    void Close();
    void Seek(double seconds);
    void Pause();
    void Play();
    // Seconds: a pending seek target, else the heard position (at most the
    // duration once it is known); 0 without a source.
    double GetPosition();
    bool IsPlaying();
    // The text of the error that ended the thread (empty: none).
    std::string ErrorText();
    // Seconds; -1 until the end of the source has been decoded.
    double Duration();
    // The output has played the source to its end (and no seek is pending
    // since); playing stays on, so the caller decides what comes next.
    bool Ended();

    // Rounds in which the playback thread took the commands (tests wait on it).
    uint64_t LoopCount();

    // Tests: playback threads still running, and a wait until none are
    // (false after the time-out).
    static int RunningThreads();
    static bool WaitForThreads(int timeoutMs);

private:
    std::shared_ptr<audioPlayerInstance> m_instance;
};

// Holds the one output of a playback thread; answers 0 / nothing without one.
class AudioOutput {
public:
    // From the source's audio information; false (no output) on any error.
    bool Open(const STSnAudioInfo& info);
    // With the default speaker mask for the channel count.
    bool Open(uint32_t channels, uint32_t rate, uint32_t bits);
    bool Exists() const { return mOutput != nullptr; }
    void SetPaused(bool paused);
    size_t Write(const uint8_t* bytes, size_t n);
    void Flush();
    size_t FreeBytes();
    double GetPosition();
    // Since the open or the last reset: frames written, and of those heard.
    uint64_t FramesWritten();
    uint64_t FramesHeard();
    // The output is playing (started, not paused).
    bool Running();
    // Reopens with the format it has, dropping what is queued; throws the
    // output's errors.  Nothing without an output.
    void Reset();
    void Delete() { mOutput.reset(); }
    czaudio::AudioQueueOutput* Queue() { return mOutput.get(); }

    static constexpr double kBufferSeconds = 10;

private:
    bool OpenFormat(const czaudio::OutputFormat& format);

    std::unique_ptr<czaudio::AudioQueueOutput> mOutput;
    czaudio::OutputFormat mFormat;
};

inline constexpr uint64_t kMaxRemotePlaylistBytes = 64ull << 20;
// The address of a playlist's first entry when the path is an "http://" or
// "https://" address of an .m3u or .pls file (the query not counted);
// otherwise, and whenever the playlist cannot be had, the path unchanged.
// The playlist is at most maxBytes (64 MiB) and must arrive within the
// time-out; only its http and https entries count.
XStr ResolvePlaylistPath(const XStr& path, uint32_t timeoutMs = 30000,
                         uint64_t maxBytes = kMaxRemotePlaylistBytes);
