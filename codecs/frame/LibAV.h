// libavformat, libavcodec and libavutil, loaded the first time a module that
// decodes through them (Monkey's Audio, ALAC) opens a file. Linked into the
// program they cost every process, most of which never decode either format,
// some hundred milliseconds in the dynamic loader at start-up; loaded here,
// only the processes that use them pay.
//
// The libraries are opened by the sonames of the versions whose headers the
// program was built against, so that the structures the modules read keep the
// layout the headers describe.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "base/text/XStr.h"

// X(library, function): every function the modules call.
#define CZ_LIBAV_FUNCTIONS(X)                  \
    X(util, av_malloc)                         \
    X(util, av_mallocz)                        \
    X(util, av_free)                           \
    X(util, av_freep)                          \
    X(util, av_log_set_callback)               \
    X(util, av_get_bytes_per_sample)           \
    X(util, av_sample_fmt_is_planar)           \
    X(util, av_frame_alloc)                    \
    X(util, av_frame_free)                     \
    X(util, av_frame_unref)                    \
    X(codec, av_packet_alloc)                  \
    X(codec, av_packet_free)                   \
    X(codec, av_packet_unref)                  \
    X(codec, avcodec_find_decoder)             \
    X(codec, avcodec_alloc_context3)           \
    X(codec, avcodec_free_context)             \
    X(codec, avcodec_parameters_to_context)    \
    X(codec, avcodec_open2)                    \
    X(codec, avcodec_send_packet)              \
    X(codec, avcodec_receive_frame)            \
    X(codec, avcodec_flush_buffers)            \
    X(format, avio_alloc_context)              \
    X(format, avio_context_free)               \
    X(format, avformat_alloc_context)          \
    X(format, avformat_open_input)             \
    X(format, avformat_close_input)            \
    X(format, av_find_input_format)            \
    X(format, av_read_frame)                   \
    X(format, av_seek_frame)                   \
    X(format, av_index_search_timestamp)       \
    X(format, avformat_index_get_entry)

struct STLibAV {
#define CZ_LIBAV_POINTER(library, name) decltype(&::name) name = nullptr;
    CZ_LIBAV_FUNCTIONS(CZ_LIBAV_POINTER)
#undef CZ_LIBAV_POINTER
};

// The functions, loaded on the first call (by any thread) and kept for the
// life of the process; null when a library or a function in it is missing,
// with the reason (which library, which function, what the loader said) in
// *why. Every later call gives the same answer without loading again.
const STLibAV* LoadLibAV(XStr* why = nullptr);

// The table after a LoadLibAV that succeeded: what the modules call once a
// file is open.
extern STLibAV gLibAV;
