// Decoding to nothing, as the verification and fingerprint passes do: five
// minutes of DSD64 stereo in a DSF file to 176.4 kHz PCM through the DSD
// module against ffmpeg (-ar 176400 -f null), and five minutes of Musepack
// SV8 through its module against mpcdec writing to /dev/null. The peers run
// as the programs they are, so their times include starting them. Prints
// the ratios of the audio bytes per second (the same audio bytes counted for
// both sides of a pair).
#include "base/settings/XRegistry.h"
#include "bench/BenchCompare.h"
#include "bench/DecodeBench.h"
#include "codecs/dsd/DecoderDSD.h"
#include "codecs/dsd/tests/DsdTestSupport.h"
#include "codecs/frame/CodecModules.h"
#include "codecs/musepack/DecoderMusepack.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using bench::DecodeOurs;
using bench::Fixture;
using bench::Run;
using bench::RunTool;

std::string Dir()
{
    return bench::FixtureFolder("dsd-musepack-bench-fixtures");
}

// Five minutes of two tones, made once by the tests' sigma-delta modulator
// and kept beside the benchmark program.
Fixture& DsfFile()
{
    static Fixture f = [] {
        Fixture x;
        x.path = Dir() + "/tone300.dsf";
        if (!std::filesystem::exists(x.path)) {
            const std::vector<std::vector<uint8_t>> ch{dsdtest::SigmaDelta(330, 0.4, 2822400, 300),
                                                       dsdtest::SigmaDelta(441, 0.4, 2822400, 300)};
            {
                std::ofstream out(x.path + ".tmp", std::ios::binary);
                const std::string bytes = dsdtest::Dsf(ch, 2822400);
                out.write(bytes.data(), std::streamsize(bytes.size()));
                if (!out)
                    return x;
            }
            std::filesystem::rename(x.path + ".tmp", x.path);
        }
        x.pcmBytes = DecodeOurs(x.path);
        x.ok = x.pcmBytes > 0;
        return x;
    }();
    return f;
}

Fixture& MpcFile()
{
    static Fixture f = [] {
        Fixture x;
        x.path = Dir() + "/tone300.mpc";
        if (!std::filesystem::exists(x.path)) {
            const std::string wav = Dir() + "/tone300.tmp.wav";
            if (!bench::MakeNoisyTones(wav, 44100, 300, "pcm_s16le") ||
                !RunTool({"mpcenc", "--silent", "--overwrite", wav, x.path + ".tmp.mpc"}))
                return x;
            std::filesystem::remove(wav);
            std::filesystem::rename(x.path + ".tmp.mpc", x.path);
        }
        x.pcmBytes = DecodeOurs(x.path);
        x.ok = x.pcmBytes > 0;
        return x;
    }();
    return f;
}

uint64_t DecodeFfmpeg(const std::string& path)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ar", "176400", "-f", "null", "-"})
               ? DsfFile().pcmBytes
               : 0;
}

uint64_t DecodeMpcdec(const std::string& path)
{
    return RunTool({"mpcdec", path, "/dev/null"}) ? MpcFile().pcmBytes : 0;
}

BENCHMARK(Run<DsfFile, DecodeOurs>)->Name("Dsd64To176k_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<DsfFile, DecodeFfmpeg>)->Name("Dsd64To176k_Ffmpeg")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<MpcFile, DecodeOurs>)->Name("Musepack_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Run<MpcFile, DecodeMpcdec>)->Name("Musepack_Mpcdec")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // The module options of this run only: DSD to 176.4 kHz, 24 bits.
    const std::string settings = Dir() + "/XRegistry";
    setenv("VORODO_XREGISTRY_LOCATION", settings.c_str(), 1);
    XRegistry::SetDWORD(4, kDSDDownSample, L"HKCU", kCodecOptionsKey);
    XRegistry::SetDWORD(0, kDSDDecodeTo, L"HKCU", kCodecOptionsKey);
    XRegistry::SetDWORD(0, kDSDProcessing, L"HKCU", kCodecOptionsKey);
    RegisterCodecModules();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nDecoding to nothing, ratio ours / peer in bytes per second (aims: ffmpeg >= 1, mpcdec >= 0.9)\n");
    for (const auto& [ours, peer] : {std::pair{"Dsd64To176k_Ours", "Dsd64To176k_Ffmpeg"},
                                     std::pair{"Musepack_Ours", "Musepack_Mpcdec"}}) {
        double a, b;
        if (reporter.ThroughputByPrefix(ours, a) && reporter.ThroughputByPrefix(peer, b))
            std::printf("%-20s vs %-20s ratio %8.2f   ours %.0f MB/s, peer %.0f MB/s\n", ours, peer, a / b, a / 1e6,
                        b / 1e6);
    }
    bench::PrintDifference("ffmpeg decodes DSD to 32-bit float and resamples it with swresample, the module "
                           "filters to 24-bit integers through its own converter; mpcdec writes 16-bit WAV to "
                           "/dev/null, the module fills its block records; the peers' times include starting them");
    return 0;
}
