// Decoding a large WAVE file to memory, as the verification and fingerprint
// passes do, through the Wave module against libsndfile and libavformat +
// libavcodec, all in this process on the same file (read from the page
// cache by everyone: the file is read once before the runs). A 16-bit file,
// where every side hands out 16-bit samples, and a 24-bit one, where
// libsndfile's raw read hands out the same packed 24-bit samples as ours and
// its integer read and libavcodec hand out 32-bit ones. Prints the ratios of
// the file bytes per second.
//
// The same audio as AIFF (big-endian samples) goes through the AIFF module
// the same way, so that the cost of its byte swap shows as the ratio of its
// speed to the Wave module's at the same width.
#include "bench/DecodeBench.h"

#include <sndfile.h>
extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bench::RunTool;

struct Fixture {
    std::string path;
    uint64_t bytes = 0;
    bool ok = false;

    // Ten minutes of stereo, made once by ffmpeg and kept beside the
    // benchmark program: 24-bit at 96 kHz (about 350 MB) or 16-bit at 44.1
    // kHz (about 106 MB), as WAVE or (with a big-endian codec) AIFF.
    Fixture(const char* name, const char* rate, const char* codec, const char* container = "wav")
    {
        std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/wave-bench-fixtures";
        std::filesystem::create_directories(dir);
        path = dir + "/" + name;
        if (!std::filesystem::exists(path)) {
            if (!RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          std::string("sine=frequency=330:duration=600:sample_rate=") + rate, "-ac", "2", "-c:a",
                          codec, "-f", container, path + ".tmp"}))
                return;
            std::filesystem::rename(path + ".tmp", path);
        }
        bytes = std::filesystem::file_size(path);
        // Into the page cache, so that no side pays the disk.
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buf(1 << 20);
        while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
        }
        ok = true;
    }
};

Fixture& File(int bits)
{
    static Fixture f24("large24.wav", "96000", "pcm_s24le");
    static Fixture f16("large16.wav", "44100", "pcm_s16le");
    return bits == 24 ? f24 : f16;
}

Fixture& AIFFFile(int bits)
{
    static Fixture f24("large24.aif", "96000", "pcm_s24be", "aiff");
    static Fixture f16("large16.aif", "44100", "pcm_s16be", "aiff");
    return bits == 24 ? f24 : f16;
}

// Sample width (bits) each side handed out in its last run.
std::map<std::string, int> gWidth;

// Returns the decoded bytes; 0 on failure.
uint64_t DecodeOurs(const std::string& path, int& width, const wchar_t* type = L"x.wav")
{
    const bench::HostDecode d = bench::DecodeThroughHost(type, path);
    width = d.width;
    // A decode that stopped early would look fast: only the whole audio counts.
    return d.ok && d.bytes == d.expected ? d.bytes : 0;
}

enum class SfRead { Short, Int, Raw };

uint64_t DecodeSndfile(const std::string& path, SfRead how, int& width)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return 0;
    const sf_count_t frames = 4096;
    std::vector<int> buf(size_t(frames) * size_t(info.channels));
    const int rawWidth = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24 ? 24 : 16;
    uint64_t total = 0, got = 0;
    for (;;) {
        sf_count_t n = 0;
        switch (how) {
        case SfRead::Short:
            n = sf_readf_short(f, reinterpret_cast<short*>(buf.data()), frames) * info.channels * 2;
            width = 16;
            break;
        case SfRead::Int:
            n = sf_readf_int(f, buf.data(), frames) * info.channels * 4;
            width = 32;
            break;
        case SfRead::Raw:
            n = sf_read_raw(f, buf.data(), frames * info.channels * rawWidth / 8);
            width = rawWidth;
            break;
        }
        if (n <= 0)
            break;
        total += uint64_t(n);
        got += uint64_t(n) * 8 / uint64_t(width) / uint64_t(info.channels);
        benchmark::DoNotOptimize(buf.data());
    }
    sf_close(f);
    return got == uint64_t(info.frames) ? total : 0;
}

uint64_t DecodeLibav(const std::string& path, int& width)
{
    // The frames stay where libavcodec put them: only their size counts.
    return bench::DecodeWithLibav(path, [&width](const AVFrame* frame, std::vector<uint8_t>& out) {
        const int bytes = av_get_bytes_per_sample(AVSampleFormat(frame->format));
        width = bytes * 8;
        out.resize(size_t(frame->nb_samples) * size_t(frame->ch_layout.nb_channels) * size_t(bytes));
        benchmark::DoNotOptimize(frame->data[0]);
    });
}

void Run(benchmark::State& state, int bits, const std::string& side)
{
    Fixture& f = side == "AIFF" ? AIFFFile(bits) : File(bits);
    if (!f.ok) {
        state.SkipWithError("the ffmpeg fixture could not be made");
        return;
    }
    int width = 0;
    for (auto _ : state) {
        uint64_t done = 0;
        if (side == "Ours")
            done = DecodeOurs(f.path, width);
        else if (side == "AIFF")
            done = DecodeOurs(f.path, width, L"x.aif");
        else if (side == "SndfileShort")
            done = DecodeSndfile(f.path, SfRead::Short, width);
        else if (side == "SndfileInt")
            done = DecodeSndfile(f.path, SfRead::Int, width);
        else if (side == "SndfileRaw")
            done = DecodeSndfile(f.path, SfRead::Raw, width);
        else
            done = DecodeLibav(f.path, width);
        if (!done) {
            state.SkipWithError("decoding failed");
            return;
        }
    }
    gWidth["Large" + std::to_string(bits) + "_" + side] = width;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}

std::vector<const char*> Peers(int bits)
{
    if (bits == 16)
        return {"SndfileShort", "Libav"};
    return {"SndfileRaw", "SndfileInt", "Libav"};
}

void Register()
{
    // CPU time of the process (user and system, the page-cache copies
    // included): the file is in the page cache, so the work waits on
    // nothing, and a loaded machine's wall clock would mostly measure the
    // other processes.
    auto add = [](int bits, const std::string& side) {
        benchmark::RegisterBenchmark(("Large" + std::to_string(bits) + "_" + side).c_str(),
                                     [bits, side](benchmark::State& s) { Run(s, bits, side); })
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->Iterations(5);
    };
    for (int bits : {16, 24}) {
        add(bits, "Ours");
        add(bits, "AIFF");
        for (const char* p : Peers(bits))
            add(bits, p);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nDecoding a WAVE file to memory in process, ratio ours / peer in file bytes per CPU second "
                "(aim: >= 1)\n");
    for (int bits : {16, 24}) {
        const std::string base = "Large" + std::to_string(bits);
        double ours;
        if (!reporter.ThroughputByPrefix(base + "_Ours", ours))
            continue;
        for (const char* peer : Peers(bits)) {
            double other;
            if (reporter.ThroughputByPrefix(base + "_" + peer + "/", other))
                std::printf("%s vs %-12s ratio %6.2f   ours %.0f MB/s (%d-bit out), peer %.0f MB/s (%d-bit out)\n",
                            base.c_str(), peer, ours / other, ours / 1e6, gWidth[base + "_Ours"], other / 1e6,
                            gWidth[base + "_" + peer]);
        }
    }
    std::printf("\nThe same audio as AIFF through our AIFF module, ratio AIFF / Wave in file bytes per CPU second "
                "(aim: >= 0.9)\n");
    for (int bits : {16, 24}) {
        const std::string base = "Large" + std::to_string(bits);
        double wave, aiff;
        if (reporter.ThroughputByPrefix(base + "_Ours", wave) && reporter.ThroughputByPrefix(base + "_AIFF", aiff))
            std::printf("%s AIFF vs Wave  ratio %6.2f   AIFF %.0f MB/s, Wave %.0f MB/s (%d-bit out both)\n",
                        base.c_str(), aiff / wave, aiff / 1e6, wave / 1e6, gWidth[base + "_AIFF"]);
    }
    bench::PrintDifference("the 16-bit rows and the 24-bit raw row do the same work; libsndfile's integer read "
                "and libavcodec widen 24-bit samples to 32 bits, which ours does not; the AIFF rows also "
                "turn big-endian samples into little-endian ones");
    return 0;
}
