// The Ogg modules against the libraries users' tools are built on, every
// side in this process: three minutes of stereo Ogg Vorbis decoded to
// nothing (libvorbisfile, what oggdec runs, and libavcodec, what ffmpeg -f
// null runs), the same as Opus made from 44.1 kHz audio, once at the
// header's 44.1 kHz (our default; libopusfile and libavcodec each resampled
// by libsoxr at the precision nearest our converter's) and once at 48 kHz
// (our option; libopusfile and libavcodec as they are), and a comment
// rewrite of the Vorbis file (TagLib's Ogg::Vorbis::File and mutagen's
// save() through the embedded interpreter, each followed by the flushes ours
// makes). vorbiscomment is the one peer run as a process: it is a program
// only (vorbis-tools ships no library to call), so its row runs it against
// ours run as a process too ("--write-ours"), both paying start-up; every
// other process this program starts makes a fixture before any clock runs.
// Each side runs three times, in a
// random order with the others; the medians of the wall time and of the
// CPU time of the process (of the child processes for the process rows)
// are compared.
#include "bench/DecodeBench.h"
#include "bench/PythonPeer.h"
#include "base/settings/XRegistry.h"
#include "codecs/frame/CodecModules.h"
#include "codecs/opus/DecoderOpus.h"
#include "decode/host/SnDecoder.h"

#include <benchmark/benchmark.h>

#include <opusfile.h>
#include <soxr.h>
#include <sys/resource.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bench::RunTool;

std::string Self()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The settings our side reads: a file of the benchmark's own, so that the
// user's settings change nothing; the Opus rows set its 48 kHz option.
constexpr const char* kSettingsVar = "VORODO_XREGISTRY_LOCATION";

struct Fixture {
    std::string dir, vorbis, opus, work, settings;
    bool ok = false;

    Fixture()
    {
        dir = std::filesystem::path(Self()).parent_path().string() + "/ogg-bench-fixtures";
        std::filesystem::create_directories(dir + "/work");
        vorbis = dir + "/song.ogg";
        opus = dir + "/song.opus";
        work = dir + "/work/song.ogg";
        settings = dir + "/settings";
        if (!std::filesystem::exists(vorbis) || !std::filesystem::exists(opus)) {
            const std::string wav = dir + "/song.tmp.wav";
            if (!RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "aevalsrc=0.4*sin(2*PI*330*t)+0.05*random(0)|0.4*sin(2*PI*441*t)+0.05*random(1)"
                          ":s=44100:d=180",
                          "-c:a", "pcm_s16le", wav}) ||
                !RunTool({"oggenc", "-Q", "-t", "Song", "-a", "Band", "-l", "Record", wav, "-o", vorbis + ".tmp"}) ||
                !RunTool({"opusenc", "--quiet", "--title", "Song", wav, opus + ".tmp"}))
                return;
            std::filesystem::remove(wav);
            std::filesystem::rename(vorbis + ".tmp", vorbis);
            std::filesystem::rename(opus + ".tmp", opus);
        }
        std::filesystem::remove(settings);
        setenv(kSettingsVar, settings.c_str(), 1);
        ok = true;
    }

    bool Reset() const
    {
        std::error_code ec;
        std::filesystem::copy_file(vorbis, work, std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    }
};

Fixture& Files()
{
    static Fixture f;
    return f;
}

// One side of a comparison: a process (or a few) started per run, the
// fixture made ready before each (not timed).
using Side = bool (*)(const Fixture&);

bool Nothing(const Fixture&) { return true; }
bool ResetWork(const Fixture& f) { return f.Reset(); }

template <Side Run, Side Prepare = Nothing>
void Measure(benchmark::State& state)
{
    Fixture& f = Files();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool ready = Prepare(f);
        const double before = bench::ProcessorSeconds(RUSAGE_CHILDREN);
        state.ResumeTiming();
        const bool done = ready && Run(f);
        state.PauseTiming();
        cpu += bench::ProcessorSeconds(RUSAGE_CHILDREN) - before;
        state.ResumeTiming();
        if (!done) {
            state.SkipWithError("the run failed");
            return;
        }
    }
    // The processes' CPU time, in the unit of the wall time (ms).
    state.counters[bench::kChildCpuCounter] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

// ---- decoding to nothing, in this process ----

// Three minutes of stereo at 44.1 kHz or more, in 16-bit bytes; less is a
// decode that stopped early.
constexpr uint64_t kLeastBytes = uint64_t(179) * 44100 * 4;

// Our side: the file through the decoder host (16 bits, at the rate the
// setting asks for) into a buffer nothing writes out.
bool DecodeOurs(const std::string& file, bool at48k)
{
    if (!XRegistry::SetDWORD(at48k ? 1 : 0, kOpusDecode48K, L"HKCU", kCodecOptionsKey))
        return false;
    const bench::HostDecode d = bench::DecodeThroughHost(XStr(file.c_str(), true).p, file);
    return d.ok && d.closed && d.bytes >= kLeastBytes;
}
bool DecodeOursVorbis(const Fixture& f) { return DecodeOurs(f.vorbis, false); }
bool DecodeOursOpus44(const Fixture& f) { return DecodeOurs(f.opus, false); }
bool DecodeOursOpus48(const Fixture& f) { return DecodeOurs(f.opus, true); }

// Stereo 16-bit samples from 48 to 44.1 kHz, streamed as they come.
class Resampler
{
public:
    Resampler()
    {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        // Our converter's stop band lies 170 dB down: 28 bits of precision
        // (soxr's "very high quality") is the nearest soxr has.
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(48000, 44100, 2, &error, &io, &q, nullptr);
        if (error)
            soxr_ = nullptr;
    }
    ~Resampler() { soxr_delete(soxr_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Feeds `frames` frames (null at the end); the 16-bit bytes made.
    uint64_t Feed(const int16_t* in, size_t frames)
    {
        if (!soxr_)
            return 0;
        uint64_t bytes = 0;
        out_.resize(std::max<size_t>(frames, 4096) * 2 + 64);
        for (;;) {
            size_t used = 0, made = 0;
            if (soxr_process(soxr_, in, in ? frames : 0, &used, out_.data(), out_.size() / 2, &made))
                return bytes;
            bytes += made * 4;
            benchmark::DoNotOptimize(out_.data());
            if (in) {
                in += used * 2;
                frames -= used;
                if (!frames)
                    return bytes;
            } else if (!made) {
                return bytes;
            }
        }
    }

private:
    soxr_t soxr_ = nullptr;
    std::vector<int16_t> out_;
};

bool DecodeVorbisfile(const Fixture& f)
{
    OggVorbis_File vf;
    if (ov_fopen(f.vorbis.c_str(), &vf) != 0)
        return false;
    std::vector<char> out(1 << 16);
    uint64_t total = 0;
    int section = 0;
    long n;
    while ((n = ov_read(&vf, out.data(), int(out.size()), 0, 2, 1, &section)) > 0) {
        total += uint64_t(n);
        benchmark::DoNotOptimize(out.data());
    }
    ov_clear(&vf);
    return n == 0 && total >= kLeastBytes;
}

// libopusfile's 16-bit stereo output at 48 kHz, through the resampler when given.
bool DecodeOpusfile(const Fixture& f, Resampler* resampler)
{
    int error = 0;
    OggOpusFile* of = op_open_file(f.opus.c_str(), &error);
    if (!of)
        return false;
    std::vector<opus_int16> out(5760 * 2);
    uint64_t total = 0;
    int n;
    while ((n = op_read_stereo(of, out.data(), int(out.size()))) > 0) {
        total += resampler ? resampler->Feed(out.data(), size_t(n)) : uint64_t(n) * 4;
        benchmark::DoNotOptimize(out.data());
    }
    if (resampler)
        total += resampler->Feed(nullptr, 0);
    op_free(of);
    return n == 0 && total >= kLeastBytes;
}
bool DecodeOpusfile48(const Fixture& f) { return DecodeOpusfile(f, nullptr); }
bool DecodeOpusfile44(const Fixture& f)
{
    Resampler resampler;
    return DecodeOpusfile(f, &resampler);
}

// libavcodec's float output converted to 16 bits as ffmpeg does for the
// null muxer, through the resampler when given.
uint64_t DecodeLibavTo16(const std::string& file, Resampler* resampler)
{
    uint64_t resampled = 0;
    const uint64_t bytes = bench::DecodeWithLibav(file, [&](const AVFrame* frame, std::vector<uint8_t>& out) {
        const int n = frame->ch_layout.nb_channels, count = frame->nb_samples;
        const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
        out.resize(size_t(n) * size_t(count) * 2);
        int16_t* o = reinterpret_cast<int16_t*>(out.data());
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < n; ++c) {
                const float v = planar ? reinterpret_cast<const float*>(frame->extended_data[c])[i]
                                       : reinterpret_cast<const float*>(frame->extended_data[0])[i * n + c];
                *o++ = int16_t(std::lrintf(std::fmin(std::fmax(v * 32768.0f, -32768.0f), 32767.0f)));
            }
        if (resampler && n == 2)
            resampled += resampler->Feed(reinterpret_cast<const int16_t*>(out.data()), size_t(count));
    });
    if (resampler)
        return resampled + resampler->Feed(nullptr, 0);
    return bytes;
}
bool DecodeLibavVorbis(const Fixture& f) { return DecodeLibavTo16(f.vorbis, nullptr) >= kLeastBytes; }
bool DecodeLibavOpus48(const Fixture& f) { return DecodeLibavTo16(f.opus, nullptr) >= kLeastBytes; }
bool DecodeLibavOpus44(const Fixture& f)
{
    Resampler resampler;
    return DecodeLibavTo16(f.opus, &resampler) >= kLeastBytes;
}

// ---- comment rewrite ----
// Ours writes a temporary beside the file, flushes it, renames it over the
// file and flushes the folder: the peers' writes are followed by the same
// two flushes.

int WriteDriver(const char* file);

bool WriteOurs(const Fixture& f) { return WriteDriver(f.work.c_str()) == 0; }

bench::PythonPeer& Python()
{
    static bench::PythonPeer peer;
    static const bool loaded = peer.Load("import os\nfrom mutagen.oggvorbis import OggVorbis\n"
                                         "def write(path, comment):\n"
                                         "    f = OggVorbis(path)\n    f['comment'] = comment\n    f.save()\n"
                                         "    for p in (path, os.path.dirname(path)):\n"
                                         "        fd = os.open(p, os.O_RDONLY)\n        os.fsync(fd)\n"
                                         "        os.close(fd)\n");
    (void)loaded;
    return peer;
}
bool WriteMutagen(const Fixture& f) { return Python().Call("write", f.work, "Rewritten"); }

// TagLib's save() ends without a flush: the file and its folder are flushed
// after it, as mutagen's side does.
bool WriteTaglib(const Fixture& f)
{
    bool saved;
    {
        TagLib::Ogg::Vorbis::File file(f.work.c_str(), false);
        TagLib::Ogg::XiphComment* tag = file.isValid() ? file.tag() : nullptr;
        if (!tag)
            return false;
        tag->addField("COMMENT", TagLib::String("Rewritten", TagLib::String::UTF8), true);
        saved = file.save();
    }
    return saved && bench::FlushFile(f.work, false) &&
           bench::FlushFolder(f.work);
}

// vorbiscomment is a program only: both sides as processes.
bool WriteOursProcess(const Fixture& f) { return RunTool({Self(), "--write-ours", f.work}); }
bool WriteVorbiscomment(const Fixture& f)
{
    return RunTool({"sh", "-c", "vorbiscomment -a -t 'COMMENT=Rewritten' \"$1\" && sync \"$1\" \"${1%/*}\"", "sh",
                    f.work});
}

#define CZ_OGG_BENCH(name, ...)                                                                                    \
    BENCHMARK(Measure<__VA_ARGS__>)                                                                                \
        ->Name(name)                                                                                               \
        ->Unit(benchmark::kMillisecond)                                                                            \
        ->UseRealTime()                                                                                            \
        ->MeasureProcessCPUTime()                                                                                  \
        ->Iterations(1)                                                                                            \
        ->Repetitions(3)

CZ_OGG_BENCH("DecodeVorbis_Ours", DecodeOursVorbis);
CZ_OGG_BENCH("DecodeVorbis_Vorbisfile", DecodeVorbisfile);
CZ_OGG_BENCH("DecodeVorbis_Libavcodec", DecodeLibavVorbis);
CZ_OGG_BENCH("DecodeOpus44_Ours", DecodeOursOpus44);
CZ_OGG_BENCH("DecodeOpus44_OpusfileSoxr", DecodeOpusfile44);
CZ_OGG_BENCH("DecodeOpus44_LibavcodecSoxr", DecodeLibavOpus44);
CZ_OGG_BENCH("DecodeOpus48_Ours", DecodeOursOpus48);
CZ_OGG_BENCH("DecodeOpus48_Opusfile", DecodeOpusfile48);
CZ_OGG_BENCH("DecodeOpus48_Libavcodec", DecodeLibavOpus48);
CZ_OGG_BENCH("Rewrite_Ours", WriteOurs, ResetWork);
CZ_OGG_BENCH("Rewrite_Taglib", WriteTaglib, ResetWork);
CZ_OGG_BENCH("Rewrite_Mutagen", WriteMutagen, ResetWork);
CZ_OGG_BENCH("RewriteProcess_Ours", WriteOursProcess, ResetWork);
CZ_OGG_BENCH("RewriteProcess_Vorbiscomment", WriteVorbiscomment, ResetWork);

// Our side of the rewrite: one comment changed through the decoder host,
// as the tag-write queue writes it.
int WriteDriver(const char* file)
{
    RegisterCodecModules();
    NTag tags;
    tags.Add(L"Comment", L"Rewritten");
    XMem raw;
    if (!tags.ToRaw(raw))
        return 2;
    const XStr path(file, true);
    STNStdReport none{0, 0, 0};
    clSnDecoder host;
    if (!host.LoadFor(path.p, &none))
        return 3;
    STDecoderQuery q{};
    q.Text1 = path.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.dataLength);
    return host.Set(L"IDTags", &q) == 1 ? 0 : 1;
}

// The medians of a side, false when it did not run.
struct Medians {
    double wall = 0, cpu = 0;
};

bool MediansOf(const bench::RatioReporter& reporter, const std::string& name, Medians& m)
{
    if (!reporter.MedianTime(name, m.wall))
        return false;
    // The process rows count their children's CPU time, the others the
    // CPU time of this process (every thread of it).
    if (!reporter.MedianCounter(name, bench::kChildCpuCounter, m.cpu) || m.cpu <= 0)
        reporter.MedianTime(name, m.cpu, true);
    return m.cpu > 0;
}

// Ratio lines of ours (the run "<group>_Ours") against each peer: runs per
// second by wall and by CPU time.
void PrintRatios(const bench::RatioReporter& reporter, const char* title, const std::string& group,
                 std::initializer_list<const char*> peers, const char* differs)
{
    std::printf("%s\n", title);
    Medians ours;
    const bool haveOurs = MediansOf(reporter, group + "_Ours", ours);
    for (const char* peer : peers) {
        Medians theirs;
        if (!haveOurs || !MediansOf(reporter, group + "_" + peer, theirs)) {
            std::printf("  ours vs %-14s no ratio: a side did not run or failed\n", peer);
            continue;
        }
        std::printf("  ours vs %-14s ratio %5.2f wall (ours %5.0f ms, %s %5.0f ms), %5.2f CPU (ours %5.0f ms, %s %5.0f ms)\n",
                    peer, theirs.wall / ours.wall, ours.wall, peer, theirs.wall, theirs.cpu / ours.cpu, ours.cpu, peer,
                    theirs.cpu);
    }
    std::printf("  differs: %s\n", differs);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--write-ours") == 0)
        return WriteDriver(argv[2]);
    Files();
    RegisterCodecModules();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter, true);
    std::printf("\nRatios ours / peer in runs per second, medians of 3 (aims: the reference libraries >= 0.9, "
                "libavcodec and mutagen >= 1); CPU is the CPU time of the process (of the children for the process "
                "rows), which holds better on a loaded machine\n");
    PrintRatios(reporter, "Ogg Vorbis decoded to nothing, 16-bit, in this process:", "DecodeVorbis",
                {"Vorbisfile", "Libavcodec"},
                "ours and libvorbisfile decode through libvorbis (ours through the decoder host), libavcodec with its "
                "own decoder to float, converted to 16 bits here");
    PrintRatios(reporter, "Opus (made from 44.1 kHz) decoded to nothing at 44.1 kHz, 16-bit, in this process:",
                "DecodeOpus44", {"OpusfileSoxr", "LibavcodecSoxr"},
                "the resampler: ours converts the 16-bit output of libopusfile in double precision with a 170 dB "
                "stop band, the peers stream their 16-bit output through libsoxr at 28 bits of precision; "
                "libavcodec decodes with its own decoder to float, converted to 16 bits here");
    PrintRatios(reporter, "Opus decoded to nothing at 48 kHz, 16-bit, in this process:", "DecodeOpus48",
                {"Opusfile", "Libavcodec"},
                "ours takes libopusfile's 16-bit output through the decoder host; libopusfile as it is; libavcodec "
                "decodes with its own decoder to float, converted to 16 bits here");
    PrintRatios(reporter, "One comment of an Ogg Vorbis file rewritten, flushed to disk, in this process:", "Rewrite",
                {"Taglib", "Mutagen"},
                "all flush the file and its folder; ours writes a new file beside the old one and renames it over "
                "it (it also takes the lock, keeps owner, mode and extended attributes, and checks the three header "
                "packets as the decoder does), TagLib and mutagen rewrite the file in place and check the first two; "
                "ours copies the audio pages in the kernel when the header keeps its page "
                "count; mutagen runs in the embedded interpreter, loaded before the clock runs");
    PrintRatios(reporter, "The same rewrite, each side a process (vorbiscomment has no library):", "RewriteProcess",
                {"Vorbiscomment"},
                "both pay start-up: ours loads the libraries of every decoder module but libavformat and "
                "libavcodec, vorbiscomment a few; both write a new file and rename it over the old one and flush "
                "the file and its folder");
    return 0;
}
