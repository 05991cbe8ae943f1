/*
 * Decodes the Apple Lossless track of an MPEG-4 file into interleaved PCM through libavcodec. Open
 * turns the track's cookie into extradata, checks the layout it declares against the output limit
 * and sets up the codec, packet and frame that DecodeBlock reuses. DecodeBlock walks nextSample
 * through the track's packets; SetPosition moves nextSample and leaves in skip the frames to drop
 * before the target. Open has to succeed before DecodeBlock yields data, and Close frees the
 * libavcodec objects.
 */
#include "codecs/m4a/DecoderALAC.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text/DisplayText.h"
#include "codecs/frame/LibAV.h"
#include "decode/host/AudioProperties.h"

namespace {

constexpr const wchar_t* kCorrupt = L"Error m4a audio file is corrupt.";

// Reads a big-endian number: 00 00 10 00 gives 4096. The bytes are widened before they are
// shifted, since a plain int would overflow for a top byte of 0x80 or more.
uint32_t BE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The four letters are compared without a terminator; the caller must have checked that four bytes
// can be read at p.
bool IsType(const uint8_t* p, const char* type)
{
    return std::memcmp(p, type, 4) == 0;
}

} // namespace

bool clDecoder_ALAC::BuildExtradata(const uint8_t* cookie, uint64_t length, uint8_t out[36])
{
    if (!cookie)
        return false;
    const uint8_t* p = cookie;
    uint64_t left = length;
    // A QuickTime cookie may carry a "frma" box and the whole "alac" box
    // before the configuration.
    if (left >= 12 && IsType(p + 4, "frma")) {
        p += 12;
        left -= 12;
    }
    // Only the 8 bytes of size and type are stepped over, so p ends on the version and flags,
    // where a bare cookie starts. The 36 bytes asked for are 8 of box header, 4 of version and
    // flags and 24 of configuration.
    if (left >= 12 + 24 && IsType(p + 4, "alac")) {
        p += 8;
        left -= 8;
    }
    // The version and flags of the "alac" box, then the configuration.
    if (left < 4 + 24)
        return false;
    // The extradata is a whole box: a big-endian size, the type, four zero bytes of version and
    // flags, then the configuration, 4 + 4 + 4 + 24 = 36 bytes.
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = 36;
    std::memcpy(out + 4, "alac", 4);
    std::memset(out + 8, 0, 4);
    std::memcpy(out + 12, p + 4, 24);
    return true;
}

bool clDecoder_ALAC::IsALACTrack(MP4InputFile* in)
{
    size_t index = 0;
    return in && in->model && in->model->find_track(lib4pm::codec_alac, index);
}

// The libavcodec free calls null the pointer they are given, so a second Close does nothing.
// Freeing the context also frees the extradata that Open attached to it.
void clDecoder_ALAC::Close()
{
    if (frame)
        gLibAV.av_frame_free(&frame);
    if (packet)
        gLibAV.av_packet_free(&packet);
    if (codec)
        gLibAV.avcodec_free_context(&codec);
}

bool clDecoder_ALAC::Open(MP4InputFile* in, const STNStdReport* sink, uint32_t& outBits, uint32_t& outChannels,
                          uint32_t& outRate, uint64_t& outTotal)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    input = in;
    if (!in || !in->model)
        return false;
    size_t index = 0;
    if (!in->model->find_track(lib4pm::codec_alac, index))
        return false;
    track = index;
    std::vector<uint8_t> cookie;
    lib4pm::audio_info info;
    // What the MP4 library throws ends here as a failed open and does not reach the caller.
    try {
        in->model->get_decoder_config(index, cookie);
        info = in->model->track_audio_info(index);
    } catch (...) {
        return false;
    }
    if (cookie.empty())
        return false;
    if (!packetBuffer.SetSize(kPacketBytes)) {
        LogError(L"Error allocating buffer.", &report, "Open");
        return false;
    }
    Close();
    uint8_t extradata[36];
    if (!BuildExtradata(cookie.data(), cookie.size(), extradata)) {
        LogInformation(L"ALAC: ALAC decoder initialization failure.", &report, "Open");
        return false;
    }
    // Offsets count from the start of the box, so the configuration begins at 12: frame length at
    // 12, bit depth at 17, channels at 21, sample rate at 32.
    const uint32_t configFrameLength = BE32(extradata + 12);
    const uint32_t configBits = extradata[17];
    const uint32_t configChannels = extradata[21];
    const uint32_t configRate = BE32(extradata + 32);
    if (configChannels >= 9) {
        LogInformation(L"ALAC: Unsupported channel configuration.", &report, "Open");
        return false;
    }
    // Bits are rounded up to whole bytes: 20 bits take 3, so a stereo frame takes 6. Zero bits or
    // channels give 0, which must be refused before the division below.
    const uint32_t bytesPerFrame = (configBits + 7) / 8 * configChannels;
    if (bytesPerFrame == 0) {
        LogInformation(L"ALAC: Malformed stream specifications.", &report, "Open");
        return false;
    }
    // Dividing the limit avoids the overflow a product could have with a huge frame length. 16-bit
    // stereo takes 4 bytes a frame, so up to 131072 / 4 = 32768 frames a packet pass.
    if (configFrameLength == 0 || configFrameLength > kMaxPacketOutput / bytesPerFrame) {
        LogInformation(L"ALAC: Malformed frame length.", &report, "Open");
        return false;
    }
    // The library is loaded by the first file that needs it.
    XStr why;
    if (!LoadLibAV(&why)) {
        XStr line(L"ALAC: ");
        line.Append(why.p);
        LogInformation(line.p, &report, "Open");
        return false;
    }
    const AVCodec* alac = gLibAV.avcodec_find_decoder(AV_CODEC_ID_ALAC);
    codec = alac ? gLibAV.avcodec_alloc_context3(alac) : nullptr;
    packet = gLibAV.av_packet_alloc();
    frame = gLibAV.av_frame_alloc();
    bool ok = codec && packet && frame;
    if (ok) {
        // The context frees its extradata itself, so the block must come from libavcodec's
        // allocator. Decoders may read past the end of the data, hence the zeroed padding.
        codec->extradata = static_cast<uint8_t*>(gLibAV.av_mallocz(36 + AV_INPUT_BUFFER_PADDING_SIZE));
        ok = codec->extradata != nullptr;
    }
    if (ok) {
        std::memcpy(codec->extradata, extradata, 36);
        codec->extradata_size = 36;
        ok = gLibAV.avcodec_open2(codec, alac, nullptr) == 0;
    }
    // What libavcodec took from the configuration must be what the checks
    // above were made on.
    if (ok)
        ok = codec->ch_layout.nb_channels == int(configChannels) &&
             (codec->sample_fmt == AV_SAMPLE_FMT_S16P || codec->sample_fmt == AV_SAMPLE_FMT_S32P);
    if (!ok) {
        Close();
        LogInformation(L"ALAC: ALAC decoder initialization failure.", &report, "Open");
        return false;
    }
    channels = configChannels;
    bits = configBits;
    // The cookie's rate wins; the one from the track's audio info is used only when the cookie has
    // 0.
    sampleRate = configRate ? configRate : info.sample_rate;
    frameLength = configFrameLength;
    nextSample = 0;
    sampleCount = info.sample_count;
    totalFrames = info.duration == ~uint64_t(0) ? 0 : info.duration;
    framesDelivered = 0;
    skip = 0;
    failedRun = 0;
    outBits = bits;
    outChannels = channels;
    outRate = sampleRate;
    outTotal = totalFrames;
    return true;
}

uint32_t clDecoder_ALAC::DecodeBlock(STDecodeBlock* block, PCMBuffer& buffer, bool ignoreErrors, XStrList& errors)
{
    if (!block || !codec)
        return 0;
    const uint32_t sampleBytes = (bits + 7) / 8;
    const uint32_t bytesPerFrame = sampleBytes * channels;
    if (bytesPerFrame == 0)
        return 0;
    buffer.used = 0;
    // Taken before any packet is decoded, so it is the time at which this block starts.
    block->PositionMsec = uint64_t(buffer.BytesToMs(int64_t(framesDelivered * bytesPerFrame)));
    if (buffer.capacity < kMaxPacketOutput) {
        LogError(L"Error passed audio buffer is too small.", &report, "DecodeBlock");
        return 0;
    }
    // With a capacity of 262144 bytes and packets of 4096 16-bit stereo frames (16384 bytes),
    // eight packets fill 131072 bytes and the loop stops, as the room left no longer exceeds the
    // limit.
    while (nextSample < sampleCount && buffer.capacity - buffer.used > kMaxPacketOutput) {
        // Advanced before the read, so a packet that fails is not tried again by the next round or
        // the next call.
        const uint32_t n = nextSample++;
        bool ok = input && input->ReadSample(track, n, packetBuffer);
        int got = 0;
        if (ok) {
            gLibAV.av_packet_unref(packet);
            packet->data = packetBuffer.ptr;
            packet->size = int(packetBuffer.dataLength);
            ok = gLibAV.avcodec_send_packet(codec, packet) == 0;
            // One packet gives one frame.
            if (ok) {
                const int r = gLibAV.avcodec_receive_frame(codec, frame);
                // The channel count guards the per-channel reads below, and the size limit guards
                // the writes, as the loop condition promised only that much room.
                ok = r == 0 && frame->nb_samples > 0 && frame->ch_layout.nb_channels == int(channels) &&
                     uint64_t(frame->nb_samples) * bytesPerFrame <= kMaxPacketOutput;
                got = ok ? frame->nb_samples : 0;
            }
            packet->data = nullptr;
            packet->size = 0;
        }
        if (!ok) {
            if (codec)
                gLibAV.avcodec_flush_buffers(codec);
            if (!ignoreErrors) {
                LogError(kCorrupt, &report, "DecodeBlock");
                return 0;
            }
            if (!errors.Find(kCorrupt))
                errors.Add(kCorrupt);
            // Only failures in a row count, since a good packet resets the count. At the limit the
            // position jumps to the end, which stops the loop and marks this block as the last.
            if (++failedRun >= kMaxFailedRun)
                nextSample = sampleCount;
            continue;
        }
        failedRun = 0;
        uint32_t first = 0;
        uint32_t out = uint32_t(got);
        // After a seek, a skip of 1000 in a packet of 4096 frames starts the copy at frame 1000
        // and keeps 3096. A skip as long as the packet or longer drops it whole and carries the
        // rest over.
        if (skip) {
            if (skip < out) {
                first = skip;
                out -= skip;
                skip = 0;
            } else {
                skip -= out;
                out = 0;
            }
        }
        uint8_t* dst = buffer.data + buffer.used;
        const bool planar16 = frame->format == AV_SAMPLE_FMT_S16P;
        for (uint32_t f = 0; f < out; ++f) {
            for (uint32_t c = 0; c < channels; ++c) {
                uint8_t* d = dst + (uint64_t(f) * channels + c) * sampleBytes;
                if (planar16) {
                    const int16_t v = reinterpret_cast<const int16_t*>(frame->extended_data[c])[first + f];
                    std::memcpy(d, &v, 2);
                    if (sampleBytes == 1)
                        d[0] = uint8_t((uint16_t(v) >> 8) ^ 0x80);
                } else {
                    // Left-aligned 32-bit samples: the top bytes are the sample.
                    const uint32_t v = uint32_t(reinterpret_cast<const int32_t*>(frame->extended_data[c])[first + f]);
                    // Lowest byte first: for 3-byte samples the shifts are 8, 16 and 24, so
                    // 0x12345600 is stored as 56 34 12.
                    for (uint32_t b = 0; b < sampleBytes; ++b)
                        d[b] = uint8_t(v >> (8 * (4 - sampleBytes + b)));
                }
            }
        }
        framesDelivered += out;
        buffer.used = std::min<uint32_t>(buffer.capacity, buffer.used + out * bytesPerFrame);
    }
    // The block points into the caller's buffer, so its data lasts only until that buffer is
    // filled again.
    block->Data = buffer.data;
    block->Size = buffer.used;
    const tWAVEFORMATEX* f = buffer.Format();
    block->bps = f ? f->nAvgBytesPerSec * 8 : 0;
    std::memset(&block->WFXEx, 0, sizeof block->WFXEx);
    std::memcpy(&block->WFXEx, buffer.Format(), std::min<size_t>(buffer.FormatSize(), sizeof block->WFXEx));
    block->BlockMsec = uint64_t(buffer.BytesToMs(buffer.used));
    block->EndOfStream = nextSample >= sampleCount ? 1 : 0;
    return 1;
}

void clDecoder_ALAC::SetPosition(uint64_t target)
{
    framesDelivered = std::min(totalFrames, target);
    skip = 0;
    failedRun = 0;
    if (!input || !input->model)
        return;
    try {
        uint64_t remainder = 0;
        // The packet holding the target is decoded from its start and the remainder dropped: with
        // packets of 4096 frames, target 10000 gives packet 2 and a skip of 1808.
        nextSample = input->model->time_to_sample(track, framesDelivered, remainder);
        skip = uint32_t(remainder);
    } catch (...) {
        // Past the last packet: nothing more to decode.
        nextSample = sampleCount;
    }
    if (codec)
        gLibAV.avcodec_flush_buffers(codec);
}

void clDecoder_ALAC::FillAudioProps(const XStr& versionText, NTag& props, NTag& tags)
{
    // Cleared here, so whatever a caller adds of its own must come after this call.
    props.Clear();
    auto add = [&](const wchar_t* name, const XStr& value, const wchar_t* prefix) {
        props.Add(name, value.p);
        if (prefix) {
            XStr line(prefix);
            line.Append(value.p);
            LogLine(line.p, &report);
        }
    };
    add(kPropEncoder, XStr(L"Apple Lossless (ALAC)"), L"\tEncoder: ");
    props.Add(kPropAudioQuality, L"Perfect (Lossless)");
    add(kPropSampleCount, FormatInteger(int64_t(totalFrames)), L"\tSample Count: ");
    if (!versionText.IsEmpty())
        add(kPropIDTag, versionText, L"\tID Tag: ");
    const XStr contains = ContainsText(tags, versionText.p);
    if (!contains.IsEmpty())
        add(kPropContains, contains, L"\tContains: ");
    props.Add(kPropGapless, L"Yes");
}
