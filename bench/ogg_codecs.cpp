// The Ogg modules against the command-line tools users compare them with:
// three minutes of stereo Ogg Vorbis decoded to nothing (oggdec -o /dev/null
// and ffmpeg -f null), the same as Opus made from 44.1 kHz audio, once at the
// header's 44.1 kHz (our default; opusdec --rate 44100, and ffmpeg
// resampling with soxr at the precision of our converter) and once at 48 kHz
// (our option; plain opusdec and ffmpeg), and a comment rewrite of the Vorbis
// file (vorbiscomment and mutagen's save(), each followed by the flushes ours
// makes). Every side runs as a process of its own (ours is this program
// started with "--decode-ours" or "--write-ours"), so all pay start-up, which
// is measured on its own too. Each side runs three times, in a random order
// with the others; the medians of the wall time and of the CPU time of the
// processes are compared.
#include "bench/BenchCompare.h"
#include "base/settings/XRegistry.h"
#include "codecs/frame/CodecModules.h"
#include "codecs/opus/DecoderOpus.h"
#include "decode/host/SnDecoder.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using bench::RunTool;

std::string Self()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The settings our side reads: files of the benchmark's own, so that the
// user's settings change nothing; one of them asks the Opus module for 48 kHz.
constexpr const char* kSettingsVar = "VORODO_XREGISTRY_LOCATION";

struct Fixture {
    std::string dir, vorbis, opus, work, settings, settings48;
    bool ok = false;

    Fixture()
    {
        dir = std::filesystem::path(Self()).parent_path().string() + "/ogg-bench-fixtures";
        std::filesystem::create_directories(dir + "/work");
        vorbis = dir + "/song.ogg";
        opus = dir + "/song.opus";
        work = dir + "/work/song.ogg";
        settings = dir + "/settings-default";
        settings48 = dir + "/settings-48k";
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
        std::filesystem::remove(settings48);
        ok = RunTool({Self(), "--set-48k", settings48});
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

// CPU seconds of the children waited for so far (a child's own waited-for
// children included).
double ChildCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
        const double before = ChildCpuSeconds();
        state.ResumeTiming();
        const bool done = ready && Run(f);
        state.PauseTiming();
        cpu += ChildCpuSeconds() - before;
        state.ResumeTiming();
        if (!done) {
            state.SkipWithError("the run failed");
            return;
        }
    }
    // The processes' CPU time, in the unit of the wall time (ms).
    state.counters[bench::kChildCpuCounter] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

// ---- start-up alone ----

bool StartOurs(const Fixture&) { return RunTool({Self(), "--start-only"}); }
bool StartOggdec(const Fixture&) { return RunTool({"oggdec", "-V"}); }
bool StartOpusdec(const Fixture&) { return RunTool({"opusdec", "-V"}); }

// ---- decoding to nothing ----

bool DecodeOursVorbis(const Fixture& f) { return RunTool({Self(), "--decode-ours", f.settings, f.vorbis}); }
bool DecodeOursOpus(const Fixture& f) { return RunTool({Self(), "--decode-ours", f.settings, f.opus}); }
bool DecodeOursOpus48(const Fixture& f) { return RunTool({Self(), "--decode-ours", f.settings48, f.opus}); }
bool DecodeOggdec(const Fixture& f) { return RunTool({"oggdec", "-Q", "-o", "/dev/null", f.vorbis}); }
bool DecodeOpusdec(const Fixture& f)
{
    return RunTool({"sh", "-c", "opusdec --quiet \"$1\" - >/dev/null", "sh", f.opus});
}
bool DecodeOpusdec44(const Fixture& f)
{
    return RunTool({"sh", "-c", "opusdec --quiet --rate 44100 \"$1\" - >/dev/null", "sh", f.opus});
}
bool DecodeFfmpegVorbis(const Fixture& f)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", f.vorbis, "-f", "null", "-"});
}
bool DecodeFfmpegOpus(const Fixture& f)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", f.opus, "-f", "null", "-"});
}
// Our converter's stop band lies 170 dB down: soxr at 28 bits of precision
// is the nearest ffmpeg has.
bool DecodeFfmpegOpus44(const Fixture& f)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", f.opus, "-af",
                    "aresample=44100:resampler=soxr:precision=28", "-f", "null", "-"});
}

// ---- comment rewrite ----
// Ours writes a temporary beside the file, flushes it, renames it over the
// file and flushes the folder: the peers' writes are followed by the same
// two flushes.

bool WriteOurs(const Fixture& f) { return RunTool({Self(), "--write-ours", f.work}); }
bool WriteVorbiscomment(const Fixture& f)
{
    return RunTool({"sh", "-c", "vorbiscomment -a -t 'COMMENT=Rewritten' \"$1\" && sync \"$1\" \"${1%/*}\"", "sh",
                    f.work});
}
bool WriteMutagen(const Fixture& f)
{
    return RunTool({"/usr/bin/python3", "-c",
                    "import os, sys\nfrom mutagen.oggvorbis import OggVorbis\n"
                    "f = OggVorbis(sys.argv[1])\nf['comment'] = 'Rewritten'\nf.save()\n"
                    "for p in (sys.argv[1], os.path.dirname(sys.argv[1])):\n"
                    "    fd = os.open(p, os.O_RDONLY)\n    os.fsync(fd)\n    os.close(fd)\n",
                    f.work});
}

#define CZ_OGG_BENCH(name, ...)                                                                                    \
    BENCHMARK(Measure<__VA_ARGS__>)                                                                                \
        ->Name(name)                                                                                               \
        ->Unit(benchmark::kMillisecond)                                                                            \
        ->UseRealTime()                                                                                            \
        ->Iterations(1)                                                                                            \
        ->Repetitions(3)

CZ_OGG_BENCH("Start_Ours", StartOurs);
CZ_OGG_BENCH("Start_Oggdec", StartOggdec);
CZ_OGG_BENCH("Start_Opusdec", StartOpusdec);
CZ_OGG_BENCH("DecodeVorbis_Ours", DecodeOursVorbis);
CZ_OGG_BENCH("DecodeVorbis_Oggdec", DecodeOggdec);
CZ_OGG_BENCH("DecodeVorbis_Ffmpeg", DecodeFfmpegVorbis);
CZ_OGG_BENCH("DecodeOpus44_Ours", DecodeOursOpus);
CZ_OGG_BENCH("DecodeOpus44_Opusdec", DecodeOpusdec44);
CZ_OGG_BENCH("DecodeOpus44_Ffmpeg", DecodeFfmpegOpus44);
CZ_OGG_BENCH("DecodeOpus48_Ours", DecodeOursOpus48);
CZ_OGG_BENCH("DecodeOpus48_Opusdec", DecodeOpusdec);
CZ_OGG_BENCH("DecodeOpus48_Ffmpeg", DecodeFfmpegOpus);
CZ_OGG_BENCH("Rewrite_Ours", WriteOurs, ResetWork);
CZ_OGG_BENCH("Rewrite_Vorbiscomment", WriteVorbiscomment, ResetWork);
CZ_OGG_BENCH("Rewrite_Mutagen", WriteMutagen, ResetWork);

// Writes the setting that makes the Opus module decode at 48 kHz into the
// settings file at path.
int SetOpus48(const char* path)
{
    setenv(kSettingsVar, path, 1);
    return XRegistry::SetDWORD(1, kOpusDecode48K, L"HKCU", kCodecOptionsKey) ? 0 : 1;
}

// Our side of the decode: the file through the decoder host (16 bits, at
// the rate the settings ask for) into a buffer nothing writes out.
int DecodeDriver(const char* settings, const char* file)
{
    setenv(kSettingsVar, settings, 1);
    RegisterCodecModules();
    const XStr path(file, true);
    STNStdReport none{0, 0, 0};
    clSnDecoder host;
    if (!host.LoadFor(path.p, &none))
        return 3;
    STDecoderOpen r{};
    r.Path = path.p;
    r.Flags = kOpenDecode;
    if (!host.Open(&r))
        return 2;
    uint64_t total = 0;
    for (;;) {
        STDecodeBlock b{};
        if (!host.DecodeBlock(&b))
            return 1;
        total += b.Size;
        if (b.EndOfStream)
            break;
    }
    host.Close(nullptr);
    // Three minutes of stereo at 44.1 kHz or more; less is a decode that stopped early.
    return total >= uint64_t(179) * 44100 * 4 ? 0 : 1;
}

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
    return reporter.MedianTime(name, m.wall) && reporter.MedianCounter(name, bench::kChildCpuCounter, m.cpu) &&
           m.cpu > 0;
}

// Ratio lines of ours against each peer (its name, and the name of its
// start-up runs after "Start_" or null): runs per second by wall and by CPU
// time, and with lessStart the CPU time with each side's start-up taken off
// where the peer's start-up was measured (the small tools; ffmpeg loads as
// many libraries as ours, so its ratio with start-up is the fair one).
void PrintRatios(const bench::RatioReporter& reporter, const char* title, const std::string& group,
                 std::initializer_list<std::pair<const char*, const char*>> peers, bool lessStart,
                 const char* differs)
{
    std::printf("%s\n", title);
    Medians ours, oursStart;
    const bool haveOurs = MediansOf(reporter, group + "_Ours", ours);
    const bool haveStart = MediansOf(reporter, "Start_Ours", oursStart);
    for (const auto& [peer, startName] : peers) {
        Medians theirs, theirStart;
        const std::string peerName = group + "_" + peer;
        if (!haveOurs || !MediansOf(reporter, peerName, theirs)) {
            std::printf("  ours vs %-12s no ratio: a side did not run or failed\n", peer);
            continue;
        }
        std::printf("  ours vs %-12s ratio %5.2f wall (ours %5.0f ms, %s %5.0f ms), %5.2f CPU (ours %5.0f ms, %s %5.0f ms)\n",
                    peer, theirs.wall / ours.wall, ours.wall, peer, theirs.wall, theirs.cpu / ours.cpu, ours.cpu, peer,
                    theirs.cpu);
        if (lessStart && startName && haveStart && MediansOf(reporter, std::string("Start_") + startName, theirStart)) {
            const double a = ours.cpu - oursStart.cpu, b = theirs.cpu - theirStart.cpu;
            if (a > 0 && b > 0)
                std::printf("  %-20s ratio %5.2f CPU without the start-up of either side (ours %5.0f ms, %s %5.0f ms)\n",
                            "", b / a, a, peer, b);
        }
    }
    std::printf("  differs: %s\n", differs);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--start-only") == 0) {
        RegisterCodecModules();
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--set-48k") == 0)
        return SetOpus48(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--decode-ours") == 0)
        return DecodeDriver(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--write-ours") == 0)
        return WriteDriver(argv[2]);
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter, true);
    std::printf("\nRatios ours / peer in runs per second, medians of 3 (aims: the reference tools >= 0.9, ffmpeg "
                "and mutagen >= 1); CPU is the CPU time of the processes, which holds better on a loaded machine\n");
    Medians a;
    std::printf("Start-up alone (the program starts and ends):");
    for (const char* side : {"Ours", "Oggdec", "Opusdec"})
        if (MediansOf(reporter, std::string("Start_") + side, a))
            std::printf(" %s %.0f ms CPU (%.0f ms wall);", side, a.cpu, a.wall);
    std::printf("\n  differs: ours loads the shared libraries of every decoder module but libavformat and "
                "libavcodec (loaded by the first Monkey's Audio or ALAC open), about twenty; oggdec and opusdec "
                "load a few\n");
    PrintRatios(reporter, "Ogg Vorbis decoded to nothing, 16-bit:", "DecodeVorbis",
                {{"Oggdec", "Oggdec"}, {"Ffmpeg", nullptr}}, true,
                "ours and oggdec decode through libvorbis, ffmpeg through its own decoder; oggdec also writes the "
                "WAVE bytes to /dev/null");
    PrintRatios(reporter, "Opus (made from 44.1 kHz) decoded to nothing at 44.1 kHz, 16-bit:", "DecodeOpus44",
                {{"Opusdec", "Opusdec"}, {"Ffmpeg", nullptr}}, true,
                "the resampler: ours converts the 16-bit output of libopusfile in double precision with a 170 dB "
                "stop band; opusdec converts its float output with its built-in Speex resampler (fixed quality, "
                "far lower) and dithers to 16 bits; ffmpeg decodes with its own decoder and resamples with soxr "
                "at 28 bits");
    PrintRatios(reporter, "Opus decoded to nothing at 48 kHz, 16-bit:", "DecodeOpus48",
                {{"Opusdec", "Opusdec"}, {"Ffmpeg", nullptr}}, true,
                "ours takes libopusfile's 16-bit output; opusdec decodes to float and dithers to 16 bits and "
                "writes to /dev/null; ffmpeg decodes with its own decoder");
    PrintRatios(reporter, "One comment of an Ogg Vorbis file rewritten, flushed to disk:", "Rewrite",
                {{"Vorbiscomment", nullptr}, {"Mutagen", nullptr}}, false,
                "every side flushes the file and its folder; ours and vorbiscomment write a new file beside the old "
                "one and rename it over it (ours also takes the lock, keeps owner, mode and extended attributes, "
                "and checks the file first), mutagen rewrites the file in place; mutagen and vorbiscomment start a "
                "Python interpreter or a small program, ours loads the libraries of every decoder module but "
                "libavformat and libavcodec; ours and vorbiscomment check the three header packets as the decoder "
                "does, mutagen the first two; ours copies the audio pages in the kernel when the header keeps its "
                "page count");
    return 0;
}
