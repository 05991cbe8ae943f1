// Opening MP4 files with everything loaded, as every library scan does: a
// corpus of M4A files (AAC and ALAC, tagged, some with cover art) and a
// 10-hour M4B audiobook with chapters, against TagLib's MP4 reader and
// libavformat (what ffprobe runs) in the same process.  Prints the ratios of the times per open.
#include "base/process/ChildProcess.h"
#include "bench/BenchCompare.h"
#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"

#include <benchmark/benchmark.h>
#include <taglib/audioproperties.h>
#include <taglib/mp4file.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bench::RunTool;

// Everything happens in the constructor, which returns at the first step that fails. ok is set
// only after the last one, so the corpus may be partly filled while ok is still false; test ok
// before using the paths or sizes.
struct Fixtures {
    std::vector<std::string> corpus;
    std::string audiobook;
    uint64_t corpus_bytes = 0;
    uint64_t audiobook_bytes = 0;
    bool ok = false;

    // Made once and kept beside the benchmark program.
    Fixtures()
    {
        // /proc/self/exe is the running program's own path on Linux, so the folder does not depend
        // on the directory the benchmark is started from.
        std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/mp4-bench-fixtures";
        std::filesystem::create_directories(dir);
        const std::string sine = "sine=frequency=330:duration=60:sample_rate=44100";
        // Makes one file through ffmpeg unless its final name already exists. A file is kept by
        // name alone, so after changing the arguments of a fixture its old copy must be deleted by
        // hand for the change to take effect.
        auto make = [&](const std::string& name, std::vector<std::string> args) {
            std::string path = dir + "/" + name;
            if (std::filesystem::exists(path))
                return true;
            std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
            cmd.insert(cmd.end(), args.begin(), args.end());
            // ffmpeg writes under a temporary name and the rename follows only a successful run,
            // so an interrupted run never leaves a partial file that the check above would accept.
            // The suffix is the same for the cover, which is why that call names its output format
            // with -f.
            cmd.push_back(path + ".tmp.m4a");
            if (!RunTool(cmd))
                return false;
            std::filesystem::rename(path + ".tmp.m4a", path);
            return true;
        };
        // These are the inputs of the files below, so they come first; the chain stops at the
        // first failure.
        bool made = make("cover.png", {"-f", "lavfi", "-i", "color=c=orange:s=600x600", "-frames:v", "1", "-f", "image2"}) &&
                    make("base_aac.m4a", {"-f", "lavfi", "-i", sine, "-ac", "2", "-c:a", "aac", "-b:a", "256k"}) &&
                    make("base_alac.m4a", {"-f", "lavfi", "-i", sine, "-ac", "2", "-c:a", "alac"}) &&
                    make("base_book.m4a", {"-f", "lavfi", "-i", sine, "-ac", "1", "-c:a", "aac", "-b:a", "64k"});
        if (!made)
            return;
        // The remainders mix the cases: 8 of the 24 files are ALAC and 12 have a cover.
        // -stream_loop counts the extra plays of the one-minute base, so i = 2 gives an ALAC file
        // with a cover and 3 + 1 = 4 minutes, and i = 3 an AAC file without one and 5 minutes.
        for (int i = 0; i < 24; i++) {
            bool alac = i % 3 == 2;
            std::string name = "track" + std::to_string(i) + ".m4a";
            std::vector<std::string> args = {"-stream_loop", std::to_string(i % 5 + 1), "-i",
                                             dir + (alac ? "/base_alac.m4a" : "/base_aac.m4a")};
            // The second -i has to stand before the output options added below. With explicit maps
            // the audio is taken from input 0 and the picture from input 1, marked as attached so
            // that it is stored as cover art.
            if (i % 2 == 0)
                args.insert(args.end(), {"-i", dir + "/cover.png", "-map", "0:a", "-map", "1", "-c:v", "copy",
                                         "-disposition:v", "attached_pic"});
            args.insert(args.end(), {"-c:a", "copy", "-metadata", "title=Track " + std::to_string(i), "-metadata",
                                     "artist=Some Artist", "-metadata", "album=Some Album", "-metadata",
                                     "track=" + std::to_string(i + 1) + "/24", "-movflags", "+faststart", "-f", "ipod"});
            if (!make(name, args))
                return;
            corpus.push_back(dir + "/" + name);
            // Read from the disk rather than from the making, so files kept from an earlier run
            // count too.
            corpus_bytes += std::filesystem::file_size(corpus.back());
        }
        // Ten hours in 120 chapters of five minutes.
        std::string meta = dir + "/book-chapters.txt";
        if (!std::filesystem::exists(meta)) {
            // The stream's scope ends with this block, which flushes and closes the file before
            // ffmpeg reads it.
            std::ofstream m(meta);
            m << ";FFMETADATA1\ntitle=Long Book\n";
            // Times are in milliseconds, and each chapter starts where the one before it ends: the
            // first runs from 0 to 300000, the last from 35700000 to 36000000, the end of the
            // book.
            for (int c = 0; c < 120; c++)
                m << "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" << c * 300000LL << "\nEND=" << (c + 1) * 300000LL
                  << "\ntitle=Chapter " << c + 1 << "\n";
        }
        // 599 extra plays of the one-minute base make 600 minutes. Input 1 is the chapter text,
        // from which both the title and the chapters are taken.
        if (!make("book.m4b", {"-stream_loop", "599", "-i", dir + "/base_book.m4a", "-i", meta, "-map", "0:a",
                               "-map_metadata", "1", "-map_chapters", "1", "-c", "copy", "-movflags", "+faststart",
                               "-f", "ipod"}))
            return;
        audiobook = dir + "/book.m4b";
        audiobook_bytes = std::filesystem::file_size(audiobook);
        ok = true;
    }
};

Fixtures& Files()
{
    static Fixtures f;
    return f;
}

// Mask selects what the open loads, so one function serves the full and the scan benchmarks. The
// returned sum has no meaning as a number; it makes use of what was loaded.
template <uint32_t Mask>
uint64_t OpenOurs(const std::string& path)
{
    mp4test::fd_file reader(path);
    lib4pm::mp4file m;
    m.open(reader, true, Mask);
    size_t track = 0;
    // The ALAC search runs only when the AAC one returns false.
    m.find_track(lib4pm::codec_aac, track) || m.find_track(lib4pm::codec_alac, track);
    return m.track_audio_info(track).duration + m.chapter_count();
}

uint64_t OpenTagLib(const std::string& path)
{
    // The second argument asks for the audio properties to be read, without which
    // audioProperties() would be null and the open would count as failed.
    TagLib::MP4::File f(path.c_str(), true, TagLib::AudioProperties::Average);
    if (!f.isValid() || !f.audioProperties())
        return 0;
    return uint64_t(f.audioProperties()->lengthInMilliseconds()) + f.tag()->title().size();
}

// What ffprobe -show_format -show_streams -show_chapters does before it
// prints: libavformat opens the file (tags, chapters, every track's sample
// table) and reads the streams' parameters, in this process.
uint64_t OpenLibavformat(const std::string& path)
{
    AVFormatContext* fmt = nullptr;
    // The null context makes libavformat allocate one. It frees that itself when the open fails,
    // so the early return has nothing to close.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return 0;
    uint64_t n = 0;
    // On failure n stays 0, but the context is open by now and is still closed below.
    if (avformat_find_stream_info(fmt, nullptr) >= 0)
        n = uint64_t(fmt->duration) + fmt->nb_chapters + fmt->nb_streams + uint64_t(av_dict_count(fmt->metadata));
    avformat_close_input(&fmt);
    return n;
}

// One iteration opens the whole corpus, so the time reported is that of 24 opens, not of one.
template <uint64_t (*Open)(const std::string&)>
void Corpus(benchmark::State& state)
{
    Fixtures& f = Files();
    if (!f.ok) {
        state.SkipWithError("the ffmpeg fixtures could not be made");
        return;
    }
    for (auto _ : state)
        for (const std::string& path : f.corpus)
            benchmark::DoNotOptimize(Open(path));
    // These are the full sizes of the files, however little of them an open reads, so the MB/s is
    // no reading speed. Since every side is credited with the same bytes, the ratio of two rates
    // is the inverse ratio of their times.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.corpus_bytes));
}

template <uint64_t (*Open)(const std::string&)>
void Audiobook(benchmark::State& state)
{
    Fixtures& f = Files();
    if (!f.ok) {
        state.SkipWithError("the ffmpeg fixtures could not be made");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Open(f.audiobook));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.audiobook_bytes));
}

// Everything, as a decoding open; only what a scan needs (tags, pictures,
// audio properties, duration: the work TagLib does).
constexpr uint32_t kAll = lib4pm::load_everything;
constexpr uint32_t kScan = lib4pm::load_tags_and_properties;
// main finds the results by the start of these names, so a renamed benchmark must be renamed there
// too. "Scan" stands before the underscore so that the prefix "Corpus_Ours" does not match the
// scan's result as well.
BENCHMARK(Corpus<OpenOurs<kAll>>)->Name("Corpus_Ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Corpus<OpenOurs<kScan>>)->Name("CorpusScan_Ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Corpus<OpenTagLib>)->Name("Corpus_TagLib")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Corpus<OpenLibavformat>)->Name("Corpus_Libavformat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Audiobook<OpenOurs<kAll>>)->Name("Audiobook_Ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Audiobook<OpenOurs<kScan>>)->Name("AudiobookScan_Ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Audiobook<OpenTagLib>)->Name("Audiobook_TagLib")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Audiobook<OpenLibavformat>)->Name("Audiobook_Libavformat")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Builds the fixtures before any clock runs; otherwise the first benchmark would run ffmpeg on
    // its first use of them. A failure is reported by the benchmarks themselves, which check ok.
    Files();
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);

    std::printf("\nMP4 open with everything loaded, ratio ours / peer in files per second (aim: TagLib >= 1)\n");
    for (const char* name : {"Corpus", "Audiobook"}) {
        for (const char* peer : {"TagLib", "Libavformat"}) {
            // Left unset because they are read only when both lookups succeed; otherwise the pair
            // gets no line. If ours opens the corpus in 2 ms and the peer in 4 ms, the ratio
            // printed is 2.00.
            double ours, other;
            if (reporter.ThroughputByPrefix(std::string(name) + "_Ours", ours) &&
                reporter.ThroughputByPrefix(std::string(name) + "_" + peer, other))
                std::printf("%-9s vs %-11s ratio %8.2f   ours %.0f MB/s, %s %.0f MB/s\n", name, peer, ours / other,
                            ours / 1e6, peer, other / 1e6);
        }
    }
    std::printf("\nMP4 open for tags and properties (a scan), ratio ours / TagLib in files per second (aim >= 1)\n");
    // The scan is set against the same TagLib results as the full open above, as TagLib has only
    // one way of opening here.
    for (const char* name : {"Corpus", "Audiobook"}) {
        double ours, other;
        if (reporter.ThroughputByPrefix(std::string(name) + "Scan_Ours", ours) &&
            reporter.ThroughputByPrefix(std::string(name) + "_TagLib", other))
            std::printf("%-9s vs TagLib  ratio %8.2f\n", name, ours / other);
    }
    bench::PrintDifference("the full open also reads every sample table and both chapter lists, which TagLib does "
                           "not read; the scan open reads tags, pictures and the audio track's description and "
                           "duration like TagLib's MP4::File with average properties; libavformat (what ffprobe runs, in "
                           "this process) opens the file with every sample table and the chapters and reads the "
                           "streams' parameters (which may decode a few packets)");
    return 0;
}
