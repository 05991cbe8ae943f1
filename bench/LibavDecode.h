// The libavcodec peer of the decode benchmarks: a file through libavformat
// and the stream's decoder, as `ffmpeg -f null` drives them, every sample
// converted to interleaved 16 bits (float as ffmpeg's null muxer does it,
// 32-bit integers by their high half) into a buffer nothing writes out; and
// the ffmpeg program itself decoding to its null muxer.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/BenchCompare.h"

namespace bench {

// The audio bytes (16-bit) decoded; 0 when the file could not be opened.
inline uint64_t DecodeLibav(const std::string& path)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return 0;
    uint64_t total = 0;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<int16_t> out;
    const int stream = avformat_find_stream_info(fmt, nullptr) >= 0
                           ? av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                           : -1;
    const AVCodec* codec = stream >= 0 ? avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id) : nullptr;
    if (codec && (ctx = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar) >= 0 && avcodec_open2(ctx, codec, nullptr) >= 0) {
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                const int n = frame->ch_layout.nb_channels, count = frame->nb_samples;
                out.resize(size_t(n) * size_t(count));
                int16_t* o = out.data();
                if (frame->format == AV_SAMPLE_FMT_FLTP) {
                    for (int i = 0; i < count; ++i)
                        for (int c = 0; c < n; ++c) {
                            const float v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
                            *o++ = int16_t(std::lrintf(std::fmin(std::fmax(v * 32768.0f, -32768.0f), 32767.0f)));
                        }
                } else if (frame->format == AV_SAMPLE_FMT_S16P) {
                    for (int i = 0; i < count; ++i)
                        for (int c = 0; c < n; ++c)
                            *o++ = reinterpret_cast<const int16_t*>(frame->extended_data[c])[i];
                } else if (frame->format == AV_SAMPLE_FMT_S32P) {
                    for (int i = 0; i < count; ++i)
                        for (int c = 0; c < n; ++c)
                            *o++ = int16_t(reinterpret_cast<const int32_t*>(frame->extended_data[c])[i] >> 16);
                }
                total += out.size() * 2;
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

// `ffmpeg -f null` on one thread; whether it succeeded.
inline bool RunFfmpegNull(const std::string& path)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"});
}

} // namespace bench
