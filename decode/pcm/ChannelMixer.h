// Re-mixes interleaved PCM from one channel count to another (1 to 8 on
// either side) with a fixed matrix per pair of counts, derived from the
// channel-layout table and a weight rule; beside it the layout and speaker
// names and three channel utilities (reorder, split, merge).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/text/XStr.h"
#include "decode/pcm/PCMBuffer.h"
#include "decode/pcm/PCMSampleView.h"

// Speaker positions 1 to 8.
enum Speaker : uint32_t {
    kSpeakerLeft = 1,
    kSpeakerRight = 2,
    kSpeakerCenter = 3,
    kSpeakerSubwoofer = 4,
    kSpeakerBackLeft = 5,
    kSpeakerBackRight = 6,
    kSpeakerSideLeft = 7,
    kSpeakerSideRight = 8,
};

inline constexpr uint32_t kMaxMixerChannels = 8;

// "Mono", "Stereo", ... for 1 to 8 channels; empty otherwise.
XStr ChannelLayoutName(int channels);
// "Left", "Right", ... for positions 1 to 8; empty otherwise.
XStr SpeakerName(int position);
// Whether the layout of that many channels has the speaker.
bool LayoutHasSpeaker(int channels, int position);
// The 1-based channel of the speaker in a frame of that many channels, 0
// when the layout has no such speaker (or either number is out of range).
uint32_t LayoutChannel(int channels, int position);

struct MixerEntry
{
    double weight = 0.0;
    uint32_t outputChannel = 0;  // 1-based; 0: the output layout has no such speaker
};

struct MixerRow
{
    MixerEntry entries[kMaxMixerChannels];  // entry c: output speaker c + 1
    uint32_t inputChannel = 0;              // 1-based; 0: the input layout has no such speaker
};

// The matrix of one (input count, output count) pair; equal counts have no
// entries.
struct MixerPreset
{
    uint32_t inputCount = 0;
    uint32_t outputCount = 0;
    MixerRow rows[kMaxMixerChannels];  // row r: input speaker r + 1
};

struct MixerTerm
{
    uint32_t source = 0;  // 1-based input channel; 0 ends the list
    double weight = 0.0;
};

// The matrix in use, per output channel: the terms to sum.
struct MixerMatrix
{
    uint32_t inputCount = 0;   // both 0 when nothing is selected
    uint32_t outputCount = 0;
    MixerTerm terms[kMaxMixerChannels][kMaxMixerChannels];
};

class ChannelMixer
{
public:
    PCMBuffer output;                                // the block of the last Mix
    MixerPreset presets[kMaxMixerChannels * kMaxMixerChannels];  // (in - 1) x 8 + (out - 1)
    MixerMatrix current;
    double frame[kMaxMixerChannels] = {};            // one input frame as doubles

    ChannelMixer();
    ChannelMixer(const ChannelMixer&) = delete;
    ChannelMixer& operator=(const ChannelMixer&) = delete;

    // True at once for equal counts; otherwise the input must be integer PCM
    // or float and both counts 1 to 8; builds the presets.
    bool Prepare(const WaveFormatDesc& input, uint32_t outputChannels);
    void BuildPresets();
    // Makes the preset of the pair the current matrix; out-of-range counts
    // leave it empty.
    void SelectPreset(uint32_t inputCount, uint32_t outputCount);
    // Forgets the selected pair.
    void ClearSelection() { current = MixerMatrix(); }

    // Re-mixes input to outputChannels channels into output. Equal counts
    // pass the block on (attached with attach, else copied). With attach a
    // down-mix runs in the input's own memory. options go to the output's
    // sample view. False for counts outside 1 to 8, an input that is neither
    // integer PCM nor float, or an allocation failure.
    bool Mix(const PCMBuffer& input, uint32_t outputChannels, bool attach, const wchar_t* options = nullptr);
    bool Process(const PCMBuffer& input, const WaveFormatDesc& target, bool attach,
                 const wchar_t* options = nullptr);
};

// Owned single-channel (or any) buffers with a sample view over each.
class PCMBufferList
{
public:
    std::vector<std::unique_ptr<PCMBuffer>> buffers;
    std::vector<PCMSampleView> views;

    size_t Count() const { return buffers.size(); }
    PCMBuffer& operator[](size_t i) { return *buffers[i]; }
    const PCMBuffer& operator[](size_t i) const { return *buffers[i]; }
    // A new buffer of frames frames of the format, with its view; null when
    // it cannot be allocated.
    PCMBuffer* Add(uint32_t frames, const WaveFormatDesc& format);
    void Clear();
};

// output channel i takes input channel order[i] (1-based), for every channel
// of the input. More than 8 channels or an order entry out of range: false.
// No order or the identity order: output := input. With attach the reorder
// runs in the input's memory.
bool ReorderChannels(PCMBuffer& output, const std::vector<uint32_t>& order, const PCMBuffer& input,
                     bool attach);
// One single-channel buffer per input channel, same sample format and frames.
bool SplitChannels(const PCMBuffer& input, PCMBufferList& list);
// The inverse; every buffer must have the same sample format and frame count.
bool MergeChannels(PCMBuffer& output, const PCMBufferList& list);
