// Helpers of the Ogg modules' tests (Opus and Ogg Vorbis): the samples of a
// reference WAVE file that a tool decoded, comparisons of decoded audio
// with it exactly or within a tolerance, and writes of the title that must
// leave the other comments as they were.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/flac/tests/FLACTestSupport.h"
#include "decode/host/ModuleFile.h"

namespace oggtest {

// The bytes of the "data" chunk of a WAVE file (empty when there is none).
inline std::string WavData(const std::string& wav)
{
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        uint32_t size;
        std::memcpy(&size, wav.data() + at + 4, 4);
        if (wav.compare(at, 4, "data") == 0)
            return wav.substr(at + 8, std::min<size_t>(size, wav.size() - at - 8));
        at += 8 + size + (size & 1);
    }
    return std::string();
}

inline std::vector<double> Int16Samples(const std::string& bytes)
{
    std::vector<double> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        out[i] = v / 32768.0;
    }
    return out;
}

inline std::vector<double> FloatSamples(const std::string& bytes)
{
    std::vector<double> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        float v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        out[i] = v;
    }
    return out;
}

// The largest difference of two sample lists over their common length, in
// 16-bit steps.
inline double MaxDiffSteps(const std::vector<double>& a, const std::vector<double>& b)
{
    double worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]) * 32768.0);
    return worst;
}

// Signal to difference ratio in dB of b against a (interleaved, channels
// per frame), b shifted by the lag (in frames, -16 to 16) that fits best:
// two resamplers may place the output a few frames apart.
inline double BestSnrDb(const std::vector<double>& a, const std::vector<double>& b, int channels, int* lagOut = nullptr)
{
    double best = -1000;
    for (int lag = -16; lag <= 16; ++lag) {
        double signal = 0, noise = 0;
        const int64_t n = int64_t(std::min(a.size(), b.size())) / channels - 64;
        for (int64_t f = 32; f < n; ++f)
            for (int c = 0; c < channels; ++c) {
                const int64_t j = (f + lag) * channels + c;
                if (j < 0 || size_t(j) >= b.size())
                    continue;
                const double x = a[size_t(f * channels + c)];
                signal += x * x;
                noise += (x - b[size_t(j)]) * (x - b[size_t(j)]);
            }
        const double snr = noise > 0 ? 10 * std::log10(signal / noise) : 300;
        if (snr > best) {
            best = snr;
            if (lagOut)
                *lagOut = lag;
        }
    }
    return best;
}

// Writes the title "New" to three copies of a file (its first comment
// "TITLE=Old"): the title alone through "IDTags", as a change set, and as
// the set read (`read`) with the title changed. listed: what mutagen's
// `reader` class ("mutagen.oggopus.OggOpus") reads of each copy, the
// comments in order, names upper-cased; expected: the file's own comments,
// read alike, with "TITLE=Old" gone and "TITLE=New" after the rest.
struct TitleWrites {
    std::string listed, expected;
};
inline TitleWrites WriteTitleToCopies(const std::string& file, const NTag& read, const std::string& reader)
{
    const size_t dot = reader.rfind('.');
    const std::string script = "import sys\nfrom " + reader.substr(0, dot) + " import " + reader.substr(dot + 1) +
                               "\nfor n in sys.argv[1:]:\n    print('== ' + n.rsplit('.', 2)[-2])\n"
                               "    for k, v in " + reader.substr(dot + 1) + "(n).tags: print(k.upper() + '=' + v)\n";
    NTag title;
    title.Add(L"Title", L"New");
    STTagEdit edit;
    edit.set.Add(L"Title", L"New");
    NTag readWithTitle(read);
    if (STInternalTag* e = readWithTitle.Find(L"Title"))
        e->Value = L"New";
    const std::string ext = file.substr(file.rfind('.'));
    const std::string copies[] = {file + ".alone" + ext, file + ".edit" + ext, file + ".read" + ext};
    for (const std::string& copy : copies)
        tagtest::WriteFile(copy, tagtest::ReadFile(file));
    EXPECT_EQ(containertest::HostWriteTags(copies[0], title), 1u);
    EXPECT_TRUE(containertest::ModuleEdit(copies[1], edit));
    EXPECT_EQ(containertest::HostWriteTags(copies[2], readWithTitle), 1u);

    std::string args = " " + tagtest::Q(file);
    for (const std::string& copy : copies)
        args += " " + tagtest::Q(copy);
    const std::string all = tagtest::Shell(std::string(tagtest::Python()) + " -c " + tagtest::Q(script) + args);
    // The file's own listing, then one for each copy.
    const size_t first = all.find("== ", 1);
    if (first == std::string::npos)
        return {all, ""};
    std::string own = all.substr(all.find('\n') + 1, first - all.find('\n') - 1);
    const size_t old = own.find("TITLE=Old\n");
    if (old != std::string::npos)
        own.erase(old, 10);
    TitleWrites out{all.substr(first), ""};
    for (const char* name : {"alone", "edit", "read"})
        out.expected += std::string("== ") + name + "\n" + own + "TITLE=New\n";
    return out;
}

} // namespace oggtest
