// Helpers of the RIFF and Wave tests: WAVE bytes built by hand and a walk of
// a file's chunks that trusts nothing of ours, over the helpers of every
// container test.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decode/format/tests/ContainerTestSupport.h"

namespace rifftest {

using containertest::LE;

inline uint32_t GetLE32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}

// A chunk with its pad byte; stated replaces the size field.
inline std::string Chunk(const std::string& code, const std::string& body, int64_t stated = -1)
{
    std::string s = code + LE(stated < 0 ? body.size() : uint64_t(stated), 4) + body;
    if (body.size() & 1)
        s += '\0';
    return s;
}

// 16-bit PCM "fmt " body.
inline std::string Fmt16(int channels = 2, int rate = 44100)
{
    return LE(1, 2) + LE(uint64_t(channels), 2) + LE(uint64_t(rate), 4) + LE(uint64_t(rate * channels * 2), 4) +
           LE(uint64_t(channels * 2), 2) + LE(16, 2);
}

// "RIFF" + size + "WAVE" + chunks; riffSize < 0 means the right one.
inline std::string Wave(const std::string& chunks, int64_t riffSize = -1, const std::string& code = "RIFF")
{
    return code + LE(riffSize < 0 ? chunks.size() + 4 : uint64_t(riffSize), 4) + "WAVE" + chunks;
}

inline std::string Junk(size_t bodySize)
{
    return Chunk("JUNK", std::string(bodySize, '\0'));
}

// Every chunk of a plain RIFF file, walked independently: code, body size,
// header offset.
struct Walked {
    std::string code;
    uint64_t size;
    uint64_t at;
};

inline std::vector<Walked> Walk(const std::string& file)
{
    std::vector<Walked> out;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        Walked w{file.substr(at, 4), GetLE32(file, at + 4), at};
        out.push_back(w);
        at += 8 + w.size + (w.size & 1);
    }
    return out;
}

inline std::string Layout(const std::string& file)
{
    std::string s;
    for (const Walked& w : Walk(file))
        s += w.code + ":" + std::to_string(w.size) + "@" + std::to_string(w.at) + " ";
    return s;
}

// The body bytes of the first chunk with that code; "" when none.
inline std::string BodyOf(const std::string& file, const std::string& code)
{
    for (const Walked& w : Walk(file))
        if (w.code == code)
            return file.substr(w.at + 8, w.size);
    return std::string();
}

using containertest::CapturedReport;

// Runs fn in a child whose files may not grow past limit bytes (a full
// disk as the writer sees it); fn's result (1 true, 0 false), -1 when the
// child died.
inline int WithFileSizeLimit(uint64_t limit, const std::function<bool()>& fn)
{
    const int status = containertest::RunWithFileSizeLimit(limit, fn);
    return status == 0 ? 1 : status == 1 ? 0 : -1;
}

} // namespace rifftest
