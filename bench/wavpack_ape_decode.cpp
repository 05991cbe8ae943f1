// Decoding to nothing, as the verification and fingerprint passes do: a
// large 16-bit WavPack file through the WavPack module against libwavpack
// driven as wvunpack drives it and against libavcodec (what ffmpeg -f null
// runs), and the longest Monkey's Audio fixture through its module against
// libavcodec. Every side delivers interleaved 16-bit samples into a buffer
// nothing writes out. Prints the ratios of the audio bytes per second.
#include "bench/BenchCompare.h"
#include "bench/DecodeBench.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"

#include <wavpack/wavpack.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bench::DecodeOurs;
using bench::Fixture;
using bench::Run;
using bench::RunTool;

// Five minutes of 16-bit stereo at 44.1 kHz (tones under noise), made once
// and kept beside the benchmark program.
Fixture& WavPackFile()
{
    static Fixture f = [] {
        Fixture x;
        const std::string dir =
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/wavpack-bench-fixtures";
        std::filesystem::create_directories(dir);
        x.path = dir + "/large16.wv";
        if (!std::filesystem::exists(x.path)) {
            const std::string wav = dir + "/large16.tmp.wav";
            if (!RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "aevalsrc=0.4*sin(2*PI*330*t)+0.05*random(0)|0.4*sin(2*PI*441*t)+0.05*random(1)"
                          ":s=44100:d=300",
                          "-c:a", "pcm_s16le", wav}) ||
                !RunTool({"wavpack", "-q", "-y", wav, "-o", x.path + ".tmp.wv"}))
                return x;
            std::filesystem::remove(wav);
            std::filesystem::rename(x.path + ".tmp.wv", x.path);
        }
        x.pcmBytes = uint64_t(300) * 44100 * 2 * 2;
        x.ok = true;
        return x;
    }();
    return f;
}

Fixture& ApeFile()
{
    static Fixture f = [] {
        Fixture x;
        x.path = "/work/shared/fixtures/taglib/mac-399.ape";
        x.pcmBytes = uint64_t(156556) * 2 * 2;
        x.ok = std::filesystem::exists(x.path);
        return x;
    }();
    return f;
}

// ---- libwavpack, as wvunpack drives it (CRCs checked, samples packed) ----

uint64_t DecodeLibWavPack(const std::string& path)
{
    char error[80];
    WavpackContext* wpc = WavpackOpenFileInput(path.c_str(), error, OPEN_WVC | OPEN_NORMALIZE, 0);
    if (!wpc)
        return 0;
    const int channels = WavpackGetNumChannels(wpc);
    std::vector<int32_t> samples(size_t(4096) * size_t(channels));
    std::vector<uint8_t> out(samples.size() * 2);
    uint64_t total = 0;
    for (;;) {
        const uint32_t got = WavpackUnpackSamples(wpc, samples.data(), 4096);
        if (!got)
            break;
        uint8_t* o = out.data();
        for (size_t i = 0; i < size_t(got) * size_t(channels); ++i) {
            *o++ = uint8_t(samples[i]);
            *o++ = uint8_t(samples[i] >> 8);
        }
        total += uint64_t(o - out.data());
    }
    const bool ok = WavpackGetNumErrors(wpc) == 0;
    WavpackCloseFile(wpc);
    return ok ? total : 0;
}

// ---- libavcodec, as ffmpeg -f null drives it ----

uint64_t DecodeLibav(const std::string& path)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return 0;
    uint64_t total = 0;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> out;
    const int stream = avformat_find_stream_info(fmt, nullptr) >= 0
                           ? av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                           : -1;
    const AVCodec* codec = stream >= 0 ? avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id) : nullptr;
    if (codec && (ctx = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar) >= 0 && avcodec_open2(ctx, codec, nullptr) >= 0) {
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                // 16-bit planar samples, interleaved as the others deliver them.
                const int n = frame->ch_layout.nb_channels, count = frame->nb_samples;
                const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
                out.resize(size_t(n) * size_t(count) * 2);
                uint8_t* o = out.data();
                for (int i = 0; i < count; ++i)
                    for (int c = 0; c < n; ++c) {
                        const int16_t* src = reinterpret_cast<const int16_t*>(frame->extended_data[planar ? c : 0]);
                        const uint16_t v = uint16_t(planar ? src[i] : src[i * n + c]);
                        o[0] = uint8_t(v);
                        o[1] = uint8_t(v >> 8);
                        o += 2;
                    }
                total += out.size();
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) >= 0)
                drain();
            av_packet_unref(pkt);
        }
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return total;
}

BENCHMARK(Run<WavPackFile, DecodeOurs>)->Name("WavPack_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Run<WavPackFile, DecodeLibWavPack>)->Name("WavPack_LibWavPack")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Run<WavPackFile, DecodeLibav>)->Name("WavPack_Libavcodec")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Run<ApeFile, DecodeOurs>)->Name("Ape_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(Run<ApeFile, DecodeLibav>)->Name("Ape_Libavcodec")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    RegisterCodecModules();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nDecoding to nothing, ratio ours / peer in bytes per second "
                "(aims: libwavpack >= 0.9, libavcodec >= 1)\n");
    for (const auto& [ours, peer] : {std::pair{"WavPack_Ours", "WavPack_LibWavPack"},
                                     std::pair{"WavPack_Ours", "WavPack_Libavcodec"},
                                     std::pair{"Ape_Ours", "Ape_Libavcodec"}}) {
        double a, b;
        if (reporter.ThroughputByPrefix(ours, a) && reporter.ThroughputByPrefix(peer, b))
            std::printf("%-20s vs %-20s ratio %8.2f   ours %.0f MB/s, peer %.0f MB/s\n", ours, peer, a / b, a / 1e6,
                        b / 1e6);
    }
    bench::PrintDifference("the module also fills its block records and checks every WavPack block's CRC "
                           "as libwavpack does; libavcodec checks none");
    return 0;
}
