// Decoding to nothing, as the verification and fingerprint passes do: five
// minutes of DSD64 stereo in a DSF file to 176.4 kHz PCM through the DSD
// module against ffmpeg (-ar 176400 -f null), the module also run as a
// program of its own (this one, started with --decode FILE) so that both
// sides pay start-up, and five minutes of Musepack
// SV8 through its module against mpcdec writing to /dev/null. The same work
// also runs in this process through the peers' libraries: libavcodec's DSD
// decoder and libswresample to 176.4 kHz, and libmpcdec's demuxer with the
// samples converted to 16 bits as mpcdec converts them. The programs' times
// include starting them. Prints the ratios of the audio bytes per second
// (the same audio bytes counted for both sides of a pair).
#include "base/settings/XRegistry.h"
#include "bench/BenchCompare.h"
#include "bench/DecodeBench.h"
#include "codecs/dsd/DecoderDSD.h"
#include "codecs/dsd/tests/DsdTestSupport.h"
#include "codecs/frame/CodecModules.h"
#include "codecs/musepack/DecoderMusepack.h"

#include <mpc/mpcdec.h>

extern "C" {
#include <libswresample/swresample.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Our side as a process, as ffmpeg is one: this program decodes the file
// through the decoder host and prints the audio bytes.
uint64_t DecodeOursProgram(const std::string& path)
{
    std::string out;
    if (!RunTool({std::filesystem::read_symlink("/proc/self/exe").string(), "--decode", path}, &out))
        return 0;
    return std::strtoull(out.c_str(), nullptr, 10);
}

uint64_t DecodeMpcdec(const std::string& path)
{
    return RunTool({"mpcdec", path, "/dev/null"}) ? MpcFile().pcmBytes : 0;
}

// libavcodec's DSD decoder (float at an eighth of the DSD rate) resampled by
// libswresample to 176.4 kHz as interleaved 32-bit integers, the closest
// of its formats to the module's 24 bits.
uint64_t DecodeLibav(const std::string& path)
{
    SwrContext* swr = nullptr;
    bool failed = false;
    const uint64_t bytes = bench::DecodeWithLibav(path, [&](const AVFrame* frame, std::vector<uint8_t>& out) {
        out.clear();
        if (!swr) {
            AVChannelLayout layout{};
            const bool made = av_channel_layout_copy(&layout, &frame->ch_layout) == 0 &&
                              swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S32, 176400, &layout,
                                                  AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr) == 0 &&
                              swr_init(swr) >= 0;
            av_channel_layout_uninit(&layout);
            if (!made) {
                failed = true;
                return;
            }
        }
        const int channels = frame->ch_layout.nb_channels;
        const int room = swr_get_out_samples(swr, frame->nb_samples);
        out.resize(size_t(std::max(room, 0)) * size_t(channels) * 4);
        uint8_t* o = out.data();
        const int got = swr_convert(swr, &o, room, const_cast<const uint8_t**>(frame->extended_data),
                                    frame->nb_samples);
        out.resize(size_t(std::max(got, 0)) * size_t(channels) * 4);
    });
    swr_free(&swr);
    // The same sample frames as the module's 24-bit ones, give or take the
    // resamplers' different delays: counted as the module's bytes.
    const uint64_t frames = bytes / 8, expected = DsfFile().pcmBytes / 6;
    return !failed && frames + expected / 100 >= expected && frames <= expected + expected / 100
               ? DsfFile().pcmBytes
               : 0;
}

// libmpcdec as mpcdec drives it, its float samples clipped to 16 bits.
uint64_t DecodeLibmpcdec(const std::string& path)
{
    mpc_reader reader;
    if (mpc_reader_init_stdio(&reader, path.c_str()) != MPC_STATUS_OK)
        return 0;
    uint64_t total = 0;
    if (mpc_demux* demux = mpc_demux_init(&reader)) {
        mpc_streaminfo info;
        mpc_demux_get_info(demux, &info);
        std::vector<MPC_SAMPLE_FORMAT> samples(MPC_DECODER_BUFFER_LENGTH);
        std::vector<int16_t> out(MPC_DECODER_BUFFER_LENGTH);
        for (;;) {
            mpc_frame_info frame;
            frame.buffer = samples.data();
            if (mpc_demux_decode(demux, &frame) != MPC_STATUS_OK || frame.bits == -1)
                break;
            const size_t n = size_t(frame.samples) * info.channels;
            for (size_t i = 0; i < n; ++i) {
                const float v = samples[i] * 32768.0f;
                out[i] = int16_t(v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : std::lrintf(v));
            }
            benchmark::DoNotOptimize(out.data());
            total += n * 2;
        }
        mpc_demux_exit(demux);
    }
    mpc_reader_exit_stdio(&reader);
    return total;
}

BENCHMARK(Run<DsfFile, DecodeOurs>)->Name("Dsd64To176k_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<DsfFile, DecodeOursProgram>)->Name("Dsd64To176k_OursProgram")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<DsfFile, DecodeLibav>)->Name("Dsd64To176k_Libav")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<DsfFile, DecodeFfmpeg>)->Name("Dsd64To176k_Ffmpeg")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<MpcFile, DecodeOurs>)->Name("Musepack_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Run<MpcFile, DecodeLibmpcdec>)->Name("Musepack_Libmpcdec")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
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
    if (argc == 3 && std::string(argv[1]) == "--decode") {
        const uint64_t bytes = DecodeOurs(argv[2]);
        std::printf("%llu\n", static_cast<unsigned long long>(bytes));
        return bytes ? 0 : 1;
    }
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nDecoding to nothing, ratio ours / peer in bytes per second (aims: ffmpeg >= 1, mpcdec >= 0.9)\n");
    for (const auto& [ours, peer] : {std::pair{"Dsd64To176k_Ours/", "Dsd64To176k_Libav"},
                                     std::pair{"Dsd64To176k_OursProgram", "Dsd64To176k_Ffmpeg"},
                                     std::pair{"Musepack_Ours", "Musepack_Libmpcdec"},
                                     std::pair{"Musepack_Ours", "Musepack_Mpcdec"}}) {
        double a, b;
        if (reporter.ThroughputByPrefix(ours, a) && reporter.ThroughputByPrefix(peer, b))
            std::printf("%-23s vs %-20s ratio %8.2f   ours %.0f MB/s, peer %.0f MB/s\n", ours, peer, a / b, a / 1e6,
                        b / 1e6);
    }
    bench::PrintDifference("libavcodec decodes DSD to 32-bit float and libswresample resamples it (to 32-bit "
                           "integers in process, to ffmpeg's null output in the program), the module filters to "
                           "24-bit integers through its own converter; libmpcdec's samples are clipped to 16 bits "
                           "in process, mpcdec writes 16-bit WAV to /dev/null; the module fills its block records; "
                           "the programs' times (ffmpeg, mpcdec and the module's own program) include starting "
                           "them");
    return 0;
}
