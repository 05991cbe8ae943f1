// Helpers of the rip-verification tests: shell commands, the samples of an
// audio file as sox decodes them, and an independent reckoning of the track
// checksums (one stream per track, summed directly from the definitions).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"

namespace tptest {

// Texts as UTF-8, to compare with literals.
inline std::string S(const XStr& s)
{
    return s.UTF8();
}

inline std::vector<std::string> Texts(const XStrList& list)
{
    std::vector<std::string> out;
    for (int64_t i = 0; i < list.Count(); ++i)
        out.push_back(S(list[i]));
    return out;
}

inline bool Run(const std::string& command)
{
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// Stereo 16-bit samples, left in the low half, as sox decodes the file.
inline std::vector<uint32_t> ReadSamples(const std::string& path)
{
    std::vector<uint32_t> out;
    const std::string cmd = "sox -q '" + path + "' -t raw -e signed -b 16 -c 2 -L - 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    uint8_t buffer[4096 * 4];
    size_t n;
    while ((n = fread(buffer, 4, 4096, p)) > 0)
        for (size_t i = 0; i < n; ++i)
            out.push_back(uint32_t(buffer[4 * i]) | uint32_t(buffer[4 * i + 1]) << 8 |
                          uint32_t(buffer[4 * i + 2]) << 16 | uint32_t(buffer[4 * i + 3]) << 24);
    pclose(p);
    return out;
}

struct Sums
{
    uint32_t v1 = 0;
    uint32_t v2 = 0;
};

// The checksums of track t of an album (its tracks' samples in order) at a
// pressing offset. The stream is the 2940 samples of the previous track from
// its last whole-frame 2940 on, the track, and the next track's first 2940;
// weights run 1..frames x 588 from stream index 2940 + offset, and only
// 2940..(n - 2940) count on the first and last track of the album.
inline Sums OracleSums(const std::vector<std::vector<uint32_t>>& tracks, size_t t, int offset)
{
    std::vector<uint32_t> stream(2940, 0);
    if (t > 0) {
        const std::vector<uint32_t>& prev = tracks[t - 1];
        const size_t whole = prev.size() / 588 * 588;
        const size_t from = whole > 2940 ? whole - 2940 : 0;
        for (size_t i = 0; i < 2940 && from + i < prev.size(); ++i)
            stream[i] = prev[from + i];
    }
    stream.insert(stream.end(), tracks[t].begin(), tracks[t].end());
    std::vector<uint32_t> head(2940, 0);
    if (t + 1 < tracks.size())
        for (size_t i = 0; i < 2940 && i < tracks[t + 1].size(); ++i)
            head[i] = tracks[t + 1][i];
    stream.insert(stream.end(), head.begin(), head.end());

    const uint64_t n = tracks[t].size() / 588 * 588;
    const uint64_t lo = t == 0 ? 2940 : 1;
    const uint64_t hi = t + 1 == tracks.size() ? n - 2940 : n;
    Sums s;
    for (uint64_t m = lo; m <= hi; ++m) {
        const int64_t at = 2940 + int64_t(offset) + int64_t(m) - 1;
        const uint64_t sample = at >= 0 && uint64_t(at) < stream.size() ? stream[size_t(at)] : 0;
        const uint64_t product = m * sample;
        s.v1 += uint32_t(product);
        s.v2 += uint32_t(product) + uint32_t(product >> 32);
    }
    return s;
}

// The offset-finding checksum a database holds for a track whose rip is
// shifted by offset: frame 450 of the track moved by offset, weights 1..588.
inline uint32_t OracleFrame450(const std::vector<uint32_t>& track, int offset)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 588; ++i)
        sum += (i + 1) * track[size_t(450 * 588 + offset + int(i))];
    return sum;
}

// The sox-made albums of the tests, cut from one white-noise source and two
// copies of it shifted by a pressing offset.
constexpr uint32_t F = 588;
constexpr int kLate = 37;     // a rip that starts 37 samples later
constexpr int kEarly = -1203; // one that starts 1203 samples earlier

struct Layout {
    const char* source;
    const char* prefix;
    const char* ext;
    std::vector<uint64_t> lengths;
};

constexpr uint64_t kAlbumSamples = 1460 * F;

inline const std::vector<Layout>& Layouts()
{
    static const std::vector<Layout> layouts = {
        {"album", "a", "wav", {470 * F, 521 * F, 463 * F}},
        {"album", "a", "flac", {470 * F, 521 * F, 463 * F}},
        {"late", "l", "flac", {470 * F, 521 * F, 463 * F}},
        {"early", "e", "wav", {470 * F, 521 * F, 463 * F}},
        // A middle track of 100 samples beyond its last whole frame.
        {"album", "o", "wav", {470 * F, 521 * F + 100, 463 * F}},
        // Tracks of 500, 455 (no offset search) and 451 frames (too short).
        {"album", "s", "wav", {500 * F, 455 * F, 451 * F}},
        {"late", "t", "wav", {500 * F, 455 * F, 451 * F}},
        {"late", "u", "wav", {455 * F}},
    };
    return layouts;
}

// Made once for all test processes of the binary: the first one makes them
// under a lock while the others wait, in a private folder renamed into place.
inline std::string FixtureFolder()
{
    const std::string final = std::string(CZ_BINARY_DIR) + "/trueprint-fixtures-1";
    const int lock = ::open((final + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        return "";
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (std::filesystem::exists(final + "/complete"))
        return final;
    const std::string work = final + ".tmp" + std::to_string(getpid());
    std::filesystem::remove_all(work);
    std::filesystem::remove_all(final);
    std::filesystem::create_directories(work);
    const std::string album = work + "/album.wav";
    const std::string total = std::to_string(kAlbumSamples) + "s";
    bool ok = tptest::Run("sox -R -r 44100 -c 2 -n -r 44100 -c 2 -b 16 -e signed '" + album + "' synth " + total +
                          " whitenoise vol 0.8") &&
              tptest::Run("sox '" + album + "' '" + work + "/late.wav' pad " + std::to_string(kLate) + "s 0s trim 0s " +
                          total) &&
              tptest::Run("sox '" + album + "' '" + work + "/early.wav' trim " + std::to_string(-kEarly) + "s pad 0s " +
                          std::to_string(-kEarly) + "s");
    for (const Layout& l : Layouts()) {
        uint64_t start = 0;
        for (size_t i = 0; ok && i < l.lengths.size(); ++i) {
            ok = tptest::Run("sox '" + work + "/" + l.source + ".wav' '" + work + "/" + l.prefix + std::to_string(i + 1) +
                             "." + l.ext + "' trim " + std::to_string(start) + "s " + std::to_string(l.lengths[i]) + "s");
            start += l.lengths[i];
        }
    }
    if (!ok)
        return "";
    cztest::WriteFile(work + "/complete", "");
    std::filesystem::rename(work, final);
    return final;
}

} // namespace tptest
