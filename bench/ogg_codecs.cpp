// The Ogg modules against the command-line tools users compare them with:
// three minutes of stereo Ogg Vorbis decoded to nothing (oggdec -o /dev/null
// and ffmpeg -f null), the same as Opus (opusdec to /dev/null and ffmpeg),
// and a comment rewrite of the Vorbis file (vorbiscomment -w and mutagen's
// save()). Every side runs as a process of its own (ours is this program
// started with "--decode-ours" or "--write-ours"), so all pay start-up.
// Prints the ratios of the runs per second.
#include "bench/BenchCompare.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using bench::RunTool;

std::string Self()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

struct Fixture {
    std::string dir, vorbis, opus, work;
    bool ok = false;

    Fixture()
    {
        dir = std::filesystem::path(Self()).parent_path().string() + "/ogg-bench-fixtures";
        std::filesystem::create_directories(dir + "/work");
        vorbis = dir + "/song.ogg";
        opus = dir + "/song.opus";
        work = dir + "/work/song.ogg";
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

// ---- decoding to nothing ----

bool DecodeOursVorbis(const Fixture& f) { return RunTool({Self(), "--decode-ours", f.vorbis}); }
bool DecodeOursOpus(const Fixture& f) { return RunTool({Self(), "--decode-ours", f.opus}); }
bool DecodeOggdec(const Fixture& f) { return RunTool({"oggdec", "-Q", "-o", "/dev/null", f.vorbis}); }
bool DecodeOpusdec(const Fixture& f)
{
    return RunTool({"sh", "-c", "opusdec --quiet \"$1\" - >/dev/null", "sh", f.opus});
}
bool DecodeFfmpegVorbis(const Fixture& f)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", f.vorbis, "-f", "null", "-"});
}
bool DecodeFfmpegOpus(const Fixture& f)
{
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", f.opus, "-f", "null", "-"});
}

template <bool (*Run)(const Fixture&)>
void Decode(benchmark::State& state)
{
    Fixture& f = Files();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    for (auto _ : state)
        if (!Run(f)) {
            state.SkipWithError("decoding failed");
            return;
        }
    state.SetItemsProcessed(state.iterations());
}

// ---- comment rewrite ----

bool WriteOurs(const Fixture& f) { return RunTool({Self(), "--write-ours", f.work}); }
bool WriteVorbiscomment(const Fixture& f)
{
    return RunTool({"sh", "-c", "vorbiscomment -a -t 'COMMENT=Rewritten' \"$1\" && sync \"$1\"", "sh", f.work});
}
bool WriteMutagen(const Fixture& f)
{
    return RunTool({"/usr/bin/python3", "-c",
                    "import os, sys\nfrom mutagen.oggvorbis import OggVorbis\n"
                    "f = OggVorbis(sys.argv[1])\nf['comment'] = 'Rewritten'\nf.save()\n"
                    "fd = os.open(sys.argv[1], os.O_RDONLY)\nos.fsync(fd)\nos.close(fd)\n",
                    f.work});
}

template <bool (*Write)(const Fixture&)>
void Rewrite(benchmark::State& state)
{
    Fixture& f = Files();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool reset = f.Reset();
        state.ResumeTiming();
        if (!reset || !Write(f)) {
            state.SkipWithError("the write failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

#define CZ_OGG_BENCH(fn, name, n) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(n)

CZ_OGG_BENCH(Decode<DecodeOursVorbis>, "DecodeVorbis_Ours", 3);
CZ_OGG_BENCH(Decode<DecodeOggdec>, "DecodeVorbis_Oggdec", 3);
CZ_OGG_BENCH(Decode<DecodeFfmpegVorbis>, "DecodeVorbis_Ffmpeg", 3);
CZ_OGG_BENCH(Decode<DecodeOursOpus>, "DecodeOpus_Ours", 3);
CZ_OGG_BENCH(Decode<DecodeOpusdec>, "DecodeOpus_Opusdec", 3);
CZ_OGG_BENCH(Decode<DecodeFfmpegOpus>, "DecodeOpus_Ffmpeg", 3);
CZ_OGG_BENCH(Rewrite<WriteOurs>, "Rewrite_Ours", 10);
CZ_OGG_BENCH(Rewrite<WriteVorbiscomment>, "Rewrite_Vorbiscomment", 10);
CZ_OGG_BENCH(Rewrite<WriteMutagen>, "Rewrite_Mutagen", 10);

// Our side of the decode: the file through the decoder host (16 bits, at
// the header's rate) into a buffer nothing writes out.
int DecodeDriver(const char* file)
{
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

void PrintRatios(bench::RatioReporter& reporter, const char* title, const char* ours,
                 std::initializer_list<const char*> peers)
{
    std::printf("%s\n", title);
    for (const char* peer : peers) {
        double a, b;
        if (reporter.ThroughputByPrefix(ours, a) && reporter.ThroughputByPrefix(peer, b))
            std::printf("  %-24s vs %-24s ratio %6.2f\n", ours, peer, a / b);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--decode-ours") == 0)
        return DecodeDriver(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--write-ours") == 0)
        return WriteDriver(argv[2]);
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nRatios ours / peer in runs per second (aims: the reference tools >= 0.9, ffmpeg and mutagen "
                ">= 1)\n");
    PrintRatios(reporter, "Ogg Vorbis decoded to nothing:", "DecodeVorbis_Ours",
                {"DecodeVorbis_Oggdec", "DecodeVorbis_Ffmpeg"});
    PrintRatios(reporter, "Opus decoded to nothing (ours resamples to the header's 44.1 kHz):",
                "DecodeOpus_Ours", {"DecodeOpus_Opusdec", "DecodeOpus_Ffmpeg"});
    PrintRatios(reporter, "One comment of an Ogg Vorbis file rewritten:", "Rewrite_Ours",
                {"Rewrite_Vorbiscomment", "Rewrite_Mutagen"});
    std::printf("Still different: ours writes a new file beside the old one and renames it, flushing the file "
                "and its folder; vorbiscomment does the same without the flushes (the run ends with a sync of "
                "the file); mutagen rewrites the file in place.\n");
    return 0;
}
