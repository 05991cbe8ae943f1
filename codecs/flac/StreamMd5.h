// The MD5 signature of a decoded stream, computed on a helper thread while
// the caller goes on decoding: the caller hands over copies of its output
// in order and asks for the digest once the stream is done. Half of the
// time a verifying decode spends otherwise goes into the digest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text/Md5.h"

class clStreamMd5
{
public:
    clStreamMd5() = default;
    ~clStreamMd5();
    clStreamMd5(const clStreamMd5&) = delete;
    clStreamMd5& operator=(const clStreamMd5&) = delete;

    // Starts a new digest; what was handed over before is dropped.
    void Reset();
    // Hands over the next bytes of the stream (copied). unsignedBytes: the
    // bytes are unsigned 8-bit samples, which the signature takes as
    // signed. False (the digest is then of no use) when no memory is left.
    bool Add(const uint8_t* data, uint32_t size, bool unsignedBytes);
    // The digest of everything handed over since Reset, once the helper
    // has taken it all in.
    void Final(uint8_t digest[16]);

private:
    struct Piece {
        std::vector<uint8_t> bytes;
        bool unsignedBytes = false;
    };
    // Pieces waiting at most: the caller waits when the helper falls behind.
    static constexpr size_t kMaxWaiting = 4;

    void Run();
    void WaitIdle(std::unique_lock<std::mutex>& lock);

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> waiting;
    std::vector<Piece> spare;
    bool busy = false;
    bool stop = false;
    Md5Context context{};
    std::thread helper;
};
