/*
 * Turns blocks of interleaved PCM into the same layout at another rate. Setup must succeed first;
 * it binds two sample views to the format and sets up the core. Process and ProcessDoubles both
 * end in Feed, which differs between them only in the callback that fetches frames: it fills the
 * core's chunk, steps the core and passes what comes out to Deliver, which appends it to output.
 * chunkFill_ and partial_ carry unfinished chunks and frames from call to call, and the running
 * byte totals let FinishStream trim the end.
 */
#include "decode/resample/SampleRateConverter.h"

#include <algorithm>
#include <limits>

SampleRateConverter::~SampleRateConverter()
{
    Reset();
}

void SampleRateConverter::Reset()
{
    core.Reset();
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<uint8_t>().swap(partial_);
    output.Clear();
    channels = inRate = bytesPerSample = outRate = outBytesPerSample = 0;
    targetRate = 0;
    totalInBytes = totalOutBytes = 0;
    finished_ = false;
    chunkFill_ = 0;
}

bool SampleRateConverter::Setup(const WaveFormatDesc& input, int32_t rate, const wchar_t* options)
{
    Reset();
    const tWAVEFORMATEX* f = input.Format();
    targetRate = rate;
    channels = f->nChannels;
    // Rates above the int32_t maximum are clamped, so the conversion cannot turn them negative.
    inRate = int32_t(std::min<uint32_t>(f->nSamplesPerSec, uint32_t(std::numeric_limits<int32_t>::max())));
    bytesPerSample = f->wBitsPerSample / 8;
    outRate = rate;
    outBytesPerSample = bytesPerSample;
    inFormat_ = input;
    outFormat_ = input;
    if (rate > 0)
        outFormat_.SetSampleRate(uint32_t(rate), true);
    // Returns before the core is set up, so with equal rates Process can only pass blocks through
    // and the calls taking doubles refuse.
    if (inRate == rate)
        return true;
    // Both views start with the layout alone; SetData points them at real memory just before each
    // read or write.
    view.ResetRaw(nullptr, input.EffectiveFormatTag(), f->wBitsPerSample, channels, options);
    outView_.ResetRaw(nullptr, input.EffectiveFormatTag(), f->wBitsPerSample, channels, options);
    if (bytesPerSample == 0 || channels == 0)
        return false;
    // A layout the view cannot read would come out as silence.
    if (view.code == PCMSampleView::kUnsupported)
        return false;
    return core.Setup(inRate, rate, channels);
}

bool SampleRateConverter::Deliver(const double* frames, int32_t count)
{
    if (count <= 0)
        return true;
    const uint32_t frameBytes = output.FrameBytes();
    const uint64_t need = uint64_t(output.UsedFrames()) + uint64_t(count);
    // Grows by a quarter more than needed, so that many small deliveries do not each resize: a
    // need of 1000 frames asks for 1250. If that size is refused, the exact need is tried before
    // giving up.
    if (need > output.CapacityFrames()) {
        uint32_t bytes = 0;
        if (!output.FramesToBytes(need + need / 4, bytes) && !output.FramesToBytes(need, bytes))
            return false;
        if (!output.ResizeFrames(bytes / frameBytes, false, true))
            return false;
    }
    outView_.SetData(output.data + output.used);
    outView_.PutSamples(0, int64_t(count) * channels, frames);
    output.used += uint32_t(count) * frameBytes;
    return true;
}

bool SampleRateConverter::Process(const PCMBuffer& block, bool attach, bool endOfStream)
{
    totalInBytes += block.used;
    // Judged by the block's own rate, before any look at the core, so this path works without
    // filters.
    if (block.Format()->nSamplesPerSec == uint32_t(targetRate) && targetRate > 0)
        return output.AssignFrom(attach, block);
    if (!core.IsSetUp() || finished_)
        return false;
    // Blocks of another layout than the one set up would be misread.
    const tWAVEFORMATEX* f = block.Format();
    if (f->wBitsPerSample != 0 &&
        (f->nChannels != channels || f->wBitsPerSample != bytesPerSample * 8 ||
         block.EffectiveFormatTag() != inFormat_.EffectiveFormatTag() || f->nSamplesPerSec != uint32_t(inRate)))
        return false;

    // The block's samples are read through the view straight into the
    // core's chunk: queueing them first would copy every byte once more, and
    // a queue grown block by block up to a chunk of a long filter copies far
    // more than that. A frame split between blocks waits in partial_.
    const uint32_t frameBytes = std::max<uint32_t>(1, uint32_t(bytesPerSample) * uint32_t(channels));
    const uint8_t* src = block.data;
    uint32_t bytes = src && block.used > block.tail ? block.used - block.tail : 0;
    uint32_t lead = 0;
    // Completes the frame cut by the last block. With 6-byte frames, 4 bytes waiting and a block
    // of 15, 2 bytes complete it (lead = 1), 13 remain, whole becomes 2 and the last byte waits in
    // partial_. A block too short to complete the frame leaves lead at 0 and the bytes waiting.
    if (!partial_.empty() && bytes > 0) {
        const uint32_t n = std::min<uint32_t>(bytes, frameBytes - uint32_t(partial_.size()));
        partial_.insert(partial_.end(), src, src + n);
        src += n;
        bytes -= n;
        lead = partial_.size() == frameBytes ? 1 : 0;
    }
    const uint32_t whole = bytes / frameBytes;
    const size_t ch = size_t(channels);
    // Frame numbers here count the completed frame, if there is one, as frame 0; the block's own
    // whole frames follow, hence first - lead below.
    auto copy = [&](uint64_t first, uint64_t n, double* to) {
        if (first < lead && n > 0) {
            view.SetData(partial_.data());
            view.ReadDoubles(0, int64_t(ch), to);
            to += ch;
            ++first;
            --n;
        }
        if (n > 0) {
            view.SetData(const_cast<uint8_t*>(src));
            view.ReadDoubles(int64_t(first - lead) * int64_t(ch), int64_t(n * ch), to);
        }
    };
    const bool ok = Feed(uint64_t(lead) + whole, endOfStream, copy);
    view.SetData(nullptr);
    // Cleared only after Feed, because copy reads the completed frame out of partial_.
    if (lead)
        partial_.clear();
    // The end of the stream drops a frame never completed.
    if (endOfStream)
        partial_.clear();
    else
        partial_.insert(partial_.end(), src + size_t(whole) * frameBytes, src + bytes);
    return ok;
}

void SampleRateConverter::FinishStream(uint32_t frameBytes)
{
    // Exactly the input's length in total.
    const uint64_t inputFrames = totalInBytes / frameBytes;
    // The product is taken in 128 bits so a long stream cannot overflow it, and the division
    // rounds down: 1000 frames from 48000 to 44100 Hz give 918, not 918.75.
    const uint64_t expected = uint64_t((unsigned __int128)inputFrames * uint32_t(outRate) / uint32_t(inRate)) * frameBytes;
    if (totalOutBytes > expected) {
        // Only the current output can still be shortened; earlier output has already been given
        // out.
        const uint64_t cut = std::min<uint64_t>(totalOutBytes - expected, output.used);
        output.used -= uint32_t(cut);
        totalOutBytes -= cut;
    }
    finished_ = true;
}

bool SampleRateConverter::ProcessDoubles(const double* frames, uint32_t count, bool endOfStream)
{
    if (!core.IsSetUp() || finished_ || (count && !frames))
        return false;
    const uint32_t frameBytes = std::max<uint32_t>(1, uint32_t(bytesPerSample) * uint32_t(channels));
    // Counted as the bytes these frames would take in the layout set up, so FinishStream works
    // alike for both kinds of input.
    totalInBytes += uint64_t(count) * frameBytes;
    const size_t ch = size_t(channels);
    return Feed(count, endOfStream, [&](uint64_t first, uint64_t n, double* to) {
        std::copy(frames + first * ch, frames + (first + n) * ch, to);
    });
}

template <class Copy>
bool SampleRateConverter::Feed(uint64_t count, bool endOfStream, Copy copy)
{
    const uint32_t frameBytes = std::max<uint32_t>(1, uint32_t(bytesPerSample) * uint32_t(channels));
    const uint64_t flush = endOfStream ? uint64_t(core.FlushFrames()) : 0;
    const uint64_t inFrames = uint64_t(chunkFill_) + count + flush;
    // A first estimate with room to spare; Deliver grows the buffer if it falls short. 4096 frames
    // from 48000 to 44100 Hz with an empty chunk and no flush ask for 2 x 3763 + 1 = 7527. The
    // added 1 requests a buffer even when no frames are expected.
    const uint64_t room = 2 * (inFrames * uint64_t(outRate) / uint64_t(inRate)) + 1;
    const uint64_t maxFrames = uint64_t(std::numeric_limits<int32_t>::max()) / frameBytes;
    if (!output.SetFormatAndResize(uint32_t(std::min(room, maxFrames)), outFormat_, false, false))
        return false;

    // The frames go into the core's chunk, which fills across calls; a full
    // chunk is run at once. At the end, silence carries the last frames
    // through the filters, and the last chunk may be short (zero-filled).
    const size_t ch = size_t(channels);
    uint64_t given = 0, silence = 0;
    for (;;) {
        const int32_t nominal = core.NominalChunk();
        double* in = core.ChunkInput();
        if (nominal <= 0 || !in)
            return false;
        // CommitInput may already have filled the chunk, in which case it goes straight to the
        // step below.
        if (chunkFill_ < nominal) {
            const uint64_t want = uint64_t(nominal - chunkFill_);
            const uint64_t fromInput = std::min<uint64_t>(want, count - given);
            if (fromInput) {
                copy(given, fromInput, in + size_t(chunkFill_) * ch);
                given += fromInput;
                chunkFill_ += int32_t(fromInput);
            }
            // Silence may follow only once all the input is in, or it would land between real
            // frames.
            const uint64_t fromSilence = given == count ? std::min<uint64_t>(want - fromInput, flush - silence) : 0;
            if (fromSilence) {
                std::fill(in + size_t(chunkFill_) * ch, in + size_t(chunkFill_ + int32_t(fromSilence)) * ch, 0.0);
                silence += fromSilence;
                chunkFill_ += int32_t(fromSilence);
            }
        }
        const bool drained = given == count && silence == flush;
        // A part-filled chunk waits for the next call unless the stream ends here with input and
        // flush both used up.
        if (chunkFill_ < nominal && !(endOfStream && drained))
            break;
        if (chunkFill_ == 0)
            break;
        // Clears what an earlier chunk left behind the valid frames; Step is still told the real
        // count.
        std::fill(in + size_t(chunkFill_) * ch, in + size_t(nominal) * ch, 0.0);
        const ResamplerCore::Delivery d = core.Step(chunkFill_, endOfStream && drained);
        chunkFill_ = 0;
        if (!Deliver(d.frames, d.count))
            return false;
        if (d.finished || (endOfStream && drained))
            break;
    }
    if (!output.data)
        return false;

    // Must come before FinishStream, which compares this total with the expected length.
    totalOutBytes += output.used;
    if (endOfStream) {
        FinishStream(frameBytes);
        chunkFill_ = 0;
    }
    return true;
}

double* SampleRateConverter::InputRoom(uint32_t& frames)
{
    frames = 0;
    if (!core.IsSetUp() || finished_)
        return nullptr;
    const int32_t nominal = core.NominalChunk();
    double* in = core.ChunkInput();
    if (!in || nominal <= chunkFill_)
        return nullptr;
    frames = uint32_t(nominal - chunkFill_);
    return in + size_t(chunkFill_) * size_t(channels);
}

bool SampleRateConverter::CommitInput(uint32_t frames, bool endOfStream)
{
    uint32_t room = 0;
    // InputRoom also does the state checks here: null means not set up, finished or no space left.
    if (!InputRoom(room) || frames > room)
        return false;
    chunkFill_ += int32_t(frames);
    totalInBytes += uint64_t(frames) * std::max<uint32_t>(1, uint32_t(bytesPerSample) * uint32_t(channels));
    // The frames are already in the chunk and counted above, so a count of 0 keeps them from being
    // added twice; Feed then runs the chunk if it is full or the stream ends.
    return ProcessDoubles(nullptr, 0, endOfStream);
}
