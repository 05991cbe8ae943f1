// Test helper: a blocking KZ source over a string that records the size of
// every read it is asked for.
#pragma once

#include "kz/core/KZStream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

class recordingSource final : public KZ::streamIn {
public:
    explicit recordingSource(std::string data) : m_data(std::move(data)) {}
    std::uint64_t read(void* buf, std::uint64_t n) override
    {
        reads.push_back(n);
        const std::uint64_t k = std::min<std::uint64_t>(n, m_data.size() - m_pos);
        std::memcpy(buf, m_data.data() + m_pos, k);
        m_pos += k;
        return k;
    }
    std::uint64_t left() const { return m_data.size() - m_pos; }
    std::vector<std::uint64_t> reads;

private:
    std::string m_data;
    std::size_t m_pos = 0;
};
