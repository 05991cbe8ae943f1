// Reading tags from files, as a library scan does to every file, ours against
// TagLib's file classes, in process, over the same files with a warm cache:
// 2,000 MP3 files tagged by lame, mutagen and eyeD3 (a tenth with a 500 KB
// cover), in name order and shuffled (both sides the same order), the cover
// files alone with the two sides taking turns file by file, and smaller corpora of M4A, Ogg Vorbis, Opus,
// FLAC, Wave and AIFF files (tagged by mutagen, a tenth with the cover). The
// corpora are made once beside the program by bench/tag_read_fixtures.py.
// Both sides read under the heap settings of the scan's worker, where a
// library scan reads tags. Prints the ratio ours / TagLib in files per
// second per format with each side's page faults per file, and per format
// one line on what differs between the two sides.
#include "bench/BenchCompare.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"
#include "library/scan/FingerPrintWorker.h"
#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "tags/id3v2/TagID3v2.h"
#include "tags/model/NTag.h"

#include <benchmark/benchmark.h>
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using bench::RunTool;

struct Corpus {
    std::vector<std::string> files;
    std::vector<XStr> wide;   // the same paths as our side takes them
};

struct Fixtures {
    std::map<std::string, Corpus> corpora;   // by sub-folder; "mp3cover" the MP3 files with the cover
    bool ok = false;

    Fixtures()
    {
        const std::string dir =
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/tag-read-fixtures";
        std::filesystem::create_directories(dir);
        if ((!std::filesystem::exists(dir + "/done") || !std::filesystem::exists(dir + "/opus")) && !Make(dir))
            return;
        for (const char* sub : {"mp3", "m4a", "ogg", "opus", "flac", "wav", "aiff"}) {
            Corpus& c = corpora[sub];
            for (const auto& e : std::filesystem::directory_iterator(dir + "/" + sub))
                c.files.push_back(e.path().string());
            std::sort(c.files.begin(), c.files.end());
        }
        // Every tenth file carries the cover: those numbered ...5.
        for (const std::string& f : corpora["mp3"].files)
            if (f[f.size() - 5] == '5')
                corpora["mp3cover"].files.push_back(f);
        // The same files in an order of no pattern (a fixed one, so that
        // runs compare): covers now back to back, now far apart.
        corpora["mp3shuffled"].files = corpora["mp3"].files;
        std::mt19937 rng(20261215);
        std::shuffle(corpora["mp3shuffled"].files.begin(), corpora["mp3shuffled"].files.end(), rng);
        for (auto& [name, c] : corpora)
            for (const std::string& f : c.files)
                c.wide.push_back(XStr(f));
        ok = !corpora["mp3"].files.empty();
    }

    static bool Make(const std::string& dir)
    {
        const std::string sine = "sine=frequency=440:duration=3:sample_rate=44100";
        auto ffmpeg = [&](std::vector<std::string> args, const std::string& out) {
            std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", sine,
                                            "-ac", "2", "-fflags", "+bitexact", "-map_metadata", "-1"};
            cmd.insert(cmd.end(), args.begin(), args.end());
            cmd.push_back(dir + "/" + out);
            return RunTool(cmd);
        };
        return ffmpeg({"-c:a", "pcm_s16le"}, "base.wav") && ffmpeg({"-c:a", "pcm_s16be", "-f", "aiff"}, "base.aiff") &&
               ffmpeg({"-c:a", "aac", "-b:a", "128k"}, "base.m4a") &&
               RunTool({"lame", "--quiet", "-b", "128", dir + "/base.wav", dir + "/base.mp3"}) &&
               RunTool({"flac", "--silent", "-f", "-o", dir + "/base.flac", dir + "/base.wav"}) &&
               RunTool({"oggenc", "--quiet", "-o", dir + "/base.ogg", dir + "/base.wav"}) &&
               RunTool({"opusenc", "--quiet", dir + "/base.wav", dir + "/base.opus"}) &&
               RunTool({"/usr/bin/python3", std::string(CZ_SOURCE_DIR) + "/bench/tag_read_fixtures.py", dir, "2000",
                        "200"});
    }
};

Fixtures& Files()
{
    static Fixtures f;
    return f;
}

// ---- our side ----

// One tag set for every file, as a scan that reads file after file does.
NTag gTags;

uint64_t Mp3Ours(size_t i, const Corpus& c)
{
    TagID3v2 tag(c.wide[i].p, false, 0);
    tag.Read(gTags, 1);
    return uint64_t(gTags.Count());
}

uint64_t Mp4Ours(size_t i, const Corpus& c)
{
    mp4test::fd_file reader(c.files[i]);
    lib4pm::mp4file m;
    m.open(reader, true, lib4pm::load_tags_and_properties);
    size_t track = 0;
    m.find_track(lib4pm::codec_aac, track);
    return m.track_audio_info(track).duration + m.tags.size() + m.cover_art.size();
}

// Through the decoder host as the program reads these formats: the module's
// open with tags and audio properties, its tag raw form read into a tag set.
struct Host {
    clSnDecoder decoder;
    NTag properties;

    explicit Host(const wchar_t* module)
    {
        static const STNStdReport none{0, 0, 0};
        RegisterCodecModules();
        decoder.SelectModule(module, module);
        decoder.NewInstance(&none);
    }
    uint64_t Read(const XStr& path)
    {
        STDecoderOpen open{};
        open.Path = path.p;
        open.Flags = kOpenTags | kOpenProperties;
        uint64_t n = 0;
        if (decoder.Open(&open)) {
            gTags.FromRaw(open.TagData, open.TagSize);
            properties.FromRaw(open.PropData, open.PropSize);
            n = uint64_t(gTags.Count() + properties.Count());
        }
        decoder.Close(nullptr);
        return n;
    }
};

template <const wchar_t* Module>
uint64_t HostOurs(size_t i, const Corpus& c)
{
    static Host host(Module);
    return host.Read(c.wide[i]);
}

constexpr wchar_t kWave[] = L"Wave";
constexpr wchar_t kAIFF[] = L"AIFF";
constexpr wchar_t kFLAC[] = L"FLAC";
constexpr wchar_t kVorbis[] = L"Ogg Vorbis";
constexpr wchar_t kOpus[] = L"Opus";

// ---- TagLib ----

// The fields and the bytes of every picture of an ID3v2 tag, as our side
// hands them out.
uint64_t Id3Fields(TagLib::ID3v2::Tag* tag)
{
    if (!tag)
        return 0;
    uint64_t n = tag->properties().size();
    for (TagLib::ID3v2::Frame* f : tag->frameListMap()["APIC"]) {
        auto* picture = static_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
        const TagLib::ByteVector image = picture->picture();
        n += image.size() + picture->description().size() + picture->type();
    }
    return n;
}

uint64_t Mp3TagLib(size_t i, const Corpus& c)
{
    TagLib::MPEG::File f(c.files[i].c_str(), false);
    return Id3Fields(f.ID3v2Tag());
}

uint64_t Mp4TagLib(size_t i, const Corpus& c)
{
    TagLib::MP4::File f(c.files[i].c_str(), true, TagLib::AudioProperties::Average);
    if (!f.isValid() || !f.audioProperties())
        return 0;
    uint64_t n = uint64_t(f.audioProperties()->lengthInMilliseconds()) + f.tag()->properties().size();
    if (f.tag()->contains("covr"))
        for (const TagLib::MP4::CoverArt& art : f.tag()->item("covr").toCoverArtList())
            n += art.data().size();
    return n;
}

// The fields, the picture bytes and the length, as our side hands them out.
template <class File>
uint64_t OggTagLib(size_t i, const Corpus& c)
{
    File f(c.files[i].c_str(), true, TagLib::AudioProperties::Average);
    uint64_t n = f.audioProperties() ? uint64_t(f.audioProperties()->lengthInMilliseconds()) : 0;
    if (TagLib::Ogg::XiphComment* tag = f.tag()) {
        n += tag->properties().size();
        for (TagLib::FLAC::Picture* p : tag->pictureList())
            n += p->data().size();
    }
    return n;
}

uint64_t FlacTagLib(size_t i, const Corpus& c)
{
    TagLib::FLAC::File f(c.files[i].c_str(), true, TagLib::AudioProperties::Average);
    uint64_t n = f.properties().size() + (f.audioProperties() ? f.audioProperties()->lengthInMilliseconds() : 0);
    for (TagLib::FLAC::Picture* p : f.pictureList())
        n += p->data().size();
    return n;
}

uint64_t WavTagLib(size_t i, const Corpus& c)
{
    TagLib::RIFF::WAV::File f(c.files[i].c_str(), true, TagLib::AudioProperties::Average);
    return Id3Fields(f.ID3v2Tag()) + (f.audioProperties() ? f.audioProperties()->lengthInMilliseconds() : 0);
}

uint64_t AiffTagLib(size_t i, const Corpus& c)
{
    TagLib::RIFF::AIFF::File f(c.files[i].c_str(), true, TagLib::AudioProperties::Average);
    return Id3Fields(f.tag()) + (f.audioProperties() ? f.audioProperties()->lengthInMilliseconds() : 0);
}

// ---- the runs ----

constexpr const char* kFaultsCounter = "faults_per_file";

// The page faults of the calling thread so far: a side's faults per file
// show whether its blocks came from kept memory.
long PageFaults()
{
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    return use.ru_minflt + use.ru_majflt;
}

template <uint64_t (*Read)(size_t, const Corpus&)>
void ReadCorpus(benchmark::State& state, const char* name)
{
    Fixtures& f = Files();
    if (!f.ok) {
        state.SkipWithError("the fixtures could not be made");
        return;
    }
    const Corpus& c = f.corpora[name];
    // Warm: every file read once before the clock runs.
    for (size_t i = 0; i < c.files.size(); ++i)
        benchmark::DoNotOptimize(Read(i, c));
    const long faults = PageFaults();
    for (auto _ : state)
        for (size_t i = 0; i < c.files.size(); ++i)
            benchmark::DoNotOptimize(Read(i, c));
    state.counters[kFaultsCounter] =
        double(PageFaults() - faults) / (double(state.iterations()) * double(c.files.size()));
    // Files per second as the throughput (one "byte" per file).
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.files.size()));
}

// The cover files with the sides taking turns, file by file: each side
// reads a cover after the other side read one, so that neither finds the
// pages of its previous cover still its own because the files came back to
// back. Each side's time is summed apart; files per second as counters.
void Mp3CoverInTurns(benchmark::State& state)
{
    Fixtures& f = Files();
    if (!f.ok) {
        state.SkipWithError("the fixtures could not be made");
        return;
    }
    const Corpus& c = f.corpora["mp3cover"];
    for (size_t i = 0; i < c.files.size(); ++i) {
        benchmark::DoNotOptimize(Mp3Ours(i, c));
        benchmark::DoNotOptimize(Mp3TagLib(i, c));
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, taglib{};
    long oursFaults = 0, taglibFaults = 0;
    for (auto _ : state)
        for (size_t i = 0; i < c.files.size(); ++i) {
            const long f0 = PageFaults();
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(Mp3Ours(i, c));
            const auto t1 = Clock::now();
            const long f1 = PageFaults();
            const auto t2 = Clock::now();
            benchmark::DoNotOptimize(Mp3TagLib(i, c));
            const auto t3 = Clock::now();
            ours += t1 - t0;
            taglib += t3 - t2;
            oursFaults += f1 - f0;
            taglibFaults += PageFaults() - f1;
        }
    const double files = double(state.iterations()) * double(c.files.size());
    state.counters["ours_fps"] = files / std::chrono::duration<double>(ours).count();
    state.counters["taglib_fps"] = files / std::chrono::duration<double>(taglib).count();
    state.counters["ours_faults"] = double(oursFaults) / files;
    state.counters["taglib_faults"] = double(taglibFaults) / files;
}

// Both sides of one corpus.
template <uint64_t (*Ours)(size_t, const Corpus&), uint64_t (*TagLibRead)(size_t, const Corpus&)>
void Register(const std::string& name, const char* corpus)
{
    benchmark::RegisterBenchmark((name + "_Ours").c_str(), ReadCorpus<Ours>, corpus)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "_TagLib").c_str(), ReadCorpus<TagLibRead>, corpus)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv)
{
    // The scan's worker reads the tags under a heap that keeps its blocks;
    // both sides read under the same. Left to its defaults, the heap maps
    // blocks from a size that grows with the largest block freed so far, so
    // a side read a 500 KB picture into memory mapped afresh (faulted in
    // page by page) or into kept heap depending on what ran before it in
    // this process, and its time per file took one of two levels 4-45x apart.
    UseWorkerHeap();
    Files();
    Register<Mp3Ours, Mp3TagLib>("Mp3", "mp3");
    Register<Mp3Ours, Mp3TagLib>("Mp3Shuffled", "mp3shuffled");
    benchmark::RegisterBenchmark("Mp3CoverInTurns", Mp3CoverInTurns)->UseRealTime()->Unit(benchmark::kMillisecond);
    Register<Mp4Ours, Mp4TagLib>("Mp4", "m4a");
    Register<HostOurs<kVorbis>, OggTagLib<TagLib::Ogg::Vorbis::File>>("Vorbis", "ogg");
    Register<HostOurs<kOpus>, OggTagLib<TagLib::Ogg::Opus::File>>("Opus", "opus");
    Register<HostOurs<kFLAC>, FlacTagLib>("Flac", "flac");
    Register<HostOurs<kWave>, WavTagLib>("Wave", "wav");
    Register<HostOurs<kAIFF>, AiffTagLib>("Aiff", "aiff");
    bench::RatioReporter reporter;
    // Repetitions in a random order, so that a change of load falls on both sides.
    bench::RunBenchmarks(&argc, argv, reporter, true);
    struct Row {
        const char* name;
        const char* aim;
        const char* differs;
    } rows[] = {
        {"Mp3", "1.5", "ours TagID3v2::Read into a tag set (fields, pictures); TagLib MPEG::File without audio "
                       "properties, its ID3v2 tag's property map and picture bytes (it also looks for ID3v1 and APE)"},
        {"Mp3Shuffled", "1.5", "the same files and reads, both sides in one shuffled order"},
        {"Mp4", "-", "ours mp4file open for tags and properties (items, covers, duration); TagLib MP4::File with "
                     "average properties, property map and cover bytes"},
        {"Vorbis", "-", "ours the Ogg Vorbis module's open for tags and properties, read from its raw form; "
                        "TagLib Ogg::Vorbis::File with average properties, property map and picture bytes"},
        {"Opus", "-", "the same for Opus (module Opus; TagLib Ogg::Opus::File)"},
        {"Flac", "1", "ours the FLAC decoder module's open for tags and properties (the module reads the metadata "
                      "blocks itself, libFLAC only decodes), read from its raw form; TagLib FLAC::File with "
                      "properties, property map and picture bytes"},
        {"Wave", "-", "ours the Wave decoder module's open for tags and properties, read from its raw form "
                      "(one more copy of every byte, the module boundary); TagLib RIFF::WAV::File with properties, "
                      "its ID3v2 tag's property map and picture bytes (no LIST/INFO fields)"},
        {"Aiff", "-", "the same for AIFF (module AIFF; TagLib RIFF::AIFF::File)"},
    };
    // A run's files per second: the median of its repetitions when it was
    // repeated, else its only run.
    auto filesPerSecond = [&](const std::string& run, double& out) {
        return reporter.ThroughputByPrefix(run + "/", out);
    };
    const auto cover = reporter.repetitionCounters.find("Mp3CoverInTurns");
    // Printed after the table's header below.
    auto printCover = [&] {
        double ours = 0, peer = 0, oursFaults = 0, peerFaults = 0;
        if (reporter.MedianCounter("Mp3CoverInTurns", "ours_fps", ours) &&
            reporter.MedianCounter("Mp3CoverInTurns", "taglib_fps", peer) && peer > 0 &&
            reporter.MedianCounter("Mp3CoverInTurns", "ours_faults", oursFaults) &&
            reporter.MedianCounter("Mp3CoverInTurns", "taglib_faults", peerFaults))
            std::printf("%-9s ratio %6.2f (aim 1)  ours %.0f files/s, TagLib %.0f files/s; page faults a file "
                        "ours %.1f, TagLib %.1f\n",
                        "Mp3Cover", ours / peer, ours, peer, oursFaults, peerFaults);
        std::printf("          differs: the same reads over the files with the 500 KB cover, the sides taking "
                    "turns file by file, each side's time summed apart\n");
    };
    std::printf("\nTag reads from files, ratio ours / TagLib in files per second (aim where given)\n");
    for (const Row& r : rows) {
        const std::string oursRun = std::string(r.name) + "_Ours", peerRun = std::string(r.name) + "_TagLib";
        double ours = 0, peer = 0, oursFaults = 0, peerFaults = 0;
        if (filesPerSecond(oursRun, ours) && filesPerSecond(peerRun, peer) &&
            reporter.MedianCounter(oursRun, kFaultsCounter, oursFaults) &&
            reporter.MedianCounter(peerRun, kFaultsCounter, peerFaults))
            std::printf("%-9s ratio %6.2f (aim %s)  ours %.0f files/s, TagLib %.0f files/s; page faults a file "
                        "ours %.1f, TagLib %.1f\n",
                        r.name, ours / peer, r.aim, ours, peer, oursFaults, peerFaults);
        std::printf("          differs: %s\n", r.differs);
        if (std::string(r.name) == "Mp3Shuffled" && cover != reporter.repetitionCounters.end())
            printCover();
    }
    return 0;
}
