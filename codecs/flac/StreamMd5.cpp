/*
 * Add queues copies of the audio bytes, and a helper thread, started by the first non-empty Add,
 * feeds them to the MD5 context in order. The mutex guards the queue, the spare buffers and the
 * flags, but is released during hashing. Reset and Final therefore touch the context only after
 * WaitIdle.
 */
#include "codecs/flac/StreamMd5.h"

#include <cstring>

clStreamMd5::~clStreamMd5()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, or the helper could miss the wakeup between its check and its
        // sleep.
        stop = true;
    }
    changed.notify_all();
    if (helper.joinable())
        helper.join();
}

void clStreamMd5::WaitIdle(std::unique_lock<std::mutex>& lock)
{
    changed.wait(lock, [this] { return waiting.empty() && !busy; });
}

void clStreamMd5::Reset()
{
    std::unique_lock<std::mutex> lock(mutex);
    // Only a piece already being hashed is waited for; Md5Init then discards its effect.
    while (!waiting.empty()) {
        spare.push_back(std::move(waiting.front()));
        waiting.pop_front();
    }
    WaitIdle(lock);
    Md5Init(&context);
}

bool clStreamMd5::Add(const uint8_t* data, uint32_t size, bool unsignedBytes)
{
    if (!size)
        return true;
    try {
        std::unique_lock<std::mutex> lock(mutex);
        if (!helper.joinable())
            helper = std::thread([this] { Run(); });
        changed.wait(lock, [this] { return waiting.size() < kMaxWaiting; });
        Piece piece;
        if (!spare.empty()) {
            piece = std::move(spare.back());
            spare.pop_back();
        }
        piece.bytes.assign(data, data + size);
        piece.unsignedBytes = unsignedBytes;
        waiting.push_back(std::move(piece));
    } catch (...) {
        return false;
    }
    changed.notify_all();
    return true;
}

void clStreamMd5::Final(uint8_t digest[16])
{
    std::unique_lock<std::mutex> lock(mutex);
    WaitIdle(lock);
    Md5Final(digest, &context);
    Md5Init(&context);
}

void clStreamMd5::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stop || !waiting.empty(); });
        if (stop)
            return;
        Piece piece = std::move(waiting.front());
        waiting.pop_front();
        // Set before unlocking, so that WaitIdle cannot take an empty queue for finished work.
        busy = true;
        lock.unlock();
        changed.notify_all();
        // Flipping the top bit subtracts 128: 0x80 becomes 0, and 0x00 becomes -128.
        if (piece.unsignedBytes)
            for (uint8_t& b : piece.bytes)
                b ^= 0x80;
        Md5Update(&context, piece.bytes.data(), piece.bytes.size());
        lock.lock();
        busy = false;
        try {
            spare.push_back(std::move(piece));
        } catch (...) {
            // The piece is freed instead of kept for reuse.
        }
        changed.notify_all();
    }
}
