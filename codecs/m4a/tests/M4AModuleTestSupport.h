// Helpers of the M4A module's tests: the files made once per build by
// ffmpeg, mutagen and AtomicParsley, what those tools read back, and
// stand-ins for the decoders the module hands its decoding to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/m4a/DecoderM4A.h"
#include "tags/tests/TagsTestSupport.h"

namespace m4atest {

using tagtest::Q;
using tagtest::Shell;

// last.m4a ("moov" after the media), first.m4a ("moov" first, no room),
// mutagen.m4a (items of every kind mutagen writes, a gapless item and an
// item the tag model does not know), ap.m4a (AtomicParsley's items),
// alac.m4a (Apple Lossless) and both.m4a (an ALAC track, then an AAC track).
inline std::string Fixtures()
{
    static std::string dir;
    if (!dir.empty())
        return dir;
    const std::string sine = "ffmpeg -v error -f lavfi -i sine=f=440:d=2 -ac 2 -c:a aac -b:a 64k -metadata title=Tool ";
    const std::string mutagen =
        std::string(tagtest::Python()) +
        " -c \"import sys\n"
        "from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm\n"
        "f = MP4(sys.argv[1])\n"
        "f['\\xa9nam'] = ['Mutagen Title']\n"
        "f['\\xa9ART'] = ['Ann', 'Bob']\n"
        "f['\\xa9alb'] = ['Album']\n"
        "f['trkn'] = [(3, 12)]\n"
        "f['pcst'] = True\n"
        "f['covr'] = [MP4Cover(open('cover.png', 'rb').read(), MP4Cover.FORMAT_PNG)]\n"
        "f['----:com.apple.iTunes:MOOD'] = [MP4FreeForm(b'calm')]\n"
        "f['----:com.apple.iTunes:iTunSMPB'] = [MP4FreeForm(b' 00000000 00000840 000001C0 0000000000015888')]\n"
        "f.save()\" mutagen.m4a";
    dir = tagtest::SharedFixtureDir(
        "m4amodule", "ffmpeg -v error -f lavfi -i color=red:s=16x16 -frames:v 1 cover.png && " + sine +
                         "last.m4a && " + sine + "-movflags +faststart first.m4a && cp last.m4a mutagen.m4a && " +
                         mutagen + " && cp last.m4a ap.m4a && AtomicParsley ap.m4a --title 'AP Title' --artist Ann "
                                   "--genre Jazz --tracknum 3/12 --disk 1/2 --grouping Set --overWrite >/dev/null && "
                                   "ffmpeg -v error -f lavfi -i sine=f=660:d=1 -ac 2 -c:a alac alac.m4a && "
                                   "ffmpeg -v error -i alac.m4a -i last.m4a -map 0:a -map 1:a -c copy both.m4a");
    return dir;
}

// One item as mutagen reads it ("" when missing); lists joined by "|".
inline std::string Mutagen(const std::string& file, const std::string& key)
{
    std::string out = tagtest::Shell(std::string(tagtest::Python()) +
                                     " -c \"import sys, mutagen.mp4\n"
                                     "t = mutagen.mp4.MP4(sys.argv[1]).tags or {}\n"
                                     "v = t.get(sys.argv[2], [])\n"
                                     "v = v if isinstance(v, list) else [v]\n"
                                     "sys.stdout.write('|'.join(bytes(x).decode() if isinstance(x, bytes) else "
                                     "str(x) for x in v))\" " +
                                     Q(file) + " " + Q(key));
    return out;
}

// The keys mutagen sees, sorted and joined by " ".
inline std::string MutagenKeys(const std::string& file)
{
    return tagtest::Shell(std::string(tagtest::Python()) +
                          " -c \"import sys, mutagen.mp4\n"
                          "t = mutagen.mp4.MP4(sys.argv[1]).tags or {}\n"
                          "sys.stdout.write(' '.join(sorted(t.keys())))\" " +
                          Q(file));
}

inline std::string AtomicParsleyTitle(const std::string& file)
{
    const std::string out = tagtest::Shell("AtomicParsley " + Q(file) + " -t");
    const std::string mark = "nam\" contains: ";
    const size_t at = out.find(mark);
    if (at == std::string::npos)
        return "";
    const size_t end = out.find('\n', at);
    return out.substr(at + mark.size(), end - at - mark.size());
}

inline std::string FfprobeTitle(const std::string& file)
{
    std::string out = tagtest::Shell("ffprobe -v error -show_entries format_tags=title -of default=nw=1:nk=1 " + Q(file));
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// ffmpeg's decoding of every sample: its MD5 line and what it complained of.
struct Decoded {
    std::string md5, errors;
};
inline Decoded FfmpegDecode(const std::string& file)
{
    Decoded d;
    const std::string out = tagtest::Capture("(ffmpeg -nostdin -v error -i " + Q(file) + " -map 0:a -f md5 - 2>" +
                                             Q(file + ".err") + ")");
    d.md5 = out;
    while (!d.md5.empty() && d.md5.back() == '\n')
        d.md5.pop_back();
    d.errors = cztest::ReadFile(file + ".err");
    unlink((file + ".err").c_str());
    return d;
}

// MD5 of the PCM our module decodes ("MD5=" and hex, as ffmpeg prints it).
inline std::string ModuleMd5(const std::string& file, const STNStdReport* report = nullptr)
{
    codectest::Request rq;
    rq.key = L"abc.m4a";
    const codectest::DecodeRun run = codectest::HostDecode(file, rq, report);
    if (!run.opened || run.failed || !run.ended)
        return "not decoded";
    return "MD5=" + codectest::Md5Hex(run.pcm);
}

// The tags an open through the host with the tags flag hands out.
inline NTag HostTags(const std::string& file)
{
    codectest::Request rq;
    rq.flags = kOpenTags;
    rq.decode = false;
    rq.key = L"abc.m4a";
    return codectest::HostDecode(file, rq).tags;
}

// Stand-ins for the decoders: calls counted, a fixed format.
struct FakeCalls {
    int rawOpen = 0, rawSet = 0, rawClose = 0, rawDecode = 0, rawSeek = 0, rawDelete = 0;
    int trackOpen = 0, trackDecode = 0;
};
inline FakeCalls& Calls()
{
    static FakeCalls calls;
    return calls;
}

class FakeRawAAC : public clDecoderInstance
{
public:
    using clDecoderInstance::clDecoderInstance;
    uint32_t Open(STDecoderOpen*) override { return ++Calls().rawOpen, 1; }
    uint32_t Set(const wchar_t*, STDecoderQuery*) override { return ++Calls().rawSet, 7; }
    uint32_t Close(void*) override { return ++Calls().rawClose, 1; }
    uint32_t DecodeBlock(STDecodeBlock* b) override
    {
        ++Calls().rawDecode;
        b->EndOfStream = 1;
        return 1;
    }
    uint32_t SetPosition(uint64_t) override { return ++Calls().rawSeek, 1; }
    uint32_t DeleteATag(const wchar_t*, const wchar_t*) override { return ++Calls().rawDelete, 1; }
};

class FakeTrack : public clM4ATrackDecoder
{
public:
    bool Open(const wchar_t*, uint32_t, NTag&, Format& f) override
    {
        ++Calls().trackOpen;
        f.channels = 2;
        f.sampleRate = 44100;
        f.totalFrames = 88200;
        f.bitsPerSecond = 64000;
        return true;
    }
    void FillAudioProps(const XStr&, NTag& p, NTag&) override { p.Add(L"Encoder", L"Fake"); }
    uint32_t DecodeBlock(STDecodeBlock* b, PCMBuffer&, bool, XStrList&) override
    {
        ++Calls().trackDecode;
        b->EndOfStream = 1;
        return 1;
    }
    bool SetPosition(uint64_t) override { return true; }
    void Close() override {}
};

// The fakes registered for one scope.
struct FakeDecoders {
    STM4ADecoders before = M4ADecoders();
    FakeDecoders()
    {
        Calls() = {};
        STM4ADecoders d;
        d.isRawAAC = [](const wchar_t* path) { return M4AHasAACExtension(path); };
        d.newRawAAC = [](const STNStdReport* r) -> std::unique_ptr<clDecoderInstance> {
            return std::make_unique<FakeRawAAC>(r);
        };
        d.newTrack = [](const STNStdReport*) -> std::unique_ptr<clM4ATrackDecoder> {
            return std::make_unique<FakeTrack>();
        };
        SetM4ADecoders(d);
    }
    ~FakeDecoders() { SetM4ADecoders(before); }
};

} // namespace m4atest
