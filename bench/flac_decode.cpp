// Decoding a large 24-bit FLAC file to nothing, as the verification and
// fingerprint passes do: the FLAC module through the decoder host against
// libFLAC's own stream decoder (what flac -d runs, MD5 check included) and
// libavcodec's FLAC decoder (what ffmpeg -f null runs), both in this
// process, each delivering interleaved 24-bit samples into a buffer that
// nothing writes out. Prints the ratios of the audio bytes per second by
// wall time, and by the CPU time of the whole process (ours checks the MD5
// of the audio on a second thread, which the wall time does not show), and
// what differs.
#include "bench/DecodeBench.h"

#include <FLAC/stream_decoder.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bench::RunTool;

struct Fixture {
    std::string path;
    uint64_t pcmBytes = 0;  // of the decoded audio
    bool ok = false;

    // Five minutes of 24-bit stereo at 96 kHz (tones under noise, so that
    // it compresses like music rather than like a test tone), made once and
    // kept beside the benchmark program.
    Fixture()
    {
        const std::string dir = bench::FixtureFolder("flac-bench-fixtures");
        path = dir + "/large24.flac";
        if (!std::filesystem::exists(path)) {
            const std::string wav = dir + "/large24.tmp.wav";
            if (!bench::MakeNoisyTones(wav, 96000, 300, "pcm_s24le") ||
                !RunTool({"flac", "-s", "-f", wav, "-o", path + ".tmp"}))
                return;
            std::filesystem::remove(wav);
            std::filesystem::rename(path + ".tmp", path);
        }
        pcmBytes = uint64_t(300) * 96000 * 2 * 3;
        ok = true;
    }
};

Fixture& File()
{
    static Fixture f;
    return f;
}

uint64_t DecodeOurs(const std::string& path)
{
    // A failed MD5 check at the end is a failed decode.
    const bench::HostDecode d = bench::DecodeThroughHost(L"x.flac", path);
    return d.ok && d.closed ? d.bytes : 0;
}

// ---- libFLAC's stream decoder, as flac -d drives it ----

struct LibFlacSink {
    std::vector<uint8_t> out;
    uint64_t total = 0;
};

FLAC__StreamDecoderWriteStatus LibFlacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                            const FLAC__int32* const buffer[], void* client)
{
    LibFlacSink* sink = static_cast<LibFlacSink*>(client);
    const uint32_t n = frame->header.channels, bs = frame->header.blocksize;
    sink->out.resize(size_t(n) * bs * 3);
    uint8_t* o = sink->out.data();
    for (uint32_t i = 0; i < bs; ++i)
        for (uint32_t c = 0; c < n; ++c) {
            const uint32_t v = uint32_t(buffer[c][i]);
            o[0] = uint8_t(v);
            o[1] = uint8_t(v >> 8);
            o[2] = uint8_t(v >> 16);
            o += 3;
        }
    sink->total += sink->out.size();
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void LibFlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

uint64_t DecodeLibFlac(const std::string& path)
{
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    if (!d)
        return 0;
    LibFlacSink sink;
    FLAC__stream_decoder_set_md5_checking(d, true);
    bool ok = FLAC__stream_decoder_init_file(d, path.c_str(), LibFlacWrite, nullptr, LibFlacError, &sink) ==
                  FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(d);
    ok = FLAC__stream_decoder_finish(d) && ok;
    FLAC__stream_decoder_delete(d);
    return ok ? sink.total : 0;
}

// ---- libavcodec, as ffmpeg -f null drives it ----

uint64_t DecodeLibav(const std::string& path)
{
    return bench::DecodeWithLibav(path, [](const AVFrame* frame, std::vector<uint8_t>& out) {
        // 24-bit samples come left-aligned in 32 bits: the upper three
        // bytes, interleaved as the others deliver them.
        const int n = frame->ch_layout.nb_channels, count = frame->nb_samples;
        const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
        out.resize(size_t(n) * size_t(count) * 3);
        uint8_t* o = out.data();
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < n; ++c) {
                const int32_t* src = reinterpret_cast<const int32_t*>(frame->extended_data[planar ? c : 0]);
                const uint32_t v = uint32_t(planar ? src[i] : src[i * n + c]);
                o[0] = uint8_t(v >> 8);
                o[1] = uint8_t(v >> 16);
                o[2] = uint8_t(v >> 24);
                o += 3;
            }
    });
}

template <uint64_t (*Decode)(const std::string&)>
void Large24(benchmark::State& state)
{
    Fixture& f = File();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    for (auto _ : state) {
        const uint64_t done = Decode(f.path);
        benchmark::DoNotOptimize(done);
        // A decode that stopped early would look fast: only the whole audio counts.
        if (done != f.pcmBytes) {
            state.SkipWithError("decoding failed or stopped early");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pcmBytes));
}

BENCHMARK(Large24<DecodeOurs>)->Name("Large24_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(Large24<DecodeLibFlac>)->Name("Large24_LibFLAC")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(Large24<DecodeLibav>)->Name("Large24_Libavcodec")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    RegisterCodecModules();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nDecoding a 24-bit FLAC file to nothing, ratio ours / peer in bytes per second "
                "(aims: libFLAC >= 0.9, libavcodec >= 1)\n");
    for (const char* peer : {"LibFLAC", "Libavcodec"}) {
        double ours, other;
        if (reporter.ThroughputByPrefix("Large24_Ours", ours) &&
            reporter.ThroughputByPrefix(std::string("Large24_") + peer, other))
            std::printf("Large24 vs %-10s ratio %8.2f   ours %.0f MB/s, %s %.0f MB/s\n", peer, ours / other,
                        ours / 1e6, peer, other / 1e6);
        double cpuOurs = 0, cpuPeer = 0;
        if (reporter.CpuTimeByPrefix("Large24_Ours", cpuOurs) &&
            reporter.CpuTimeByPrefix(std::string("Large24_") + peer, cpuPeer))
            std::printf("Large24 vs %-10s ratio %8.2f by CPU time of the process (ours %.0f ms, %s %.0f ms)\n", peer,
                        cpuPeer / cpuOurs, cpuOurs, peer, cpuPeer);
    }
    bench::PrintDifference("ours checks the MD5 of the decoded audio on a second thread while the first decodes "
                           "(its wall time hides that CPU time; the CPU ratio counts it), libFLAC checks it on the "
                           "decoding thread, libavcodec does not check it; ours and libFLAC deliver packed 24-bit "
                           "samples through their callbacks, libavcodec gives 32-bit samples that are packed to "
                           "24 bits here; ours goes through the decoder host (one more block hand-over)");
    return 0;
}
