// A FLAC tag write that grows a picture past the file's padding (so the
// whole file is rewritten): our FLAC module through the decoder host against
// metaflac --import-picture-from and mutagen's save(). mutagen has no C
// library, so every side runs as a process of its own: ours is this program
// started with "--write-ours". Every side makes the file durable (ours
// flushes the file and its folder, the peers' runs end with an fsync of the
// file). Prints the ratios of the writes per second and what still differs.
#include "bench/BenchCompare.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bench::RunTool;

std::string Self()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

struct Fixture {
    std::string dir, original, picture, work;
    bool ok = false;

    // Three minutes of CD audio with a few comments and flac's padding, and
    // a cover of a few hundred kilobytes.
    Fixture()
    {
        dir = std::filesystem::path(Self()).parent_path().string() + "/flac-bench-fixtures";
        std::filesystem::create_directories(dir);
        original = dir + "/song.flac";
        picture = dir + "/cover.jpg";
        work = dir + "/work/song.flac";
        std::filesystem::create_directories(dir + "/work");
        if (!std::filesystem::exists(picture) &&
            !RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1400x1400",
                      "-frames:v", "1", "-q:v", "2", picture}))
            return;
        if (!std::filesystem::exists(original)) {
            const std::string wav = dir + "/song.tmp.wav";
            if (!RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "aevalsrc=0.4*sin(2*PI*330*t)+0.05*random(0)|0.4*sin(2*PI*441*t)+0.05*random(1)"
                          ":s=44100:d=180",
                          "-c:a", "pcm_s16le", wav}) ||
                !RunTool({"flac", "-s", "-f", "-T", "TITLE=Song", "-T", "ARTIST=Band", "-T", "ALBUM=Record",
                          "-T", "TRACKNUMBER=3", wav, "-o", original + ".tmp"}))
                return;
            std::filesystem::remove(wav);
            std::filesystem::rename(original + ".tmp", original);
        }
        ok = true;
    }

    bool Reset() const
    {
        std::error_code ec;
        std::filesystem::copy_file(original, work, std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    }
};

Fixture& File()
{
    static Fixture f;
    return f;
}

// What one side runs on the work file.
bool WriteOurs(const Fixture& f)
{
    return RunTool({Self(), "--write-ours", f.work, f.picture});
}

bool WriteMetaflac(const Fixture& f)
{
    return RunTool({"sh", "-c", "metaflac --import-picture-from=\"$1\" \"$2\" && sync \"$2\"", "sh", f.picture, f.work});
}

bool WriteMutagen(const Fixture& f)
{
    return RunTool({"/usr/bin/python3", "-c",
                    "import os, sys\nfrom mutagen.flac import FLAC, Picture\n"
                    "f = FLAC(sys.argv[1])\np = Picture()\np.type = 3\np.mime = 'image/jpeg'\n"
                    "p.data = open(sys.argv[2], 'rb').read()\nf.add_picture(p)\nf.save()\n"
                    "fd = os.open(sys.argv[1], os.O_RDONLY)\nos.fsync(fd)\nos.close(fd)\n",
                    f.work, f.picture});
}

template <bool (*Write)(const Fixture&)>
void GrowPicture(benchmark::State& state)
{
    Fixture& f = File();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    const int64_t size = int64_t(std::filesystem::file_size(f.original));
    for (auto _ : state) {
        state.PauseTiming();
        const bool reset = f.Reset();
        state.ResumeTiming();
        if (!reset || !Write(f)) {
            state.SkipWithError("the write failed");
            return;
        }
        state.PauseTiming();
        // The picture must be in the file, or the write did not happen.
        const uint64_t grown = std::filesystem::file_size(f.work);
        state.ResumeTiming();
        if (grown < uint64_t(size) + std::filesystem::file_size(f.picture)) {
            state.SkipWithError("the picture is not in the file");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

BENCHMARK(GrowPicture<WriteOurs>)->Name("GrowPicture_Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(GrowPicture<WriteMetaflac>)
    ->Name("GrowPicture_Metaflac")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(GrowPicture<WriteMutagen>)
    ->Name("GrowPicture_Mutagen")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The driver of our side: the picture written as the front cover through
// the decoder host, as the tag-write queue writes it.
int WriteDriver(const char* file, const char* picture)
{
    RegisterCodecModules();
    std::ifstream in(picture, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    NTag tags;
    tags.AddBytes(L"_albumart_1_Front Album Cover", bytes.data(), int64_t(bytes.size()));
    XMem raw;
    if (bytes.empty() || !tags.ToRaw(raw))
        return 2;
    const XStr path(file, true);
    STNStdReport none{0, 0, 0};
    clSnDecoder host;
    if (!host.LoadFor(path.p, &none))
        return 3;
    STDecoderQuery q{};
    q.Text1 = path.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.size);
    return host.Set(L"IDTags", &q) == 1 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--write-ours") == 0)
        return WriteDriver(argv[2], argv[3]);
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nA FLAC tag write that grows a picture past the padding, ratio ours / peer in writes per second "
                "(aim: mutagen >= 1)\n");
    for (const char* peer : {"Metaflac", "Mutagen"}) {
        double ours, other;
        if (reporter.ThroughputByPrefix("GrowPicture_Ours", ours) &&
            reporter.ThroughputByPrefix(std::string("GrowPicture_") + peer, other))
            std::printf("GrowPicture vs %-8s ratio %8.2f\n", peer, ours / other);
    }
    std::printf("Still different: ours writes a new file beside the old one and renames it (flushing the file and "
                "its folder), metaflac does the same without the folder flush, mutagen moves the audio inside the "
                "file; ours also reads the file's tags first to keep the fields it was not given.\n");
    return 0;
}
