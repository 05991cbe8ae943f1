// A whole rip-verification run (album loading, pre-checks, lookups from the
// caches, every track decoded and summed at its candidate pressing offsets)
// over four CD-quality FLAC albums with 1 to 4 album workers, against
// `flac -t` testing the same files with the same parallelism (xargs -P) in
// the same run, and against libFLAC's decoder doing what `flac -t` does (MD5
// check, no output) on as many threads in this process. Prints seconds per
// album for each and the ratios (above 1: ours is faster; the goal is at
// least 0.8).
//
// The run needs no server: the lookup answers and the database files are
// planted in their caches, and the result cache is removed before every run
// so that every album is decoded. The database entries match no track (the
// checksums are summed all the same), so every album ends "not present".
#include "bench/BenchCompare.h"
#include "library/database/DatabaseFiles.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"
#include "codecs/frame/CodecModules.h"
#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintDatabase.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAlbums = 4;
constexpr int kTracks = 6;
constexpr int kTrackSeconds = 25;
constexpr int kRepetitions = 3;
const char* kDiscID = "006-0000000a-0000000b-0000000c";

void WriteBytes(const std::string& path, const void* data, size_t size)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- libFLAC in process, as flac -t drives it ----

FLAC__StreamDecoderWriteStatus DiscardFrame(const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[],
                                            void*)
{
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void IgnoreError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

bool TestWithLibFlac(const std::string& path)
{
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    if (!d)
        return false;
    FLAC__stream_decoder_set_md5_checking(d, true);
    bool ok = FLAC__stream_decoder_init_file(d, path.c_str(), DiscardFrame, nullptr, IgnoreError, nullptr) ==
                  FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(d);
    ok = FLAC__stream_decoder_finish(d) && ok;  // false on an MD5 mismatch
    FLAC__stream_decoder_delete(d);
    return ok;
}

// Every file tested once by `workers` threads taking the next file in turn.
bool TestAllWithLibFlac(const std::vector<std::string>& files, uint32_t workers)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < files.size();)
                if (!TestWithLibFlac(files[i]))
                    ok = false;
        });
    for (std::thread& t : threads)
        t.join();
    return ok;
}

} // namespace

int main()
{
    const std::string root = std::string(CZ_BENCH_BINARY_DIR) + "/trueprint-check";
    const std::string home = root + "/home";
    std::filesystem::create_directories(root + "/appdata/Cadenzio");
    std::filesystem::create_directories(home);
    setenv("_APPDATA_OVERRIDE", (root + "/appdata").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("VORODO_XREGISTRY_LOCATION", (root + "/XRegistry").c_str(), 1);
    RegisterCodecModules();

    // The albums: one source of music-like noise cut into tracks, copied
    // into four album folders.
    const uint64_t trackSamples = uint64_t(kTrackSeconds) * 44100 / 588 * 588;
    std::vector<std::string> files;
    for (int a = 0; a < kAlbums; ++a)
        for (int t = 0; t < kTracks; ++t)
            files.push_back(root + "/music/album" + std::to_string(a) + "/" + std::to_string(t + 1) + ".flac");
    if (!std::filesystem::exists(files.back())) {
        const std::string source = root + "/source.wav";
        const std::string total = std::to_string(trackSamples * kTracks) + "s";
        if (!bench::RunTool({"sox", "-R", "-r", "44100", "-c", "2", "-n", "-b", "16", source, "synth", total,
                             "pinknoise", "sine", "220-880", "vol", "0.5"})) {
            std::fprintf(stderr, "sox failed\n");
            return 1;
        }
        for (int a = 0; a < kAlbums; ++a) {
            std::filesystem::create_directories(root + "/music/album" + std::to_string(a));
            for (int t = 0; t < kTracks; ++t) {
                const std::string& out = files[size_t(a * kTracks + t)];
                if (a == 0) {
                    if (!bench::RunTool({"sox", source, out, "trim", std::to_string(trackSamples * uint64_t(t)) + "s",
                                         std::to_string(trackSamples) + "s"})) {
                        std::fprintf(stderr, "sox failed\n");
                        return 1;
                    }
                } else {
                    std::filesystem::copy_file(files[size_t(t)], out, std::filesystem::copy_options::overwrite_existing);
                }
            }
        }
    }

    // The library index, written with the library's own writers.
    std::string index;
    XMem infos;
    FileNameEntryList names;
    for (size_t i = 0; i < files.size(); ++i) {
        FileIndexRecord r{};
        r.FileKey = uint32_t(100 + i);
        r.FingerPrintPos = ~uint64_t(0);
        STSnAudioInfo info{};
        info.WFXEx.Format.nChannels = 2;
        info.WFXEx.Format.wBitsPerSample = 16;
        info.WFXEx.Format.nSamplesPerSec = 44100;
        NTag props, tags;
        props.Add(L"Sample Count", std::to_wstring(trackSamples).c_str());
        props.Add(L"Audio Quality", L"Lossless");
        tags.Add(L"album artist", L"Bench");
        tags.Add(L"album", (L"Album " + std::to_wstring(i / kTracks)).c_str());
        tags.Add(L"track", std::to_wstring(i % kTracks + 1).c_str());
        r.InfoPos = infos.size;
        uint32_t propsSize = 0, tagsSize = 0;
        AppendInfoBlock(infos, info, &props, &tags, propsSize, tagsSize);
        r.PropsSize = propsSize;
        r.TagsSize = tagsSize;
        index.append(reinterpret_cast<const char*>(&r), sizeof r);
        FileNameEntry* n = names.AddNew();
        n->FileKey = r.FileKey;
        n->FileModTime = n->FileCreateTime = 1000 + i;
        n->Path = XStr(files[i]);
    }
    WriteBytes(FileIndexPath().UTF8(), index.data(), index.size());
    WriteBytes(AlbumArtsPath().UTF8(), "", 0);
    WriteBytes(AlbumArtsIdxPath().UTF8(), "", 0);
    WriteBytes(InfPropsNTagsPath().UTF8(), infos.ptr, size_t(infos.size));
    XMem list;
    BuildFileNameList(names, 1000, list);
    WriteBytes(FileNameListPath().UTF8(), list.ptr, size_t(list.dataLength));

    // The lookup answer (every album has the same lengths) and the database
    // file, both fresh in their caches.
    XList lengths;
    std::wstring answer = XStr(kDiscID).p;
    for (int t = 0; t < kTracks; ++t) {
        lengths.Add(trackSamples / 588);
        answer += L";" + std::to_wstring(trackSamples / 588);
    }
    {
        TPTocLookupCache toc;
        toc.Add(AlbumLengthsKey(lengths), XStr(answer.c_str()));
        toc.Save();
    }
    std::string database(1, char(kTracks));
    database += std::string(12, '\0');
    for (int t = 0; t < kTracks; ++t) {
        const uint8_t entry[9] = {5, 1, 2, 3, uint8_t(t), 4, 5, 6, uint8_t(t + 1)};
        database.append(reinterpret_cast<const char*>(entry), sizeof entry);
    }
    WriteBytes(TrueprintCachePath(XStr(kDiscID)).UTF8(), database.data(), database.size());

    std::string fileList;
    for (const std::string& f : files)
        fileList += "'" + f + "' ";

    std::printf("%d albums of %d tracks x %d s, %d repetitions, median seconds per album\n", kAlbums, kTracks,
                kTrackSeconds, kRepetitions);
    for (uint32_t workers = 1; workers <= 4; ++workers) {
        std::vector<double> ours, peer, library;
        bool allDecoded = true;
        for (int r = 0; r < kRepetitions; ++r) {
            std::filesystem::remove(TPResultCachePath().UTF8());
            clTrueprintCommon engine;
            engine.WorkerLimit = workers;
            auto start = Clock::now();
            engine.CheckAlbums(100, nullptr);
            ours.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kAlbums);
            allDecoded = allDecoded && engine.NotPresent.size() == size_t(kAlbums) &&
                         engine.Albums[0].ResultLines.Count() == kTracks;

            start = Clock::now();
            const bool ok = bench::RunTool({"/bin/sh", "-c",
                                            "printf '%s\\n' " + fileList + "| xargs -P " + std::to_string(workers) +
                                                " -n 1 flac -t -s"});
            peer.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kAlbums);
            if (!ok) {
                std::fprintf(stderr, "flac -t failed\n");
                return 1;
            }

            start = Clock::now();
            if (!TestAllWithLibFlac(files, workers)) {
                std::fprintf(stderr, "libFLAC's test failed\n");
                return 1;
            }
            library.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kAlbums);
        }
        const double o = Median(ours), p = Median(peer), l = Median(library);
        std::printf("%u workers: ours %.3f s/album, flac -t %.3f s/album: ratio %.2fx; libFLAC in process %.3f "
                    "s/album: ratio %.2fx%s\n",
                    workers, o, p, p / o, l, l / o, allDecoded ? "" : " (not every album was decoded!)");
    }
    bench::PrintDifference("ours also reads each file ahead once, finds the pressing offset and sums two checksums at "
                           "each candidate offset; flac -t and libFLAC in process also check the MD5 of the audio; "
                           "flac -t starts one process per file");
    return 0;
}
