/*
 * Holds interleaved PCM either as owned bytes or as a reference to outside memory, and builds a
 * byte queue and a sliding window on top of that. In a buffer, data points into storage or at the
 * attached memory, and frame counts become checked 32-bit byte counts before room is sized from
 * them. The queue keeps its waiting bytes at data + readOffset: appending adds behind them, taking
 * moves the position forward and hands out an attached piece without copying, and unreading moves
 * it back. Pieces therefore share the queue's memory, so code that moves this memory first copies
 * out a source lying in it.
 */
#include "decode/pcm/PCMBuffer.h"

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Byte counts are stored in 32 bits, so this is the largest size accepted; PCMFifo::Take also gets
// it as the count that takes everything held.
constexpr uint64_t kMaxBytes = std::numeric_limits<uint32_t>::max();

// Tests against the allocated capacity, not the size in use, because a move of the block affects
// every address in it.
bool Inside(const void* p, const XMem& m)
{
    auto* b = static_cast<const uint8_t*>(p);
    return b && m.ptr && b >= m.ptr && b < m.ptr + m.capacity;
}

// Makes size bytes of m usable, keeping its content; unlike a plain resize, a
// failed allocation leaves m (and the audio in it) as it was.
bool GrowKeeping(XMem& m, uint64_t size, uint64_t extra)
{
    // Enough room already: the block is resized where it is and nothing needs to be copied.
    if (m.ptr && m.capacity >= size)
        return m.SetSize(size, true);
    XMem bigger;
    if (!bigger.SetSize(size, false, false, extra))
        return false;
    if (m.ptr && m.size)
        std::memcpy(bigger.ptr, m.ptr, m.size < size ? m.size : size);
    // The old block is given up only here, after the new one is allocated and filled, which is
    // what keeps the audio on failure.
    m = std::move(bigger);
    return true;
}

} // namespace

// ---- PCMBuffer ----

PCMBuffer::PCMBuffer() = default;

PCMBuffer::PCMBuffer(const void* bytes, uint32_t count, const WaveFormatDesc& format, bool attach)
{
    // A constructor cannot return the result, so a failed copy shows only as null data with used
    // at 0.
    SetData(bytes, count, format, false, attach);
}

PCMBuffer::PCMBuffer(uint32_t frames, const WaveFormatDesc& format, bool silence)
{
    WaveFormatDesc::operator=(format);
    ResizeFrames(frames, silence, false);
}

PCMBuffer::PCMBuffer(const PCMBuffer& other, bool attach)
{
    SetData(other.data, other.used, other, false, attach);
}

void PCMBuffer::Clear()
{
    storage = XMem();
    Detach();
    tail = 0;
    WaveFormatDesc::operator=(WaveFormatDesc());
}

// Drops the reference but leaves storage, format and tail alone. Resize depends on this: it
// detaches after the storage already holds the new room.
void PCMBuffer::Detach()
{
    data = nullptr;
    capacity = used = 0;
    attached = false;
}

uint8_t PCMBuffer::SilenceByte() const
{
    return (*this)->wBitsPerSample == 8 ? 0x80 : 0x00;
}

uint32_t PCMBuffer::FrameBytes() const
{
    int64_t bytes = SamplesToBytes((*this)->nChannels);
    // At least 1, so that the divisions by the frame size also work with an empty format.
    return bytes > 0 ? static_cast<uint32_t>(bytes) : 1;
}

bool PCMBuffer::FramesToBytes(uint64_t frames, uint32_t& bytes) const
{
    const uint64_t frameBytes = FrameBytes();
    // Dividing the limit avoids a product that could wrap. With 4-byte frames the largest accepted
    // count is 1073741823.
    if (frames > kMaxBytes / frameBytes)
        return false;
    bytes = static_cast<uint32_t>(frames * frameBytes);
    return true;
}

bool PCMBuffer::SetData(const void* bytes, uint32_t count, const WaveFormatDesc& format, bool silence,
                        bool attach)
{
    WaveFormatDesc::operator=(format);
    // Count and source address were passed by value, so clearing the fields here does no harm when
    // the source is this buffer's own data.
    Detach();
    bool ok = true;
    if (bytes && attach) {
        data = const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes));
        capacity = count;
        attached = true;
    } else if (bytes) {
        // XMem::Set copies through a temporary when bytes lie in our own block.
        ok = storage.Set(bytes, count);
        if (ok) {
            data = storage.ptr;
            capacity = count;
        }
    } else {
        ok = storage.SetSize(count);
        if (ok) {
            data = storage.ptr;
            capacity = count;
            if (silence)
                FillSilence();
        }
    }
    if (data) {
        used = count;
        // An earlier tail survives new data, so it is cut to the new length and never covers more
        // than the used bytes.
        if (tail > used)
            tail = used;
    }
    return ok;
}

bool PCMBuffer::Resize(uint32_t count, bool silence, bool keep)
{
    bool ok = true;
    // The storage does not hold an attached buffer's audio yet; it has to be copied in before
    // SetSize can carry it over.
    if (attached && keep && used > 0)
        ok = storage.Set(data, used);
    ok = ok && storage.SetSize(count, keep);
    // Read before Detach, which sets used to 0.
    uint32_t kept = keep ? used : 0;
    Detach();
    tail = 0;
    if (!ok)
        return false;
    data = storage.ptr;
    capacity = count;
    // With 100 used bytes kept, a resize to 60 leaves used at 60 and a resize to 400 leaves it at
    // 100.
    used = kept < capacity ? kept : capacity;
    if (silence)
        FillSilence();
    return true;
}

bool PCMBuffer::ResizeFrames(uint32_t frames, bool silence, bool keep)
{
    uint32_t bytes;
    // A size beyond 32 bits ends like a failed allocation: storage released, nothing referred to,
    // no tail.
    if (!FramesToBytes(frames, bytes)) {
        storage = XMem();
        Detach();
        tail = 0;
        return false;
    }
    return Resize(bytes, silence, keep);
}

bool PCMBuffer::SetFormatAndResize(uint32_t frames, const WaveFormatDesc& format, bool silence, bool keep)
{
    WaveFormatDesc::operator=(format);
    return ResizeFrames(frames, silence, keep);
}

bool PCMBuffer::AssignFrom(bool attach, const PCMBuffer& other)
{
    return SetData(other.data, other.used, other, false, attach);
}

bool PCMBuffer::CopyFrom(const PCMBuffer& other)
{
    return AssignFrom(false, other);
}

void PCMBuffer::FillSilence()
{
    if (data && capacity)
        std::memset(data, SilenceByte(), capacity);
}

bool PCMBuffer::MakeOwned()
{
    if (!attached)
        return true;
    // Copies the whole capacity, not just the used bytes, since WriteFrames and ReadFrames may
    // address frames beyond used.
    if (!storage.Set(data, capacity))
        return false;
    data = storage.ptr;
    attached = false;
    return true;
}

bool PCMBuffer::WriteFrames(const void* source, uint32_t frames, uint32_t sourceFrame, uint32_t targetFrame)
{
    // A target equal to the capacity is allowed: it writes directly behind the last frame and
    // makes the buffer grow.
    if (!source || targetFrame > CapacityFrames())
        return false;
    uint32_t endBytes, count, sourceOffset;
    // With 4-byte frames, 5 frames written at frame 10 give endBytes 60 and count 20, at offset
    // 40. The sum is formed in 64 bits so that it cannot wrap before the check.
    if (!FramesToBytes(uint64_t(targetFrame) + frames, endBytes) || !FramesToBytes(frames, count) ||
        !FramesToBytes(sourceFrame, sourceOffset))
        return false;
    const uint32_t targetOffset = targetFrame * FrameBytes();
    const uint8_t* src = static_cast<const uint8_t*>(source) + sourceOffset;
    if (endBytes > capacity) {
        // Growing may move the storage the source lies in.
        std::vector<uint8_t> copy;
        if (Inside(src, storage)) {
            copy.assign(src, src + count);
            src = copy.data();
        }
        // MakeOwned comes first so that the storage holds the content GrowKeeping carries over. If
        // growing then fails, data still points at intact storage.
        if (!MakeOwned() || !GrowKeeping(storage, endBytes, 0))
            return false;
        data = storage.ptr;
        capacity = endBytes;
        if (count)
            std::memmove(data + targetOffset, src, count);
    } else if (count) {
        // An owned buffer keeps its larger room: shrinking it to the written
        // end would cut off audio it holds after that.
        std::memmove(data + targetOffset, src, count);
    }
    // Overwriting frames in the middle leaves used as it is; it only moves up.
    if (used < endBytes)
        used = endBytes;
    return true;
}

bool PCMBuffer::ReadFrames(void* target, uint32_t frames, uint32_t targetFrame, uint32_t sourceFrame) const
{
    // The limit is the capacity, so frames past the used end can be read too. This check also
    // keeps null data away from the copy, as its capacity is 0.
    if (!target || uint64_t(sourceFrame) + frames > CapacityFrames())
        return false;
    const size_t frameBytes = FrameBytes();
    if (frames)
        std::memmove(static_cast<uint8_t*>(target) + targetFrame * frameBytes, data + sourceFrame * frameBytes,
                     frames * frameBytes);
    return true;
}

bool PCMBuffer::AppendFrames(const void* source, uint32_t frames)
{
    if (attached)
        return false;
    // UsedFrames rounds down, so a partial frame at the end is overwritten: with 4-byte frames and
    // 10 used bytes, writing starts at byte 8.
    return WriteFrames(source, frames, 0, UsedFrames());
}

// ---- PCMFifo ----

bool PCMFifo::Append(const PCMBuffer& buffer, bool borrow)
{
    // A buffer without a sample width leaves the queue's earlier format in force.
    if (buffer->wBitsPerSample != 0)
        WaveFormatDesc::operator=(buffer);
    const uint8_t* src = buffer.data;
    uint32_t count = src && buffer.used > buffer.tail ? buffer.used - buffer.tail : 0;
    // Borrowing is possible only with nothing waiting; otherwise the new bytes must follow the
    // held ones in one block and are copied.
    if (held == 0) {
        bool ok = true;
        if (borrow) {
            data = const_cast<uint8_t*>(src);
            borrowed = true;
        } else {
            ok = storage.Set(src, count, count / 10);
            data = storage.ptr;
            borrowed = false;
        }
        held = ok ? count : 0;
        readOffset = 0;
        return ok;
    }
    const uint64_t total = uint64_t(held) + count;
    if (total > kMaxBytes)
        return false;
    // A piece taken from this queue lies in the memory that is about to move.
    std::vector<uint8_t> copy;
    if (Inside(src, storage)) {
        copy.assign(src, src + count);
        src = copy.data();
    }
    // Compact first, so that the held bytes start at offset 0 and the new ones belong at data +
    // held. Either step can fail without losing held bytes.
    if (!Compact(count) || !GrowKeeping(storage, total, total / 10))
        return false;
    data = storage.ptr;
    if (count)
        std::memcpy(data + held, src, count);
    held = static_cast<uint32_t>(total);
    readOffset = 0;
    return true;
}

bool PCMFifo::Compact(uint32_t extra)
{
    if (held == 0) {
        if (borrowed) {
            // Forget the caller's memory so that nothing refers to it.
            data = storage.ptr;
            borrowed = false;
            readOffset = 0;
        }
        return true;
    }
    if (borrowed) {
        // Room for the coming bytes is included at once: 300 held and 100 extra allocate at least
        // 400, so Append need not move the block again.
        const uint64_t want = uint64_t(held) + extra;
        XMem own;
        if (!own.SetSize(want, false, false, want / 10))
            return false;
        std::memcpy(own.ptr, data + readOffset, held);
        storage = std::move(own);
        borrowed = false;
    } else if (readOffset) {
        // The two ranges may overlap, hence memmove.
        std::memmove(storage.ptr, storage.ptr + readOffset, held);
    }
    data = storage.ptr;
    readOffset = 0;
    return true;
}

PCMBuffer& PCMFifo::Take(uint32_t count)
{
    const uint32_t k = count < held ? count : held;
    output.SetData(data ? data + readOffset : nullptr, k, *this, false, true);
    // SetData only limits the tail, so one set on the previous piece would otherwise carry over to
    // this one.
    output.tail = 0;
    // The bytes stay where they are and only the two counters move, which is what lets Unread give
    // them back.
    held -= k;
    readOffset += k;
    return output;
}

PCMBuffer& PCMFifo::TakeFrames(int64_t frames)
{
    int64_t frameBytes = SamplesToBytes((*this)->nChannels);
    if (frameBytes < 1)
        frameBytes = 1;
    // With 10 bytes held and 4-byte frames this takes 8; the other 2 wait for the rest of their
    // frame.
    if (frames < 0)
        return Take(static_cast<uint32_t>(held / frameBytes * frameBytes));
    uint64_t bytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(frameBytes);
    // The test on frames catches counts so large that the 64-bit product may have wrapped.
    return Take(bytes > kMaxBytes || frames > int64_t(kMaxBytes) ? static_cast<uint32_t>(kMaxBytes)
                                                                : static_cast<uint32_t>(bytes));
}

void PCMFifo::Unread(uint32_t count)
{
    // All or nothing: with readOffset 100 and held 20, unreading 40 gives 60 and 60, while
    // unreading 101 changes nothing.
    if (readOffset >= count) {
        readOffset -= count;
        held += count;
    }
}

uint32_t PCMFifo::UnreadFrames(uint32_t frames)
{
    int64_t frameBytes = SamplesToBytes((*this)->nChannels);
    uint64_t bytes = uint64_t(frames) * static_cast<uint64_t>(frameBytes < 1 ? 1 : frameBytes);
    // Passing this test also means that bytes fits in 32 bits, so the casts below lose nothing.
    if (bytes > readOffset)
        return 0;
    Unread(static_cast<uint32_t>(bytes));
    return static_cast<uint32_t>(bytes);
}

// ---- PCMWindow ----

bool PCMWindow::SetDuration(int64_t ms, const WaveFormatDesc& f)
{
    format = f;
    WaveFormatDesc sizing(f);
    const int64_t bytes = sizing.MsToBytes(ms);
    valid = 0;
    // A refused duration leaves a window without memory, and Push then ignores its input.
    if (bytes < 0 || uint64_t(bytes) > kMaxBytes) {
        window = XMem();
        return false;
    }
    return window.SetSize(static_cast<uint64_t>(bytes));
}

void PCMWindow::Push(const void* bytes, uint32_t count)
{
    const uint32_t size = Size();
    if (!bytes || !count || !window.ptr || !size)
        return;
    const uint8_t* src = static_cast<const uint8_t*>(bytes);
    if (count >= size) {
        // With a window of 100 and 250 new bytes, bytes 150 to 249 are kept and everything older
        // goes.
        std::memmove(window.ptr, src + (count - size), size);
        valid = size;
        return;
    }
    // Keep the newest old bytes that still fit beside the new ones.
    const uint32_t keep = valid > size - count ? size - count : valid;
    std::memmove(window.ptr, window.ptr + (valid - keep), keep);
    std::memcpy(window.ptr + keep, src, count);
    valid = keep + count;
}

PCMBuffer PCMWindow::View()
{
    // PCMBuffer cannot be copied, so this must stay a directly returned temporary, which C++17
    // constructs in place.
    return PCMBuffer(window.ptr, valid, format, true);
}
