// Decoding long MP4 files to nothing, as the verification and fingerprint
// passes do: an hour of AAC-LC and ten minutes of 16-bit ALAC, each through
// the MP4 input and the track decoder the M4A module drives (16-bit samples
// into the module's 256 KiB decode buffer), against libavcodec behind
// libavformat in this process (what `ffmpeg -f null` runs) and the ffmpeg
// program itself (`ffmpeg -f null`, start-up included); for AAC also FAAD2,
// the decoder ours drives, in this process through libfaad (16-bit samples
// into a 256 KiB buffer; libfaad reads no MP4, so libavformat hands it the
// access units), and the faad program (`faad -o /dev/null`, start-up
// included, writing a WAVE file). Prints the ratios of the audio bytes per
// second.
#include "bench/DecodeBench.h"
#include "codecs/m4a/DecoderAACInMP4.h"
#include "codecs/m4a/DecoderALAC.h"

#include <benchmark/benchmark.h>
#include <neaacdec.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using bench::RunTool;

// libavcodec's samples as 16 bits: float as ffmpeg's null muxer converts
// it, 32-bit integers by their high half.
uint64_t DecodeLibav(const std::string& path)
{
    return bench::DecodeWithLibav(path, [](const AVFrame* frame, std::vector<uint8_t>& bytes) {
        const int n = frame->ch_layout.nb_channels, count = frame->nb_samples;
        bytes.resize(size_t(n) * size_t(count) * 2);
        int16_t* o = reinterpret_cast<int16_t*>(bytes.data());
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < n; ++c) {
                if (frame->format == AV_SAMPLE_FMT_FLTP) {
                    const float v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
                    *o++ = int16_t(std::lrintf(std::fmin(std::fmax(v * 32768.0f, -32768.0f), 32767.0f)));
                } else if (frame->format == AV_SAMPLE_FMT_S16P) {
                    *o++ = reinterpret_cast<const int16_t*>(frame->extended_data[c])[i];
                } else {
                    *o++ = int16_t(reinterpret_cast<const int32_t*>(frame->extended_data[c])[i] >> 16);
                }
            }
    });
}

// FAAD2 through libfaad, as faad drives it for an MP4 file: the decoder set
// up from the track's AudioSpecificConfig, then each access unit decoded to
// 16-bit samples, here into a 256 KiB buffer used round (as ours fills its
// decode buffer); libavformat demuxes, since libfaad has no MP4 reader.
uint64_t DecodeLibfaad(const std::string& path)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return 0;
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodecParameters* par = stream >= 0 ? fmt->streams[stream]->codecpar : nullptr;
    NeAACDecHandle faad = par && par->codec_id == AV_CODEC_ID_AAC ? NeAACDecOpen() : nullptr;
    NeAACDecConfigurationPtr config = faad ? NeAACDecGetCurrentConfiguration(faad) : nullptr;
    unsigned long rate = 0;
    unsigned char channels = 0;
    bool ok = false;
    if (config) {
        config->outputFormat = FAAD_FMT_16BIT;
        ok = NeAACDecSetConfiguration(faad, config) &&
             NeAACDecInit2(faad, par->extradata, (unsigned long)par->extradata_size, &rate, &channels) >= 0;
    }
    uint64_t total = 0;
    std::vector<uint8_t> buffer(262144);
    size_t at = 0;
    AVPacket* pkt = av_packet_alloc();
    while (ok && pkt && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            // A frame gives at most 2048 samples (with SBR) of each channel.
            const size_t most = size_t(2048) * 2 * (channels ? channels : 2);
            if (buffer.size() - at < most)
                at = 0;
            void* out = buffer.data() + at;
            NeAACDecFrameInfo info{};
            NeAACDecDecode2(faad, &info, pkt->data, (unsigned long)pkt->size, &out, buffer.size() - at);
            if (info.error) {
                ok = false;
            } else {
                at += info.samples * 2;
                total += info.samples * 2;
                benchmark::DoNotOptimize(out);
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (faad)
        NeAACDecClose(faad);
    avformat_close_input(&fmt);
    return ok ? total : 0;
}

bool RunFfmpegNull(const std::string& path)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"});
}

struct Fixture {
    std::string path;
    uint64_t pcmBytes = 0;   // 16-bit stereo bytes of the source
    bool ok = false;

    Fixture(const char* name, int seconds, const std::vector<std::string>& codec)
    {
        const std::string dir =
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/m4a-bench-fixtures";
        std::filesystem::create_directories(dir);
        path = dir + "/" + name;
        if (!std::filesystem::exists(path)) {
            std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "aevalsrc=0.4*sin(2*PI*330*t)+0.05*random(0)|0.4*sin(2*PI*441*t)+0.05*"
                                             "random(1):s=44100:d=" + std::to_string(seconds)};
            args.insert(args.end(), codec.begin(), codec.end());
            args.insert(args.end(), {"-f", "mp4", path + ".tmp"});
            if (!RunTool(args))
                return;
            std::filesystem::rename(path + ".tmp", path);
        }
        pcmBytes = uint64_t(seconds) * 44100 * 2 * 2;
        ok = true;
    }
};

Fixture& AACFile()
{
    static Fixture f("hour-lc.m4a", 3600, {"-c:a", "aac", "-b:a", "128k"});
    return f;
}

Fixture& ALACFile()
{
    static Fixture f("ten-minutes.m4a", 600, {"-c:a", "alac"});
    return f;
}

// The module's way: the input, the track decoder, blocks into its buffer.
template <class Track>
uint64_t DecodeBlocks(Track& track, PCMBuffer& buffer)
{
    XStrList errors;
    uint64_t total = 0;
    for (;;) {
        STDecodeBlock b{};
        if (!track.DecodeBlock(&b, buffer, false, errors))
            return 0;
        total += b.Size;
        if (b.EndOfStream)
            return total;
    }
}

bool MakeBuffer(PCMBuffer& buffer, uint32_t channels, uint32_t rate, uint32_t bits)
{
    WaveFormatDesc format;
    format.SetPCM(uint16_t(channels), rate, uint16_t(bits));
    const uint32_t align = format.Format()->nBlockAlign;
    return buffer.SetData(nullptr, 262144 / align * align, format, false, false);
}

uint64_t DecodeOursAAC(const std::string& path)
{
    STNStdReport none{0, 0, 0};
    MP4InputFile in;
    if (!in.Open(XStr(path.c_str(), true).p, &none, false))
        return 0;
    NTag tags;
    clDecoder_AACInMP4 aac;
    aac.ReadITunSMPB(&in, tags, &none);
    uint32_t channels = 0, rate = 0;
    uint64_t total = 0;
    PCMBuffer buffer;
    if (!aac.SelectAACTrack() || !aac.ReadAACAttributes(channels, rate, total, 0) ||
        !MakeBuffer(buffer, channels, rate, 16))
        return 0;
    return DecodeBlocks(aac, buffer);
}

uint64_t DecodeOursALAC(const std::string& path)
{
    STNStdReport none{0, 0, 0};
    MP4InputFile in;
    if (!in.Open(XStr(path.c_str(), true).p, &none, false))
        return 0;
    clDecoder_ALAC alac;
    uint32_t bits = 0, channels = 0, rate = 0;
    uint64_t total = 0;
    PCMBuffer buffer;
    if (!alac.Open(&in, &none, bits, channels, rate, total) || !MakeBuffer(buffer, channels, rate, bits))
        return 0;
    return DecodeBlocks(alac, buffer);
}

template <Fixture& (*File)(), uint64_t (*Decode)(const std::string&)>
void Run(benchmark::State& state)
{
    Fixture& f = File();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    for (auto _ : state) {
        const uint64_t done = Decode(f.path);
        benchmark::DoNotOptimize(done);
        // A decode that stopped early would look fast: only the whole audio
        // counts (the AAC decoders add up to two frames of priming and
        // padding).
        if (done + 4 * 4096 < f.pcmBytes) {
            state.SkipWithError("decoding failed or stopped early");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pcmBytes));
}

template <Fixture& (*File)()>
uint64_t RunFfmpegTool(const std::string& path)
{
    return RunFfmpegNull(path) ? File().pcmBytes : 0;
}

uint64_t RunFaadTool(const std::string& path)
{
    return RunTool({"faad", "-q", "-o", "/dev/null", path}) ? AACFile().pcmBytes : 0;
}

BENCHMARK(Run<AACFile, DecodeOursAAC>)->Name("HourAAC_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<AACFile, DecodeLibav>)->Name("HourAAC_Libavcodec")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<AACFile, DecodeLibfaad>)->Name("HourAAC_Libfaad")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<AACFile, RunFfmpegTool<AACFile>>)->Name("HourAAC_FfmpegTool")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<AACFile, RunFaadTool>)->Name("HourAAC_FaadTool")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Run<ALACFile, DecodeOursALAC>)->Name("ALAC_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Run<ALACFile, DecodeLibav>)->Name("ALAC_Libavcodec")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Run<ALACFile, RunFfmpegTool<ALACFile>>)->Name("ALAC_FfmpegTool")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nDecoding long MP4 files to nothing, ratio ours / peer in bytes per second (aim: ffmpeg >= 1)\n"
                "Ours: MP4 input + AAC (FAAD2) or ALAC (libavcodec) track decoder, 16-bit samples in 256 KiB blocks;\n"
                "Libavcodec: libavformat + the stream's decoder, converted to 16 bits; Libfaad: FAAD2 fed access\n"
                "units by libavformat, 16-bit samples in a 256 KiB buffer; the tools are whole processes (start-up\n"
                "included).\n");
    for (const char* name : {"HourAAC", "ALAC"}) {
        for (const char* peer : {"Libavcodec", "Libfaad", "FfmpegTool", "FaadTool"}) {
            double ours, other;
            if (reporter.ThroughputByPrefix(std::string(name) + "_Ours", ours) &&
                reporter.ThroughputByPrefix(std::string(name) + "_" + peer, other))
                std::printf("%-8s vs %-10s ratio %8.2f   ours %.0f MB/s, %s %.0f MB/s\n", name, peer, ours / other,
                            ours / 1e6, peer, other / 1e6);
        }
    }
    bench::PrintDifference("ours and libfaad decode AAC with the same FAAD2, ours reading the MP4 with its own "
                           "input, libfaad given its access units by libavformat; libavcodec decodes with its own AAC "
                           "decoder; faad (the program) also writes a WAVE file to /dev/null");
    return 0;
}
