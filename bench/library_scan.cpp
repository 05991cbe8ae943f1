// The library's heavy steps against their peers, medians of 3 runs of each
// side taking turns, with the machine's load printed before and after:
// - the fingerprint of 110 s of 44.1 kHz stereo PCM, in this process,
//   against libchromaprint (what fpcalc runs) fed the same PCM, per minute
//   of audio each side heard;
// - the walk of a folder tree of 100000 files, listing each path with its
//   modification and birth times, against the walk find is built on
//   (glibc's fts, with statx for the times), both in this process;
// - a scan of an unchanged library of 100000 records (goal: under 15 s);
// - tags-only scans of 10000 and of 100000 small MP3 and FLAC files (made
//   from two tiny encodes, tags written by our ID3v2 writer or spliced in
//   as FLAC comment blocks) into an empty library database (our scan's
//   engine in this process and the worker processes it starts, this program
//   started again) against a walker reading tags and audio
//   properties with TagLib's FileRef on as many threads, in this process
//   (goal: 1.5x), and how our time and memory (the peak of a scan in a
//   process of its own, its workers' peaks included) grow from 10000 to
//   100000 files (linear: 10x);
// - fingerprint scans against decoding every file once with the same
//   decoders on as many threads, in this process (the limit for work that
//   must hear all the audio; goal: at least 0.8 of it), with the files in
//   the page cache (warm) and dropped from it before every run (cold): of 48
//   tracks as a ripped CD gives them (44.1 kHz stereo, 3 to 5 minutes), and
//   of 1000 short 8 kHz mono tracks, where the per-file work weighs most.
// Prints the ratios (above 1: ours is faster) and what still differs.
// The fixtures are made in this process before any clock starts: the
// sounds synthesised here, encoded by libFLAC and libmp3lame.
// Parts can be picked by name: fingerprint, walk, rescan, tags, fpscan.
#include "bench/DecodeBench.h"
#include "bench/ScanBench.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/process/XThread.h"
#include "library/database/DatabaseFiles.h"
#include "library/fingerprint/FingerPrint.h"
#include "library/scan/FingerPrintWorker.h"
#include "library/scan/ScanEngine.h"
#include "library/watch/WatchedFolderList.h"
#include "tags/id3v2/Id3Fields.h"
#include "tags/id3v2/Id3Stream.h"
#include "tags/id3v2/Id3Tag.h"
#include "tags/id3v2/Id3Text.h"

#include <FLAC/stream_encoder.h>
#include <chromaprint.h>
#include <lame/lame.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <filesystem>
#include <fstream>
#include <fts.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The scan starts this program again as its workers.
CZWorkerProcess_FPGen gWorker;

double LoadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// ---- the walk of a folder tree ----

// "path mtime btime\n", as both walkers list a file.
void AppendListing(std::string& out, const std::string& path, uint64_t modTime, uint64_t birthTime)
{
    char number[24];
    out += path;
    for (uint64_t v : {modTime, birthTime}) {
        out += ' ';
        out.append(number, std::to_chars(number, number + sizeof number, v).ptr);
    }
    out += '\n';
}

// Ours: the library's walker over the tree (it keeps the files of readable
// types with their modification and birth times); the files listed, -1
// when the walk failed.
long WalkOurs(const std::string& tree, std::string& out)
{
    std::vector<WalkedFile> found;
    const auto never = [] { return false; };
    if (!WatchedFolderList::WalkFolder(PathFromBytes(tree.c_str()), ReadableExtensions(), found, never))
        return -1;
    for (const WalkedFile& f : found)
        AppendListing(out, f.Path, f.ModTime, f.CreateTime);
    return long(found.size());
}

// The peer: glibc's fts, the walk find is built on, and for every file the
// statx that find -printf "%p %T@ %B@" makes; the files listed, -1 when the
// walk could not start.
long WalkFts(const std::string& tree, std::string& out)
{
    char* roots[] = {const_cast<char*>(tree.c_str()), nullptr};
    FTS* fts = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_NOSTAT, nullptr);
    if (!fts)
        return -1;
    long listed = 0;
    while (FTSENT* e = fts_read(fts)) {
        if (e->fts_info != FTS_NSOK && e->fts_info != FTS_F)
            continue;
        struct statx sx{};
        if (statx(AT_FDCWD, e->fts_path, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME | STATX_BTIME, &sx) != 0 ||
            !S_ISREG(sx.stx_mode))
            continue;
        AppendListing(out, e->fts_path, uint64_t(sx.stx_mtime.tv_sec), uint64_t(sx.stx_btime.tv_sec));
        ++listed;
    }
    fts_close(fts);
    return listed;
}

// Both walks of the tree in this process, each listing into memory: one
// run of each for a warm cache, then medians of 3 taking turns.
void CompareWalks(const std::string& tree, long files)
{
    long (*const walks[2])(const std::string&, std::string&) = {WalkOurs, WalkFts};
    std::vector<double> times[2];
    int failed = -1;
    const bool ok = bench::InTurns(4, 2, [&](int side, int run) {
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        const long listed = walks[side](tree, out);
        const auto end = std::chrono::steady_clock::now();
        if (listed != files) {
            failed = side;
            return false;
        }
        if (run > 0)
            times[side].push_back(std::chrono::duration<double>(end - start).count());
        return true;
    });
    if (!ok) {
        std::printf("walk: %s did not list the %ld files\n", failed == 0 ? "ours" : "fts", files);
        return;
    }
    std::sort(times[0].begin(), times[0].end());
    std::sort(times[1].begin(), times[1].end());
    const double ours = times[0][1], peer = times[1][1];
    std::printf("walk 100k    ours %.3f s, fts with statx (find's walk) %.3f s, both in this process (medians of 3, "
                "taking turns): ratio %.2fx\n",
                ours, peer, peer / ours);
}


// Runs `work(i)` for i from 0 to count - 1 on `threads` threads, each
// taking the next; false when any call failed.
bool OnThreads(size_t count, int threads, const std::function<bool(size_t)>& work)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < count;)
                if (!work(i))
                    failed = true;
        });
    for (std::thread& t : pool)
        t.join();
    return !failed;
}

// ---- fixtures, made in this process ----

// What a fixture track sounds like: steady tones of equal level over white
// or pink noise.
struct Sound {
    std::vector<double> hz;
    double toneLevel = 0.25;
    double noiseLevel = 0.02;
    bool pink = false;
};

// `frames` frames of 16-bit PCM of the sound, the same tones on every
// channel and noise of each channel's own; `seed` picks the noise.
std::vector<int16_t> Synth(const Sound& sound, uint32_t frames, uint32_t rate, uint32_t channels, uint32_t seed)
{
    std::vector<int16_t> pcm(size_t(frames) * channels);
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    // Each tone a rotating phasor, one complex multiplication a sample.
    const size_t tones = sound.hz.size();
    std::vector<double> re(tones, 1.0), im(tones, 0.0), cr(tones), ci(tones);
    for (size_t k = 0; k < tones; ++k) {
        const double w = 2 * M_PI * sound.hz[k] / rate;
        cr[k] = std::cos(w);
        ci[k] = std::sin(w);
    }
    // Pink noise by Paul Kellet's three-pole filter, per channel.
    std::vector<double> b0(channels), b1(channels), b2(channels);
    for (uint32_t i = 0; i < frames; ++i) {
        double tone = 0;
        for (size_t k = 0; k < tones; ++k) {
            const double r = re[k] * cr[k] - im[k] * ci[k];
            im[k] = re[k] * ci[k] + im[k] * cr[k];
            re[k] = r;
            tone += im[k];
        }
        for (uint32_t c = 0; c < channels; ++c) {
            double noise = double(int32_t(next() >> 16) - 32768) / 32768.0;
            if (sound.pink) {
                b0[c] = 0.99765 * b0[c] + noise * 0.0990460;
                b1[c] = 0.96300 * b1[c] + noise * 0.2965164;
                b2[c] = 0.57000 * b2[c] + noise * 1.0526913;
                noise = (b0[c] + b1[c] + b2[c] + noise * 0.1848) * 0.25;
            }
            const double v = tone * sound.toneLevel + noise * sound.noiseLevel;
            pcm[size_t(i) * channels + c] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32000));
        }
    }
    return pcm;
}

// The file's data on disk, so that the cold runs can drop it from the cache.
bool Flush(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && fdatasync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, uint32_t rate, uint16_t channels)
{
    uint8_t header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
    const uint32_t bytes = uint32_t(pcm.size() * 2), riff = bytes + 36, byteRate = rate * channels * 2;
    const uint16_t blockAlign = uint16_t(channels * 2), bits = 16;
    std::memcpy(header + 4, &riff, 4);
    std::memcpy(header + 22, &channels, 2);
    std::memcpy(header + 24, &rate, 4);
    std::memcpy(header + 28, &byteRate, 4);
    std::memcpy(header + 32, &blockAlign, 2);
    std::memcpy(header + 34, &bits, 2);
    std::memcpy(header + 36, "data", 4);
    std::memcpy(header + 40, &bytes, 4);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(bytes));
    out.close();
    return out.good() && Flush(path);
}

// FLAC through libFLAC at the flac tool's default level (5), STREAMINFO
// (with the audio's MD5) the only metadata, as `flac --no-padding` writes.
bool WriteFlac(const std::string& path, const std::vector<int16_t>& pcm, uint32_t rate, uint32_t channels)
{
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    if (!encoder)
        return false;
    const uint64_t frames = pcm.size() / channels;
    bool ok = FLAC__stream_encoder_set_channels(encoder, channels) &&
              FLAC__stream_encoder_set_bits_per_sample(encoder, 16) &&
              FLAC__stream_encoder_set_sample_rate(encoder, rate) &&
              FLAC__stream_encoder_set_compression_level(encoder, 5) &&
              FLAC__stream_encoder_set_total_samples_estimate(encoder, frames) &&
              FLAC__stream_encoder_init_file(encoder, path.c_str(), nullptr, nullptr) ==
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    std::vector<FLAC__int32> block;
    constexpr uint64_t kFramesPerCall = 4096;
    for (uint64_t at = 0; ok && at < frames; at += kFramesPerCall) {
        const uint64_t n = std::min(kFramesPerCall, frames - at);
        block.assign(pcm.begin() + ptrdiff_t(at * channels), pcm.begin() + ptrdiff_t((at + n) * channels));
        ok = FLAC__stream_encoder_process_interleaved(encoder, block.data(), uint32_t(n));
    }
    ok = FLAC__stream_encoder_finish(encoder) && ok;
    FLAC__stream_encoder_delete(encoder);
    return ok && Flush(path);
}

// MP3 through libmp3lame at a constant bit rate, its first frame the LAME
// header the lame tool writes; empty on failure.
std::string EncodeMp3(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t channels, int kbps)
{
    lame_global_flags* lame = lame_init();
    if (!lame)
        return {};
    std::string out;
    const int frames = int(pcm.size() / channels);
    if (lame_set_in_samplerate(lame, int(rate)) == 0 && lame_set_num_channels(lame, int(channels)) == 0 &&
        lame_set_brate(lame, kbps) == 0 && lame_set_bWriteVbrTag(lame, 1) == 0 && lame_init_params(lame) == 0) {
        std::vector<unsigned char> buffer(size_t(frames) * 5 / 4 + 7200);
        int made = channels == 2 ? lame_encode_buffer_interleaved(lame, const_cast<short*>(pcm.data()), frames,
                                                                    buffer.data(), int(buffer.size()))
                                 : lame_encode_buffer(lame, pcm.data(), pcm.data(), frames, buffer.data(),
                                                      int(buffer.size()));
        if (made >= 0) {
            out.assign(reinterpret_cast<const char*>(buffer.data()), size_t(made));
            made = lame_encode_flush(lame, buffer.data(), int(buffer.size()));
        }
        if (made >= 0) {
            out.append(reinterpret_cast<const char*>(buffer.data()), size_t(made));
            // The header frame, written last over the first frame's place.
            const size_t header = lame_get_lametag_frame(lame, buffer.data(), buffer.size());
            if (header > 0 && header <= out.size())
                std::memcpy(out.data(), buffer.data(), header);
        } else {
            out.clear();
        }
    }
    lame_close(lame);
    return out;
}

// `count` FLAC tracks, ten to a folder named `folder` and its number, track
// t's audio given by pcmOf(t) at `rate` and `channels`, made on `threads`
// threads; their paths, none when one could not be made.
std::vector<std::string> WriteFlacTracks(const std::filesystem::path& dir, const std::string& folder, int count,
                                         int threads, uint32_t rate, uint32_t channels,
                                         const std::function<std::vector<int16_t>(size_t)>& pcmOf)
{
    std::vector<std::string> paths;
    for (int t = 0; t < count; ++t) {
        const std::filesystem::path album = dir / (folder + " " + std::to_string(t / 10));
        std::filesystem::create_directories(album);
        paths.push_back((album / ("Track " + std::to_string(t) + ".flac")).string());
    }
    const bool ok = OnThreads(paths.size(), threads,
                              [&](size_t t) { return WriteFlac(paths[t], pcmOf(t), rate, channels); });
    return ok ? paths : std::vector<std::string>{};
}

// Tracks of 30 s, 8 kHz mono 16-bit FLAC, each a chord of its own over a
// little noise, ten to an album folder, made on `threads` threads.
std::vector<std::string> MakeTracks(const std::filesystem::path& dir, int count, int threads)
{
    constexpr uint32_t kRate = 8000;
    return WriteFlacTracks(dir, "Album", count, threads, kRate, 1, [](size_t t) {
        uint32_t seed = 12345u + uint32_t(t);
        Sound chord;
        for (int k = 0; k < 3; ++k)
            chord.hz.push_back(110.0 + double((seed = seed * 1664525u + 1013904223u) % 1800));
        return Synth(chord, kRate * 30, kRate, 1, seed);
    });
}

// Out of the page cache (the files are clean, so the kernel drops them).
// Dropping every cached page (/proc/sys/vm/drop_caches) needs privileges
// the bench does not have, so each file is dropped for both sides alike.
void DropFromCache(const std::vector<std::string>& files)
{
    for (const std::string& f : files) {
        const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

void ReadAll(const std::vector<std::string>& files)
{
    std::vector<char> buffer(1 << 16);
    for (const std::string& f : files) {
        const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
        close(fd);
    }
}

// Processor seconds this process and its ended children have used.
double ProcessorSeconds()
{
    return bench::ProcessorSeconds(RUSAGE_SELF) + bench::ProcessorSeconds(RUSAGE_CHILDREN);
}

// The medians of a side's runs, in seconds.
struct SideTimes {
    double wall = 0;
    double processor = 0;
};

// Three runs of ours (side 0) and of the peer (side 1), taking turns, the
// files dropped from the page cache before each run (cold) or read once
// (warm): the medians of each side; false when a run failed, then the side
// that failed in `failed`.
bool MedianRuns(const std::function<bool(int)>& ours, const std::function<bool(int)>& peer,
                const std::vector<std::string>& files, bool cold, SideTimes out[2], int& failed)
{
    std::vector<double> times[2], processor[2];
    const bool ok = bench::InTurns(3, 2, [&](int side, int run) {
        if (cold)
            DropFromCache(files);
        else
            ReadAll(files);
        const double cpuStart = ProcessorSeconds();
        const auto start = std::chrono::steady_clock::now();
        const bool done = (side == 0 ? ours : peer)(run);
        const auto end = std::chrono::steady_clock::now();
        if (!done) {
            failed = side;
            return false;
        }
        times[side].push_back(std::chrono::duration<double>(end - start).count());
        processor[side].push_back(ProcessorSeconds() - cpuStart);
        return true;
    });
    if (!ok)
        return false;
    for (int side = 0; side < 2; ++side) {
        std::sort(times[side].begin(), times[side].end());
        std::sort(processor[side].begin(), processor[side].end());
        out[side] = {times[side][1], processor[side][1]};
    }
    return true;
}

// What the scans logged (a file they could not write, a worker they gave
// up) says why files are missing.
void PrintScanLogs(const std::filesystem::path& work)
{
    for (const auto& e : std::filesystem::recursive_directory_iterator(work))
        if (e.path().filename() == "AppLog.txt") {
            std::ifstream log(e.path());
            const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            std::printf("  %s: %.3000s\n", e.path().c_str(), text.c_str());
        }
}

// ---- our scan, in this process ----

// A line of /proc/<process>/status in kB ("VmRSS:", "VmHWM:"), -1 when
// missing.
long StatusKB(const char* key, const std::string& process = "self")
{
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The peak resident memory of every child process of this one, summed, and
// how many there are.
void ChildrenPeaks(long& kB, int& count)
{
    kB = 0;
    count = 0;
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (name) state ppid ...": the name may hold anything but the
        // last ')'.
        std::ifstream in(e.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        char state = 0;
        long parent = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2 ||
            std::to_string(parent) != self)
            continue;
        const long peak = StatusKB("VmHWM:", pid);
        if (peak > 0) {
            kB += peak;
            ++count;
        }
    }
}

// What one scan left in the database, the memory it added to this process
// at its peak and, when asked for, the peaks of its workers.
struct ScanOutcome {
    int64_t records = -1;
    int64_t fingerPrints = 0;
    uint32_t submitted = 0;
    long memoryKB = 0;
    long workersKB = 0;
    int workers = 0;
    long endedWorkerKB = 0;  // the largest peak of the workers that ended during the scan
};

// Our scan of the profile's watched folders, as the program runs it: the
// engine in this process, its workers this program started again. With
// workerPeaks, the workers' peaks are read once the scan has ended, while
// they wait idle for their slots to end them: the slots' threads started
// them, and when those threads end the workers are killed at once (their
// parent-death signal), so they cannot say their peaks themselves.
ScanOutcome ScanHere(bool onlyIndex, bool onlyReadTags, bool workerPeaks = false)
{
    // The peak is counted from here: what the process held before is not
    // the scan's, and memory freed before goes back to the system first so
    // that the scan's own shows as growth.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKB("VmRSS:");
    ScanOutcome out;
    {
        clsFingerPrintDatabase engine;
        engine.FinalPauseMs = 0;
        engine.OnlyIndexTracks = onlyIndex;
        engine.OnlyReadTags = onlyReadTags;
        engine.StartScan();
        engine.WaitForScanEnd(-1);
        if (workerPeaks) {
            ChildrenPeaks(out.workersKB, out.workers);
            // A worker already waited for (one that ended during the scan
            // and was replaced) is no longer there to be read.
            rusage ended{};
            getrusage(RUSAGE_CHILDREN, &ended);
            out.endedWorkerKB = ended.ru_maxrss;
        }
        uint32_t current, total, toProcess;
        bool waiting;
        engine.GetProgress(current, total, out.submitted, toProcess, waiting);
        engine.Stop();
    }
    // Before the records are loaded here to be counted: that is not the scan's.
    out.memoryKB = StatusKB("VmHWM:") - before;
    FileIndexList records;
    ArtIndexList arts;
    if (LoadFileAndArtIndex(records, arts)) {
        out.records = records.Count();
        for (int64_t i = 0; i < records.Count(); ++i)
            out.fingerPrints += records.GetAt(i)->FingerPrintPos != kNoFingerPrint;
    }
    return out;
}

// One scan of `folder` into a new profile: true when it left `records`
// records, and `fingerPrints` fingerprints when that is not negative.
bool ScanOnce(const std::filesystem::path& profile, const std::filesystem::path& folder, bool onlyReadTags,
              int64_t records, int64_t fingerPrints, ScanOutcome& out, bool workerPeaks = false)
{
    bench::UseScanProfile(profile, folder);
    out = ScanHere(false, onlyReadTags, workerPeaks);
    const bool ok = out.records == records && (fingerPrints < 0 || out.fingerPrints == fingerPrints);
    if (!ok)
        std::printf("  the scan left %lld records and %lld fingerprints\n", (long long)out.records,
                    (long long)out.fingerPrints);
    return ok;
}

// How the scan made for its memory alone prints its figures.
constexpr const char* kScanMemoryLine = "scan memory kB: ";

// The memory of a scan's process tree: the growth of the process that runs
// the engine, and the peaks of the workers it started.
struct ScanMemory {
    long engineKB = 0;
    long workersKB = 0;
    int workers = 0;

    long TotalKB() const { return engineKB + workersKB; }
};

// The scan made for its memory alone (this program started again with
// "--scan-memory"): one tags-only scan of `folder` into a new profile;
// prints the figures on a marked line. The program's exit status.
int ScanForMemory(const std::filesystem::path& profile, const std::filesystem::path& folder, int64_t records)
{
    ScanOutcome out;
    if (!ScanOnce(profile, folder, true, records, 0, out, true))
        return 1;
    if (out.workers == 0) {
        std::printf("the scan's workers were not found\n");
        return 1;
    }
    if (out.endedWorkerKB > 0) {
        std::printf("a worker of the scan ended before its end: its peak (up to %.1f MB) cannot be counted\n",
                    double(out.endedWorkerKB) / 1024);
        return 1;
    }
    std::printf("%s%ld %ld %d\n", kScanMemoryLine, out.memoryKB, out.workersKB, out.workers);
    return 0;
}

// The memory of one tags-only scan of `folder` (`records` files) into a new
// profile, made in a process of its own (this program started again):
// memory an earlier part of this run freed but kept (the heap's pages, the
// stacks of ended threads) would hide some of the scan's growth here. The
// scan's figure is the whole tree's: the engine's growth and the sum of its
// workers' peaks. The workers run side by side from the scan's first file
// to its end, so their peaks add up; the largest process alone would leave
// out all workers but one. False when that scan failed.
bool ScanMemoryInOwnProcess(const std::filesystem::path& profile, const std::filesystem::path& folder,
                            int64_t records, ScanMemory& memory)
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string printed;
    const bool ran = !ec && bench::RunTool({self.string(), "--scan-memory", profile.string(), folder.string(),
                                            std::to_string(records)},
                                           &printed);
    // The workers the scan starts write to the same output; the figures
    // are on their own marked line.
    const size_t at = printed.rfind(kScanMemoryLine);
    if (ran && at != std::string::npos &&
        std::sscanf(printed.c_str() + at + std::strlen(kScanMemoryLine), "%ld %ld %d", &memory.engineKB,
                    &memory.workersKB, &memory.workers) == 3)
        return true;
    // Why it failed, in its own words.
    std::fputs(printed.c_str(), stdout);
    return false;
}

// A profile in which every file of `folder` was processed: one shared
// fingerprint, no information block, so that a scan finds the library
// unchanged. Gives the records written.
int64_t IndexHere(const std::filesystem::path& profile, const std::filesystem::path& folder)
{
    bench::UseScanProfile(profile, folder);
    ScanHere(true, false);
    FileNameEntryList names;
    LoadFileNameList(names);
    std::string index;
    index.reserve(size_t(names.Count()) * sizeof(FileIndexRecord));
    for (int64_t i = 0; i < names.Count(); ++i) {
        FileIndexRecord r{};
        r.FileKey = names.GetAt(i)->FileKey;
        r.FileStamp = names.GetAt(i)->FileModTime;
        r.FingerPrintPos = 0;
        index.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    const FingerPrint4InOne print{};
    const uint32_t revision = kDatabaseRevision;
    std::ofstream(PathUtf8(FileIndexPath()), std::ios::binary) << index;
    std::ofstream(PathUtf8(FingerPrintsPath()), std::ios::binary)
        .write(reinterpret_cast<const char*>(&print), sizeof print);
    std::ofstream(PathUtf8(DataBaseRevisionPath()), std::ios::binary)
        .write(reinterpret_cast<const char*>(&revision), sizeof revision);
    return names.Count();
}

// ---- the fingerprint, from the same PCM ----

std::vector<int16_t> DecodeAll(const std::string& path, int& rate, int& channels)
{
    std::vector<int16_t> pcm;
    const XStr p(path.c_str(), true);
    STNStdReport none{0, 0, 0};
    clSnDecoder dec;
    STDecoderOpen r{};
    r.Path = p.p;
    r.Flags = kOpenDecode | kOpenInfo;
    if (!dec.LoadFor(p.p, &none) || !dec.Open(&r))
        return pcm;
    rate = int(r.Info.WFXEx.Format.nSamplesPerSec);
    channels = r.Info.WFXEx.Format.nChannels;
    for (;;) {
        STDecodeBlock b{};
        if (!dec.DecodeBlock(&b))
            return {};
        const int16_t* s = reinterpret_cast<const int16_t*>(b.Data);
        pcm.insert(pcm.end(), s, s + b.Size / 2);
        if (b.EndOfStream)
            break;
    }
    dec.Close(nullptr);
    return pcm;
}

// Ours as the scan's worker computes it: blocks mixed to mono and fed until
// the fingerprint has all it keeps; the frames it took.
int64_t FingerprintOurs(const std::vector<int16_t>& pcm, int rate, int channels)
{
    FingerPrintState* state = FingerPrintCreate(rate, 1);
    if (!state)
        return -1;
    const size_t frames = pcm.size() / size_t(channels), block = 4608;
    std::vector<float> mono(block);
    int64_t taken = 0;
    for (size_t at = 0; at < frames; at += block) {
        const size_t n = std::min(block, frames - at);
        for (size_t i = 0; i < n; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += float(pcm[(at + i) * size_t(channels) + size_t(c)]);
            mono[i] = sum / (32768.0f * float(channels));
        }
        const int32_t fed = FingerPrintFeed(state, mono.data(), int32_t(n));
        if (fed < 0)
            return -1;
        if (fed == 0)
            break;
        taken += int64_t(n);
    }
    FingerPrint4InOne record{};
    const int32_t done = FingerPrintFinish(state, int32_t(frames * 100 / size_t(rate)), &record);
    FingerPrintDestroy(state);
    benchmark::DoNotOptimize(record);
    return done == 0 ? taken : -1;
}

// Chromaprint as fpcalc drives it: the interleaved PCM fed in blocks, the
// fingerprint finished and encoded as fpcalc prints it.
int64_t FingerprintChromaprint(const std::vector<int16_t>& pcm, int rate, int channels)
{
    ChromaprintContext* ctx = chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT);
    if (!ctx || !chromaprint_start(ctx, rate, channels))
        return -1;
    const size_t samples = 4608 * size_t(channels);
    for (size_t at = 0; at < pcm.size(); at += samples)
        if (!chromaprint_feed(ctx, pcm.data() + at, int(std::min(samples, pcm.size() - at))))
            return -1;
    char* printed = nullptr;
    const bool ok = chromaprint_finish(ctx) && chromaprint_get_fingerprint(ctx, &printed);
    benchmark::DoNotOptimize(printed);
    chromaprint_dealloc(printed);
    chromaprint_free(ctx);
    return ok ? int64_t(pcm.size() / size_t(channels)) : -1;
}

void CompareFingerprint(const std::string& wav)
{
    int rate = 0, channels = 0;
    const std::vector<int16_t> pcm = DecodeAll(wav, rate, channels);
    if (pcm.empty() || channels == 0) {
        std::printf("fingerprint: the track could not be decoded\n");
        return;
    }
    std::vector<double> ours, peer;
    int64_t heardOurs = 0, heardPeer = 0;
    int failed = -1;
    // The sides take turns, so that a change of load falls on both.
    const bool ok = bench::InTurns(3, 2, [&](int side, int) {
        const auto start = std::chrono::steady_clock::now();
        int64_t& heard = side == 0 ? heardOurs : heardPeer;
        heard = side == 0 ? FingerprintOurs(pcm, rate, channels) : FingerprintChromaprint(pcm, rate, channels);
        const auto end = std::chrono::steady_clock::now();
        (side == 0 ? ours : peer).push_back(std::chrono::duration<double>(end - start).count());
        if (heard <= 0)
            failed = side;
        return heard > 0;
    });
    if (!ok) {
        std::printf("fingerprint: %s failed\n", failed == 0 ? "ours" : "chromaprint");
        return;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    const double minutesOurs = double(heardOurs) / rate / 60, minutesPeer = double(heardPeer) / rate / 60;
    const double perMinuteOurs = ours[1] / minutesOurs, perMinutePeer = peer[1] / minutesPeer;
    std::printf("fingerprint  ours %.1f ms per minute of audio (heard %.0f s, %.1f ms), libchromaprint %.1f ms per "
                "minute (heard %.0f s, %.1f ms) (medians of 3, taking turns): ratio %.2fx per minute of audio\n",
                perMinuteOurs * 1e3, minutesOurs * 60, ours[1] * 1e3, perMinutePeer * 1e3, minutesPeer * 60,
                peer[1] * 1e3, perMinutePeer / perMinuteOurs);
}

// ---- tags-only scans of many small files ----

// Two tiny encodes (a second of a tone) whose audio every small file
// shares: MPEG frames after an ID3v2 tag our writer makes, FLAC frames after
// a STREAMINFO block of the encode and a comment block made here.
struct SmallFiles {
    std::string mp3Audio, flacStreamInfo, flacFrames;

    bool Make(const std::filesystem::path& dir)
    {
        // A second of a 440 Hz tone, -6 dB, 44.1 kHz stereo.
        const std::string flac = (dir / "tiny.flac").string();
        const std::vector<int16_t> pcm = Synth(Sound{{440.0}, 0.5, 0.0, false}, 44100, 44100, 2, 1);
        mp3Audio = EncodeMp3(pcm, 44100, 2, 64);
        if (mp3Audio.empty() || !WriteFlac(flac, pcm, 44100, 2))
            return false;
        const std::string f = Slurp(flac);
        // "fLaC", then metadata blocks (1 byte type with the last-block
        // flag, 3 bytes length) up to the one flagged last.
        size_t at = 4;
        bool last = false;
        while (!last && at + 4 <= f.size()) {
            const uint8_t type = uint8_t(f[at]);
            const size_t length = size_t(uint8_t(f[at + 1])) << 16 | size_t(uint8_t(f[at + 2])) << 8 | uint8_t(f[at + 3]);
            last = type & 0x80;
            if ((type & 0x7F) == 0)
                flacStreamInfo = f.substr(at + 4, length);
            at += 4 + length;
        }
        flacFrames = at <= f.size() ? f.substr(at) : std::string();
        return !mp3Audio.empty() && flacStreamInfo.size() == 34 && !flacFrames.empty();
    }

    static std::string Slurp(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The tags of file n: ten tracks to an album, ten albums to an artist.
    static id3parser::fieldMap Fields(int n)
    {
        const std::string artist = "Artist " + std::to_string(n / 100), album = "Album " + std::to_string(n / 10);
        return {{"Title", {"Track " + std::to_string(n) + " of the library"}},
                {"Artist", {artist}},
                {"Album Artist", {artist}},
                {"Album", {album}},
                {"Year", {std::to_string(1960 + n % 60)}},
                {"Track", {std::to_string(n % 10 + 1) + "/10"}},
                {"Genre", {n % 3 ? "Rock" : "Jazz"}}};
    }

    std::string Mp3(int n) const
    {
        id3parser::tag t;
        t.version = 3;
        id3parser::writeOptions options;
        options.encoding = id3parser::encUtf16;
        id3parser::fieldsToFrames(t, Fields(n), options);
        id3parser::streamOutBuffer out;
        id3parser::write(t, out, 0, 256, 1);
        return std::string(out.buffer.begin(), out.buffer.end()) + mp3Audio;
    }

    std::string Flac(int n) const
    {
        auto le32 = [](std::string& s, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                s += char(v >> (8 * i));
        };
        std::string comment;
        const std::string vendor = "cz-bench";
        le32(comment, uint32_t(vendor.size()));
        comment += vendor;
        static const std::pair<const char*, const char*> names[] = {
            {"Title", "TITLE"}, {"Artist", "ARTIST"}, {"Album Artist", "ALBUMARTIST"}, {"Album", "ALBUM"},
            {"Year", "DATE"}, {"Track", "TRACKNUMBER"}, {"Genre", "GENRE"}};
        const id3parser::fieldMap fields = Fields(n);
        std::string entries;
        uint32_t count = 0;
        for (const auto& [ours, vorbis] : names) {
            const auto it = fields.find(ours);
            if (it == fields.end())
                continue;
            const std::string entry = std::string(vorbis) + "=" + it->second[0];
            le32(entries, uint32_t(entry.size()));
            entries += entry;
            ++count;
        }
        le32(comment, count);
        comment += entries;
        std::string file = "fLaC";
        file += char(0);
        file += char(0), file += char(0), file += char(34);
        file += flacStreamInfo;
        file += char(0x84);
        file += char(comment.size() >> 16), file += char(comment.size() >> 8), file += char(comment.size());
        return file + comment + flacFrames;
    }
};

// 100000 files in ten parts of 10000 (so that a part is the smaller
// library), every third a FLAC file; the paths of the first part.
bool WriteSmallLibrary(const std::filesystem::path& root, const SmallFiles& base, std::vector<std::string>& all)
{
    for (int n = 0; n < 100000; ++n) {
        const std::filesystem::path album = root / ("part" + std::to_string(n / 10000)) /
                                            ("Artist " + std::to_string(n / 100)) / ("Album " + std::to_string(n / 10));
        if (n % 10 == 0)
            std::filesystem::create_directories(album);
        const bool flac = n % 3 == 0;
        const std::string path = (album / ("Track " + std::to_string(n) + (flac ? ".flac" : ".mp3"))).string();
        const std::string bytes = flac ? base.Flac(n) : base.Mp3(n);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        if (fd >= 0)
            close(fd);
        if (!written)
            return false;
        all.push_back(path);
    }
    return true;
}

// The peer: the files listed, then read by TagLib's FileRef on `threads`
// threads: every field through the property map, the audio properties.
bool TagLibWalk(const std::filesystem::path& folder, int threads)
{
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    std::atomic<uint64_t> fields{0};
    const bool ok = OnThreads(files.size(), threads, [&](size_t i) {
        TagLib::FileRef f(files[i].c_str(), true, TagLib::AudioProperties::Average);
        if (f.isNull() || !f.tag() || !f.audioProperties())
            return false;
        fields += f.file()->properties().size() + uint64_t(f.audioProperties()->lengthInMilliseconds());
        return true;
    });
    return ok && fields > 0;
}

void CompareTagScans(const std::filesystem::path& dir, int workers)
{
    namespace fs = std::filesystem;
    SmallFiles base;
    std::vector<std::string> all;
    const fs::path root = dir / "small";
    const auto start = std::chrono::steady_clock::now();
    if (!base.Make(dir) || !WriteSmallLibrary(root, base, all)) {
        std::printf("tags-only scans: the small files could not be made\n");
        return;
    }
    std::printf("tags-only scans: 100000 small files made in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    double oursTime[2] = {0, 0};
    long oursMemory[2] = {0, 0};
    int row = 0;
    for (const int count : {10000, 100000}) {
        const fs::path folder = count == 10000 ? root / "part0" : root;
        const std::vector<std::string> files(all.begin(), all.begin() + count);
        SideTimes times[2];
        int failed = -1;
        const bool ran = MedianRuns(
            [&](int run) {
                ScanOutcome out;
                return ScanOnce(dir / ("profile-tags-" + std::to_string(run)), folder, true, count, 0, out);
            },
            [&](int) { return TagLibWalk(folder, workers); }, files, false, times, failed);
        if (!ran) {
            if (failed == 0)
                PrintScanLogs(dir);
            std::printf("tags-only scan %d: %s did not run through\n", count, failed == 0 ? "ours" : "TagLib");
            return;
        }
        const double ours = times[0].wall, peer = times[1].wall, oursCpu = times[0].processor,
                     peerCpu = times[1].processor;
        ScanMemory memory;
        if (!ScanMemoryInOwnProcess(dir / "profile-tags-memory", folder, count, memory)) {
            std::printf("tags-only scan %d: the scan in a process of its own did not run through\n", count);
            return;
        }
        oursTime[row] = ours;
        oursMemory[row++] = memory.TotalKB();
        std::printf("tags-only scan %-6d ours %.2f s (%.0f files/s; the peak memory of a scan in a process of its "
                    "own %.1f MB: the engine's growth %.1f MB and the peaks of its %d workers %.1f MB), TagLib "
                    "FileRef on %d threads %.2f s (%.0f files/s) (medians of 3, taking turns): ratio %.2fx (goal: at "
                    "least 1.5x); processor time ours %.2f s, TagLib %.2f s\n",
                    count, ours, count / ours, double(memory.TotalKB()) / 1024, double(memory.engineKB) / 1024,
                    memory.workers, double(memory.workersKB) / 1024, workers, peer, count / peer, peer / ours,
                    oursCpu, peerCpu);
    }
    std::printf("tags-only scan growth from 10000 to 100000 files (linear: 10x): time %.1fx, the scan's peak "
                "memory %.1fx\n",
                oursTime[1] / oursTime[0], double(oursMemory[1]) / double(oursMemory[0]));
    fs::remove_all(root);
}

// ---- a fingerprint scan against decoding every file once ----

// `count` tracks as a ripped CD gives them: 44.1 kHz stereo FLAC of 3 to 5
// minutes (two tones and pink noise, each track its own), ten to an album,
// made on `threads` threads.
std::vector<std::string> MakeAlbumTracks(const std::filesystem::path& dir, int count, int threads)
{
    return WriteFlacTracks(dir, "CD", count, threads, 44100, 2, [](size_t t) {
        const uint32_t seconds = uint32_t(180 + (t * 37) % 121);
        const Sound sound{{double(110 + (t * 53) % 700), double(300 + (t * 71) % 900)}, 0.12, 0.25, true};
        return Synth(sound, 44100 * seconds, 44100, 2, uint32_t(t) + 1);
    });
}

// ---- a fingerprint scan against decoding every file once ----

// Our scan of `folder` against decoding each of `files` once, warm and cold.
void CompareFingerprintScanOf(const std::filesystem::path& dir, const std::filesystem::path& folder,
                              const std::vector<std::string>& files, const char* label, int workers)
{
    for (const bool cold : {false, true}) {
        const int64_t count = int64_t(files.size());
        SideTimes times[2];
        int failed = -1;
        const bool ran = MedianRuns(
            [&](int run) {
                ScanOutcome out;
                return ScanOnce(dir / ("profile-fp-" + std::to_string(run)), folder, false, count, count, out);
            },
            [&](int) {
                return OnThreads(files.size(), workers, [&](size_t i) { return bench::DecodeOurs(files[i]) > 0; });
            },
            files, cold, times, failed);
        if (!ran) {
            if (failed == 0)
                PrintScanLogs(dir);
            std::printf("fingerprint scan %s %s: %s did not run through\n", label, cold ? "cold" : "warm",
                        failed == 0 ? "ours" : "the decode");
            continue;
        }
        const double ours = times[0].wall, peer = times[1].wall, oursCpu = times[0].processor,
                     peerCpu = times[1].processor;
        std::printf("fingerprint scan %s %s  ours %.2f s (%.0f files/s), decoding every file once on %d "
                    "threads %.2f s (medians of 3, taking turns): ratio %.2fx of the decode limit (goal: at least 0.8x); "
                    "processor time ours %.2f s, the decode %.2f s\n",
                    label, cold ? "cold" : "warm", ours, double(files.size()) / ours, workers, peer, peer / ours,
                    oursCpu, peerCpu);
    }
}

void CompareFingerprintScan(const std::filesystem::path& dir, int workers)
{
    namespace fs = std::filesystem;
    // Tracks as users keep them: the decoding that must hear all the audio
    // outweighs the fingerprint of its first 89 s and the file's hand-off.
    const fs::path albums = dir / "albums";
    const std::vector<std::string> cd = MakeAlbumTracks(albums, 48, workers);
    if (cd.size() != 48)
        std::printf("fingerprint scan: the CD tracks could not be made\n");
    else
        CompareFingerprintScanOf(dir, albums, cd, "48 CD tracks of 3-5 min", workers);
    fs::remove_all(albums);

    // The worst case: short 8 kHz mono tracks, where a file's hand-off and
    // the fingerprint weigh most against a decode that costs little.
    const fs::path folder = dir / "tracks";
    const std::vector<std::string> files = MakeTracks(folder, 1000, workers);
    if (files.size() != 1000) {
        std::printf("fingerprint scan: the tracks could not be made\n");
        return;
    }
    CompareFingerprintScanOf(dir, folder, files, "1000 FLAC of 30 s at 8 kHz mono", workers);
    fs::remove_all(folder);
}

} // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each result as it is measured
    // Names given on the command line pick the parts to run (fingerprint,
    // walk, rescan, tags, fpscan); without any, every part runs.
    auto wanted = [&](const char* part) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0)
                return true;
        return false;
    };
    RegisterCodecModules();
    if (argc >= 3 && std::strcmp(argv[1], "--czworker") == 0)
        RunStartup(argc, argv);
    // A tags-only scan whose peak memory is to be measured in a fresh
    // process (see ScanMemoryInOwnProcess): that scan alone, its figures
    // printed.
    if (argc == 5 && std::strcmp(argv[1], "--scan-memory") == 0)
        return ScanForMemory(argv[2], argv[3], std::atoll(argv[4]));
    // The tracks and the trees go into the build folder, which has the room
    // that a temporary folder in memory may not have; what a run that was
    // stopped left there is removed first.
    const fs::path build = CZ_BENCH_BINARY_DIR;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(build, ec))
        if (e.path().filename().string().rfind("cz-bench-library-", 0) == 0)
            fs::remove_all(e.path(), ec);
    const fs::path dir = build / ("cz-bench-library-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("load average before: %.2f\n", LoadAverage());
    const int workers = std::min(GetProcessorCount(), 4);

    const std::string wav = (dir / "track.wav").string();
    if (wanted("fingerprint")) {
        // 110 s of two tones over pink noise, 44.1 kHz stereo.
        if (!WriteWav(wav, Synth(Sound{{220.0, 495.0}, 0.15, 0.3, true}, 44100 * 110, 44100, 2, 7), 44100, 2))
            std::printf("fingerprint: the track could not be written\n");
        else
            CompareFingerprint(wav);
    }

    // 100000 empty .wav files in 1000 album folders under 100 artists.
    const fs::path tree = dir / "tree";
    if (wanted("walk") || wanted("rescan")) {
        for (int a = 0; a < 100; ++a)
            for (int b = 0; b < 10; ++b) {
                const fs::path album = tree / ("Artist " + std::to_string(a)) / ("Album " + std::to_string(b));
                fs::create_directories(album);
                for (int t = 0; t < 100; ++t)
                    std::ofstream(album / ("Track " + std::to_string(t) + ".wav"));
            }
        if (wanted("walk"))
            CompareWalks(tree.string(), 100000);

        // The same tree as an unchanged library of 100000 records.
        if (wanted("rescan")) {
            const fs::path profile = dir / "profile-rescan";
            if (IndexHere(profile, tree) != 100000) {
                std::printf("rescan: the library could not be prepared\n");
            } else {
                std::vector<double> times;
                for (int run = 0; run < 3; ++run) {
                    bench::SelectScanProfile(profile);
                    const auto start = std::chrono::steady_clock::now();
                    const ScanOutcome out = ScanHere(false, false);
                    const auto end = std::chrono::steady_clock::now();
                    if (out.records != 100000 || out.submitted != 0) {
                        std::printf("rescan: the scan did not find the library unchanged (%lld records, %u "
                                    "files analysed)\n",
                                    (long long)out.records, out.submitted);
                        times.clear();
                        break;
                    }
                    times.push_back(std::chrono::duration<double>(end - start).count());
                }
                if (!times.empty()) {
                    std::sort(times.begin(), times.end());
                    std::printf("rescan 100k unchanged: %.2f s (median of 3; goal: under 15 s)\n", times[1]);
                }
            }
        }
    }

    if (wanted("tags"))
        CompareTagScans(dir, workers);
    if (wanted("fpscan"))
        CompareFingerprintScan(dir, workers);
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("profile-", 0) == 0)
            fs::remove_all(e.path());

    std::printf("load average after: %.2f\n", LoadAverage());
    std::printf("still differs: the fingerprint: ours mixes to mono, resamples to 8 kHz and stops taking audio "
                "once its store is full (its record describes the first 89 s), libchromaprint takes the interleaved PCM, resamples to 11025 Hz and "
                "computes chroma features over all it is fed; each side's time is per minute of audio it took. "
                "The walk: fts with statx lists every file it meets, ours keeps only the files of readable types "
                "(here every file) and lists those, both into memory; fts walks on one thread, ours lists up to four "
                "folders at once on as many threads. The tags-only scans: ours (the engine in this process, the worker processes it starts, "
                "as the program runs them) walks the folders, reads each file's tags and audio properties in a worker, looks "
                "for covers beside it and writes the database files; the TagLib walker lists the files and reads "
                "tags and properties on as many threads, keeping nothing. The fingerprint scan: ours also reads "
                "each file's tags, writes the database and fingerprints (the first 110 s mixed to mono, resampled "
                "and fingerprinted on a thread beside the rest of the decoding); the decode limit is the same decoders "
                "through the decoder host, on as many threads in this process, keeping nothing.\n");
    fs::remove_all(dir, ec);
    return 0;
}
