/*
 * Each wrapper serves reads and skips from the stream below it and keeps just enough state to know
 * where it stands: a count of bytes left, a held-back byte or a read-ahead buffer. Short results
 * pass upward as counts, and readExact and skipExact turn them into parseError. Because two of the
 * wrappers read ahead, the inner stream's own position can lie beyond what the caller has
 * received, so it should not be used directly meanwhile.
 */
#include "tags/id3v2/Id3Stream.h"

#include <algorithm>
#include <cstring>

namespace id3parser {

// Makes a single read call, so a stream must return fewer than n bytes only at its end. The bytes
// of a short read stay consumed when this throws.
u64 streamIn::readExact(void* buffer, u64 n)
{
    const u64 got = read(buffer, n);
    if (got < n)
        throw parseError();
    return got;
}

u64 streamIn::skipExact(u64 n)
{
    const u64 got = skip(n);
    if (got < n)
        throw parseError();
    return got;
}

// ---- memory ----

u64 streamInMem::read(void* buffer, u64 n)
{
    // Cannot wrap below zero: seek refuses positions beyond size_, and reads and skips are clamped
    // here.
    const u64 k = std::min(size_ - position_, n);
    if (k)
        memcpy(buffer, bytes_ + position_, k);
    position_ += k;
    return k;
}

u64 streamInMem::skip(u64 n)
{
    const u64 k = std::min(size_ - position_, n);
    position_ += k;
    return k;
}

void streamInMem::seek(u64 position)
{
    if (position > size_)
        throw parseError();
    position_ = position;
}

// ---- window ----

u64 streamLimited::read(void* buffer, u64 n)
{
    const u64 got = inner_.read(buffer, std::min(n, remaining_));
    remaining_ -= got;
    return got;
}

u64 streamLimited::skip(u64 n)
{
    const u64 got = inner_.skip(std::min(n, remaining_));
    remaining_ -= got;
    return got;
}

void streamLimited::seek(u64 position)
{
    if (position > limit_)
        throw parseError();
    // tell() minus the bytes consumed gives the window's start in the inner stream: at 130 with 30
    // consumed it is 100, so position 5 seeks to 105. remaining_ changes only once that seek has
    // succeeded.
    inner_.seek(inner_.tell() - (limit_ - remaining_) + position);
    remaining_ = limit_ - position;
}

u64 streamLimited::remaining()
{
    // The window's own length comes from the tag and bounds nothing real
    // when the inner stream cannot tell what it holds.
    const u64 inner = inner_.remaining();
    return inner == unknownSize ? unknownSize : std::min(remaining_, inner);
}

// ---- unsynchronisation ----

bool streamFixSync::innerByte(u8& out)
{
    if (aheadPos_ == aheadFill_) {
        aheadPos_ = 0;
        aheadFill_ = u32(inner_.read(ahead_, sizeof ahead_));
        if (aheadFill_ == 0)
            return false;
    }
    out = ahead_[aheadPos_++];
    return true;
}

bool streamFixSync::next(u8& out)
{
    if (pending_) {
        pending_ = false;
        out = pendingByte_;
        return true;
    }
    u8 b;
    if (!innerByte(b))
        return false;
    if (b == 0xFF) {
        u8 after;
        if (!innerByte(after) || after >= 0xE0)
            throw unsyncError();
        // The 0 of FF 00 is dropped; another byte, as in FF 41, is held for the next call. It is
        // below E0, so it cannot itself begin a pair.
        if (after != 0) {
            pending_ = true;
            pendingByte_ = after;
        }
    }
    out = b;
    return true;
}

u64 streamFixSync::read(void* buffer, u64 n)
{
    u8* p = static_cast<u8*>(buffer);
    u64 got = 0;
    // Runs without FF pass straight from the read-ahead buffer.
    while (got < n) {
        // A held-back byte must go out before the buffered run, or the order would break.
        if (!pending_ && aheadPos_ < aheadFill_) {
            const u8* from = ahead_ + aheadPos_;
            u64 run = std::min<u64>(aheadFill_ - aheadPos_, n - got);
            if (const void* ff = memchr(from, 0xFF, run))
                run = u64(static_cast<const u8*>(ff) - from);
            if (run) {
                memcpy(p + got, from, run);
                aheadPos_ += u32(run);
                got += run;
                continue;
            }
        }
        if (!next(p[got]))
            break;
        ++got;
    }
    return got;
}

u64 streamFixSync::skip(u64 n)
{
    u64 got = 0;
    u8 b;
    while (got < n && next(b))
        ++got;
    return got;
}

u64 streamFixSync::remaining()
{
    const u64 inner = inner_.remaining();
    if (inner == unknownSize)
        return inner;
    // Still an upper bound, since FF 00 pairs shrink to one byte.
    return inner + (aheadFill_ - aheadPos_) + (pending_ ? 1 : 0);
}

// ---- read-ahead cache ----

streamInCache::streamInCache(streamIn& inner) : inner_(inner), buffer_(bufferSize) {}

u64 streamInCache::transfer(void* buffer, u64 n)
{
    u8* out = static_cast<u8*>(buffer);
    u64 done = 0;
    while (done < n) {
        if (position_ < filled_) {
            const u64 k = std::min(filled_ - position_, n - done);
            if (out)
                memcpy(out + done, buffer_.data() + position_, k);
            position_ += k;
            done += k;
            continue;
        }
        const u64 want = n - done;
        // The buffer is used up here, so filled_ equals position_ and tell() stays right. With
        // 3000 bytes buffered, a request for 10000 leaves 7000, which is under the 8192 threshold
        // and refills instead.
        if (want > bufferSize / 2) {
            // Large requests bypass the buffer.
            done += out ? inner_.read(out + done, want) : inner_.skip(want);
            break;
        }
        filled_ = inner_.read(buffer_.data(), bufferSize);
        position_ = 0;
        if (filled_ == 0)
            break;
    }
    return done;
}

u64 streamInCache::read(void* buffer, u64 n)
{
    return transfer(buffer, n);
}

u64 streamInCache::skip(u64 n)
{
    return transfer(nullptr, n);
}

u64 streamInCache::tell()
{
    return inner_.tell() - filled_ + position_;
}

void streamInCache::seek(u64 position)
{
    // Goes first, so that a seek that throws leaves the buffered bytes in place.
    inner_.seek(position);
    filled_ = 0;
    position_ = 0;
}

u64 streamInCache::remaining()
{
    const u64 inner = inner_.remaining();
    if (inner == unknownSize)
        return inner;
    return inner + (filled_ - position_);
}

// ---- output ----

void streamOutBuffer::write(const void* bytes, u64 n)
{
    const u8* p = static_cast<const u8*>(bytes);
    buffer.insert(buffer.end(), p, p + n);
}

}  // namespace id3parser
