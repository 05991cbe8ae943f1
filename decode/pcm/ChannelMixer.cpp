/*
 * Converts PCM between channel counts of 1 to 8 by weighted sums, and reorders, splits and merges
 * channels by moving sample bytes. The layout table says which channel carries which speaker;
 * BuildPreset turns each pair of counts into a grid of weights by speaker. SelectPreset packs one
 * grid into a list of terms per output channel, and Mix applies these lists frame by frame. The
 * selected matrix and the frame scratch space are members, so one mixer must not run two mixes at
 * once.
 */
#include "decode/pcm/ChannelMixer.h"

#include <algorithm>
#include <cstring>

namespace {

// Layout and speaker names are 8-bit texts in fixed 30-byte slots.
struct Layout
{
    char name[30];
    uint8_t channel[kMaxMixerChannels];  // per speaker position 1..8: its 1-based channel, 0 = none
};

constexpr Layout kLayouts[kMaxMixerChannels] = {
    {"Mono", {0, 0, 1, 0, 0, 0, 0, 0}},
    {"Stereo", {1, 2, 0, 0, 0, 0, 0, 0}},
    {"2.1", {1, 2, 0, 3, 0, 0, 0, 0}},
    {"Quadraphonic", {1, 2, 0, 0, 3, 4, 0, 0}},
    {"Surround", {1, 2, 3, 0, 4, 5, 0, 0}},
    {"5.1 Surround", {1, 2, 3, 4, 5, 6, 0, 0}},
    {"7 Channel", {1, 2, 3, 4, 5, 6, 7, 0}},
    {"7.1 Theater", {1, 2, 3, 4, 5, 6, 7, 8}},
};

constexpr char kSpeakerNames[kMaxMixerChannels][30] = {
    "Left", "Right", "Center", "Sub-woofer", "Back Left", "Back Right", "Side Left", "Side Right",
};

constexpr double kHalfPower = 0.7071067811865476;  // 1 / sqrt 2

bool Has(uint32_t channels, uint32_t speaker)
{
    return LayoutChannel(static_cast<int>(channels), static_cast<int>(speaker)) != 0;
}

// The weight of input speaker s toward output speaker t before the column
// adjustments; only for in != out, s in the input layout, t in the output's.
double Weight(uint32_t in, uint32_t out, uint32_t s, uint32_t t)
{
    // Gives 0.5 for two inputs and 0.44 for three or more, where 1 / in drops below that floor.
    const double k = std::max(1.0 / in, 0.44);
    if (in == 1)
        return 1.0;  // mono feeds every output speaker fully
    if (t == kSpeakerSubwoofer) {
        if (s == kSpeakerSubwoofer)
            return 1.0;
        // With a subwoofer input present, nothing else feeds the subwoofer output. Without one,
        // the general rules below fill it.
        if (Has(in, kSpeakerSubwoofer))
            return 0.0;
    }
    if (in < out) {
        if (s == t)
            return 1.0;
        // Both speakers exist on both sides, so each goes straight to its own output and they do
        // not mix.
        if (Has(in, t) && Has(out, s))
            return 0.0;
        switch (t) {
        case kSpeakerBackLeft:
        case kSpeakerSideLeft:
            return s == kSpeakerLeft ? kHalfPower : 0.0;
        case kSpeakerBackRight:
        case kSpeakerSideRight:
            return s == kSpeakerRight ? kHalfPower : 0.0;
        default:
            return k;
        }
    }
    double w;
    if (s == t)
        w = out == 1 ? k : kHalfPower;
    else
        w = Has(out, s) ? 0.0 : std::max(0.2928932188134524 / (in - out), 0.44);
    // The sign is provisional: BuildPreset makes it positive again when three or fewer inputs
    // share the output. From 5.1 to Stereo, Left takes Left at 0.707, Center and Sub-woofer at
    // 0.44 and Back Left at -0.44. These are four inputs, so the minus stays. From Quadraphonic to
    // Stereo only two contribute, and Back Left ends at +0.44.
    if (s != t && s >= kSpeakerBackLeft)
        w = -w;  // back and side inputs
    if (s != t && out != 1) {
        if (s == kSpeakerSideLeft && t != kSpeakerLeft && t != kSpeakerBackLeft)
            w = 0.0;
        if (s == kSpeakerSideRight && t != kSpeakerRight && t != kSpeakerBackRight)
            w = 0.0;
        // A back left input feeds only Left, a back right one only Right.
        if (!((s != kSpeakerBackRight || t == kSpeakerRight) && (s != kSpeakerBackLeft || t == kSpeakerLeft)))
            w = 0.0;
    }
    if (t == kSpeakerCenter && out != 1) {
        if (s == kSpeakerCenter)
            w = 1.0;
        else if (out >= 5)
            w = 0.0;
    }
    // Raises the front pair above the other inputs in a mono mix: from Stereo, each side gets 0.44
    // * 1.414 = 0.622.
    if (out == 1 && (s == kSpeakerLeft || s == kSpeakerRight))
        w *= 1.4142135623730951;
    return w;
}

void BuildPreset(MixerPreset& p, uint32_t in, uint32_t out)
{
    p = MixerPreset();
    p.inputCount = in;
    p.outputCount = out;
    // Equal counts leave the rows empty, because Mix passes such input on without a matrix.
    if (in == out)
        return;
    for (uint32_t s = 1; s <= kMaxMixerChannels; ++s) {
        MixerRow& row = p.rows[s - 1];
        row.inputChannel = LayoutChannel(in, s);
        for (uint32_t t = 1; t <= kMaxMixerChannels; ++t) {
            MixerEntry& e = row.entries[t - 1];
            e.outputChannel = LayoutChannel(out, t);
            e.weight = row.inputChannel && e.outputChannel ? Weight(in, out, s, t) : 0.0;
        }
    }
    const double k = std::max(1.0 / in, 0.44);
    for (uint32_t t = 1; t <= kMaxMixerChannels; ++t) {
        if (!Has(out, t))
            continue;
        // Counted over the whole column before any weight changes, since the three adjustments
        // below all depend on it.
        int contributing = 0;
        for (const MixerRow& row : p.rows)
            contributing += row.inputChannel && row.entries[t - 1].weight != 0.0;
        for (MixerRow& row : p.rows) {
            if (!row.inputChannel)
                continue;
            double& w = row.entries[t - 1].weight;
            if (contributing <= 3 && w < 0.0)
                w = -w;
            // The exact comparison works because 1.0 is assigned as a constant, not computed. From
            // 2.1 to Quadraphonic, Left gets its own channel at 0.707 beside the subwoofer at
            // 0.44.
            if (contributing >= 2 && w == 1.0)
                w = kHalfPower;
            // Happens from Quadraphonic to 2.1: the fronts keep to their own outputs and the backs
            // feed only Left and Right, so the subwoofer gets all four inputs at 0.44.
            if (contributing == 0)
                w = k;  // an output the rule leaves silent gets an equal mix of all inputs
        }
    }
}

bool MixableTag(const WaveFormatDesc& format)
{
    uint16_t tag = format.EffectiveFormatTag();
    return tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat;
}

bool InRange(uint32_t n)
{
    return n >= 1 && n <= kMaxMixerChannels;
}

// At least 1, so that ReorderChannels can divide by a frame size built from it.
uint32_t SampleBytesOf(const WaveFormatDesc& format)
{
    int64_t b = format.SamplesToBytes(1);
    return b > 0 ? static_cast<uint32_t>(b) : 1;
}

} // namespace

XStr ChannelLayoutName(int channels)
{
    if (channels < 1 || channels > int(kMaxMixerChannels))
        return XStr();
    return XStr(kLayouts[channels - 1].name, true);
}

XStr SpeakerName(int position)
{
    if (position < 1 || position > int(kMaxMixerChannels))
        return XStr();
    return XStr(kSpeakerNames[position - 1], true);
}

uint32_t LayoutChannel(int channels, int position)
{
    if (channels < 1 || channels > int(kMaxMixerChannels) || position < 1 || position > int(kMaxMixerChannels))
        return 0;
    return kLayouts[channels - 1].channel[position - 1];
}

bool LayoutHasSpeaker(int channels, int position)
{
    return LayoutChannel(channels, position) != 0;
}

// ---- ChannelMixer ----

ChannelMixer::ChannelMixer()
{
    // Built up front, so that a Mix without Prepare never selects from empty
    // presets.
    BuildPresets();
}

bool ChannelMixer::Prepare(const WaveFormatDesc& input, uint32_t outputChannels)
{
    const uint32_t in = input->nChannels;
    // Accepted before the format check, as Mix does, because equal counts need no arithmetic on
    // the samples.
    if (in == outputChannels)
        return true;
    if (!MixableTag(input) || !InRange(in) || !InRange(outputChannels))
        return false;
    BuildPresets();
    return true;
}

void ChannelMixer::BuildPresets()
{
    for (uint32_t in = 1; in <= kMaxMixerChannels; ++in) {
        for (uint32_t out = 1; out <= kMaxMixerChannels; ++out)
            BuildPreset(presets[(in - 1) * kMaxMixerChannels + (out - 1)], in, out);
    }
}

void ChannelMixer::SelectPreset(uint32_t inputCount, uint32_t outputCount)
{
    // Reset first, so that a pair without a preset leaves inputCount at 0, which Mix takes as a
    // failure.
    current = MixerMatrix();
    if (!InRange(inputCount) || !InRange(outputCount))
        return;
    const MixerPreset& p = presets[(inputCount - 1) * kMaxMixerChannels + (outputCount - 1)];
    if (p.inputCount != inputCount || p.outputCount != outputCount)
        return;
    current.inputCount = inputCount;
    current.outputCount = outputCount;
    for (uint32_t j = 1; j <= outputCount; ++j) {
        MixerTerm* terms = current.terms[j - 1];
        int n = 0;
        for (const MixerRow& row : p.rows) {
            // Terms are packed from the front without gaps, because Mix stops at the first one
            // whose source is 0.
            for (const MixerEntry& e : row.entries) {
                // One output speaker per channel: at most one entry per row.
                if (e.outputChannel == j && e.weight != 0.0 && row.inputChannel && n < int(kMaxMixerChannels))
                    terms[n++] = MixerTerm{row.inputChannel, e.weight};
            }
        }
    }
}

bool ChannelMixer::Mix(const PCMBuffer& input, uint32_t outputChannels, bool attach, const wchar_t* options)
{
    const uint32_t in = input->nChannels;
    const uint32_t out = outputChannels;
    if (in == out)
        return output.SetData(input.data, input.used, input, false, attach);
    if (!InRange(in) || !InRange(out) || !MixableTag(input))
        return false;
    // The matrix is kept between calls and chosen again only when the pair of counts changes.
    if (current.inputCount != in || current.outputCount != out)
        SelectPreset(in, out);
    if (current.inputCount == 0)
        return false;

    // The division drops an incomplete last frame.
    const uint64_t frames = static_cast<uint64_t>(input.BytesToSamples(input.used)) / in;
    PCMSampleView source(input.data, input);
    WaveFormatDesc format(input);
    format.SetChannels(static_cast<uint16_t>(out), true);
    // An upmix gets its own buffer even when attach is set: written in place, the first output
    // frame from 2 to 6 channels would cover input frames 0 to 2 before frames 1 and 2 were read.
    if (attach && in >= out) {
        // Each output frame starts no later than its input frame and ends
        // before the next one begins, and is written after its input frame
        // was read.
        if (!output.SetData(input.data, input.used, format, false, true))
            return false;
    } else if (frames > UINT32_MAX || !output.SetFormatAndResize(static_cast<uint32_t>(frames), format, false, false)) {
        return false;
    }
    const int64_t outBytes = output.SamplesToBytes(static_cast<int64_t>(frames * out));
    output.used = outBytes < int64_t(output.capacity) ? static_cast<uint32_t>(outBytes) : output.capacity;
    PCMSampleView target(output.data, output, options);
    for (uint64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < in; ++c)
            frame[c] = source.ReadDouble(static_cast<int64_t>(f * in + c));
        for (uint32_t j = 0; j < out; ++j) {
            double sum = 0.0;
            for (const MixerTerm* t = current.terms[j]; t < current.terms[j] + kMaxMixerChannels && t->source; ++t)
                sum += t->weight * frame[t->source - 1];
            target.PutSample(static_cast<int64_t>(f * out + j), sum);
        }
    }
    return true;
}

bool ChannelMixer::Process(const PCMBuffer& input, const WaveFormatDesc& target, bool attach, const wchar_t* options)
{
    return Mix(input, target->nChannels, attach, options);
}

// ---- channel utilities ----

PCMBuffer* PCMBufferList::Add(uint32_t frames, const WaveFormatDesc& format)
{
    auto buffer = std::make_unique<PCMBuffer>(frames, format, false);
    if (!buffer->data)
        return nullptr;
    views.emplace_back(*buffer, 0);
    buffers.push_back(std::move(buffer));
    return buffers.back().get();
}

void PCMBufferList::Clear()
{
    views.clear();
    buffers.clear();
}

// Output channel i takes input channel order[i], counted from 1. So {2, 1} swaps a stereo pair,
// and {1, 1} is allowed and puts the first channel on both sides. An empty order copies the input,
// and entries beyond the channel count are ignored.
bool ReorderChannels(PCMBuffer& output, const std::vector<uint32_t>& order, const PCMBuffer& input, bool attach)
{
    const uint32_t channels = input->nChannels;
    if (channels > kMaxMixerChannels)
        return false;
    bool identity = true;
    if (!order.empty() && channels) {
        if (order.size() < channels)
            return false;
        for (uint32_t i = 0; i < channels; ++i) {
            if (order[i] < 1 || order[i] > channels)
                return false;
            identity = identity && order[i] == i + 1;
        }
    }
    if (!output.SetData(input.data, input.used, input, false, attach))
        return false;
    // Also the way out for zero channels, where frameBytes below would be 0 and the division would
    // fail.
    if (identity)
        return true;
    // Moving each sample's bytes moves its value unchanged, whatever the
    // layout (integer or float).
    const uint32_t sampleBytes = SampleBytesOf(input);
    const uint32_t frameBytes = sampleBytes * channels;
    // Each frame is copied out first, because writing a channel in place would destroy one that a
    // later channel still needs.
    std::vector<uint8_t> frame(frameBytes);
    const uint32_t frames = output.used / frameBytes;
    for (uint32_t f = 0; f < frames; ++f) {
        uint8_t* p = output.data + size_t(f) * frameBytes;
        std::memcpy(frame.data(), p, frameBytes);
        for (uint32_t i = 0; i < channels; ++i)
            std::memcpy(p + i * sampleBytes, frame.data() + (order[i] - 1) * sampleBytes, sampleBytes);
    }
    return true;
}

// Earlier contents of list are dropped even on failure, so a false return always leaves it empty.
bool SplitChannels(const PCMBuffer& input, PCMBufferList& list)
{
    list.Clear();
    const uint32_t channels = input->nChannels;
    if (channels < 1)
        return false;
    const uint32_t sampleBytes = SampleBytesOf(input);
    const uint32_t frames = input.UsedFrames();
    WaveFormatDesc mono(input);
    mono.SetChannels(1, true);
    for (uint32_t c = 0; c < channels; ++c) {
        PCMBuffer* b = list.Add(frames, mono);
        if (!b) {
            list.Clear();
            return false;
        }
        b->used = frames * sampleBytes;
        // Gathers every channels-th sample: for channel index 1 of a stereo input, frame 3 is
        // sample 3 * 2 + 1 = 7.
        for (uint32_t f = 0; f < frames; ++f)
            std::memcpy(b->data + size_t(f) * sampleBytes,
                        input.data + (size_t(f) * channels + c) * sampleBytes, sampleBytes);
    }
    return true;
}

bool MergeChannels(PCMBuffer& output, const PCMBufferList& list)
{
    const size_t count = list.Count();
    if (count < 1 || count > UINT16_MAX)
        return false;
    const PCMBuffer& first = list[0];
    const uint32_t frames = first.UsedFrames();
    const uint32_t sampleBytes = SampleBytesOf(first);
    for (size_t i = 0; i < count; ++i) {
        const PCMBuffer& b = list[i];
        // Same frame count, and samples of the same kind and width.
        if (b.UsedFrames() != frames || b->wBitsPerSample != first->wBitsPerSample ||
            b.EffectiveFormatTag() != first.EffectiveFormatTag())
            return false;
    }
    // Everything but the channel count comes from the first buffer.
    WaveFormatDesc format(first);
    format.SetChannels(static_cast<uint16_t>(count), true);
    if (!output.SetFormatAndResize(frames, format, false, false))
        return false;
    output.used = output.capacity;
    for (size_t i = 0; i < count; ++i) {
        const PCMBuffer& b = list[i];
        // Steps over whole frames, so a buffer with several channels contributes only its first
        // one.
        const uint32_t stride = b.FrameBytes();
        for (uint32_t f = 0; f < frames; ++f)
            std::memcpy(output.data + (size_t(f) * count + i) * sampleBytes, b.data + size_t(f) * stride,
                        sampleBytes);
    }
    return true;
}
