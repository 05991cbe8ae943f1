// Helpers of the CAF tests: building CAF bytes by hand, a report that can be
// read back, and whole-file access.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/system/StdReport.h"
#include "tags/tests/TagsTestSupport.h"

namespace caftest {

inline std::string BE(uint64_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; --i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// A chunk; stated replaces the size field (e.g. -1).
inline std::string Chunk(const std::string& type, const std::string& payload, int64_t stated = INT64_MIN)
{
    return type + BE(stated == INT64_MIN ? payload.size() : uint64_t(stated), 8) + payload;
}

inline std::string Desc(double rate, const std::string& id, uint32_t flags, uint32_t bytesPerPacket,
                        uint32_t framesPerPacket, uint32_t channels, uint32_t bits)
{
    uint64_t r;
    std::memcpy(&r, &rate, 8);
    return Chunk("desc", BE(r, 8) + id + BE(flags, 4) + BE(bytesPerPacket, 4) + BE(framesPerPacket, 4) +
                             BE(channels, 4) + BE(bits, 4));
}

inline std::string InfoPayload(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    std::string s = BE(entries.size(), 4);
    for (const auto& e : entries)
        s += e.first + '\0' + e.second + '\0';
    return s;
}

inline std::string Header()
{
    return std::string("caff") + BE(1, 2) + BE(0, 2);
}

inline std::string Lpcm16Stereo()
{
    return Desc(44100, "lpcm", 0, 4, 1, 2, 16);
}

// A report whose lines land in a file that can be read back.
class CapturedReport {
public:
    explicit CapturedReport(const std::string& path) : path_(path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        report = STNStdReport{fd_, fd_, fd_};
    }
    ~CapturedReport()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    std::string Text() const { return cztest::ReadFile(path_); }
    void Reset()
    {
        if (ftruncate(fd_, 0) == 0)
            lseek(fd_, 0, SEEK_SET);
    }

    STNStdReport report;

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace caftest
