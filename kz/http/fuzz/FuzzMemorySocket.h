// The input of a fuzz target as the bytes a server sent, then the end of the
// stream, for the readers of the base HTTP client.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kz/net/XTCPSocketStd.h"

class FuzzMemorySocket : public XTCPSocketStd
{
public:
    FuzzMemorySocket(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int Receive(void* buf, uint32_t len, XEvent*) override
    {
        const size_t n = std::min<size_t>(len, size_ - pos_);
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return int(n);
    }
    bool Send(const void*, uint32_t) override { return true; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};
