// MP4 files of any content through the MP4 input and both track decoders
// as the M4A module opens them: every sample read holds exactly the bytes
// the sample tables point at, and the decoders hand out whole sample
// frames within their buffer, never more than the length they reported
// (for AAC, when the file's gapless data counts it: the length from the
// track's duration leaves the encoder's priming in, untrimmed), end, and
// leave the file as it was; an ALAC decoder sought into the audio gives
// the samples decoding from the start gave there.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codecs/frame/fuzz/CodecFuzzSupport.h"
#include "codecs/m4a/DecoderAACInMP4.h"
#include "codecs/m4a/DecoderALAC.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Up to 16 blocks; the sample frames delivered, at most `limit` of them.
template <class Decode>
std::string DecodeSome(PCMBuffer& buffer, uint64_t limit, Decode decode)
{
    std::string out;
    uint64_t frames = 0;
    for (int i = 0; i < 16; ++i) {
        STDecodeBlock block{};
        if (!decode(&block))
            break;
        const uint32_t align = block.WFXEx.Format.nBlockAlign;
        Check(align != 0 && block.Size % align == 0 && block.Size <= buffer.capacity);
        frames += block.Size / align;
        Check(frames <= limit);
        out.append(reinterpret_cast<const char*>(block.Data), block.Size);
        if (block.EndOfStream)
            break;
    }
    return out;
}

bool MakeBuffer(PCMBuffer& buffer, uint32_t channels, uint32_t rate, uint32_t bits)
{
    if (channels == 0 || channels > 64 || rate == 0 || bits == 0 || bits > 32)
        return false;
    WaveFormatDesc format;
    format.SetPCM(uint16_t(channels), rate, uint16_t(bits));
    const uint32_t align = format.Format()->nBlockAlign;
    return align && buffer.SetData(nullptr, 262144 / align * align, format, false, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& folder = codecfuzz::Folder("mp4_input");
    if (folder.empty())
        return 0;
    const std::string path = folder + "/input.m4a";
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const codecfuzz::RemovedAtEnd removed{path};
    if (!codecfuzz::WriteAll(path, data, size))
        return 0;
    {
        MP4InputFile in;
        const XStr wide(path.c_str(), true);
        if (in.Open(wide.p, nullptr, false)) {
            XMem sample;
            for (size_t t = 0; t < in.model->track_count() && t < 4; ++t) {
                const lib4pm::mp4track& track = in.model->track(t);
                for (uint64_t n = 0; n < track.sample_count && n < 64; ++n) {
                    if (!in.ReadSample(t, n, sample))
                        continue;
                    const uint64_t offset = lib4pm::sample_offset(track, n);
                    Check(sample.dataLength == lib4pm::sample_size(track, n));
                    // An empty sample holds no bytes, so it lies in the file
                    // wherever the tables place it, at the end or past it.
                    if (sample.dataLength == 0)
                        continue;
                    Check(offset <= size && sample.dataLength <= size - offset);
                    Check(bytes.compare(size_t(offset), size_t(sample.dataLength),
                                        reinterpret_cast<const char*>(sample.ptr), size_t(sample.dataLength)) == 0);
                }
            }
            XStrList errors;
            if (clDecoder_AACInMP4::HasAACTrack(&in)) {
                NTag tags;
                clDecoder_AACInMP4 aac;
                aac.ReadITunSMPB(&in, tags, nullptr);
                uint32_t channels = 0, rate = 0;
                uint64_t total = 0;
                PCMBuffer buffer;
                if (aac.SelectAACTrack() && aac.ReadAACAttributes(channels, rate, total, size) &&
                    MakeBuffer(buffer, channels, rate, 16)) {
                    const uint64_t limit = aac.gaplessLength != clDecoder_AACInMP4::kAll ? total : ~uint64_t(0);
                    DecodeSome(buffer, limit, [&](STDecodeBlock* b) { return aac.DecodeBlock(b, buffer, true, errors); });
                    aac.SetPosition(total / 2);
                    DecodeSome(buffer, limit == total ? total - total / 2 : limit,
                               [&](STDecodeBlock* b) { return aac.DecodeBlock(b, buffer, true, errors); });
                }
            }
            if (clDecoder_ALAC::IsALACTrack(&in)) {
                clDecoder_ALAC alac;
                uint32_t bits = 0, channels = 0, rate = 0;
                uint64_t total = 0;
                PCMBuffer buffer;
                if (alac.Open(&in, nullptr, bits, channels, rate, total) && MakeBuffer(buffer, channels, rate, bits)) {
                    const std::string first =
                        DecodeSome(buffer, total, [&](STDecodeBlock* b) { return alac.DecodeBlock(b, buffer, true, errors); });
                    alac.SetPosition(total / 2);
                    DecodeSome(buffer, total - total / 2,
                               [&](STDecodeBlock* b) { return alac.DecodeBlock(b, buffer, true, errors); });
                    // A second decoder sought to a frame of what the first
                    // decoded gives the samples the first gave from there.
                    const uint32_t align = buffer.Format()->nBlockAlign;
                    const uint64_t frames = align ? first.size() / align : 0;
                    clDecoder_ALAC sought;
                    uint32_t bits2 = 0, channels2 = 0, rate2 = 0;
                    uint64_t total2 = 0;
                    if (frames >= 2 && sought.Open(&in, nullptr, bits2, channels2, rate2, total2)) {
                        const uint64_t target = frames * (size ? data[size / 2] % 8 + 1 : 1) / 9;
                        sought.SetPosition(target);
                        const std::string rest = first.substr(size_t(target) * align);
                        const std::string after = DecodeSome(
                            buffer, total - target, [&](STDecodeBlock* b) { return sought.DecodeBlock(b, buffer, true, errors); });
                        Check(codecfuzz::SameStart(rest, after) && (rest.empty() || !after.empty()));
                    }
                }
            }
        }
    }
    Check(codecfuzz::ReadAll(path) == bytes);
    return 0;
}
