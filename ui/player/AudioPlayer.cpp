/*
 * Plays one source at a time on a background thread that decodes blocks, fills the audio output
 * and publishes the position. The clAudioPlayer handle and the thread share an
 * audioPlayerInstance: the handle leaves a request there and sets the wake event, and the thread
 * takes it up at its next round. Closing does not wait; the thread keeps its own reference and
 * ends by itself. Errors on the thread become text for ErrorText. AudioOutput wraps the output
 * queue, and ResolvePlaylistPath turns the address of a remote playlist into its first stream.
 */
#include "ui/player/AudioPlayer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <stdexcept>

#include "base/process/XThread.h"
#include "decode/host/SnDecoder.h"
#include "decode/input/DecoderInputFile.h"
#include "decode/playlist/Playlist.h"
#include "platform/audio/AudioSink.h"

namespace {

// ---- threads still running (tests wait for them) ----

std::mutex& ThreadsMutex() {
    // Never destroyed, so a playback thread that outlives the program's static objects can still
    // lock it.
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& ThreadsDone() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
int gThreads = 0;

// Taken by Open before the thread starts and released when its procedure
// has returned (or when the thread could not be made).
struct ThreadCount {
    ThreadCount() {
        std::lock_guard<std::mutex> lock(ThreadsMutex());
        ++gThreads;
    }
    ~ThreadCount() {
        {
            std::lock_guard<std::mutex> lock(ThreadsMutex());
            --gThreads;
        }
        // Told after the lock is released, so a woken waiter can take the mutex at once.
        ThreadsDone().notify_all();
    }
};

const STNStdReport* SilentReport() {
    static const STNStdReport report{0, 0, 0};
    return &report;
}

// The exception is caught in PlaybackThread, which stores its text for the handle to read.
[[noreturn]] void Fail(const wchar_t* format, const XStr& path) {
    throw std::runtime_error(XStrFormat(format, path.p).UTF8());
}

// ---- the decoder of one playback thread ----

struct PlayerDecoder {
    XStr path;
    clSnDecoder decoder;
    STSnAudioInfo info{};
    STDecodeBlock block{};
    size_t used = 0;   // bytes of the block written
};

// "audio/mpeg; charset=x" is looked up as "audio/mpeg".
XStr MediaType(const XStr& contentType) {
    // Without a semicolon the whole string is kept. From " audio/mpeg ; x" the part " audio/mpeg "
    // remains, and characters 1 to 10 give "audio/mpeg". A blank type gives an empty string, which
    // PlayerOpenDecoder reports as undetermined.
    std::string t = contentType.UTF8();
    t = t.substr(0, t.find(';'));
    const size_t a = t.find_first_not_of(" \t");
    const size_t b = t.find_last_not_of(" \t");
    return XStr(a == std::string::npos ? std::string() : t.substr(a, b - a + 1));
}

// A local file picks its decoder by path and a stream by the media type the server states, since
// an address need not end in a telling extension. The info is copied into d because the request is
// local to this call.
void PlayerOpenDecoder(PlayerDecoder& d, const XStr& source) {
    d.path = ResolvePlaylistPath(source);
    XStr key = d.path;
    const bool stream = DecoderInputFile::IsURL(d.path);
    if (stream) {
        key = MediaType(DecoderInputFile::QueryContentType(d.path, nullptr));
        if (key.IsEmpty())
            Fail(L"Could not determine mime type: '%s'", d.path);
    }
    if (!d.decoder.LoadFor(key.p, SilentReport(), 0, stream ? 1 : 0))
        Fail(L"Codec not found for '%s'", d.path);
    STDecoderOpen request{};
    request.Path = d.path.p;
    request.Flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
    if (!d.decoder.Open(&request))
        Fail(L"Could not open file for decoding: '%s'", d.path);
    d.info = request.Info;
}

// The next block.  A block without audio is the end when it says so;
// otherwise the source is damaged.
void PlayerDecodeBlock(PlayerDecoder& d) {
    // Cleared first, so nothing of the previous block can be taken for new audio when the decoder
    // fills in only part of it.
    d.block = STDecodeBlock{};
    d.used = 0;
    const bool ok = d.decoder.DecodeBlock(&d.block) != 0;
    // A size without data would make the fill loop read through a null pointer.
    if (!d.block.Data)
        d.block.Size = 0;
    if (!ok || (d.block.Size == 0 && !d.block.EndOfStream)) {
        d.decoder.DeleteInstance();
        Fail(L"Unable to decode file '%s', is corrupted?", d.path);
    }
}

void PlayerSeek(PlayerDecoder& d, uint64_t frame) {
    if (!d.decoder.SetPosition(frame))
        throw std::runtime_error("Seeking failed");
}

// Asked before each write of the fill loop, so Close is noticed even while a large buffer is being
// filled from a slow source.
bool Quitting(audioPlayerInstance& instance) {
    std::lock_guard<std::mutex> lock(instance.mutex);
    return instance.quit;
}

// Each round takes the pending commands, carries them out without holding the mutex, fills the
// free space and publishes the position. The handle's calls therefore do not wait for decoding or
// for the device.
void PlaybackThread(const std::shared_ptr<audioPlayerInstance>& instance) {
    PlayerDecoder d;
    AudioOutput output;
    XStr path;
    {
        std::lock_guard<std::mutex> lock(instance->mutex);
        path = instance->path;
    }
    try {
        PlayerOpenDecoder(d, path);
        // Without an output for this format the source stays silent: no
        // buffer is ever free, and Close ends the thread as usual.
        output.Open(d.info);
        // The output starts paused, matching outputRunning = false below. The buffer is filled
        // while paused too, so sound is ready when Play comes.
        output.SetPaused(true);
        // The fill loop expects a block at hand. Decoding one here also reports a damaged source
        // before anyone presses play.
        PlayerDecodeBlock(d);
        const uint32_t rate = d.info.WFXEx.Format.nSamplesPerSec;
        const auto seconds = [rate](uint64_t frames) { return rate ? double(frames) / rate : 0.0; };
        // Where in the source the output's queue began: the start, or the
        // last seek (a reset queue counts its frames from 0 again).
        double queueStart = 0;
        // Nothing taken from the decoder's first block yet: a seek to the
        // start has nothing to do, and a stream that cannot seek still
        // plays from its start.
        bool atStart = true;
        bool endReached = false;
        bool outputRunning = false;
        // The event is reset before the requests are read. A command that arrives after the reset
        // leaves it set, so the wait at the end returns at once; resetting after the reading could
        // lose a Close or Seek until the time-out.
        for (;;) {
            // Commands from now on wake the next wait.
            instance->wake.Reset();
            double seek;
            bool wanted;
            {
                std::lock_guard<std::mutex> lock(instance->mutex);
                if (instance->quit)
                    break;
                seek = instance->seekRequest;
                wanted = instance->playing;
                // Taken in the same lock that moves the position to the target, so GetPosition
                // never sees the old position between the two. Negative means no request.
                instance->seekRequest = -1;
                const uint64_t now = instance->NowMs();
                if (seek >= 0) {
                    // A seek taken here is the position from now on: the
                    // request no longer answers for it, and what was
                    // queued before it is dropped.
                    instance->positionBase = seek;
                    instance->positionLimit = seek;
                    instance->running = false;
                    instance->ended = false;
                    instance->baseTick = now;
                } else if (!wanted && instance->running) {
                    // Paused: the position stands from now on; what the
                    // output heard meanwhile comes with this round's end.
                    instance->positionBase = instance->PositionAtLocked(now);
                    instance->running = false;
                    instance->baseTick = now;
                }
            }
            // A seek to 0 after audio was written is carried out; only the untouched first block
            // makes it needless.
            if (seek >= 0 && !(seek == 0 && atStart)) {
                // The queue is emptied before the decoder moves, so audio from the old place is
                // not heard, and the frame counts restart to match queueStart. The block decoded
                // after the seek replaces the unwritten rest of the old one.
                output.Reset();
                // Rounds to the nearest frame: 2.00001 s at 48000 Hz is 96000.48, giving frame
                // 96000.
                PlayerSeek(d, uint64_t(std::floor(seek * rate + 0.5)));
                PlayerDecodeBlock(d);
                // Makes this round's wait return at once, so the next round follows without delay.
                instance->wake.Set();
                endReached = false;
                queueStart = seek;
            }
            if (outputRunning != wanted) {
                output.SetPaused(!wanted);
                instance->wake.Set();
                outputRunning = wanted;
            }
            // After the end there is nothing more to write, until a seek clears endReached.
            size_t free = endReached ? 0 : output.FreeBytes();
            while (free > 0) {
                if (Quitting(*instance))
                    break;
                // The smaller of the two is written and the rest of the block waits for a later
                // round. With 1000 bytes free and a block of 600, all 600 go out, the next block
                // is decoded and 400 of it are written.
                const size_t n = std::min<size_t>(free, d.block.Size - d.used);
                if (n > 0) {
                    atStart = false;
                    output.Write(d.block.Data + d.used, n);
                    d.used += n;
                    free -= n;
                }
                // An end block may carry audio, so its bytes are written before the end is acted
                // on. An empty end block comes here directly with n = 0.
                if (d.used >= d.block.Size) {
                    if (d.block.EndOfStream) {
                        endReached = true;
                        output.Flush();
                        break;
                    }
                    PlayerDecodeBlock(d);
                }
            }
            // What the output heard, for the position until the next round.
            const uint64_t written = output.FramesWritten();
            const uint64_t heard = output.FramesHeard();
            const bool sounding = output.Running();
            {
                std::lock_guard<std::mutex> lock(instance->mutex);
                // Frame counts begin at the last seek: after a seek to 30 s, 88200 frames heard at
                // 44100 Hz mean position 32. A seek that arrived during this round is still in
                // seekRequest, which GetPosition answers first.
                instance->positionBase = queueStart + seconds(heard);
                instance->positionLimit = queueStart + seconds(written);
                // With everything heard the position must stop, even if the output still counts as
                // running.
                instance->running = sounding && heard < written;
                instance->baseTick = instance->NowMs();
                if (endReached) {
                    // The length is learned from the frames written, so it is known only once the
                    // source has been decoded to its end. The player has ended later, when the
                    // last of them has been heard.
                    instance->duration = queueStart + seconds(written);
                    instance->ended = heard >= written;
                }
                ++instance->loops;
            }
            // The time-out brings a new round without any command, which refills the output and
            // renews the position.
            instance->wake.Wait(250);
        }
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(instance->mutex);
        instance->errorText = XStr(std::string(e.what()));
    }
    // Reached after a normal end and after an error alike. A failed PlayerDecodeBlock has already
    // deleted the decoder, so DeleteInstance must bear a second call.
    d.decoder.DeleteInstance();
    output.Delete();
}

}  // namespace

// ---------------------------------------------------------------- instance

audioPlayerInstance::audioPlayerInstance() : clock(czaudio::CurrentAudioClock()) {
    wake.Create();
}

uint64_t audioPlayerInstance::NowMs() {
    return clock->NowUs() / 1000;
}

// Estimates the position between rounds by adding the clock time since the last one; the caller
// holds the mutex. With base 10.0, baseTick 5000 and now 5250 the result is 10.25, but a limit of
// 10.2 holds it there, since no audio beyond that was written. A negative limit or duration means
// not known.
double audioPlayerInstance::PositionAtLocked(uint64_t nowMs) const {
    double position = positionBase;
    // The base may have been taken after the caller read the clock.
    if (running && nowMs > baseTick)
        position += double(nowMs - baseTick) / 1000.0;
    if (positionLimit >= 0)
        position = std::min(position, positionLimit);
    if (duration >= 0)
        position = std::min(position, duration);
    return position;
}

// ---------------------------------------------------------------- handle

void clAudioPlayer::Open(const XStr& path, double startSeconds) {
    // The previous source is told to quit first, but its thread may still be winding down while
    // the new one starts.
    Close();
    auto instance = std::make_shared<audioPlayerInstance>();
    {
        std::lock_guard<std::mutex> lock(instance->mutex);
        instance->path = path;
        // The start position is an ordinary seek request, so GetPosition answers it before the
        // thread has opened the source.
        instance->seekRequest = startSeconds;
        instance->duration = -1;
    }
    instance->playing = false;
    auto counted = std::make_shared<ThreadCount>();
    SplitThread([instance, counted]() mutable {
        PlaybackThread(instance);
        // The instance is let go before the count, so a thread no longer counted holds no
        // reference to it.
        instance.reset();
        counted.reset();
    });
    m_instance = instance;
}

void clAudioPlayer::Close() {
    if (!m_instance)
        return;
    {
        std::lock_guard<std::mutex> lock(m_instance->mutex);
        // Set under the mutex before the event, so the woken thread is sure to see it. Dropping
        // the handle's reference is harmless, as the thread owns another.
        m_instance->quit = true;
    }
    m_instance->wake.Set();
    m_instance.reset();
}

void clAudioPlayer::Seek(double seconds) {
    if (!m_instance)
        return;
    {
        std::lock_guard<std::mutex> lock(m_instance->mutex);
        // A newer request replaces one the thread has not taken yet, so quick repeated seeks cost
        // only the last.
        m_instance->seekRequest = seconds;
    }
    m_instance->wake.Set();
}

void clAudioPlayer::Pause() {
    if (!m_instance)
        return;
    m_instance->playing = false;
    m_instance->wake.Set();
}

void clAudioPlayer::Play() {
    if (!m_instance)
        return;
    m_instance->playing = true;
    m_instance->wake.Set();
}

double clAudioPlayer::GetPosition() {
    if (!m_instance)
        return 0;
    const uint64_t now = m_instance->NowMs();
    std::lock_guard<std::mutex> lock(m_instance->mutex);
    // A pending seek is answered as the position already, so a slider does not jump back while the
    // thread is busy.
    if (m_instance->seekRequest >= 0)
        return m_instance->seekRequest;
    return m_instance->PositionAtLocked(now);
}

// Tells what was asked for, not whether sound comes out: it stays true after the end of the source
// or an error, until Pause, Close or Open.
bool clAudioPlayer::IsPlaying() {
    return m_instance && m_instance->playing;
}

std::string clAudioPlayer::ErrorText() {
    if (!m_instance)
        return {};
    std::lock_guard<std::mutex> lock(m_instance->mutex);
    return m_instance->errorText.UTF8();
}

double clAudioPlayer::Duration() {
    if (!m_instance)
        return -1;
    std::lock_guard<std::mutex> lock(m_instance->mutex);
    return m_instance->duration;
}

bool clAudioPlayer::Ended() {
    if (!m_instance)
        return false;
    std::lock_guard<std::mutex> lock(m_instance->mutex);
    // A pending seek takes the player away from the end, so the old flag no longer counts.
    return m_instance->ended && m_instance->seekRequest < 0;
}

uint64_t clAudioPlayer::LoopCount() {
    return m_instance ? m_instance->loops.load() : 0;
}

int clAudioPlayer::RunningThreads() {
    std::lock_guard<std::mutex> lock(ThreadsMutex());
    return gThreads;
}

bool clAudioPlayer::WaitForThreads(int timeoutMs) {
    std::unique_lock<std::mutex> lock(ThreadsMutex());
    // False when the time ran out with threads still running. The condition is checked before
    // waiting, so with no threads it returns at once.
    return ThreadsDone().wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return gThreads == 0; });
}

// ---------------------------------------------------------------- output

bool AudioOutput::Open(const STSnAudioInfo& info) {
    const tWAVEFORMATEX& f = info.WFXEx.Format;
    czaudio::OutputFormat format;
    format.rate = f.nSamplesPerSec;
    format.bits = f.wBitsPerSample;
    format.channels = f.nChannels;
    // The sub-format is looked at only when the header says its extra part is there.
    const bool extensible = f.wFormatTag == kWaveFormatExtensible && f.cbSize >= kExtensibleExtraSize;
    // The decoder host's float output is played as floats.
    format.isFloat = f.wFormatTag == kWaveFormatIEEEFloat ||
                     (extensible && KnownSubFormatKind(info.WFXEx.SubFormat) == kWaveFormatIEEEFloat);
    const uint32_t mask = info.WFXEx.dwChannelMask;
    // The source's mask is used only when it names one speaker per channel: mask 0x3 has two bits
    // and fits 2 channels, but not 6. Otherwise the default layout for the channel count is used.
    format.mask = f.wFormatTag == kWaveFormatExtensible && uint32_t(std::popcount(mask)) == f.nChannels
                      ? mask
                      : czaudio::AudioQueueOutput::DefaultChannelMask(f.nChannels);
    return OpenFormat(format);
}

bool AudioOutput::Open(uint32_t channels, uint32_t rate, uint32_t bits) {
    czaudio::OutputFormat format;
    format.rate = rate;
    format.bits = bits;
    format.channels = channels;
    format.mask = czaudio::AudioQueueOutput::DefaultChannelMask(channels);
    return OpenFormat(format);
}

// The format is kept for Reset. A failure is answered with false instead of an exception, and
// mOutput stays set, so the calls below still go to it.
bool AudioOutput::OpenFormat(const czaudio::OutputFormat& format) {
    if (!mOutput)
        mOutput = std::make_unique<czaudio::AudioQueueOutput>();
    mFormat = format;
    try {
        mOutput->Open(format, kBufferSeconds);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// This and the forwarding calls below may come before Open has made an output: they then do
// nothing, or answer 0 or false.
void AudioOutput::SetPaused(bool paused) {
    if (mOutput)
        mOutput->SetPaused(paused);
}

size_t AudioOutput::Write(const uint8_t* bytes, size_t n) {
    return mOutput ? mOutput->Write(bytes, n) : 0;
}

void AudioOutput::Flush() {
    if (mOutput)
        mOutput->Flush();
}

size_t AudioOutput::FreeBytes() {
    return mOutput ? mOutput->FreeBytes() : 0;
}

double AudioOutput::GetPosition() {
    return mOutput ? mOutput->GetPosition() : 0;
}

uint64_t AudioOutput::FramesWritten() {
    return mOutput ? mOutput->FramesWritten() : 0;
}

uint64_t AudioOutput::FramesHeard() {
    return mOutput ? mOutput->FramesHeard() : 0;
}

bool AudioOutput::Running() {
    return mOutput && mOutput->IsRunning();
}

// Opening again with the same format gives a new, empty queue. Where the first opening left no
// queue there is nothing to empty, and another attempt could throw into the playback thread.
void AudioOutput::Reset() {
    if (mOutput && mOutput->HasQueue())
        mOutput->Open(mFormat, kBufferSeconds);
}

// ---------------------------------------------------------------- playlists

XStr ResolvePlaylistPath(const XStr& path, uint32_t timeoutMs, uint64_t maxBytes) {
    if (!DecoderInputFile::IsURL(path))
        return path;
    std::string address = path.UTF8();
    // The query would hide the extension: "/radio/list.PLS?id=3" becomes "/radio/list.PLS" and
    // then ".pls". Without a question mark the whole address is kept.
    address = address.substr(0, address.rfind('?'));
    const size_t slash = address.rfind('/');
    const size_t dot = address.rfind('.');
    // A dot before the last slash belongs to a directory or host name: "/v1.2/live" has no
    // extension.
    std::string extension = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                ? address.substr(dot)
                                : std::string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const bool pls = extension == ".pls";
    if (!pls && extension != ".m3u")
        return path;

    // The whole body within the time-out: a server that drips its answer
    // is cut off as one that does not answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    DecoderInputFile in;
    in.SetTimeout(timeoutMs);
    in.SetProxy(nullptr);
    if (!in.Open(path, 0))
        return path;
    bool unknown = false;
    const int64_t size = in.Size(&unknown);
    // A stated length is checked before reading, so an oversized body is not fetched at all.
    if (!unknown && (size < 1 || uint64_t(size) > maxBytes))
        return path;
    // Without a length the body is read up to the cap: one byte more
    // refuses it.
    std::string body;
    char buffer[65536];
    for (;;) {
        // Checked between reads, as the time-out given to the input does not bound their sum.
        if (std::chrono::steady_clock::now() > deadline)
            return path;
        bool error = false;
        const uint32_t n = in.Read(buffer, sizeof buffer, XFILE_POS_CURRENT, &error);
        if (error)
            return path;
        if (n == 0)
            break;
        body.append(buffer, n);
        if (body.size() > maxBytes)
            return path;
    }
    // A body shorter or longer than stated is refused, since a cut playlist could end in half an
    // address.
    if (body.empty() || (!unknown && int64_t(body.size()) != size))
        return path;

    // A playlist from a server names streams: its local paths are dropped.
    XObj<NTag> playlist;
    const bool loaded =
        pls ? LoadPLSFromMemory(playlist, body.data(), body.size(), nullptr, PlaylistSource::Remote)
            : LoadM3UFromMemory(playlist, body.data(), body.size(), true, nullptr, PlaylistSource::Remote);
    if (!loaded || playlist.Count() == 0)
        return path;
    const XStr first = playlist.GetAt(0)->GetValue(L"filename");
    // Only the first entry is considered; if it is no URL, later entries are not tried.
    return DecoderInputFile::IsURL(first) ? first : path;
}
