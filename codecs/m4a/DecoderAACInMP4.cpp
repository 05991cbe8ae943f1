/*
 * Turns the access units of an MPEG-4 file's AAC track into PCM, trimmed to the span that the
 * gapless tag or the track's duration gives. Opening follows a fixed order: ReadITunSMPB clears
 * the state and takes the raw trim values, SelectAACTrack picks the track, and ReadAACAttributes
 * configures the decoder and converts those values to output frames. DecodeBlock then walks
 * nextSample forward while skipLeft and validLeft count down the frames to drop and to deliver,
 * and SetPosition sets all three anew. FillAudioProps runs the same sequence on an instance of its
 * own.
 */
#include "codecs/m4a/DecoderAACInMP4.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/text/DisplayText.h"
#include "decode/host/AudioProperties.h"

namespace {

constexpr const wchar_t* kCorrupt = L"Error m4a audio file is corrupt.";

// A word of the gapless item as a hexadecimal number; other characters
// count as the digit 0.
uint64_t HexWord(const wchar_t* p, size_t n)
{
    // Each digit shifts the value by four bits, so "840" gives 0x840 = 2112; of more than 16
    // digits only the last 16 count.
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const wchar_t c = p[i];
        uint64_t d = 0;
        if (c >= L'0' && c <= L'9')
            d = uint64_t(c - L'0');
        else if (c >= L'a' && c <= L'f')
            d = uint64_t(c - L'a' + 10);
        else if (c >= L'A' && c <= L'F')
            d = uint64_t(c - L'A' + 10);
        v = v << 4 | d;
    }
    return v;
}

uint64_t Scale(uint64_t value, uint32_t to, uint32_t from)
{
    // Rounds to the nearest whole value: 1024 frames at 22050 become 2048 at 44100. The double is
    // exact only up to 2^53, and the callers rule out a divisor of 0 beforehand.
    return uint64_t(std::floor(double(to) * double(value) / double(from) + 0.5));
}

// A track's duration in frames of the output rate, rounded to the nearest
// frame: exact where the rate is a multiple of the time scale (the usual
// case), and never above what 64 bits hold.
uint64_t DurationFrames(uint64_t duration, uint32_t rate, uint32_t timeScale)
{
    // The product is taken in 128 bits because a 64-bit duration times the rate can overflow. Half
    // the time scale is added to round: 1001 units at 30000 per second and 48000 Hz are 1601.6
    // frames, giving 1602.
    const unsigned __int128 frames = ((unsigned __int128)duration * rate + timeScale / 2) / timeScale;
    return frames > UINT64_MAX ? UINT64_MAX : uint64_t(frames);
}

} // namespace

bool clDecoder_AACInMP4::ReadITunSMPB(MP4InputFile* in, NTag& tags, const STNStdReport* sink)
{
    // The object can be reused for another file, so the old decoder and counters go first. The
    // time scale, output rate and sample count are not reset here; ReadAACAttributes sets them.
    report = sink ? *sink : STNStdReport{0, 0, 0};
    decoder.Close();
    endOfStream = 0;
    framesDelivered = 0;
    totalFrames = 0;
    averageBitRate = 0;
    track = -1;
    input = in;
    gaplessDelay = 0;
    gaplessLength = kAll;
    skipLeft = 0;
    validLeft = kAll;
    nextSample = 0;
    lastFrameBytes = 0;
    failedRun = 0;

    const XStr value = tags.GetValue(L"ITUNSMPB");
    std::vector<uint64_t> words;
    const wchar_t* p = value.p ? value.p : L"";
    // Splits at runs of spaces and stops after four words, as nothing beyond the length is used. A
    // missing tag value reads as an empty text and gives no words.
    while (*p && words.size() < 4) {
        while (*p == L' ')
            ++p;
        const wchar_t* start = p;
        while (*p && *p != L' ')
            ++p;
        if (p > start)
            words.push_back(HexWord(start, size_t(p - start)));
    }
    // Both values are taken or neither: with fewer than four words, or a length of 0, the delay
    // stays 0 and the length stays kAll, so nothing is trimmed by the tag.
    if (words.size() >= 4 && words[3] != 0) {
        gaplessDelay = words[1];
        gaplessLength = words[3];
    }
    return true;
}

bool clDecoder_AACInMP4::HasAACTrack(MP4InputFile* in)
{
    if (!in || !in->model)
        return false;
    for (size_t i = 0; i < in->model->track_count(); ++i) {
        if (in->model->track_codec(i) != lib4pm::codec_aac)
            continue;
        // 0x40 is MPEG-4 audio; 0x66, 0x67 and 0x68 are the Main, LC and SSR profiles of MPEG-2
        // AAC.
        const uint8_t type = in->model->track_object_type(i);
        if (type == 0x40 || type == 0x66 || type == 0x67 || type == 0x68)
            return true;
    }
    return false;
}

bool clDecoder_AACInMP4::SelectAACTrack()
{
    size_t index = 0;
    if (!input || !input->model || !input->model->find_track(lib4pm::codec_aac, index))
        return false;
    track = int32_t(index);
    return true;
}

bool clDecoder_AACInMP4::CreateDecoder()
{
    LogLine(L"Creating AAC decoder: ", &report, nullptr, false);
    if (!decoder.OpenRaw()) {
        LogLine(L"", &report);
        LogError(L"Error creating AAC decoder.", &report, "CreateDecoder");
        return false;
    }
    LogLine(L"Created", &report);
    std::vector<uint8_t> config;
    try {
        input->model->get_decoder_config(size_t(track), config);
    } catch (...) {
        LogError(L"Error reading AAC attributes, file corrupt?", &report, "CreateDecoder");
        return false;
    }
    // An empty configuration fails without an error line; ReadAACAttributes then falls back to the
    // container's values.
    if (config.empty())
        return false;
    if (config.size() > UINT32_MAX || !decoder.ConfigRaw(config.data(), uint32_t(config.size()))) {
        LogError(L"Error reading AAC attributes, file corrupt?", &report, "CreateDecoder");
        return false;
    }
    return true;
}

uint32_t clDecoder_AACInMP4::ConfigSampleRate(const uint8_t* config, uint64_t length)
{
    static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                      16000, 12000, 11025, 8000,  0,     0,     0};
    if (!config || length <= 1)
        return 0;
    // The configuration starts with 5 bits of object type, then 4 bits of rate index, which
    // straddle the first two bytes. For the bytes 0x12 0x10 the low three bits give 2, shifted to
    // 4, and the next bit adds 0: index 4, 44100 Hz.
    const uint32_t index = (config[0] & 0x07) << 1 | config[1] >> 7;
    if (index < 15)
        return kRates[index];
    if (length < 5)
        return 0;
    // The 24 bits after the index.
    const uint32_t bits = uint32_t(config[1]) << 24 | uint32_t(config[2]) << 16 | uint32_t(config[3]) << 8 | config[4];
    // Index 15 means the rate itself follows. It begins at the second bit of byte 1, so the shift
    // drops the 7 bits after it and the mask removes the index's last bit.
    return (bits >> 7) & 0xFFFFFF;
}

// Must run once after each ReadITunSMPB: it changes the gapless delay and length in place, so a
// second call would convert them again.
bool clDecoder_AACInMP4::ReadAACAttributes(uint32_t& outChannels, uint32_t& rate, uint64_t& total, uint64_t fileSize)
{
    if (!input || !input->model || track < 0)
        return false;
    const bool created = CreateDecoder();
    lib4pm::audio_info info;
    try {
        info = input->model->track_audio_info(size_t(track));
    } catch (...) {
        return false;
    }
    timeScale = info.time_scale;
    if (timeScale == 0) {
        LogError(L"Invalid MP4 timescale", &report, "ReadAACAttributes");
        return false;
    }
    nextSample = 0;
    sampleCount = info.sample_count;
    // Without the gapless item the output ends where the track does: its
    // duration in the time scale, not rounded to milliseconds on the way.
    const auto trackFrames = [&](uint32_t frameRate) {
        // An unknown duration gives a total of 0, which LastFrame in turn reads as no known end.
        return info.duration != kAll ? DurationFrames(info.duration, frameRate, timeScale) : 0;
    };
    durationMs = 0;
    if (info.duration != kAll) {
        // Whole seconds and the rest are converted separately, so that a large duration is not
        // multiplied by 1000 and overflowed.
        durationMs = uint32_t(info.duration / timeScale * 1000 + info.duration % timeScale * 1000 / timeScale);
        averageBitRate = info.avg_bitrate;
        // Estimated from the file size where the track states no rate: 4,000,000 bytes over
        // 200,000 ms give 160,000 bits per second. A caller passing a size of 0 gets no estimate.
        if (averageBitRate == 0 && fileSize >= 1 && durationMs != 0)
            averageBitRate = uint32_t(fileSize * 8000 / durationMs);
    } else {
        averageBitRate = info.avg_bitrate;
    }
    if (created) {
        // A damaged first access unit tells nothing: the first one that
        // decodes gives the rate and the channels, and the length the
        // damaged one is muted to when the decoding comes to it.
        for (uint64_t n = 0; n < sampleCount && n < kMaxFailedRun; ++n)
            if (DecodeSample(n))
                break;
        outputRate = decoder.SampleRate();
        if (decoder.HasSBR())
            gaplessDelay += kSBRDelay;
        if (outputRate && timeScale != outputRate) {
            // kAll is a marker, not a length, and scaling would destroy it. With a time scale of
            // 22050 and output at 44100, a length of 1,000,000 becomes 2,000,000.
            if (gaplessLength != kAll)
                gaplessLength = Scale(gaplessLength, outputRate, timeScale);
            if (gaplessDelay)
                gaplessDelay = Scale(gaplessDelay, outputRate, timeScale);
        }
        outChannels = decoder.Channels();
        if (outChannels == 0 || outputRate == 0)
            return false;
        rate = outputRate;
        total = gaplessLength != kAll ? gaplessLength : trackFrames(outputRate);
        totalFrames = total;
        skipLeft = gaplessDelay;
        // LastFrame reads gaplessLength and totalFrames, so both must be final by now.
        validLeft = LastFrame();
        // The probing above left its overlap in the decoder. Flushing it lets DecodeBlock start
        // afresh at sample 0, since DecodeSample does not move nextSample.
        decoder.DecodeFrameFlush();
        return true;
    }
    std::vector<uint8_t> config;
    try {
        input->model->get_decoder_config(size_t(track), config);
    } catch (...) {
        config.clear();
    }
    // A result of 0, from a short configuration or an index without a rate, passes the choice on
    // to the sample entry.
    rate = ConfigSampleRate(config.data(), config.size());
    if (rate == 0)
        rate = info.sample_rate;
    outChannels = info.channels;
    outputRate = rate;
    total = trackFrames(rate);
    totalFrames = total;
    skipLeft = 0;
    validLeft = kAll;
    return true;
}

uint32_t clDecoder_AACInMP4::DecodeSample(uint64_t n)
{
    if (!input || track < 0 || !input->ReadSample(size_t(track), n, sampleBuffer))
        return 0;
    // The decoder takes a 32-bit length, so a larger unit is refused rather than cut by the cast.
    // An empty one counts as a failure too.
    if (sampleBuffer.dataLength == 0 || sampleBuffer.dataLength > UINT32_MAX)
        return 0;
    return decoder.FillAndDecode(sampleBuffer.ptr, uint32_t(sampleBuffer.dataLength));
}

uint32_t clDecoder_AACInMP4::DecodeBlock(STDecodeBlock* block, PCMBuffer& buffer, bool ignoreErrors, XStrList& errors)
{
    if (!block)
        return 0;
    buffer.used = 0;
    sbr = ps = 0;
    objectType = 0;
    const tWAVEFORMATEX* format = buffer.Format();
    const uint32_t bitsOut = format ? format->wBitsPerSample : 16;
    const uint32_t blockAlign = format ? format->nBlockAlign : 0;
    // Taken before the loop, so it is the time at which this block starts.
    block->PositionMsec = uint64_t(buffer.BytesToMs(int64_t(framesDelivered * blockAlign)));
    uint64_t consumed = 0;
    lastFrameBytes = 0;
    while (!endOfStream) {
        // lastFrameBytes is 0 on entry, so the first frame is tried at once. After that, room for
        // two frames of the last size is required: 1024 stereo frames of 16 bits are 4096 bytes,
        // so 8192 must be free.
        if (buffer.capacity - buffer.used < 2 * uint64_t(lastFrameBytes))
            break;
        // Advanced before decoding, so a sample that fails is passed over, not tried again. The
        // end flag set below for the last sample still lets its frame be delivered.
        const uint64_t n = nextSample++;
        const uint32_t taken = DecodeSample(n);
        if (nextSample >= sampleCount)
            endOfStream = 1;
        if (taken > 0) {
            if (decoder.LastFrameMuted())
                LogMutedFrame(decoder, L"m4a", uint64_t(buffer.BytesToMs(int64_t(framesDelivered * blockAlign))),
                              &report);
            sbr = decoder.HasSBR();
            ps = decoder.HasPS();
            objectType = decoder.AudioObjectType();
            const uint32_t c = decoder.Channels();
            const uint64_t f = decoder.FrameSize();
            const uint64_t s = skipLeft, v = validLeft;
            // With 2112 frames to skip and 1024 per unit, the first two units give nothing and
            // leave 1088, then 64. The third gives 960 frames, copied from offset 64. At the other
            // end validLeft cuts the last frame short and ends the stream on reaching 0.
            const uint64_t usable = s >= f ? 0 : f - s;
            uint64_t out = std::min(v, usable);
            skipLeft = s < f ? 0 : s - f;
            validLeft = v < usable ? 0 : v - usable;
            // Never more than the buffer holds, whatever the stream claims.
            const uint64_t frameBytes = uint64_t(c) * bitsOut / 8;
            if (frameBytes && out > (buffer.capacity - buffer.used) / frameBytes)
                out = (buffer.capacity - buffer.used) / frameBytes;
            // A frame with another channel count than the output format would break the buffer's
            // block alignment, so it is not copied and does not advance framesDelivered.
            if (out > 0 && c == (format ? format->nChannels : 0)) {
                decoder.CopyOut(buffer.data + buffer.used, s < f ? uint32_t(s) : 0, uint32_t(out), bitsOut);
                buffer.used = uint32_t(std::min<uint64_t>(buffer.capacity, buffer.used + out * frameBytes));
                framesDelivered += out;
            }
            // Measures the whole decoded frame, before trimming, because the next one may need all
            // of that space.
            lastFrameBytes = uint32_t(std::min<uint64_t>(f * frameBytes, UINT32_MAX / 2));
            consumed += taken;
            if (validLeft == 0)
                endOfStream = 1;
            failedRun = 0;
        } else if (!ignoreErrors) {
            // This return comes before Data and Size are filled in, so the caller must check the
            // result before using the block.
            endOfStream = 1;
            LogError(kCorrupt, &report, "DecodeBlock");
            return 0;
        } else {
            if (!errors.Find(kCorrupt))
                errors.Add(kCorrupt);
            // Only an unbroken run counts, as each decoded sample sets the counter back to 0.
            if (++failedRun >= kMaxFailedRun)
                endOfStream = 1;
        }
    }
    block->Data = buffer.data;
    block->Size = buffer.used;
    const int64_t ms = buffer.BytesToMs(buffer.used);
    // Bytes taken times 8000 over milliseconds is bits per second; a block without output would
    // divide by 0 and reports 0.
    block->bps = ms > 0 ? uint32_t(consumed * 8000 / uint64_t(ms)) : 0;
    std::memset(&block->WFXEx, 0, sizeof block->WFXEx);
    if (format)
        std::memcpy(&block->WFXEx, format, std::min<size_t>(buffer.FormatSize(), sizeof block->WFXEx));
    block->BlockMsec = uint64_t(ms);
    block->EndOfStream = endOfStream;
    return 1;
}

uint64_t clDecoder_AACInMP4::LastFrame() const
{
    if (gaplessLength != kAll)
        return gaplessLength;
    // Without the gapless item the track's duration is its length: the
    // last access unit decodes to a whole frame, of which the frames beyond
    // are padding.
    return totalFrames ? totalFrames : kAll;
}

void clDecoder_AACInMP4::SetPosition(uint64_t frame)
{
    // Positions count delivered frames, after trimming. The position moves even when the checks
    // below leave the decoder where it was.
    framesDelivered = std::min(totalFrames, frame);
    failedRun = 0;
    if (!input || !input->model || track < 0 || !outputRate)
        return;
    const bool rescale = timeScale != outputRate;
    const uint64_t t = rescale ? Scale(framesDelivered, timeScale, outputRate) : framesDelivered;
    uint64_t remainder = 0;
    try {
        // The lookup ignores the encoder delay, which is added to the skip below. With a delay of
        // 2112 and units of 1024, frame 10000 falls in unit 9, remainder 784. Skipping 2896 from
        // that unit's start at 9216 reaches 12112, which is 10000 + 2112.
        nextSample = input->model->time_to_sample(size_t(track), t, remainder);
    } catch (...) {
        // A time the table cannot resolve is treated as the end of the track.
        nextSample = sampleCount;
        remainder = 0;
    }
    if (rescale)
        remainder = timeScale ? remainder * outputRate / timeScale : 0;
    skipLeft = gaplessDelay + remainder;
    const uint64_t last = LastFrame();
    validLeft = last == kAll ? kAll : (last > framesDelivered ? last - framesDelivered : 0);
    // A seek to the end leaves nothing to decode; one back into the track
    // decodes again.
    endOfStream = nextSample >= sampleCount || validLeft == 0 ? 1 : 0;
    decoder.DecodeFrameFlush();
    // The frame before the target primes the decoder's overlap, so that the
    // target frame decodes as it did in a run from the start; its output
    // (a frame of silence after the flush) is not the caller's.
    if (nextSample > 0 && nextSample < sampleCount)
        DecodeSample(nextSample - 1);
}

XStr clDecoder_AACInMP4::QualityText(uint32_t bitRate, bool sbrOn, bool psOn, uint32_t channelCount, bool he)
{
    // SBR, PS and HE reach a given quality at fewer bits, so each raises the rate before it is
    // graded. Stereo at 128,000 without them is 64,000 per channel, medium; at 48,000 with all
    // three it goes 24,000, 28,800, 34,560, 38,016, still low.
    uint32_t perChannel = bitRate / (channelCount ? channelCount : 1);
    if (he)
        perChannel = perChannel * 12 / 10;
    if (sbrOn)
        perChannel = perChannel * 12 / 10;
    if (psOn)
        perChannel = perChannel * 11 / 10;
    if (perChannel >= 117500)
        return XStr(kQualityVeryHigh);
    if (perChannel >= 95500)
        return XStr(kQualityHigh);
    if (perChannel < 50000)
        return XStr(kQualityLow);
    return XStr(kQualityMedium);
}

XStr clDecoder_AACInMP4::ProfileText(uint32_t type)
{
    switch (type) {
    case 1: return XStr(L"AAC (Main)");
    case 2: return XStr(L"AAC (LC)");
    case 3: return XStr(L"AAC (SSR)");
    case 4: return XStr(L"AAC (LTP)");
    case 5: return XStr(L"AAC (HE)");
    default: return XStr();
    }
}

void clDecoder_AACInMP4::FillAudioProps(const XStr& versionText, NTag& props, NTag& tags, MP4InputFile* in)
{
    props.Clear();
    const STNStdReport quiet{0, 0, 0};
    // A separate instance keeps the playing decoder's position and trim state untouched.
    clDecoder_AACInMP4 probe;
    probe.ReadITunSMPB(in, tags, &quiet);
    uint64_t total = 0;
    if (probe.SelectAACTrack()) {
        uint32_t channelCount = 0, rate = 0;
        // The file size is passed as 0, so the quality rests on the track's own average bit rate.
        if (probe.ReadAACAttributes(channelCount, rate, total, 0)) {
            PCMBuffer buffer;
            WaveFormatDesc pcm;
            pcm.SetPCM(uint16_t(channelCount), rate, 16);
            if (buffer.SetData(nullptr, uint32_t(pcm.AlignToBlock(32768)), pcm, false, false)) {
                buffer.used = 0;
                STDecodeBlock block{};
                XStrList none;
                // One block must be decoded, since SBR, PS and the object type are set only there.
                // If its first sample fails, the quality and encoder lines are left out, while the
                // sample count and tag lines still follow.
                if (probe.DecodeBlock(&block, buffer, false, none)) {
                    props.Add(kPropAudioQuality, QualityText(probe.averageBitRate, probe.sbr, probe.ps, channelCount,
                                                             probe.objectType == 5)
                                                     .p);
                    XStr encoder = ProfileText(probe.objectType);
                    if (probe.sbr)
                        encoder.Append(L" SBR");
                    if (probe.ps)
                        encoder.Append(L" PS");
                    if (!encoder.IsEmpty())
                        props.Add(kPropEncoder, encoder.p);
                }
            }
        }
        total = probe.totalFrames;
    }
    props.Add(kPropSampleCount, FormatInteger(int64_t(total)).p);
    if (!versionText.IsEmpty())
        props.Add(kPropIDTag, versionText.p);
    AddContainsProperty(props, tags, versionText.p);
    props.Add(kPropGapless, L"Yes");
}
