// Helpers of the MP3 module's tests: the files lame, ffmpeg and the tag
// tools make (once per build), mpg123's own decode of each, crafted MPEG
// frames, and the module's settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/settings/XRegistry.h"
#include "codecs/flac/tests/FLACTestSupport.h"
#include "codecs/mp3/DecoderMP3.h"
#include "tags/tests/TagsTestSupport.h"

namespace mp3test {

using flactest::Decode;
using flactest::DecodeRun;
using flactest::Request;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::Shell;
using tagtest::WriteFile;

inline void SetCodecOption(const wchar_t* name, uint32_t value)
{
    ASSERT_TRUE(XRegistry::SetDWORD(value, name, L"HKCU", kCodecOptionsKey));
}

inline void SetTaggingOption(const wchar_t* name, uint32_t value)
{
    ASSERT_TRUE(XRegistry::SetDWORD(value, name, L"HKCU", kCodecTaggingKey));
}

// A decode through the host as the program does it, for an MP3 path.
inline Request Mp3Request(uint32_t flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties)
{
    Request rq;
    rq.flags = flags;
    rq.key = L"abc.mp3";
    return rq;
}

// The encoded files, each with mpg123's decode beside it ("<name>.s16", what
// `mpg123 -s` writes: 16-bit samples, gapless).
struct EncodedFile {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    bool gapless;       // an Info / Xing header with a LAME tag
};

inline const std::vector<EncodedFile>& EncodedFiles()
{
    static const std::vector<EncodedFile> files = {
        {"cbr.mp3", 44100, 2, true},        {"vbr.mp3", 44100, 2, true},    {"abr.mp3", 32000, 2, true},
        {"mpeg2.mp3", 16000, 2, true},      {"mpeg25.mp3", 8000, 2, true},  {"mpeg25-low.mp3", 8000, 1, false},
        {"vbr-noxing.mp3", 44100, 2, false}, {"layer2.mp2", 44100, 2, false},
        // Free format, below and above the highest rate a header names.
        {"free199.mp3", 44100, 2, true},    {"free-mpeg2.mp3", 16000, 2, true}, {"free-mpeg25.mp3", 8000, 2, true},
        {"free400.mp3", 44100, 2, true},
    };
    return files;
}

// The folder of the encoded files (made once for every test process of the
// build; read only).
inline std::string EncodedDir()
{
    static const std::string dir = tagtest::SharedFixtureDir(
        "mp3files",
        "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)+0.05*random(0)|0.4*sin(2*PI*1234*t):"
        "s=44100:d=3' -c:a pcm_s16le src.wav && "
        "lame --quiet --cbr -b 128 src.wav cbr.mp3 && lame --quiet -V 2 src.wav vbr.mp3 && "
        "lame --quiet --abr 96 src.wav abr.mp3 && lame --quiet --resample 16 src.wav mpeg2.mp3 && "
        "lame --quiet --resample 8 src.wav mpeg25.mp3 && lame --quiet -m m -b 16 --resample 8 src.wav "
        "mpeg25-low.mp3 && lame --quiet -t -V 2 src.wav vbr-noxing.mp3 && "
        "ffmpeg -v error -y -i src.wav -c:a mp2 -b:a 192k layer2.mp2 && "
        "lame --quiet --freeformat -b 199 src.wav free199.mp3 && "
        "lame --quiet --freeformat -b 40 --resample 16 src.wav free-mpeg2.mp3 && "
        "lame --quiet --freeformat -b 20 --resample 8 src.wav free-mpeg25.mp3 && "
        "lame --quiet --freeformat -b 400 src.wav free400.mp3 && "
        "ffmpeg -v error -y -i src.wav -t 1 short.wav && lame --quiet --cbr -b 128 short.wav short.mp3 && "
        "for f in *.mp3 *.mp2; do mpg123 -q -s \"$f\" > \"$f.s16\" || exit 1; done");
    return dir;
}

inline std::string Encoded(const std::string& name)
{
    return EncodedDir() + "/" + name;
}

inline uint32_t BE32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

inline void PutBE32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// A silent MPEG 1 Layer III frame of 128 kbps at 44100 Hz, stereo, without
// padding (417 bytes): all side information zero, so it decodes to silence.
inline std::string SilentFrame(bool padded = false)
{
    std::string f(padded ? 418 : 417, '\0');
    f[0] = char(0xFF);
    f[1] = char(0xFB);
    f[2] = char(padded ? 0x92 : 0x90);
    f[3] = char(0x00);
    return f;
}

// An Info frame (a silent frame with the Info header at byte 36) counting
// `frames` frames, with a LAME tag of that delay, padding, preset and gains
// (tenths of dB, the sign in bit 1 of the first byte).
inline std::string InfoFrame(uint32_t frames, uint32_t delay, uint32_t padding, bool vbr = false,
                             uint32_t preset = 0, int radioTenths = 0, int audiophileTenths = 0)
{
    std::string f = SilentFrame();
    std::memcpy(&f[36], vbr ? "Xing" : "Info", 4);
    PutBE32(f, 40, 0x0F);          // frames, bytes, table of contents, quality
    PutBE32(f, 44, frames);
    PutBE32(f, 48, 417 * (frames + 1));
    for (int i = 0; i < 100; ++i)
        f[52 + size_t(i)] = char(i * 255 / 100);
    PutBE32(f, 152, 57);           // quality
    std::memcpy(&f[156], "LAME3.100", 9);
    auto gain = [](int tenths, int name) {
        const uint32_t v = uint32_t(std::abs(tenths));
        const uint32_t field = uint32_t(name) << 13 | (tenths < 0 ? 1u << 9 : 0u) | v;
        return std::string{char(field >> 8), char(field & 0xFF)};
    };
    const std::string radio = gain(radioTenths, 1), audiophile = gain(audiophileTenths, 2);
    f[156 + 15] = radio[0];
    f[156 + 16] = radio[1];
    f[156 + 17] = audiophile[0];
    f[156 + 18] = audiophile[1];
    f[156 + 21] = char(delay >> 4);
    f[156 + 22] = char((delay & 15) << 4 | padding >> 8);
    f[156 + 23] = char(padding & 0xFF);
    f[156 + 26] = char(preset >> 8 & 7);
    f[156 + 27] = char(preset & 0xFF);
    return f;
}

// A file of silent frames after an optional first frame.
inline std::string SilentStream(const std::string& first, int frames)
{
    std::string s = first;
    for (int i = 0; i < frames; ++i)
        s += SilentFrame(i % 3 == 2);
    return s;
}

} // namespace mp3test
