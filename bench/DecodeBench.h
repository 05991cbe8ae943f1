// What the decode benchmarks share: our side through the decoder host as the
// program decodes, libavformat+libavcodec as `ffmpeg -f null` drives them,
// and the noisy-tone fixture that compresses like music.
#pragma once

#include "bench/BenchCompare.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// The folder beside the benchmark program where its fixtures are kept.
inline std::string FixtureFolder(const char* name)
{
    const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
}

// Two tones under noise, `seconds` long, stereo at `rate` Hz, written by
// ffmpeg with the PCM codec given (e.g. "pcm_s16le").
inline bool MakeNoisyTones(const std::string& wav, int rate, int seconds, const char* codec)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=0.4*sin(2*PI*330*t)+0.05*random(0)|0.4*sin(2*PI*441*t)+0.05*random(1):s=" +
                        std::to_string(rate) + ":d=" + std::to_string(seconds),
                    "-c:a", codec, wav});
}

// One decode of a file through the decoder host, the module chosen by
// `typeName` (a path or a name with the file's extension).
struct HostDecode {
    bool ok = false;        // opened, and every block delivered
    bool closed = false;    // the module's close succeeded (a failed MD5 check fails it)
    uint64_t bytes = 0;     // audio bytes delivered
    uint64_t expected = 0;  // the audio bytes the module announced at open
    int width = 0;          // bits per sample of the last block
};

inline HostDecode DecodeThroughHost(const wchar_t* typeName, const std::string& path)
{
    HostDecode d;
    STNStdReport none{0, 0, 0};
    clSnDecoder dec;
    if (!dec.LoadFor(typeName, &none))
        return d;
    const XStr p(path.c_str(), true);
    STDecoderOpen r{};
    r.Path = p.p;
    r.Flags = kOpenDecode;
    if (!dec.Open(&r))
        return d;
    d.expected = uint64_t(r.Info.FileSize);
    for (;;) {
        STDecodeBlock b{};
        if (!dec.DecodeBlock(&b)) {
            dec.Close(nullptr);
            return d;
        }
        d.bytes += b.Size;
        if (b.Size)
            d.width = b.WFXEx.Format.wBitsPerSample;
        benchmark::DoNotOptimize(b.Data);
        if (b.EndOfStream)
            break;
    }
    d.ok = true;
    d.closed = dec.Close(nullptr);
    return d;
}

// A fixture file with the audio bytes a whole decode of it gives.
struct Fixture {
    std::string path;
    uint64_t pcmBytes = 0;
    bool ok = false;
};

// The file through the decoder host to its end (the module by its
// extension); the audio bytes, 0 on failure.
inline uint64_t DecodeOurs(const std::string& path)
{
    const XStr p(path.c_str(), true);
    const HostDecode d = DecodeThroughHost(p.p, path);
    return d.ok && d.closed ? d.bytes : 0;
}

// The body of a benchmark that counts only a decode of the whole audio.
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
        // A decode that stopped early would look fast: only the whole audio counts.
        if (done != f.pcmBytes) {
            state.SkipWithError("decoding failed or stopped early");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pcmBytes));
}

// Decodes the best audio stream of a file with libavformat and libavcodec,
// each frame handed to `convert(frame, out)`, which puts it into `out` in
// the format our side delivers; returns the bytes converted, 0 on failure.
// `errRecognition` adds checks (AV_EF_CRCCHECK: what -err_detect crccheck does).
template <class Convert>
uint64_t DecodeWithLibav(const std::string& path, Convert convert, int errRecognition = 0)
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
        avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar) >= 0 &&
        ((ctx->err_recognition |= errRecognition), avcodec_open2(ctx, codec, nullptr) >= 0)) {
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                convert(static_cast<const AVFrame*>(frame), out);
                total += out.size();
                benchmark::DoNotOptimize(out.data());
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

}  // namespace bench
