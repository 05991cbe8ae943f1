#include "codecs/m4a/FDKAACDecoder.h"

#include <neaacdec.h>

#include <algorithm>
#include <cstring>

#include "base/text/XStr.h"

namespace {

constexpr uint32_t kADTSHeaderBytes = 7;
// A frame holds at most 6144 bits per channel; an ADIF decode is tried once
// this much is held (or whatever is left at the end of the input), so that
// a frame is never cut by the end of the held bytes.
constexpr uint32_t kADIFMinimum = 768 * 8;

bool IsADTSSync(const uint8_t* p)
{
    return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0;
}

// The channel configuration an AudioSpecificConfig or an ADTS header
// declares (0: given by a program configuration).
uint32_t ConfigChannels(const uint8_t* asc, uint64_t length)
{
    if (length < 2)
        return 0;
    const uint32_t index = (asc[0] & 0x07) << 1 | asc[1] >> 7;
    uint32_t bit = 9;  // after the object type and the frequency index
    if ((asc[0] >> 3) == 31)
        bit += 6;      // escaped object type
    if (index == 15)
        bit += 24;
    if ((bit + 4 + 7) / 8 > length)
        return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i, ++bit)
        v = v << 1 | ((asc[bit / 8] >> (7 - bit % 8)) & 1);
    return v;
}

// Where a channel stands in the WAVE order (lower first).
int WaveRank(unsigned char position)
{
    switch (position) {
    case FRONT_CHANNEL_LEFT: return 0;
    case FRONT_CHANNEL_RIGHT: return 1;
    case FRONT_CHANNEL_CENTER: return 2;
    case LFE_CHANNEL: return 3;
    case BACK_CHANNEL_LEFT: return 4;
    case BACK_CHANNEL_RIGHT: return 5;
    case BACK_CHANNEL_CENTER: return 8;
    case SIDE_CHANNEL_LEFT: return 9;
    case SIDE_CHANNEL_RIGHT: return 10;
    default: return 100;
    }
}

} // namespace

clFDKAACDecoder::~clFDKAACDecoder()
{
    Close();
}

bool clFDKAACDecoder::OpenRaw()
{
    return OpenTransport(kRaw);
}

bool clFDKAACDecoder::OpenADIF()
{
    return OpenTransport(kADIF);
}

bool clFDKAACDecoder::OpenADTS()
{
    return OpenTransport(kADTS);
}

bool clFDKAACDecoder::OpenTransport(uint32_t kind)
{
    Close();
    transport = kind;
    config.dataLength = 0;
    noUpsampling = false;
    if (!MakeHandle(false))
        return false;
    return Init();
}

bool clFDKAACDecoder::MakeHandle(bool noImplicitUpsampling)
{
    if (handle)
        NeAACDecClose(handle);
    libraryReady = false;
    handle = NeAACDecOpen();
    if (!handle)
        return false;
    NeAACDecConfigurationPtr c = NeAACDecGetCurrentConfiguration(handle);
    if (!c) {
        NeAACDecClose(handle);
        handle = nullptr;
        return false;
    }
    c->outputFormat = FAAD_FMT_16BIT;
    c->downMatrix = 0;
    c->dontUpSampleImplicitSBR = noImplicitUpsampling ? 1 : 0;
    if (!NeAACDecSetConfiguration(handle, c)) {
        NeAACDecClose(handle);
        handle = nullptr;
        return false;
    }
    noUpsampling = noImplicitUpsampling;
    if (transport == kRaw && config.dataLength) {
        unsigned long rate = 0;
        unsigned char count = 0;
        if (NeAACDecInit2(handle, config.ptr, (unsigned long)config.dataLength, &rate, &count) < 0)
            return false;
        libraryReady = true;
    }
    return true;
}

bool clFDKAACDecoder::Init()
{
    if (!handle)
        return false;
    if (!output.SetSize(kOutputBytes) || !inputBuffer.SetSize(kInputBytes))
        return false;
    held = inputStart = 0;
    bytesFilled = 0;
    lastFrameBytes = 0;
    lastNeedInput = false;
    lastMuted = false;
    mutedFrames = 0;
    firstFrameSeen = false;
    sampleRate = channels = frameSize = objectType = 0;
    sbr = ps = false;
    return true;
}

void clFDKAACDecoder::Close()
{
    if (handle)
        NeAACDecClose(handle);
    handle = nullptr;
    libraryReady = false;
    held = inputStart = 0;
}

bool clFDKAACDecoder::ConfigRaw(const uint8_t* bytes, uint32_t length)
{
    if (!handle || transport != kRaw || !bytes || length < 2 || !config.Set(bytes, length))
        return false;
    config.dataLength = length;
    // A configuration given again starts a fresh decoder.
    const bool ok = MakeHandle(noUpsampling);
    if (!ok)
        config.dataLength = 0;
    return ok;
}

uint32_t clFDKAACDecoder::Fill(const uint8_t* bytes, uint32_t length)
{
    if (!bytes || length == 0 || !handle || !inputBuffer.ptr)
        return 0;
    if (inputStart && held)
        std::memmove(inputBuffer.ptr, inputBuffer.ptr + inputStart, held);
    inputStart = 0;
    const uint32_t take = std::min<uint32_t>(length, kInputBytes - held);
    std::memcpy(inputBuffer.ptr + held, bytes, take);
    held += take;
    bytesFilled += take;
    return take;
}

void clFDKAACDecoder::DropInput(uint32_t bytes)
{
    bytes = std::min(bytes, held);
    inputStart += bytes;
    held -= bytes;
    if (!held)
        inputStart = 0;
}

void clFDKAACDecoder::Resync()
{
    const uint8_t* p = inputBuffer.ptr + inputStart;
    uint32_t i = 1;
    while (i + 1 < held && !IsADTSSync(p + i))
        ++i;
    // Without a sync the last byte may begin one.
    DropInput(i + 1 < held ? i : held - std::min<uint32_t>(held, 1));
}

uint32_t clFDKAACDecoder::ADTSFrameLength(bool& headerWhole) const
{
    headerWhole = held >= kADTSHeaderBytes;
    if (!headerWhole)
        return 0;
    const uint8_t* p = inputBuffer.ptr + inputStart;
    if (!IsADTSSync(p))
        return 0;
    const uint32_t length = uint32_t(p[3] & 3) << 11 | uint32_t(p[4]) << 3 | p[5] >> 5;
    return length >= kADTSHeaderBytes ? length : 0;
}

bool clFDKAACDecoder::InitFromInput()
{
    unsigned long rate = 0;
    unsigned char count = 0;
    const long skip = NeAACDecInit(handle, inputBuffer.ptr + inputStart, held, &rate, &count);
    if (skip < 0)
        return false;
    DropInput(uint32_t(std::min<long>(skip, held)));
    libraryReady = true;
    return true;
}

bool clFDKAACDecoder::MuteFrame(uint32_t bytes)
{
    // The frame length and the channels come from the frames decoded
    // before; a stream none of whose frames decoded yet has none.
    if (!frameSize || !channels || uint64_t(frameSize) * channels * 2 > kOutputBytes)
        return false;
    std::memset(output.ptr, 0, size_t(frameSize) * channels * 2);
    DropInput(bytes);
    lastFrameBytes = bytes;
    lastMuted = true;
    ++mutedFrames;
    return true;
}

int clFDKAACDecoder::DecodeFrame()
{
    lastFrameBytes = 0;
    lastNeedInput = false;
    lastMuted = false;
    if (!handle || !output.ptr)
        return kError;
    if (!held) {
        lastNeedInput = true;
        return kNeedInput;
    }
    uint32_t length = held;
    if (transport == kADTS) {
        // Bytes that are no frame (a tag after the audio, a damaged
        // stretch) are stepped over to the next sync, as a transport layer
        // does; with none in sight more input is wanted.
        for (;;) {
            bool headerWhole = false;
            length = ADTSFrameLength(headerWhole);
            if (!headerWhole) {
                lastNeedInput = true;
                return kNeedInput;
            }
            // A header claiming more than the buffer could ever hold is no frame.
            if (length && length <= kInputBytes)
                break;
            Resync();
        }
        const uint8_t* h = inputBuffer.ptr + inputStart;
        adtsChannels = uint32_t(h[2] & 1) << 2 | h[3] >> 6;
        if (length > held) {
            lastNeedInput = true;
            return kNeedInput;
        }
    }
    if (!libraryReady) {
        if (transport == kRaw || !InitFromInput()) {
            if (transport == kADTS)
                Resync();
            else
                DropInput(held);
            return kError;
        }
        if (transport != kADTS)
            length = held;
        if (!held) {
            lastNeedInput = true;
            return kNeedInput;
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        NeAACDecFrameInfo info{};
        void* samples = NeAACDecDecode(handle, &info, inputBuffer.ptr + inputStart, length);
        // More channels than an AAC stream can carry is a damaged frame.
        if (!info.error && info.channels > 64)
            info.error = 1;
        if (info.error || info.bytesconsumed > length) {
            // An ADIF frame cut by the end of the held bytes waits for the rest.
            if (transport == kADIF && held < kADIFMinimum && info.bytesconsumed <= held) {
                lastNeedInput = true;
                return kNeedInput;
            }
            // A damaged frame whose bytes are all there (an access unit, an
            // ADTS frame) is muted, so that what follows keeps its place.
            // An ADIF stream has no frame bounds to go on from.
            if (transport != kADIF && MuteFrame(transport == kADTS ? length : held))
                return kDecoded;
            if (transport == kADTS)
                DropInput(length);
            else
                DropInput(held);
            return kError;
        }
        // An LC stream FAAD2 upsampled in case of implicit SBR, where the
        // first frame shows there is none: decoded again at its own rate.
        if (!firstFrameSeen && !noUpsampling && info.sbr == NO_SBR_UPSAMPLED && attempt == 0) {
            if (transport != kRaw) {
                // Re-initialised from the same bytes.
                if (!MakeHandle(true))
                    return kError;
                unsigned long rate = 0;
                unsigned char count = 0;
                if (NeAACDecInit(handle, inputBuffer.ptr + inputStart, length, &rate, &count) < 0)
                    return kError;
                libraryReady = true;
            } else if (!MakeHandle(true)) {
                return kError;
            }
            continue;
        }
        lastFrameBytes = info.bytesconsumed;
        DropInput(transport == kRaw ? held : uint32_t(info.bytesconsumed));
        TakeFrame(samples, &info);
        return kDecoded;
    }
    return kError;
}

void clFDKAACDecoder::TakeFrame(const void* samplesIn, const void* infoIn)
{
    const NeAACDecFrameInfo& info = *static_cast<const NeAACDecFrameInfo*>(infoIn);
    const int16_t* samples = static_cast<const int16_t*>(samplesIn);
    uint32_t count = info.channels ? info.channels : 1;
    uint32_t frames = uint32_t(info.samples / count);
    // FAAD2 keeps the first frame's output back; the other decoders (and
    // the encoders' delay figures) count it, so it is handed out as a frame
    // of silence of the length the next frames have.
    const bool silentFirst = !firstFrameSeen && frames == 0;
    if (silentFirst) {
        const bool sbrOut = info.sbr == SBR_UPSAMPLED || info.sbr == NO_SBR_UPSAMPLED;
        frames = (info.object_type == LD ? 512 : 1024) * (sbrOut ? 2 : 1);
    }
    // FAAD2 turns mono into two equal channels (room for parametric
    // stereo); without parametric stereo a mono stream stays mono.
    bool monoOut = false;
    if (!info.ps && count == 2) {
        if (transport == kRaw)
            monoOut = ConfigChannels(config.ptr, config.dataLength) == 1;
        else if (transport == kADTS)
            monoOut = adtsChannels == 1;
    }
    const uint32_t outChannels = monoOut ? 1 : count;
    if (uint64_t(frames) * outChannels * 2 > kOutputBytes)
        frames = kOutputBytes / (outChannels * 2);
    int16_t* out = reinterpret_cast<int16_t*>(output.ptr);
    if (silentFirst || !samples) {
        std::memset(out, 0, size_t(frames) * outChannels * 2);
    } else if (monoOut) {
        for (uint32_t f = 0; f < frames; ++f)
            out[f] = samples[f * 2];
    } else {
        // FAAD2 gives the channels in the stream's order (centre first);
        // the WAVE order is asked for.
        uint32_t order[64];
        for (uint32_t c = 0; c < count && c < 64; ++c)
            order[c] = c;
        std::stable_sort(order, order + std::min<uint32_t>(count, 64), [&](uint32_t a, uint32_t b) {
            return WaveRank(info.channel_position[a]) < WaveRank(info.channel_position[b]);
        });
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < count; ++c)
                out[f * count + c] = samples[f * count + order[c]];
    }
    firstFrameSeen = true;
    frameSize = frames;
    channels = outChannels;
    sampleRate = uint32_t(info.samplerate);
    objectType = info.object_type;
    sbr = info.sbr == SBR_UPSAMPLED || info.sbr == SBR_DOWNSAMPLED;
    ps = info.ps != 0;
}

uint32_t clFDKAACDecoder::FillAndDecode(const uint8_t* bytes, uint32_t length)
{
    if (transport == kRaw) {
        DropInput(held);
        // No access unit is this long (6144 bits a channel): a damaged one,
        // taken whole.
        if (bytes && length > kInputBytes) {
            lastNeedInput = false;
            lastMuted = false;
            lastFrameBytes = 0;
            if (!MuteFrame(0))
                return 0;
            lastFrameBytes = length;
            return length;
        }
    }
    const uint32_t taken = Fill(bytes, length);
    if (!taken)
        return 0;
    const int r = DecodeFrame();
    if (transport == kRaw)
        DropInput(held);
    return r == kDecoded ? taken : 0;
}

int clFDKAACDecoder::DecodeFrameFlush()
{
    // FAAD2 keeps no way to clear its history but a new decoder.
    held = inputStart = 0;
    lastNeedInput = false;
    lastMuted = false;
    lastFrameBytes = 0;
    if (!handle)
        return 0;
    const uint32_t rate = sampleRate, count = channels, size = frameSize, type = objectType;
    const bool hadSbr = sbr, hadPs = ps;
    MakeHandle(noUpsampling);
    firstFrameSeen = false;
    // The stream information stays what it was until the next frame.
    sampleRate = rate;
    channels = count;
    frameSize = size;
    objectType = type;
    sbr = hadSbr;
    ps = hadPs;
    return 0;
}

bool clFDKAACDecoder::Restart()
{
    DecodeFrameFlush();
    bytesFilled = 0;
    mutedFrames = 0;
    return handle != nullptr;
}

bool clFDKAACDecoder::AllInputConsumed() const
{
    return held == 0 || lastNeedInput;
}

void clFDKAACDecoder::CopyOut(void* destination, uint32_t first, uint32_t frames, uint32_t bits) const
{
    if (!destination || !output.ptr || !channels)
        return;
    const uint64_t capacityFrames = kOutputBytes / (uint64_t(channels) * 2);
    if (first >= capacityFrames)
        return;
    frames = uint32_t(std::min<uint64_t>(frames, capacityFrames - first));
    const int16_t* src = reinterpret_cast<const int16_t*>(output.ptr) + uint64_t(first) * channels;
    const uint64_t n = uint64_t(frames) * channels;
    uint8_t* out = static_cast<uint8_t*>(destination);
    switch (bits) {
    case 16:
        std::memcpy(out, src, n * 2);
        break;
    case 8:
        for (uint64_t i = 0; i < n; ++i)
            out[i] = uint8_t((uint16_t(src[i]) >> 8) ^ 0x80);
        break;
    case 24:
        for (uint64_t i = 0; i < n; ++i) {
            const uint16_t v = uint16_t(src[i]);
            out[i * 3] = 0;
            out[i * 3 + 1] = uint8_t(v);
            out[i * 3 + 2] = uint8_t(v >> 8);
        }
        break;
    case 32:
        for (uint64_t i = 0; i < n; ++i) {
            const uint16_t v = uint16_t(src[i]);
            out[i * 4] = 0;
            out[i * 4 + 1] = 0;
            out[i * 4 + 2] = uint8_t(v);
            out[i * 4 + 3] = uint8_t(v >> 8);
        }
        break;
    default:
        break;
    }
}

void LogMutedFrame(const clFDKAACDecoder& decoder, const wchar_t* kind, uint64_t ms, const STNStdReport* report)
{
    const uint64_t n = decoder.MutedFrames();
    if (n <= kMutedFrameLines)
        LogError(XStrFormat(L"Error %ls audio file is corrupt: a damaged frame at %llu ms was muted.", kind,
                            (unsigned long long)ms)
                     .p,
                 report, "DecodeBlock");
    else if (n == kMutedFrameLines + 1)
        LogError(XStrFormat(L"Error %ls audio file is corrupt: more damaged frames were muted, without a line each.",
                            kind)
                     .p,
                 report, "DecodeBlock");
}
