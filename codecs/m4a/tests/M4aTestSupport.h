// Helpers of the AAC and ALAC decoder tests: the files ffmpeg, faad and
// mutagen make (once per build), reading them back, and decoding a whole
// track through the track decoders as the M4A module drives them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/m4a/DecoderAACInMP4.h"
#include "codecs/m4a/DecoderALAC.h"
#include "codecs/m4a/MP4InputFile.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "mp4/atoms/MP4AtomHandler.h"
#include "tags/tests/TagsTestSupport.h"

namespace m4atest {

using tagtest::Q;
using tagtest::ReadFile;
using tagtest::WriteFile;

// A tone per channel, so that channels put in the wrong place show.
inline std::string Tones(int channels)
{
    static const int kFrequencies[] = {440, 1234, 660, 97, 1800, 2500, 330, 3100};
    std::string e;
    for (int c = 0; c < channels; ++c)
        e += (c ? "|" : "") + std::string("0.4*sin(2*PI*") + std::to_string(kFrequencies[c]) + "*t)";
    return e;
}

struct AACSource {
    const char* name;
    int rate;
    int channels;
    const char* layout;
};

inline const std::vector<AACSource>& AACSources()
{
    static const std::vector<AACSource> sources = {
        {"mono8k", 8000, 1, "mono"},      {"mono22k", 22050, 1, "mono"}, {"st16k", 16000, 2, "stereo"},
        {"st44k", 44100, 2, "stereo"},    {"c30", 32000, 3, "3.0"},      {"s51", 48000, 6, "5.1"},
    };
    return sources;
}

// The source WAVE, its AAC-LC forms in MP4 and ADTS, faad's decode of both
// ("<file>.faad.wav") and ffmpeg's ("<file>.ff.raw", 16-bit); an ADTS file
// with ID3v2 in front and APEv2 and ID3v1 behind; a 10.88-second ADTS file;
// an MP4 file with the gapless item.
inline std::string AACDir()
{
    static const std::string dir = [] {
        std::string cmd = "set -e; ";
        for (const AACSource& s : AACSources()) {
            const std::string n = s.name;
            cmd += "ffmpeg -v error -y -f lavfi -i 'aevalsrc=" + Tones(s.channels) + ":s=" + std::to_string(s.rate) +
                   ":d=1.2:c=" + s.layout + "' -c:a pcm_s16le " + n + ".wav; ";
            cmd += "ffmpeg -v error -y -i " + n + ".wav -c:a aac -b:a " + std::to_string(24 * s.channels) + "k " + n +
                   ".m4a; ";
            cmd += "ffmpeg -v error -y -i " + n + ".wav -c:a aac -b:a " + std::to_string(24 * s.channels) +
                   "k -f adts " + n + ".aac; ";
            cmd += "faad -q -o " + n + ".m4a.faad.wav " + n + ".m4a; faad -q -o " + n + ".aac.faad.wav " + n +
                   ".aac; ";
            cmd += "ffmpeg -v error -y -i " + n + ".aac -f s16le " + n + ".aac.ff.raw; ";
        }
        cmd += "cp st44k.aac tagged.aac; " + std::string(tagtest::Python()) +
               " -c \"from mutagen.id3 import ID3, TIT2, TXXX; t = ID3(); "
               "t.add(TIT2(encoding=3, text='Front title')); t.add(TXXX(encoding=3, desc='pad', text='x' * 3000)); "
               "t.save('tagged.aac', v1=2)\n"
               "from mutagen.apev2 import APEv2; a = APEv2(); a['Artist'] = 'Back artist'; a.save('tagged.aac')\"; ";
        cmd += "ffmpeg -v error -y -f lavfi -i 'sine=f=440:r=8000:d=10.75' -c:a aac -b:a 16k long.aac; ";
        // Without noise substitution, whose noise no two decodes share, a
        // decode after a seek equals the same stretch of a whole decode.
        cmd += "ffmpeg -v error -y -i st44k.wav -c:a aac -b:a 96k -aac_pns 0 nopns.m4a; "
               "faad -q -o nopns.m4a.faad.wav nopns.m4a; ";
        cmd += "cp nopns.m4a gapless.m4a; " + std::string(tagtest::Python()) +
               " -c \"from mutagen.mp4 import MP4, MP4FreeForm; f = MP4('gapless.m4a'); "
               "f['----:com.apple.iTunes:iTunSMPB'] = [MP4FreeForm(b' 00000000 00000400 00000000 "
               "000000000000CEB8 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000')]; "
               "f.save()\"; ";
        cmd += "ffmpeg -v error -y -i st44k.wav -c:a aac -b:a 48k -movflags +faststart fast.m4a; ";
        return tagtest::SharedFixtureDir("aacfiles", cmd);
    }();
    return dir;
}

inline std::string AAC(const std::string& name)
{
    return AACDir() + "/" + name;
}

// The samples of a 16-bit WAVE file (the "data" chunk).
inline std::string WaveData(const std::string& path)
{
    const std::string w = ReadFile(path);
    size_t at = 12;
    while (at + 8 <= w.size()) {
        const uint32_t size = uint32_t(uint8_t(w[at + 4])) | uint32_t(uint8_t(w[at + 5])) << 8 |
                              uint32_t(uint8_t(w[at + 6])) << 16 | uint32_t(uint8_t(w[at + 7])) << 24;
        if (w.compare(at, 4, "data") == 0)
            return w.substr(at + 8, std::min<size_t>(size, w.size() - at - 8));
        at += 8 + size + (size & 1);
    }
    return {};
}

// Every other 16-bit sample: the left channel of a stereo decode.
inline std::string LeftOf(const std::string& stereo)
{
    std::string out;
    for (size_t i = 0; i + 4 <= stereo.size(); i += 4)
        out.append(stereo, i, 2);
    return out;
}

// The tags the module reads from the file's "udta" (the gapless item among them).
inline NTag TagsOf(MP4InputFile& in)
{
    NTag out;
    if (!in.adapter || in.input.isURL)
        return out;
    const std::vector<uint8_t> udta = lib4pm::extract_udta(*in.adapter, true);
    MP4TagReader reader;
    ReadMP4Tags(reader, udta.data(), udta.size(), nullptr, 0);
    out.CopyFrom(reader.tags);
    return out;
}

struct TrackRun {
    bool opened = false;
    bool failed = false;
    uint32_t channels = 0, rate = 0, bits = 16;
    uint64_t total = 0;
    std::string pcm;
    std::vector<uint64_t> positions;
};

// Opens the AAC track of a file and decodes it to the end (after a seek
// when asked), bits wide, with the decode buffer of the module.
inline TrackRun DecodeAACTrack(const std::string& path, uint32_t bits = 16, int64_t seek = -1,
                               const STNStdReport* report = nullptr, bool ignoreErrors = false,
                               XStrList* errors = nullptr)
{
    TrackRun r;
    MP4InputFile in;
    const XStr wpath(path.c_str(), true);
    if (!in.Open(wpath.p, report, false))
        return r;
    NTag tags = TagsOf(in);
    clDecoder_AACInMP4 aac;
    aac.ReadITunSMPB(&in, tags, report);
    if (!aac.SelectAACTrack())
        return r;
    bool unknown = false;
    if (!aac.ReadAACAttributes(r.channels, r.rate, r.total, uint64_t(in.input.Size(&unknown))))
        return r;
    r.opened = true;
    r.bits = bits;
    WaveFormatDesc format;
    format.SetPCM(uint16_t(r.channels), r.rate, uint16_t(bits));
    PCMBuffer buffer;
    buffer.SetData(nullptr, 262144 / format.Format()->nBlockAlign * format.Format()->nBlockAlign, format, false,
                   false);
    if (seek >= 0)
        aac.SetPosition(uint64_t(seek));
    XStrList none;
    for (int guard = 0; guard < 100000; ++guard) {
        STDecodeBlock b{};
        if (!aac.DecodeBlock(&b, buffer, ignoreErrors, errors ? *errors : none)) {
            r.failed = true;
            break;
        }
        r.pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
        r.positions.push_back(b.PositionMsec);
        if (b.EndOfStream)
            break;
    }
    return r;
}

} // namespace m4atest
